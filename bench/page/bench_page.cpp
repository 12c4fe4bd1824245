// The show page of a test case (50 steps with Markdown texts, 10 comments), read by a signed-in
// member over 64 keep-alive connections, against a static file of the same size from the same
// server in the same run. Starts the server of this build on a loopback port with a fresh data
// folder and creates its fixture over HTTP.
//
//   bench_page [SERVER_BINARY]      (QRV_BENCH_SECONDS sets the time of each run, default 5)
//
// Prints the requests per second of both and, last, "page: ratio R (aim ≤ 2)" with
// R = static requests/s ÷ page requests/s.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 64;
constexpr int kSteps = 50;
constexpr int kComments = 10;

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// One keep-alive connection to the server, reconnecting when the server closes it.
class Connection {
public:
    explicit Connection(int port) : port_(port) {}
    ~Connection() { close(); }

    std::optional<Response> Do(const std::string& method, const std::string& path, const std::string& extraHeaders,
                               const std::string& body = "") {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect()) return std::nullopt;
            std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!sendAll(req)) {
                close();
                continue;
            }
            auto r = read();
            if (!r) {
                close();
                continue;
            }
            auto conn = r->headers.find("connection");
            if (conn != r->headers.end() && lower(conn->second) == "close") close();
            return r;
        }
        return std::nullopt;
    }

private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        buf_.clear();
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool sendAll(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool need(std::size_t bytes) {
        while (buf_.size() < bytes)
            if (!fill()) return false;
        return true;
    }
    std::optional<std::string> line() {
        std::size_t at;
        while ((at = buf_.find("\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
    }
    std::optional<Response> read() {
        Response r;
        auto status = line();
        if (!status || status->size() < 12) return std::nullopt;
        r.status = std::atoi(status->c_str() + 9);
        for (;;) {
            auto h = line();
            if (!h) return std::nullopt;
            if (h->empty()) break;
            auto colon = h->find(':');
            if (colon == std::string::npos) continue;
            std::string value = h->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[lower(h->substr(0, colon))] += r.headers.count(lower(h->substr(0, colon))) ? "\n" + value : value;
        }
        if (auto te = r.headers.find("transfer-encoding"); te != r.headers.end() && lower(te->second) == "chunked") {
            for (;;) {
                auto size = line();
                if (!size) return std::nullopt;
                std::size_t n = std::stoul(*size, nullptr, 16);
                if (!need(n + 2)) return std::nullopt;
                r.body.append(buf_, 0, n);
                buf_.erase(0, n + 2);
                if (n == 0) break;
            }
        } else if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
            std::size_t n = std::stoul(cl->second);
            if (!need(n)) return std::nullopt;
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
        }
        return r;
    }

    int port_;
    int fd_ = -1;
    std::string buf_;
};

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

[[noreturn]] void fail(const std::string& what, const std::optional<Response>& r = std::nullopt) {
    std::fprintf(stderr, "bench_page: %s", what.c_str());
    if (r) std::fprintf(stderr, " (status %d)\n%.2000s", r->status, r->body.c_str());
    std::fprintf(stderr, "\n");
    throw std::runtime_error(what);
}

// Requests per second of GET path over kConnections connections for the given time.
double load(int port, const std::string& path, const std::string& headers, std::chrono::seconds time,
            std::size_t wantBytes) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
        workers.emplace_back([&] {
            Connection c(port);
            while (!stop.load(std::memory_order_relaxed)) {
                auto r = c.Do("GET", path, headers);
                if (r && r->status == 200 && r->body.size() >= wantBytes / 2) ++done;
                else ++failed;
            }
        });
    }
    std::this_thread::sleep_for(time);
    stop = true;
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed > 0) std::printf("  %ld requests of %s failed\n", failed.load(), path.c_str());
    return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string server = argc > 1 ? argv[1] : QRV_SERVER_BINARY;
    const int seconds = std::getenv("QRV_BENCH_SECONDS") ? std::atoi(std::getenv("QRV_BENCH_SECONDS")) : 5;

    char tmpl[] = "/tmp/qrv-bench-page.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    const fs::path resources = fs::path(QRV_SOURCE_DIR) / "resources";
    // A base folder of its own: copies of the real templates, migrations and static files, and
    // the static file of the page's size beside them.
    const fs::path base = work / "base";
    fs::create_directories(base);
    for (const char* folder : {"templates", "migrations", "static"}) {
        fs::copy(resources / folder, base / folder, fs::copy_options::recursive);
    }
    fs::create_directories(work / "data");

    std::random_device rd;
    std::string password;
    for (int i = 0; i < 24; ++i) password.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
    const int port = freePort();

    pid_t pid = ::fork();
    if (pid == 0) {
        int log = ::open((work / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setenv("QRV_ADMIN_PASSWORD", password.c_str(), 1);
        const std::string portText = std::to_string(port);
        ::execl(server.c_str(), server.c_str(), "-config-path", (work / "config.ini").c_str(), "-basepath",
                base.c_str(), "-data-dir", (work / "data").c_str(), "-host", "127.0.0.1", "-port", portText.c_str(),
                static_cast<char*>(nullptr));
        std::perror("exec");
        ::_exit(127);
    }

    int status = 0;
    bool reaped = false;
    try {
        Connection c(port);
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                reaped = true;
                fail("the server ended at start; see " + (work / "server.log").string());
            }
            up = c.Do("GET", "/about", "").has_value();
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!up) fail("the server did not answer within 60 seconds");

        const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
        auto signin = c.Do("POST", "/signin", form, "inputIdentifier=admin&inputPassword=" + password);
        if (!signin || signin->status >= 400 || !signin->headers.count("set-cookie")) fail("sign-in failed", signin);
        std::string cookie = signin->headers["set-cookie"];
        cookie = cookie.substr(0, cookie.find(';'));
        const std::string auth = "Cookie: " + cookie + "\r\n";

        auto project = c.Do("POST", "/projects/save", auth + form,
                            "inputProjectName=Bench&inputProjectDesc=Benchmark&optionsProjectVisibility=public");
        if (!project || project->status >= 400) fail("creating the project failed (are the routes there?)", project);

        std::string steps;
        for (int i = 1; i <= kSteps; ++i) {
            if (i > 1) steps += ",";
            steps += "{\"ID\":" + std::to_string(i) + ",\"Actual\":" +
                     jsonString("Open **page " + std::to_string(i) + "** and follow [the link](https://example.org/" +
                                std::to_string(i) + "):\n\n- check the `header`\n- check the *footer*") +
                     ",\"Expected\":" + jsonString("The page shows a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |") + "}";
        }
        const std::string caseJSON =
            "{\"InputTestCaseName\":\"Page bench\",\"InputTestCaseDescription\":" +
            jsonString("# Page bench\n\nA case with **many** steps and _Markdown_ texts.") +
            ",\"InputTestCasePreconditions\":[\"A user exists\",\"The shop runs\"],\"InputHours\":1,"
            "\"InputMinutes\":30,\"InputSteps\":[" + steps + "]}";
        auto created = c.Do("POST", "/admin/Bench/testcases/save", auth + "Content-Type: application/json\r\n", caseJSON);
        if (!created || created->status >= 400) fail("creating the test case failed", created);
        for (int i = 1; i <= kComments; ++i) {
            auto comment = c.Do("PUT", "/admin/Bench/testcases/Page%20bench/", auth + form,
                                "commentText=" + percent("Comment " + std::to_string(i) + " with *emphasis* and `code`."));
            if (!comment || comment->status >= 400) fail("adding a comment failed", comment);
        }

        const std::string page = "/admin/Bench/testcases/Page%20bench/";
        auto shown = c.Do("GET", page, auth);
        if (!shown || shown->status != 200) fail("the show page failed", shown);
        const std::size_t size = shown->body.size();
        {
            std::ofstream(base / "static" / "bench-page.html", std::ios::binary) << std::string(size, 'x');
        }
        auto file = c.Do("GET", "/static/bench-page.html", "");
        if (!file || file->status != 200 || file->body.size() != size) fail("the static file failed", file);
        std::printf("show page: %zu bytes, %d steps, %d comments; %d connections, %d s each\n", size, kSteps,
                    kComments, kConnections, seconds);

        const double pageRate = load(port, page, auth, std::chrono::seconds(seconds), size);
        const double staticRate = load(port, "/static/bench-page.html", "", std::chrono::seconds(seconds), size);
        std::printf("show page:   %10.0f requests/s\n", pageRate);
        std::printf("static file: %10.0f requests/s\n", staticRate);
        if (pageRate <= 0) fail("no page request succeeded");
        std::printf("page: ratio %.2f (aim ≤ 2)\n", staticRate / pageRate);
    } catch (const std::exception&) {
        status = 1;
    }

    if (!reaped) ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && !reaped; ++i) {
        reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (status == 0) fs::remove_all(work);
    else std::fprintf(stderr, "bench_page: the server's log and data stay in %s\n", work.c_str());
    return status;
}
