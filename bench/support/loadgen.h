// What the HTTP benchmarks share: a keep-alive client connection, a load run over many of them,
// and the server of this build started on a loopback port with a fresh data folder, whose CPU
// time and resident memory the benchmark can read. Header-only; included by bench/<name>/*.cpp.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qrv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One parsed answer. A header that occurs several times is a single entry with its values joined
// by line feeds, which signIn relies on when it takes the first cookie.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Encodes a form or query value: letters, digits and four marks stay, every other byte becomes %
// and two hex digits, so "a b&c" gives "a%20b%26c". The loop variable is unsigned because a
// negative char would index outside the digit table.
inline std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Gives the text as a quoted JSON string with quotes, backslashes and line feeds escaped. Other
// characters are copied unchanged, so the caller must not pass further control characters.
inline std::string jsonString(const std::string& s) {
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
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and waits for its whole answer. A kept connection may have been closed by
    // the server since the last request, which shows only when sending or reading fails, so the
    // request is tried once more on a new connection. A refused connect gives up at once. Each
    // line in extraHeaders must bring its own line end.
    std::optional<Response> Do(const std::string& method, const std::string& path, const std::string& extraHeaders,
                               const std::string& body = "") {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect()) return std::nullopt;
            std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                              extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
            // Closing now makes the next call connect afresh instead of spending its first attempt
            // on a dead socket.
            if (conn != r->headers.end() && lower(conn->second) == "close") close();
            return r;
        }
        return std::nullopt;
    }

private:
    // Opens the socket and starts with an empty buffer. On failure fd_ is -1 again, which is how
    // Do knows that it has to connect.
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A silent server makes the receive fail after 120 seconds, so that Do returns instead of
        // hanging.
        timeval tv{120, 0};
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
    // May be called repeatedly. The buffer goes with the socket, because a half-read answer must
    // not be taken for the beginning of the next one.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool sendAll(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            // Continues after a partial send; MSG_NOSIGNAL keeps a connection closed by the server
            // from ending the benchmark with SIGPIPE.
            ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Appends whatever one receive delivers. False covers the end of the connection, an error and
    // the timeout alike.
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Makes sure that at least this many bytes are buffered; there may be more, and the surplus
    // stays for the next read.
    bool need(std::size_t bytes) {
        while (buf_.size() < bytes)
            if (!fill()) return false;
        return true;
    }
    // Takes one line off the front of the buffer and returns it without its line end. An empty
    // string is thus a blank line, while no value means that the connection failed first.
    std::optional<std::string> line() {
        std::size_t at;
        while ((at = buf_.find("\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
    }
    // Parses one answer from the front of the buffer and removes exactly its bytes, so that the
    // next answer on this connection starts at the right place. No value means the connection
    // ended early or the status line was too short.
    std::optional<Response> read() {
        Response r;
        auto status = line();
        // "HTTP/1.1 200" is 12 characters long and its status digits start at offset 9.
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
            const std::string name = lower(h->substr(0, colon));
            // The right side of += is evaluated before the left, so count still tells whether the
            // name came before; the left side then creates a missing entry. Two cookies become
            // "a=1\nb=2".
            r.headers[name] += r.headers.count(name) ? "\n" + value : value;
        }
        if (auto te = r.headers.find("transfer-encoding"); te != r.headers.end() && lower(te->second) == "chunked") {
            for (;;) {
                auto size = line();
                if (!size) return std::nullopt;
                // Chunk sizes are hexadecimal: a line "1a" announces 26 bytes, and 28 are awaited
                // because a line end follows the data.
                std::size_t n = std::stoul(*size, nullptr, 16);
                if (!need(n + 2)) return std::nullopt;
                r.body.append(buf_, 0, n);
                buf_.erase(0, n + 2);
                // The test comes after the erase so that the line end behind the closing zero
                // chunk is consumed too and does not spoil the next status line.
                if (n == 0) break;
            }
        } else if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
            // An answer with neither header keeps an empty body, and nothing more is read for it.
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

// Binds to port 0, so that the system picks an unused one, and reads the choice back with
// getsockname. The port number is in network byte order until ntohs.
inline int freePort() {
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

// A failed step of the benchmark: its text (and the answer's status and body) on standard
// error, then an exception that ends the run.
[[noreturn]] inline void fail(const std::string& what, const std::optional<Response>& r = std::nullopt) {
    std::fprintf(stderr, "bench: %s", what.c_str());
    if (r) std::fprintf(stderr, " (status %d)\n%.2000s", r->status, r->body.c_str());
    std::fprintf(stderr, "\n");
    throw std::runtime_error(what);
}

// The benchmark's own folder below /tmp: a base folder with copies of the real templates,
// migrations and static files, and an empty data folder. Removed when the run succeeded.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& tag) {
        // mkdtemp replaces the six X in place, so root_ may be set only after the call.
        std::string tmpl = "/tmp/qrv-bench-" + tag + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        const fs::path resources = fs::path(QRV_SOURCE_DIR) / "resources";
        fs::create_directories(Base());
        for (const char* folder : {"templates", "migrations", "static"})
            fs::copy(resources / folder, Base() / folder, fs::copy_options::recursive);
        fs::create_directories(Data());
    }
    ~WorkFolder() {
        if (keep_) std::fprintf(stderr, "bench: the server's log and data stay in %s\n", root_.c_str());
        else fs::remove_all(root_);
    }
    const fs::path& Root() const { return root_; }
    fs::path Base() const { return root_ / "base"; }
    fs::path Data() const { return root_ / "data"; }
    void Keep() { keep_ = true; }

    // A file of the base folder's static/ holding size bytes; gives its address.
    std::string StaticFile(const std::string& name, std::size_t size) const {
        // The temporary stream closes with the statement, so the file can be fetched as soon as
        // the address is returned.
        std::ofstream(Base() / "static" / name, std::ios::binary) << std::string(size, 'x');
        return "/static/" + name;
    }

private:
    fs::path root_;
    bool keep_ = false;
};

inline std::string randomPassword() {
    std::random_device rd;
    std::string password;
    for (int i = 0; i < 24; ++i) password.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
    return password;
}

// The server binary run over a work folder on a free loopback port; stopped when destroyed.
class ServerProcess {
public:
    // Starts the server as a child process and returns only once it has answered a request;
    // otherwise it throws through fail. The port is chosen before the fork so that parent and
    // child both know it.
    ServerProcess(const std::string& binary, const WorkFolder& work, const std::string& adminPassword)
        : port_(freePort()) {
        const fs::path log = work.Root() / "server.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the child runs this block. Its standard output and error go to the log,
            // including the message of a failed exec.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("QRV_ADMIN_PASSWORD", adminPassword.c_str(), 1);
            const std::string portText = std::to_string(port_);
            ::execl(binary.c_str(), binary.c_str(), "-config-path", (work.Root() / "config.ini").c_str(), "-basepath",
                    work.Base().c_str(), "-data-dir", work.Data().c_str(), "-host", "127.0.0.1", "-port",
                    portText.c_str(), static_cast<char*>(nullptr));
            std::perror("exec");
            ::_exit(127);
        }
        // One connection object serves all attempts; while nothing listens, Do returns without a
        // value at once, so the loop waits about 100 ms per round and 600 rounds make 60 seconds.
        Connection c(port_);
        for (int i = 0; i < 600; ++i) {
            // With WNOHANG, waitpid gives 0 while the child runs and its id once it has ended. The
            // child is then already collected, so pid_ is reset to keep later calls from
            // signalling a reused id.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                fail("the server ended at start; see " + log.string());
            }
            // An answer of whatever status shows that the server is up.
            if (c.Do("GET", "/about", "")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // An exception leaving a constructor skips the destructor, so the child has to be stopped
        // here.
        Stop();
        fail("the server did not answer within 60 seconds");
    }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

    // Asks with SIGTERM, checks 50 times at 100 ms intervals, and after about 5 seconds forces the
    // end with SIGKILL. A second call does nothing, as pid_ is -1 by then.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Ends the server at once (a run about to exhaust the machine's memory).
    void Kill() {
        // pid_ stays set, so that Stop can still collect the ended process.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

    // The server's resident memory now and at its peak so far, in kB (0 when unreadable).
    long ResidentKB() const { return statusField("VmRSS:"); }
    long PeakResidentKB() const { return statusField("VmHWM:"); }
    // The CPU time the server has used so far (user and system), in seconds.
    double CPUSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself contain spaces or brackets, so
        // counting fields is reliable only after the last closing one.
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // The text after the bracket starts at field 3; fields 14 and 15 are user and system time
        // in clock ticks. With 100 ticks per second, 250 and 50 ticks give 3.0 seconds.
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    // Finds the line starting with the name and reads its number: atol skips the blanks before it
    // and stops at the unit, so "VmRSS:   20480 kB" gives 20480.
    long statusField(const char* name) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
        return 0;
    }
    int port_;
    pid_t pid_ = -1;
};

// Signs in over HTTP; gives the "Cookie: …\r\n" header line of the session.
inline std::string signIn(int port, const std::string& user, const std::string& password) {
    Connection c(port);
    auto r = c.Do("POST", "/signin", "Content-Type: application/x-www-form-urlencoded\r\n",
                  "inputIdentifier=" + percent(user) + "&inputPassword=" + percent(password));
    // A redirect counts as success as long as it sets a cookie.
    if (!r || r->status >= 400 || !r->headers.count("set-cookie")) fail("sign-in failed", r);
    std::string cookie = r->headers["set-cookie"];
    // Keeps name and value of the first cookie and drops its attributes: "sid=abc; Path=/" becomes
    // "Cookie: sid=abc".
    return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

struct LoadResult {
    double rate = 0;     // answers per second
    long done = 0;       // answers of status 200 and about the expected size
    long failed = 0;     // everything else
    double seconds = 0;  // from the first request to the last answer
    double p50 = 0;      // seconds of the median request, and of the 99th percentile
    double p99 = 0;
};

// GET path over `connections` connections, each with one request in flight, for the given time
// (requests still running at its end are waited for and counted).
inline LoadResult load(int port, const std::string& path, const std::string& headers, std::chrono::seconds time,
                       std::size_t wantBytes, int connections) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // Each connection's request times, kept apart so that timing costs no lock.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        // The index is captured by value because the loop goes on changing it. Everything else is
        // shared by reference, which holds because all workers are joined before the function
        // returns.
        workers.emplace_back([&, i] {
            Connection c(port);
            auto& mine = times[static_cast<std::size_t>(i)];
            while (!stop.load(std::memory_order_relaxed)) {
                const auto sent = Clock::now();
                auto r = c.Do("GET", path, headers);
                // Failed requests are timed as well, so a reconnect or a timeout shows in the
                // percentiles.
                mine.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
                // Half the expected size is enough, so with wantBytes at 1,000 a body of 500
                // passes: the page may vary a little, but a short error page is not counted.
                if (r && r->status == 200 && r->body.size() >= wantBytes / 2) ++done;
                else ++failed;
            }
        });
    }
    std::this_thread::sleep_for(time);
    stop = true;
    // The time lists carry no lock and may be read only after these joins.
    for (auto& w : workers) w.join();
    LoadResult out;
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        out.p50 = all[all.size() / 2];
        // With 200 times sorted, the median is taken at index 100 and the 99th percentile at index
        // 198. Without any times both stay 0.
        out.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    // Includes the wait for the last answers, which are counted in done too: 5,050 answers in 10.1
    // seconds give a rate of 500.
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.done = done.load();
    out.failed = failed.load();
    out.rate = static_cast<double>(out.done) / out.seconds;
    if (out.failed > 0) std::printf("  %ld requests of %s failed\n", out.failed, path.c_str());
    return out;
}

// An unset or empty variable gives the fallback; text that is not a number gives 0, as atoi does.
inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace qrv::bench
