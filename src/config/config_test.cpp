/*
 * Tests the start-up helpers one by one, without calling Load, which would change the working
 * directory and can end the process. The path tests work on real files in a folder of their own
 * that the fixture makes and removes, and the early option parse is observed through a log sink.
 * The last test reads the module state as it stands before Load. Message texts are compared word
 * for word, so a change of wording in the code has to be made here too.
 */
#include "config/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/internal.h"
#include "platform/flag/flag.h"
#include "platform/log/log.h"

namespace qrv::config {
namespace {

namespace fs = std::filesystem;
using namespace internal;

class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart. Tests within one
        // process reuse the name, which works because TearDown removes the folder after each.
        dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The sink is a plain function, so the list to fill comes in through ctx, which must point to a
// std::vector<std::string>. Each line is copied into it.
void collect(std::string_view line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); }

// One command line and what preParseConfigPath must make of it. The path is compared as it stands
// with the returned one.
struct PreParseCase {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // "<default>", "<existing>" or a name below the temp folder
    // True expects exactly one log line, false expects none.
    bool logged;
};

using PreParse = TempDir;

TEST_F(PreParse, ConfigPathCountsOnlyBeforeEveryOtherOption) {
    std::string existing = (dir_ / "config.ini").string();
    // Only the existence of the file matters, as the function under test never reads it.
    std::ofstream(existing) << "port = 1\n";
    std::string missing = (dir_ / "missing.ini").string();
    std::string other = (dir_ / "other.ini").string();
    const std::string def = "/etc/qrv/config.ini";
    // In the case with two config-path options the first names a file that doesn't exist. Nothing
    // is logged for it, because the second value replaces it before the file is looked up.
    const std::vector<PreParseCase> cases = {
        {"nothing given", {}, def, false},
        {"existing file", {"-config-path", existing, "-port", "1"}, existing, false},
        {"attached value", {"--config-path=" + existing}, existing, false},
        {"missing file", {"-config-path", missing}, missing, true},
        {"after another option", {"-port", "1", "-config-path", existing}, def, false},
        {"after a bool option", {"-debug", "-config-path", existing}, def, false},
        {"after a non-option", {"serve", "-config-path", existing}, def, false},
        {"after --", {"--", "-config-path", existing}, def, false},
        {"last one before others counts",
         {"-config-path", other, "-config-path", existing, "-port=2"},
         existing,
         false},
        {"without value", {"-config-path"}, def, false},
        {"help first", {"-h", "-config-path", existing}, def, false},
        {"the default path named", {"-config-path", def}, def, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, since the call defines config-path on it.
        platform::flag::FlagSet full("prog", platform::flag::ErrorHandling::ContinueOnError);
        full.Discard();
        std::string target;
        std::vector<std::string> lines;
        // The sink points at the local list, so it is taken out again right after the call, before
        // any assertion can leave the loop body.
        platform::log::SetSink(collect, &lines);
        std::string path = preParseConfigPath(full, &target, c.args, def);
        platform::log::SetSink(nullptr, nullptr);
        EXPECT_EQ(path, c.path);
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            // Only the length of a fresh time prefix is used, so the clock may move on between the
            // two. The closing newline comes from the logger, as the format string has none.
            EXPECT_EQ(lines[0].substr(platform::log::TimePrefix().size()),
                      "The configuration file specified by the config-path argument doesn't exist. QRV will use the "
                      "defaults instead.\n");
        } else {
            // The streamed part is evaluated only when the check fails, so lines[0] is read only
            // when there is a line.
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        // The full option set knows the option too, with the same default and usage.
        const platform::flag::Flag* f = full.Lookup("config-path");
        // Stops the test before the null pointer would be read below.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->DefValue, def);
        EXPECT_EQ(f->Usage, configPathUsage(def));
    }
    EXPECT_EQ(configPathUsage(def),
              "Can be used to set the source were QRV loads it's configuration from.\n Default is os depended. On "
              "windows it's the working directory (.\\config.ini). On all other platforms it's /etc/qrv/config.ini.");
}

using BasePath = TempDir;

TEST_F(BasePath, Check) {
    auto good = dir_ / "good";
    fs::create_directories(good / "templates");
    fs::create_directories(good / "static");
    // An entry that isn't required must not disturb the check.
    std::ofstream(good / "extra.txt") << "x";
    EXPECT_TRUE(checkBasePath(good.string()));

    auto missing = dir_ / "missing";
    auto r = checkBasePath(missing.string());
    // An assertion rather than an expectation, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<std::string>(r.error()), "stat " + missing.string() + ": no such file or directory");
    EXPECT_EQ(explainBasePathError(missing.string(), r.error()), "Unable to access given basePath '" +
                                                                     missing.string() + "': stat " + missing.string() +
                                                                     ": no such file or directory\n");

    auto file = dir_ / "file";
    std::ofstream(file) << "x";
    r = checkBasePath(file.string());
    ASSERT_FALSE(r);
    // The path appears twice: once from the explanation around the message and once from the
    // message itself.
    EXPECT_EQ(
        explainBasePathError(file.string(), r.error()),
        "Unable to access given basePath '" + file.string() + "': basepath '" + file.string() + "' isn't a folder\n");

    // A path that runs through a regular file fails with ENOTDIR instead of ENOENT, so the reason
    // differs from that of a missing path.
    r = checkBasePath((file / "below").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<std::string>(r.error()), "stat " + (file / "below").string() + ": not a directory");

    // A symbolic link to a good folder counts as that folder.
    fs::create_directory_symlink(good, dir_ / "link");
    EXPECT_TRUE(checkBasePath((dir_ / "link").string()));
}

// A folder without search permission makes stat fail with EACCES. Permission bits don't hold back
// root, so the test takes one of two ways: a normal user closes the folder to itself, and root
// repeats the check in a child process that has given up its rights.
TEST_F(BasePath, StatusThatCannotBeQueried) {
    auto closed = dir_ / "closed";
    auto base = closed / "base";
    fs::create_directories(base / "templates");
    fs::create_directories(base / "static");
    fs::permissions(closed, fs::perms::owner_all);  // no search right for others
    // Returns a bool instead of using expectations, since in the child process only the exit
    // status reaches the parent.
    auto check = [&] {
        auto r = checkBasePath(base.string());
        return !r && explainBasePathError(base.string(), r.error()) == "Unable to access given basePath '" +
                                                                           base.string() + "': stat " + base.string() +
                                                                           ": permission denied\n";
    };
    if (geteuid() != 0) {
        fs::permissions(closed, fs::perms::none);
        EXPECT_TRUE(check());
        // Opened again so that TearDown can delete what lies below.
        fs::permissions(closed, fs::perms::owner_all);
        return;
    }
    // The group is changed first, because after setuid the process may no longer change it. Status
    // 3 marks failed switching and 1 a wrong result, and either fails the test.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            _exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BasePath, RequiredFolders) {
    struct Case {
        std::string name;
        std::vector<std::string> dirs, files, links;
        bool ok;
    };
    // A link to a folder is listed as a link, so it doesn't satisfy the requirement, although the
    // base path itself may be one. The "real" folder in that case is the link's target.
    const std::vector<Case> cases = {
        {"both", {"templates", "static"}, {}, {}, true},
        {"no templates", {"static"}, {}, {}, false},
        {"no static", {"templates"}, {}, {}, false},
        {"empty", {}, {}, {}, false},
        {"templates is a file", {"static"}, {"templates"}, {}, false},
        {"wrong case", {"Templates", "static"}, {}, {}, false},
        {"templates is a link to a folder", {"static", "real"}, {}, {"templates"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is worked out from the element's address, so c must stay a reference into
        // cases. It gives the folders b0, b1 and so on, and no case sees another's entries.
        auto base = dir_ / ("b" + std::to_string(&c - cases.data()));
        fs::create_directories(base);
        for (const auto& d : c.dirs) fs::create_directories(base / d);
        for (const auto& f : c.files) std::ofstream(base / f) << "x";
        for (const auto& l : c.links) fs::create_directory_symlink(base / "real", base / l);
        auto r = checkBasePath(base.string());
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) continue;
        ASSERT_TRUE(std::holds_alternative<requiredFolderError>(r.error()));
        const auto& e = std::get<requiredFolderError>(r.error());
        EXPECT_EQ(e.Error(), "basepath doesn't contain required folders [templates static]");
        // The error carries everything listed except "." and "..". The link case has two folders
        // and one link, which makes 3.
        EXPECT_EQ(e.RequiredFolders.size(), c.dirs.size() + c.files.size() + c.links.size());
        EXPECT_EQ(explainBasePathError(base.string(), r.error()),
                  "The given basepath (" + base.string() +
                      ") doesn't contain the required folders ([templates static]).\nPlease make sure to place the "
                      "required folders you got when downloading qrv into the basepath or change it to a different "
                      "folder using the --basepath=<basepath> arguement.");
    }
}

// Holds only while nothing in this program has called Load or changed the working directory.
// QRV_WORKSPACE may be set, as it affects only what GetBasePath returns.
TEST(Config, DefaultsBeforeLoad) {
    Configuration c = GetConfiguration();
    std::string cwd = fs::current_path().string();
    EXPECT_EQ(c.BasePath, cwd);
    EXPECT_EQ(c.Port, 8080);
    EXPECT_EQ(c.Host, "");
    EXPECT_EQ(c.DataDir, cwd + "/data");
    EXPECT_FALSE(c.Debug);
    EXPECT_EQ(GetBuildVersion(), "1.6.0-1");
    EXPECT_EQ(folderList({"a", "b", "c"}), "[a b c]");
    EXPECT_EQ(folderList({}), "[]");
}

}  // namespace
}  // namespace qrv::config
