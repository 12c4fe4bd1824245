// Start-up of the built server binary, run as a child process: exit statuses, log lines and the
// listening port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sanitizer builds start slowly on a loaded machine; every wait is bounded by this.
constexpr auto kWait = 30s;

// The child gets this path as its argv[0], and the help test expects the same text after "Usage
// of", so both must come from here.
std::string binary() { return std::string(QRV_BINARY_DIR) + "/src/cmd/qrv/qrv"; }

// A port nobody listens on right now.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is
    // closed before the return so that the child can bind the port. A failed bind gives -1, which
    // SetUp rejects.
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The status line of a plain GET / on the port, empty when nothing answers.
std::string statusLine(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The limits keep a server that accepts but stays silent from blocking the test: expectServing
    // looks at its deadline only between calls of this function.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into a failed send. Without it
        // SIGPIPE would end the whole test binary.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[512];
            // One read of up to 512 bytes is taken, as the status line comes first in an answer.
            // The rest of the answer is dropped.
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    auto eol = out.find("\r\n");
    // Without a line break the bytes that did arrive are returned as they are, so a garbled answer
    // shows up in the failure's message instead of counting as no answer.
    return eol == std::string::npos ? out : out.substr(0, eol);
}

// The server binary as a child process in a folder of its own choosing; standard output and
// standard error are collected together. The child is killed when the object goes.
class Child {
public:
    // The folder matters as much as the arguments: the server takes its default base path and data
    // folder from the directory it is started in.
    Child(const std::vector<std::string>& args, const fs::path& cwd) {
        int fds[2];
        // With O_CLOEXEC the exec closes both pipe ends in the child, leaving just the copies made
        // by dup2, which do not inherit the flag. Another child started later does not keep this
        // pipe open either.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv = {binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            // In a process group of its own, the child is not reached by signals sent to the
            // test's group, such as an interrupt from the terminal.
            setpgid(0, 0);
            // Ends with the test binary, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            // A status of 126 means the folder could not be entered, and 127 below that the binary
            // could not be run. _exit skips the exit handlers and stream buffers copied from the
            // test binary, which would otherwise run or be written twice.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> cargs;
            for (auto& a : argv) cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        // The parent gives up its write end, so that the pipe reports a hang-up once the child is
        // gone and poll returns at once instead of waiting out its time.
        close(fds[1]);
        fd_ = fds[0];
        // Non-blocking reads let read() empty the pipe and stop when nothing is left. The flag is
        // set on the read end alone, so the child's writes still block in the usual way.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    // A copy would kill and wait for the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // A child already waited for is not signalled, as its process number may belong to another
    // process by then. The blocking waitpid after the kill means that the port and the data folder
    // are released before the test goes on to its next child.
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // Waits until the output satisfies pred or the child ends; returns whether it did.
    bool waitFor(const std::function<bool(const std::string&)>& pred) {
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            // The wait of 100 ms paces the loop, and output that arrives sooner ends it early. The
            // condition is tested before the child's end, so a text printed just before an exit
            // still counts.
            read(100ms);
            if (pred(output_)) return true;
            if (reap()) {
                // Bytes written between the last read and the exit can still lie in the pipe, so
                // it is emptied once more before the final verdict.
                read(0ms);
                return pred(output_);
            }
        }
        return false;
    }
    bool waitForText(const std::string& text) {
        // The search runs over all output collected so far. It finds a text split between two
        // reads, and one that arrived during an earlier wait.
        return waitFor([&](const std::string& o) { return o.find(text) != std::string::npos; });
    }

    // The exit status, or nullopt when the child still runs after the wait (or died of a signal).
    std::optional<int> waitExit() {
        // The output is read while waiting, not afterwards: a child that filled the pipe would
        // block in its write and never exit.
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline && !reap()) read(100ms);
        read(0ms);
        // An optional without a value compares unequal to any number, so a hang or a death by
        // signal fails the callers' ASSERT_EQ.
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    // The text grows only during waitFor and waitExit. What the child prints after the last of
    // these calls is not in it.
    const std::string& output() const { return output_; }
    bool running() { return !reap(); }
    // How the child ended, for a failure's message.
    std::string ending() {
        if (!reap()) return "still running";
        if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
        if (WIFSIGNALED(*status_)) return "signal " + std::to_string(WTERMSIG(*status_));
        return "status " + std::to_string(*status_);
    }

private:
    // Waits up to the given time for the first bytes, then takes everything that is ready. A wait
    // of 0 ms only collects what is already there.
    void read(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buf[4096];
        while (true) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // Zero is the end of the pipe, and a negative result usually means that it is empty
            // for now. Both end this round, and the callers learn from reap() whether the child
            // has ended.
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The system hands out a child's status only once, so it is kept and later calls answer from
    // it. WNOHANG returns 0 while the child runs, which leaves status_ empty.
    bool reap() {
        if (status_) return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    // The raw status from waitpid, to be taken apart with WIFEXITED and its relatives. Once it is
    // set, the process number must not be signalled or waited for again.
    std::optional<int> status_;
};

// Whether s begins with a log line's date and time, "2006/01/02 15:04:05 ".
bool isStamp(std::string_view s) {
    // A "d" stands for one digit and any other character for itself. The form is 20 characters
    // long, the number that logLines cuts off. Only the shape is checked, so a month of 99 would
    // pass.
    static const std::string_view form = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != form[i]) return false;
    }
    return true;
}

// The texts after the date and time of every log line (a line may go on over line breaks).
std::vector<std::string_view> logLines(const std::string& out) {
    // Each view runs from behind its stamp to the end of the whole output, not to the end of its
    // line, so that messages of several lines can be compared. A stamp followed by "a\nb\n" gives
    // one entry, "a\nb\n", since the line "b" has no stamp. The views point into out, which must
    // outlive them.
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < out.size()) {
        std::string_view rest(out.data() + i, out.size() - i);
        if (isStamp(rest)) lines.push_back(rest.substr(20));
        auto eol = out.find('\n', i);
        if (eol == std::string::npos) break;
        i = eol + 1;
    }
    return lines;
}

// A log line without a position holding exactly message (a final line break is added when
// the message has none).
bool hasPlainLine(const std::string& out, std::string message) {
    // The line break fixes the end of the message, as the views go on beyond it: "Listening on
    // :80" must not match a line saying "Listening on :8080". A position prefix would stand before
    // the message and so fail the comparison.
    if (message.empty() || message.back() != '\n') message += '\n';
    for (auto l : logLines(out)) {
        if (l.starts_with(message)) return true;
    }
    return false;
}

// A log line without a position beginning with prefix and going on within the line.
bool hasPlainLineStarting(const std::string& out, const std::string& prefix) {
    for (auto l : logLines(out)) {
        // At least one character must follow on the same line. This demands an error text after
        // the prefix without fixing its wording, which comes from the system or the HTTP layer.
        if (l.starts_with(prefix) && l.size() > prefix.size() && l[prefix.size()] != '\n') return true;
    }
    return false;
}

// A log line with the position "<absolute path>/<file>:<line>: " before message.
bool hasPositionedLine(const std::string& out, const std::string& file, const std::string& message) {
    for (auto l : logLines(out)) {
        if (l.empty() || l[0] != '/') continue;
        auto eol = l.find('\n');
        std::string_view line = l.substr(0, eol);
        // The leading slash keeps the file name from matching the tail of a longer folder name.
        auto at = line.find("/" + file + ":");
        if (at == std::string_view::npos) continue;
        // The 2 skips the slash and the colon around the file name. In "/src/cmd/qrv/main.cpp:99:
        // Hi" the match is at 4 and the name has 16 characters, so the digits start at 22 and the
        // loop stops at 24, where ": Hi" must be all that is left.
        std::size_t i = at + file.size() + 2, digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i > digits && line.substr(i) == ": " + message) return true;
    }
    return false;
}

// Gives each test a folder of its own with a base folder the server accepts: templates and static,
// both empty, and the real migrations for building the database. Nothing is started here, as each
// test chooses its own arguments and working directory.
class Startup : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(binary())) << binary();
        // The process number and the test's name keep tests that run side by side out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("qrv_startup_" + std::to_string(getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a folder under the same name, and an old database in
        // it would change what the start logs.
        fs::remove_all(root_);
        base_ = root_ / "base";
        fs::create_directories(base_ / "templates");
        fs::create_directories(base_ / "static");
        fs::copy(fs::path(QRV_SOURCE_DIR) / "resources" / "migrations", base_ / "migrations",
                 fs::copy_options::recursive);
        port_ = freePort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a test that has passed.
        fs::remove_all(root_, ec);
    }
    // Each call writes the same path, so a second call replaces the first text. The stream is a
    // temporary, closed at the end of its statement, and the file is therefore complete before a
    // child reads it.
    std::string ini(const std::string& content) {
        auto p = root_ / "config.ini";
        std::ofstream(p) << content;
        return p.string();
    }
    // Waits for the "Listening on" line and checks that the port answers HTTP.
    void expectServing(Child& c, const std::string& address, int port) {
        // A failed ASSERT leaves only this helper, and the calling test goes on with its own
        // checks.
        ASSERT_TRUE(c.waitForText("Listening on " + address + "\n")) << c.output();
        std::string status;
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline && (status = statusLine(port)).empty()) std::this_thread::sleep_for(50ms);
        // Any status code will do, as only an answer in HTTP is asked for. The server logs
        // "Listening on" before it opens the port, so the first attempts above may be refused and
        // are repeated.
        EXPECT_EQ(status.rfind("HTTP/1.1 ", 0), 0u) << status << "\n" << c.ending() << "\n" << c.output();
        EXPECT_TRUE(c.running()) << c.ending() << "\n" << c.output();
    }

    fs::path root_;
    fs::path base_;
    int port_ = 0;
};

TEST_F(Startup, DefaultsServeFromTheWorkingDirectory) {
    if (fs::exists("/etc/qrv/config.ini")) GTEST_SKIP() << "a configuration file lies at the default path";
    Child c({"-port", std::to_string(port_)}, base_);
    expectServing(c, ":" + std::to_string(port_), port_);
    EXPECT_TRUE(hasPlainLine(c.output(), "Using '" + base_.string() + "' as base path.\n")) << c.output();
    EXPECT_TRUE(hasPlainLine(c.output(), "Listening on :" + std::to_string(port_))) << c.output();
    // A missing file at the default path is passed over without a word. Only a path given by
    // option is reported, as MissingIniFileMeansDefaults shows.
    EXPECT_EQ(c.output().find("configuration file"), std::string::npos) << c.output();
}

TEST_F(Startup, FreshDataFolderGetsTheSchemaAndAFirstAdministrator) {
    auto data = root_ / "data";
    {
        Child c({"-port", std::to_string(port_), "-data-dir", data.string()}, base_);
        expectServing(c, ":" + std::to_string(port_), port_);
        // The line with a zero must be absent: on an empty folder a start has to apply at least
        // one migration.
        EXPECT_EQ(c.output().find("Applied 0 migrations"), std::string::npos) << c.output();
        EXPECT_NE(c.output().find("initial-admin-password"), std::string::npos) << c.output();
    }
    // The block above has ended, so the first server is killed and waited for. It had no orderly
    // shutdown, and the second start must cope with the database as that left it.
    EXPECT_TRUE(fs::exists(data / "qrv.db"));
    ASSERT_TRUE(fs::exists(data / "initial-admin-password"));
    std::string password;
    // Reading by word drops a line break at the end, which would otherwise spoil the search in the
    // log below.
    std::ifstream(data / "initial-admin-password") >> password;
    ASSERT_FALSE(password.empty());

    // A second start applies nothing and keeps the administrator it made.
    int port = freePort();
    Child again({"-port", std::to_string(port), "-data-dir", data.string()}, base_);
    expectServing(again, ":" + std::to_string(port), port);
    EXPECT_NE(again.output().find("Applied 0 migrations"), std::string::npos) << again.output();
    EXPECT_EQ(again.output().find(password), std::string::npos) << "the password must never be logged";
}

TEST_F(Startup, HelpListsEveryOptionWithItsDefault) {
    Child c({"-h"}, base_);
    // Asking for help ends with the same status as a bad command line.
    ASSERT_EQ(c.waitExit(), 2) << c.output();
    const std::string& out = c.output();
    EXPECT_EQ(out.rfind("Usage of " + binary() + ":\n", 0), 0u) << out;
    // The elements of a braced list in a range-for must share one type. Plain literals are
    // therefore wrapped in std::string, while the joined texts have that type already. The texts
    // are compared byte for byte, spelling and spaces included, so a changed help text has to be
    // changed here too.
    for (const std::string& expected : {
             "  -basepath value\n    \tDefines the folder where QRV searches its resources. \n    \tIf this is not "
             "explicitly given QRV will try the directory it's executed in. (default " +
                 base_.string() + ")\n",
             std::string("  -config-path string\n    \tCan be used to set the source were QRV loads it's "
                         "configuration from.\n    \t Default is os depended. On windows it's the working directory "
                         "(.\\config.ini). On all other platforms it's /etc/qrv/config.ini. (default "
                         "\"/etc/qrv/config.ini\")\n"),
             "  -data-dir value\n    \tWhere transient data should be stored. This is were QRV will store projects, "
             "testcases, users, ... and so on. (default " +
                 (base_ / "data").string() + ")\n",
             std::string("  -debug\n    \tEnable this to get more detailed log output. Default is false.\n"),
             std::string("  -host value\n    \tDefines the host QRV will use.\n    \tDefault is the empty string which "
                         "means QRV will listen to all interfaces.\n"),
             std::string("  -port value\n    \tDefines the port number QRV will listen to. (default 8080)\n"),
             std::string("  -trusted-proxies value\n    \tAddresses or prefixes of reverse proxies, separated by "
                         "commas (e.g. 127.0.0.1,10.0.0.0/8). For requests from them the client's address is taken "
                         "from X-Forwarded-For.\n    \tDefault is none: the header is ignored.\n"),
         }) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
    }
    EXPECT_EQ(out.find("help requested"), std::string::npos);
    EXPECT_EQ(out.find("Listening"), std::string::npos);
}

TEST_F(Startup, BadCommandLinesEndWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages that run into "Usage of " also check that the usage follows the error directly.
    const std::vector<Case> cases = {
        {{"-nope"}, "flag provided but not defined: -nope\nUsage of "},
        {{"-port", "abc"},
         "invalid value \"abc\" for flag -port: cannot read \"abc\" as an integer: invalid syntax\nUsage of "},
        {{"-port"}, "flag needs an argument: -port\nUsage of "},
        {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: cannot read \"maybe\" as a boolean: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Child child(c.args, base_);
        ASSERT_EQ(child.waitExit(), 2) << child.output();
        // Such an error must stand at the very start of the output, without a date, a time or
        // "panic: " before it.
        EXPECT_EQ(child.output().rfind(c.message, 0), 0u) << child.output();
        EXPECT_EQ(child.output().find("Listening"), std::string::npos);
    }
}

TEST_F(Startup, ConfigPathBeforeAnotherOptionIsRead) {
    int iniPort = freePort();
    std::string path = ini("port = " + std::to_string(iniPort) + "\nhost = 127.0.0.1\n");
    {
        Child c({"-config-path", path}, base_);
        // The address holds both the host and the port of the file, so it shows that both were
        // read.
        expectServing(c, "127.0.0.1:" + std::to_string(iniPort), iniPort);
    }
    // The command line wins over the file.
    Child c({"--config-path=" + path, "-port", std::to_string(port_)}, base_);
    // The host still comes from the file, so an option replaces its own setting and not the file
    // as a whole. This start also covers two dashes and a value joined by "=".
    expectServing(c, "127.0.0.1:" + std::to_string(port_), port_);
    EXPECT_EQ(c.output().find("configuration file"), std::string::npos) << c.output();
}

TEST_F(Startup, ConfigPathAfterAnotherOptionIsIgnoredSilently) {
    // The port would end the start with status 2 if the file were read, and the host would show in
    // the address. Serving on ":port" therefore proves that the file was not used.
    std::string path = ini("host = 127.0.0.1\nport = abc\n");
    Child c({"-port", std::to_string(port_), "-config-path", path}, base_);
    expectServing(c, ":" + std::to_string(port_), port_);
    EXPECT_EQ(c.output().find("configuration file"), std::string::npos) << c.output();
}

TEST_F(Startup, MissingIniFileMeansDefaults) {
    std::string missing = (root_ / "missing.ini").string();
    Child c({"-config-path", missing, "-port", std::to_string(port_)}, base_);
    expectServing(c, ":" + std::to_string(port_), port_);
    EXPECT_TRUE(hasPlainLine(c.output(),
                             "The configuration file specified by the config-path argument doesn't exist. QRV will "
                             "use the defaults instead."))
        << c.output();
}

TEST_F(Startup, BadIniFilesEndWithStatus2) {
    struct Case {
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"port = abc\n",
         "panic: ini-source: couldn't read setting \"port\" in section \"\": cannot read \"abc\" as an integer: invalid "
         "syntax\n"},
        {"debug = yes\n",
         "panic: ini-source: couldn't read setting \"debug\" in section \"\": cannot read \"yes\" as a boolean: "
         "invalid syntax\n"},
        {"[server\nport = 1\n", "panic: ini-source: couldn't load the ini-file because: line 1: unclosed section: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // A valid port on the command line does not rescue the file: "port = abc" fails while the
        // file is read, before the option could replace it.
        Child child({"-config-path", ini(c.content), "-port", std::to_string(port_)}, base_);
        ASSERT_EQ(child.waitExit(), 2) << child.output();
        // Log lines may precede the panic text, so it is looked for anywhere in the output.
        EXPECT_NE(child.output().find(c.message), std::string::npos) << child.output();
        EXPECT_EQ(child.output().find("Listening"), std::string::npos);
    }
    // A folder where the file should be cannot be read: not a missing file.
    Child child({"-config-path", root_.string()}, base_);
    ASSERT_EQ(child.waitExit(), 2) << child.output();
    EXPECT_NE(child.output().find("panic: ini-source: couldn't load the ini-file because: read " + root_.string() +
                                  ": is a directory"),
              std::string::npos)
        << child.output();
}

// The trusted proxies come from the command line or the INI file like every setting; a value
// that names no address ends the start with status 2 before anything listens.
TEST_F(Startup, TrustedProxiesFromEitherSource) {
    // An empty iniText still writes a file, and an empty file is a valid one. The prefix /40 is
    // refused because an IPv4 address has only 32 bits.
    struct Case {
        std::vector<std::string> args;
        std::string iniText;
        std::string message;  // "" when it serves
    } cases[] = {
        {{"-trusted-proxies", "127.0.0.1,10.0.0.0/8"}, "", ""},
        {{}, "trusted-proxies = ::1, 192.0.2.0/24\n", ""},
        {{"-trusted-proxies", "proxy.local"},
         "",
         "panic: trusted-proxies: not an address or prefix: \"proxy.local\"\n"},
        {{}, "trusted-proxies = 10.0.0.0/40\n", "panic: trusted-proxies: not an address or prefix: \"10.0.0.0/40\"\n"},
        // The command line wins over the file.
        {{"-trusted-proxies", "127.0.0.1"}, "trusted-proxies = nonsense\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.empty() ? "serves" : c.message);
        // The option -config-path has to come first, as it is ignored after another option. The
        // case's own arguments are therefore added at the end.
        std::vector<std::string> args = {"-config-path", ini(c.iniText), "-port", std::to_string(port_)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(args, base_);
        if (c.message.empty()) {
            // This includes the file with "nonsense" under a valid option. The list is parsed only
            // after the sources are merged, unlike a port, which is checked while the file is
            // read.
            expectServing(child, ":" + std::to_string(port_), port_);
            continue;
        }
        ASSERT_EQ(child.waitExit(), 2) << child.output();
        EXPECT_NE(child.output().find(c.message), std::string::npos) << child.output();
        EXPECT_EQ(child.output().find("Listening"), std::string::npos);
    }
}

TEST_F(Startup, DebugSwitchesThePositionPrefixOn) {
    std::string p = std::to_string(port_);
    {
        Child c({"-port", p, "-debug"}, base_);
        expectServing(c, ":" + p, port_);
        EXPECT_TRUE(hasPositionedLine(c.output(), "cmd/qrv/main.cpp", "Listening on :" + p)) << c.output();
        // Lines written while the settings load carry date and time only.
        EXPECT_TRUE(hasPlainLine(c.output(), "Using '" + base_.string() + "' as base path.\n")) << c.output();
    }
    Child c({"-port", p, "-debug=false"}, base_);
    expectServing(c, ":" + p, port_);
    EXPECT_TRUE(hasPlainLine(c.output(), "Listening on :" + p)) << c.output();
    // The plain form and the positioned form are checked separately, since output holding both
    // would pass the first check alone.
    EXPECT_FALSE(hasPositionedLine(c.output(), "cmd/qrv/main.cpp", "Listening on :" + p)) << c.output();
}

TEST_F(Startup, DebugInIniFileAndPortOverride) {
    std::string p = std::to_string(port_);
    // The two settings tell the sources apart: debug can only come from the file, while its port 1
    // must give way to the option.
    std::string path = ini("debug = true\nport = 1\n");
    Child c({"-config-path", path, "-port", p}, base_);
    expectServing(c, ":" + p, port_);
    EXPECT_NE(c.output().find("main.cpp:"), std::string::npos) << c.output();
}

TEST_F(Startup, BadBaseFoldersEndWithStatus1) {
    // Three ways to lack the templates folder: no such entry, a name in another case, and a plain
    // file under the right name. Each has a static folder, so templates alone is at fault.
    auto lacking = root_ / "lacking";
    fs::create_directories(lacking / "static");
    auto wrongCase = root_ / "wrongcase";
    fs::create_directories(wrongCase / "static");
    fs::create_directories(wrongCase / "Templates");
    auto fileTemplates = root_ / "filetemplates";
    fs::create_directories(fileTemplates / "static");
    std::ofstream(fileTemplates / "templates") << "x";
    // The text starts with the closing bracket because the folder's name is put in front of it for
    // each case.
    const std::string required =
        ") doesn't contain the required folders ([templates static]).\nPlease make sure to place the required folders "
        "you got when downloading qrv into the basepath or change it to a different folder using the "
        "--basepath=<basepath> arguement.\n";
    for (const auto& dir : {lacking, wrongCase, fileTemplates}) {
        SCOPED_TRACE(dir.string());
        // The working directory as the default base path, and the same folder given by option.
        Child byDefault({"-port", std::to_string(port_)}, dir);
        // A bad base folder ends with status 1 and a dated log line, whereas bad settings end with
        // status 2.
        ASSERT_EQ(byDefault.waitExit(), 1) << byDefault.output();
        EXPECT_TRUE(hasPlainLine(byDefault.output(), "The given basepath (" + dir.string() + required))
            << byDefault.output();

        // This child runs in the valid folder, so its failure can only come from the option.
        Child byOption({"-basepath", dir.string(), "-port", std::to_string(port_)}, base_);
        ASSERT_EQ(byOption.waitExit(), 1) << byOption.output();
        EXPECT_NE(byOption.output().find("The given basepath (" + dir.string() + required), std::string::npos)
            << byOption.output();
        EXPECT_EQ(byOption.output().find("Listening"), std::string::npos);
    }

    auto file = root_ / "file";
    std::ofstream(file) << "x";
    // A base path that is not a folder, or does not exist, gets its own message before the
    // required folders are looked for.
    Child isFile({"-basepath", file.string()}, base_);
    ASSERT_EQ(isFile.waitExit(), 1) << isFile.output();
    EXPECT_TRUE(hasPlainLine(isFile.output(), "Unable to access given basePath '" + file.string() + "': basepath '" +
                                                  file.string() + "' isn't a folder\n"))
        << isFile.output();

    auto missing = root_ / "missing";
    Child isMissing({"-basepath", missing.string()}, base_);
    ASSERT_EQ(isMissing.waitExit(), 1) << isMissing.output();
    EXPECT_TRUE(hasPlainLine(isMissing.output(), "Unable to access given basePath '" + missing.string() + "': stat " +
                                                     missing.string() + ": no such file or directory\n"))
        << isMissing.output();
}

TEST_F(Startup, RelativeBasePathAndDataDirFromTheIniFile) {
    std::string p = std::to_string(port_);
    std::string path = ini("basepath = base\nport = " + p + "\n");
    // Started one level higher than in the other tests, so that the relative "base" leads to the
    // prepared folder.
    Child c({"-config-path", path}, root_);
    expectServing(c, ":" + p, port_);
    // The path is logged as it was written, not turned into an absolute one.
    EXPECT_TRUE(hasPlainLine(c.output(), "Using 'base' as base path.\n")) << c.output();
}

TEST_F(Startup, PortOutsideTheTcpRangeFailsWhenServingBegins) {
    // 70000 is a valid integer and passes the settings, although a TCP port ends at 65535. The
    // start therefore gets as far as its "Listening on" line before it fails.
    Child c({"-port", "70000"}, base_);
    ASSERT_EQ(c.waitExit(), 1) << c.output();
    EXPECT_TRUE(hasPlainLine(c.output(), "Listening on :70000")) << c.output();
    EXPECT_TRUE(hasPlainLineStarting(c.output(), "ListenAndServe error: ")) << c.output();
}

TEST_F(Startup, PortInUseFailsWithListenAndServeError) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The server listens on all interfaces when no host is given, so the port is taken on all of
    // them as well.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string p = std::to_string(ntohs(a.sin_port));
    Child c({"-port", p}, base_);
    auto status = c.waitExit();
    // The port stays taken until the child has ended. The socket is closed before the assertions
    // because a failed ASSERT returns at once and would leave it open.
    close(fd);
    ASSERT_EQ(status, 1) << c.output();
    EXPECT_TRUE(hasPlainLineStarting(c.output(), "ListenAndServe error: ")) << c.output();
}

}  // namespace
