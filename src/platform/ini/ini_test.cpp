/*
 * Checks the INI reader and writer from outside, through literal texts, real files and documents
 * built in memory. The Parse tests compare keys, values and exact error texts. The IniFiles tests
 * run Load on files in a temporary directory, which the fixture makes before a test and removes
 * after it. The writer tests build a File with NewSection and NewKey, compare the output of
 * WriteTo, and read that output back through Parse.
 */
#include "platform/ini/ini.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qrv::platform::ini {
namespace {

namespace fs = std::filesystem;

struct ValueCase {
    std::string line;
    std::string key;
    std::string value;
};

TEST(IniParse, ValueTexts) {
    // A comment marker counts after white space: "a#b;c" stays whole, while "abc ; comment"
    // becomes "abc". Quotes come off when the closing one ends the value, so "\"a\" b" and the
    // unclosed text keep theirs.
    const std::vector<ValueCase> cases = {
        {"port = 8080", "port", "8080"},
        {"port=8080", "port", "8080"},
        {"  port\t=\t8080  ", "port", "8080"},
        {"port: 8080", "port", "8080"},
        {"host =", "host", ""},
        {"path = /a b/c", "path", "/a b/c"},
        {"path = a=b", "path", "a=b"},
        {"path = a#b;c", "path", "a#b;c"},
        {"path = abc ; comment", "path", "abc"},
        {"path = abc # comment", "path", "abc"},
        {"path = \"  spaced ; # \"", "path", "  spaced ; # "},
        {"path = 'single' ; c", "path", "single"},
        {"path = \"unclosed", "path", "\"unclosed"},
        {"path = \"a\" b", "path", "\"a\" b"},
        {"Port = 1", "Port", "1"},
        {"data-dir = x\r", "data-dir", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The added line break turns the case ending in "\r" into a CRLF line, whose carriage
        // return must not reach the value.
        auto f = Parse(c.line + "\n");
        // ASSERT leaves the whole test function, so a failed parse also ends the remaining cases;
        // going on would dereference an f without a document.
        ASSERT_TRUE(f) << f.error();
        const Section* s = f->GetSection("");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->Keys().size(), 1u);
        EXPECT_EQ(s->Keys()[0].name, c.key);
        EXPECT_EQ(s->Value(c.key).value(), c.value);
    }
}

TEST(IniParse, SectionsAndKeys) {
    // The text starts with the three bytes of a byte order mark, which must be dropped for the
    // first line to count as a comment. The repeated "port" takes its last value, 2. The second
    // [server] adds host to the first one and keeps its port, which leaves three sections:
    // default, server and other.
    auto f = Parse(
        "\xEF\xBB\xBF; leading comment\n"
        "# another\n"
        "port = 1\n"
        "port = 2\n"
        "\n"
        "[server]\n"
        "port = 3\n"
        "[ other ] ; comment\n"
        "x = y\n"
        "[server]\n"
        "host = h\n");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->GetSection("")->Value("port").value(), "2");
    EXPECT_FALSE(f->GetSection("")->HasKey("host"));
    EXPECT_FALSE(f->GetSection("")->HasKey("Port"));
    EXPECT_EQ(f->GetSection("server")->Value("port").value(), "3");
    EXPECT_EQ(f->GetSection("server")->Value("host").value(), "h");
    EXPECT_EQ(f->GetSection("other")->Value("x").value(), "y");
    EXPECT_EQ(f->GetSection("Server"), nullptr);
    EXPECT_EQ(f->GetSection("missing"), nullptr);
    EXPECT_FALSE(f->GetSection("server")->Value("nope").has_value());
    ASSERT_EQ(f->Sections().size(), 3u);
}

TEST(IniParse, Errors) {
    // Messages count lines from 1 and end with the offending line as it was read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"port = 1\ngarbage\n", "line 2: key-value delimiter not found: garbage"},
        {"[server\n", "line 1: unclosed section: [server"},
        {"= 1\n", "line 1: empty key name: = 1"},
        {"[a] b\n", "line 1: text after section header: [a] b"},
    };
    for (const auto& [content, message] : cases) {
        auto f = Parse(content);
        ASSERT_FALSE(f) << content;
        EXPECT_EQ(f.error(), message);
    }
    EXPECT_TRUE(Parse(""));
}

class IniFiles : public testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ini_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Most tests create no "locked" file; the error then lands in ec, where the throwing
        // overload would fail the teardown.
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& content) {
        auto p = dir_ / name;
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is handed to Load.
        std::ofstream(p) << content;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(IniFiles, LooseLoadingOnlyForgivesAMissingFile) {
    std::string missing = (dir_ / "missing.ini").string();
    auto loose = Load(missing, true);
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_TRUE(loose->GetSection("")->Keys().empty());

    auto strict = Load(missing, false);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "open " + missing + ": no such file or directory");

    // A directory exists, so loose loading does not forgive it; the message names the read step,
    // not the open step.
    auto dir = Load(dir_.string(), true);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "read " + dir_.string() + ": is a directory");

    // A path that goes through a regular file fails with "not a directory", which is a different
    // error from a missing file and stays one under loose loading.
    std::string file = write("a.ini", "port = 9\n");
    auto underFile = Load(file + "/x.ini", true);
    ASSERT_FALSE(underFile);
    EXPECT_EQ(underFile.error(), "open " + file + "/x.ini: not a directory");

    auto broken = Load(write("b.ini", "[x\n"), true);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "line 1: unclosed section: [x");

    auto ok = Load(file, false);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->GetSection("")->Value("port").value(), "9");
}

TEST_F(IniFiles, UnreadableFileFailsUnderLooseLoading) {
    std::string p = write("locked", "port = 1\n");
    fs::permissions(p, fs::perms::none);
    // Returns a bool instead of asserting, because the child process below can report back only
    // through its exit code: 0 for the expected error, 1 for anything else, 3 when the user could
    // not be changed.
    auto check = [&] {
        auto r = Load(p, true);
        return !r && r.error() == "open " + p + ": permission denied";
    };
    // The child gives up its group before its user, since a process that is no longer root may not
    // change its group.
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // Root reads every file: check as an unprivileged user in a child process.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            _exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(IniWrite, DocumentRoundTrip) {
    File doc;
    Section& def = doc.NewSection("");
    def.NewKey("port", "8080", "Defines the port.");
    def.NewKey("host", "", "Defines the host.\nDefault is empty.");
    // Needs quotes: bare, the outer blanks would be trimmed and " ; odd" read as a comment. The
    // next value holds double quotes itself, so it is written in single ones.
    def.NewKey("path", " spaced ; odd ", "");
    def.NewKey("quote", "\"q\" ; x", "");
    Section& s = doc.NewSection("server");
    s.NewKey("debug", "false", "Debug.");
    std::ostringstream out;
    ASSERT_TRUE(doc.WriteTo(out));
    EXPECT_EQ(out.str(),
              "; Defines the port.\n"
              "port = 8080\n"
              "; Defines the host.\n"
              "; Default is empty.\n"
              "host = \n"
              "path = \" spaced ; odd \"\n"
              "quote = '\"q\" ; x'\n"
              "\n"
              "[server]\n"
              "; Debug.\n"
              "debug = false\n");
    auto back = Parse(out.str());
    ASSERT_TRUE(back) << back.error();
    for (const auto& sec : doc.Sections()) {
        const Section* r = back->GetSection(sec.Name());
        ASSERT_NE(r, nullptr);
        for (const auto& k : sec.Keys()) EXPECT_EQ(r->Value(k.name).value(), k.value) << k.name;
    }
}

TEST(IniWrite, RefusesWhatCannotBeReadBack) {
    // Each pair would read back differently or not at all: " a" would be trimmed, "[a" taken for a
    // header, and the last key would lose its byte order mark. The value '" ; holds both kinds of
    // quote, so neither can enclose it.
    const std::vector<std::pair<std::string, std::string>> badKeys = {
        {"a=b", "1"},    {"a:b", "1"},           {"", "1"}, {" a", "1"}, {"[a", "1"}, {"a\nb", "1"}, {"ok", "x\ny"},
        {"ok", "'\" ;"}, {"\xEF\xBB\xBFk", "1"},
    };
    for (const auto& [key, value] : badKeys) {
        File doc;
        // NewKey takes the bad text without complaint; the refusal comes from WriteTo.
        doc.NewSection("").NewKey(key, value);
        std::ostringstream out;
        EXPECT_FALSE(doc.WriteTo(out)) << key;
        EXPECT_EQ(out.str(), "");
    }
    File doc;
    doc.NewSection("a]b").NewKey("k", "v");
    std::ostringstream out;
    EXPECT_FALSE(doc.WriteTo(out));
}

}  // namespace
}  // namespace qrv::platform::ini
