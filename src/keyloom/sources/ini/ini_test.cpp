/*
 * Exercises the INI source with real files in a temporary directory. The fixture writes a file,
 * load registers three settings on a new registry and runs Init and Load, and the tests then look
 * at the bound variables or the error text. Further tests cover the document written from the
 * defaults and the order of precedence when a flag source is combined with an INI source.
 */
#include "keyloom/sources/ini/ini.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "keyloom/sources/flag/flag.h"
#include "platform/flag/flag.h"

namespace qrv::keyloom::sources::ini {
namespace {

namespace fs = std::filesystem;

class IniSource : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory, which TearDown deletes whole.
        dir_ = fs::temp_directory_path() / ("keyloom_ini_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& content) {
        // The counter gives each call a new file, so a test can write several without overwriting
        // the earlier ones.
        auto p = dir_ / ("f" + std::to_string(n_++) + ".ini");
        std::ofstream(p) << content;
        return p.string();
    }
    // Registers port, host and debug and loads them from the source.
    std::expected<void, Error> load(const std::shared_ptr<keyloom::Source>& src) {
        // A new registry per call means that registration puts the variables back to their
        // defaults, so a test can call load repeatedly without values carrying over.
        auto k = New("main", {src});
        k->IntVar(&port_, "port", 8080, "the port").StringVar(&host_, "host", "", "the host");
        k->BoolVar(&debug_, "debug", false, "debugging");
        if (auto r = k->Init(); !r) return r;
        return k->Load();
    }
    fs::path dir_;
    int n_ = 0;
    std::int32_t port_ = 0;
    std::string host_;
    bool debug_ = false;
};

TEST_F(IniSource, ReadsTheDefaultSection) {
    ASSERT_TRUE(load(FromFile(write("port = 9000\nhost = example.org\ndebug = true\nother = x\n"))));
    EXPECT_EQ(port_, 9000);
    EXPECT_EQ(host_, "example.org");
    EXPECT_TRUE(debug_);
}

TEST_F(IniSource, SectionsAndCase) {
    std::string file = write("[server]\nport = 9000\n");
    ASSERT_TRUE(load(FromFile(file)));
    EXPECT_EQ(port_, 8080);
    auto server = FromFile(file)->Section("server");
    ASSERT_TRUE(load(server));
    EXPECT_EQ(port_, 9000);
    // port_ was 9000 after the previous load; the 8080 shows both the reset and that an absent
    // section sets nothing.
    ASSERT_TRUE(load(FromFile(file)->Section("absent")));
    EXPECT_EQ(port_, 8080);

    // Key names are case-sensitive: Port does not match the setting port.
    ASSERT_TRUE(load(FromFile(write("Port = 9000\n"))));
    EXPECT_EQ(port_, 8080);
}

TEST_F(IniSource, ConversionErrors) {
    auto r = load(FromFile(write("debug = yes\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "ini-source: couldn't read setting \"debug\" in section \"\": cannot read \"yes\" as a boolean: "
              "invalid syntax");
    // The section name contains a quote, which has to appear escaped in the message.
    r = load(FromFile(write("[s\"x]\nport = eighty\n"))->Section("s\"x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "ini-source: couldn't read setting \"port\" in section \"s\\\"x\": cannot read "
              "\"eighty\" as an integer: invalid syntax");
}

TEST_F(IniSource, MissingUnreadableAndBrokenFiles) {
    std::string missing = (dir_ / "missing.ini").string();
    // FromFile starts with loose loading, so the missing file reads as an empty one.
    ASSERT_TRUE(load(FromFile(missing)));
    EXPECT_EQ(port_, 8080);

    auto strict = FromFile(missing);
    // Changes this source in place, unlike Section, which returns a copy.
    strict->SetLooseLoad(false);
    auto r = load(strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "ini-source: couldn't load the ini-file because: open " + missing + ": no such file or directory");

    // Loose loading excuses a missing file, not one that exists but cannot be read, such as a
    // directory.
    r = load(FromFile(dir_.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ini-source: couldn't load the ini-file because: read " + dir_.string() + ": is a directory");

    r = load(FromFile(write("port = 1\nnot a key line\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "ini-source: couldn't load the ini-file because: line 2: key-value delimiter not found: not a key line");
}

TEST_F(IniSource, WriteDefaults) {
    // The file is never opened, because this test runs Init and WriteDefaults but not Load.
    auto src = FromFile("unused.ini");
    auto k = New("main", {src});
    k->IntVar(&port_, "port", 8080, "the port").StringVar(&host_, "host", "", "the host\nsecond line");
    ASSERT_TRUE(k->Init());
    std::ostringstream out;
    ASSERT_TRUE(src->WriteDefaults(out));
    // Keys come out in name order, not in order of registration. Each line of a usage text gets
    // its own comment mark, and the default section has no header.
    EXPECT_EQ(out.str(), "; the host\n; second line\nhost = \n; the port\nport = 8080\n");

    std::ostringstream sectioned;
    // Taken after Init, so the copy already carries the settings to write.
    ASSERT_TRUE(src->Section("srv")->WriteDefaults(sectioned));
    EXPECT_EQ(sectioned.str(), "[srv]\n; the host\n; second line\nhost = \n; the port\nport = 8080\n");
}

// The command line given first wins over the INI file, which wins over the defaults.
TEST_F(IniSource, PrecedenceOfTheSources) {
    struct Case {
        std::string ini;
        std::vector<std::string> args;
        std::int32_t port;
        std::string host;
        bool debug;
    };
    // In the last case \"stop\" ends the options, so \"-port 1\" is ignored and port keeps the
    // file's 9000, while host was already set to cli. The case with \"-debug=false\" shows that an
    // explicit false also overrides the file.
    const std::vector<Case> cases = {
        {"", {}, 8080, "", false},
        {"port = 9000\nhost = ini\n", {}, 9000, "ini", false},
        {"port = 9000\nhost = ini\n", {"-port", "9100"}, 9100, "ini", false},
        {"debug = true\n", {"-debug=false"}, 8080, "", false},
        {"debug = false\n", {"-debug"}, 8080, "", true},
        {"port = 9000\n", {"-host", "cli", "stop", "-port", "1"}, 9000, "cli", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        platform::flag::FlagSet set("prog", platform::flag::ErrorHandling::ContinueOnError);
        set.Discard();
        auto args = c.args;
        // The flag source stands first and is therefore loaded last, over what the file has set.
        auto k = New("main", {flag::FromFlagSet(set, [&] { return args; }), FromFile(write(c.ini))});
        k->IntVar(&port_, "port", 8080, "").StringVar(&host_, "host", "", "").BoolVar(&debug_, "debug", false, "");
        ASSERT_TRUE(k->Init());
        ASSERT_TRUE(k->Load());
        EXPECT_EQ(port_, c.port);
        EXPECT_EQ(host_, c.host);
        EXPECT_EQ(debug_, c.debug);
    }
}

}  // namespace
}  // namespace qrv::keyloom::sources::ini
