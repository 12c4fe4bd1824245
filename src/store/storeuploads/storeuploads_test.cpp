/*
 * Exercises the store's parsing, naming and writing against real files. Plain tests cover the free
 * functions with tables of inputs and expected results; tests on the Uploads fixture get a fresh
 * temporary folder each and pass its "data" folder, not yet created, to the writers. Because that
 * folder starts missing, a refusal can be checked by what is absent on disk afterwards, and upload
 * numbers start at 1. readFile and filesBelow look at the outcome without going through the store.
 */
#include "store/storeuploads/storeuploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qrv::store::storeuploads {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as "", the same as an empty one, so tests expecting "" also
// assert that the write succeeded.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below the folder.
std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    // The iterator below would throw on a missing folder; an empty list is what tests of refused
    // writes expect.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
}

// Sets the only fields the store reads: owner and name decide the folder, Image is what an
// unchanged project gives back.
domain::project::Project projectOf(std::string owner, std::string name, std::string image = "") {
    domain::project::Project p;
    p.Owner = domain::id::ActorID(std::move(owner));
    p.Name = std::move(name);
    p.Image = std::move(image);
    return p;
}

// A temporary folder; the storage folder "data" lies inside it.
class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so pattern is the real path afterwards. Only root is
        // created; storage stays missing until a test writes.
        std::string pattern = (fs::temp_directory_path() / "qrv-uploads-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        storage = (root / "data").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::string storage;
};

TEST(DataURL, SplitsHeaderTypeAndContent) {
    struct Case {
        std::string_view source;
        std::string_view type;
        std::string_view content;
    };
    // "data:image/" is exactly 11 bytes, the shortest header accepted, and leaves an empty type.
    // Refusing that type is up to the image writer.
    for (const Case& c : {
             Case{"data:image/png;base64,AAAA", "png", "AAAA"}, Case{"data:image/svg+xml;base64,AAAA", "svg", "AAAA"},
             Case{"data:image/jpeg,AAAA", "jpeg", "AAAA"},            // no ";base64": the whole type
             Case{"data:image/png;base64,AAAA,BBBB", "png", "AAAA"},  // up to the next ","
             Case{"data:image/,", "", ""},
             Case{"data:text/plain;base64,", "lain", ""},  // the twelfth byte on, as it stands
         }) {
        auto u = transformBase64ToFileContentAndExtension(c.source);
        ASSERT_TRUE(u) << c.source;
        EXPECT_EQ(u->type, c.type) << c.source;
        EXPECT_EQ(u->content, c.content) << c.source;
    }
    EXPECT_FALSE(transformBase64ToFileContentAndExtension("data:image/png;base64"));  // no ","
    EXPECT_FALSE(transformBase64ToFileContentAndExtension("data:imag,AAAA"));         // header of 10
    EXPECT_FALSE(transformBase64ToFileContentAndExtension(""));
}

TEST(Base64, DecodesStandardPaddedForm) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The line break falls between two quanta and is skipped. "+/8=" is 62, 63, 60, whose first 16
    // bits are 0xFB 0xFF, so both special characters are covered.
    for (const Case& c : {Case{"", ""}, Case{"aGVsbG8=", "hello"}, Case{"aGVsbA==", "hell"}, Case{"aGVs", "hel"},
                          Case{"aGVs\r\nbG8=", "hello"}, Case{"+/8=", "\xfb\xff"}}) {
        auto d = DecodeBase64(c.in);
        ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
        EXPECT_EQ(std::string(d->begin(), d->end()), c.out) << c.in;
    }
    // Missing padding, padding too early, data after the end, and foreign characters: "-" and "_"
    // belong to the URL-safe alphabet, and a space is not skipped as a line break is. The explicit
    // length 4 keeps the NUL inside the view.
    for (std::string_view bad :
         std::initializer_list<std::string_view>{"aGVsbG8", "aGVsbG", "a===", "aGVsbG8=aGVs", "aGV*", "aG-_",
                                                 "aGVsbA=x", "====", "aGVs bG8=", std::string_view("aG\0s", 4)}) {
        EXPECT_FALSE(DecodeBase64(bad)) << bad;
    }
}

TEST(Base64, RefusesOversizedContentBeforeDecoding) {
    std::string big(4 * 1000, 'A');  // 3000 bytes
    EXPECT_TRUE(DecodeBase64(big, 3000));
    // 4000 / 4 = 1000 is not above 2999 / 3 + 1 = 1000, so this source is decoded and refused by
    // the final size check. The huge one below, 1000000 against 334, is refused before decoding.
    auto r = DecodeBase64(big, 2999);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("larger than 2999 bytes"));
    std::string huge(4 * 1000 * 1000, 'A');
    EXPECT_FALSE(DecodeBase64(huge, 1000));
}

TEST(Escape, KeepsEveryNameInsideOneComponent) {
    EXPECT_EQ(escape("Web.Shop.2.0"), "Web-Shop-2-0");
    EXPECT_EQ(escape("Web.Shop..2"), "Web-Shop--2");
    EXPECT_EQ(escape(".."), "--");
    EXPECT_EQ(EscapeComponent("alice"), "alice");
    EXPECT_EQ(EscapeComponent("."), "%2E");
    EXPECT_EQ(EscapeComponent(".."), "%2E%2E");
    EXPECT_EQ(EscapeComponent(""), "%");
    EXPECT_EQ(EscapeComponent("a/b\\c"), "a%2Fb%5Cc");
    EXPECT_EQ(EscapeComponent(std::string_view("a\0b\n\x7f", 5)), "a%00b%0A%7F");
    EXPECT_EQ(EscapeComponent("100%"), "100%25");
    EXPECT_EQ(EscapeComponent("..."), "...");  // not a path step
    EXPECT_EQ(EscapeComponent("Ünïcode ok"), "Ünïcode ok");
    // Distinct names stay distinct.
    std::set<std::string> seen;
    // Pairs of a name and its own escaped form: "a/b" gives "a%2Fb", so "a%2Fb" itself must give
    // something else, "a%252Fb". insert reports false in second on a clash.
    for (std::string_view n : {"a/b", "a%2Fb", "a%b", "a%25b", "", "%", ".", "%2E", "..", "%2E%2E"}) {
        EXPECT_TRUE(seen.insert(EscapeComponent(n)).second) << n;
    }
}

TEST(Storage, IsTheDataFoldersLastElement) {
    // The configuration is not loaded in this test: its default data folder applies.
    std::string s = StorageFolder();
    EXPECT_EQ(s.find('/'), std::string::npos) << s;
}

TEST_F(Uploads, ImageWrittenByType) {
    struct Case {
        std::string source;
        std::string file;
    };
    auto p = projectOf("alice", "Web.Shop.2.0");
    // The jpeg source has no ";base64" yet is decoded as base64 all the same, and the empty gif
    // must give an empty file rather than an error.
    for (const Case& c :
         {Case{"data:image/png;base64,aGVsbG8=", "image.png"}, Case{"data:image/svg+xml;base64,aGVsbG8=", "image.svg"},
          Case{"data:image/jpeg,aGVsbG8=", "image.jpeg"}, Case{"data:image/gif;base64,", "image.gif"},
          Case{"data:image/webp;base64,aGVsbG8=", "image.webp"}}) {
        auto path = WriteProjectImageToFileIn(storage, c.source, p);
        ASSERT_TRUE(path) << c.source << ": " << path.error().Text();
        EXPECT_EQ(*path, storage + "/projects/alice/Web-Shop-2-0/projectimage/" + c.file);
        EXPECT_EQ(readFile(*path), c.source.ends_with(",") ? "" : "hello");
        struct stat st {};
        ASSERT_EQ(::stat(path->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0002, 0u) << "world-writable";
        EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
    }
    for (fs::path dir = fs::path(storage) / "projects/alice/Web-Shop-2-0/projectimage"; dir != root;
         dir = dir.parent_path()) {
        // The loop climbs from the image folder to "data", five levels, and stops at root, which
        // mkdtemp made. Only bits beyond 0755 fail, since a stricter umask may take some away.
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u) << dir;
    }
    // A new image of the same type replaces the old one; no temporary file stays.
    auto again = WriteProjectImageToFileIn(storage, "data:image/png;base64,aGVsbA==", p);
    ASSERT_TRUE(again);
    EXPECT_EQ(readFile(*again), "hell");
    // One file for each of the five types; a temporary file left by replaceFile would make it six.
    EXPECT_EQ(filesBelow(root).size(), 5u);
}

TEST_F(Uploads, RelativeStorageGivesCleanRelativePath) {
    auto cwd = fs::current_path();
    fs::current_path(root);
    auto path = WriteProjectImageToFileIn("./data/", "data:image/png;base64,aGVsbG8=", projectOf("bob", "P"));
    // Restored before the first assertion, since a failed ASSERT returns at once and would leave
    // the process in a folder that TearDown removes.
    fs::current_path(cwd);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, "data/projects/bob/P/projectimage/image.png");
}

TEST_F(Uploads, SourceThatIsNoImageKeepsTheCurrentImage) {
    auto p = projectOf("alice", "P", "data/projects/alice/P/projectimage/image.png");
    for (std::string_view src :
         {"", "static/img/placeholder.svg", "data:text/plain;base64,aGVsbG8=", "DATA:image/png,"}) {
        auto path = WriteProjectImageToFileIn(storage, src, p);
        ASSERT_TRUE(path) << src;
        EXPECT_EQ(*path, p.Image);
    }
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(Uploads, RefusedImageSourcesWriteNothing) {
    auto p = projectOf("alice", "P");
    // The sources fail at different steps: splitting, the list of allowed types, or decoding. The
    // type goes into the file's name, so "../../x" and "png/x" must fail at the list, and "PNG"
    // shows that case counts.
    for (std::string_view src : {
             "data:image/png;base64",               // no ","
             "data:image,aGVsbG8=",                 // header shorter than 11
             "data:image/png;base64,aGVsbG8",       // truncated base64
             "data:image/png;base64,a GVsbG8=",     // not base64
             "data:image/html;base64,aGVsbG8=",     // not an image type we serve
             "data:image/../../x;base64,aGVsbG8=",  // a path in the type
             "data:image/png/x;base64,aGVsbG8=",
             "data:image/PNG;base64,aGVsbG8=",
             "data:image/;base64,aGVsbG8=",
         }) {
        auto path = WriteProjectImageToFileIn(storage, src, p);
        EXPECT_FALSE(path) << src;
    }
    EXPECT_TRUE(filesBelow(root).empty());
}

TEST_F(Uploads, ProjectsOfDifferentOwnersAreKeptApart) {
    auto a = WriteProjectImageToFileIn(storage, "data:image/png;base64,aGVsbG8=", projectOf("alice", "Shop"));
    auto b = WriteProjectImageToFileIn(storage, "data:image/png;base64,aGVsbA==", projectOf("bob", "Shop"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(readFile(*a), "hello");
    EXPECT_EQ(readFile(*b), "hell");
    auto ua = WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,aGVsbG8=", projectOf("alice", "Shop"));
    auto ub = WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,aGVsbG8=", projectOf("bob", "Shop"));
    ASSERT_TRUE(ua && ub);
    EXPECT_THAT(*ua, ::testing::EndsWith("/alice/Shop/uploads/1_log.txt"));
    EXPECT_THAT(*ub, ::testing::EndsWith("/bob/Shop/uploads/1_log.txt"));
}

TEST_F(Uploads, HostileNamesStayInsideTheirFolders) {
    struct Case {
        std::string owner;
        std::string project;
        std::string upload;
    };
    // The cases mix path steps, both kinds of slash, an absolute path, control characters, names
    // that already look escaped, and empty ones. The explicit 8 keeps the NUL and what follows it
    // in the name.
    const std::vector<Case> cases = {
        {"..", "..", "../../../escape.txt"},
        {".", ".", "..\\..\\escape.txt"},
        {"a/../..", "x/../../..", "/etc/passwd"},
        {"../../..", "Web.Shop..2", std::string("nul\0byte", 8)},
        {std::string("ctl\n\r\t"), "\x01\x1f", "line\nbreak"},
        {"%2E%2E", "%2F", "%2F..%2F"},
        {"", "", "..."},
    };
    // weakly_canonical because "data" does not exist yet; resolving links also matters where the
    // temporary folder is reached through one, or the comparisons below would fail.
    fs::path data = fs::weakly_canonical(root / "data");
    for (const auto& c : cases) {
        auto p = projectOf(c.owner, c.project);
        auto img = WriteProjectImageToFileIn(storage, "data:image/png;base64,aGVsbG8=", p);
        ASSERT_TRUE(img) << c.owner << " " << c.project << ": " << img.error().Text();
        auto up = WriteUploadToFileIn(storage, c.upload, "data:application/octet-stream;base64,aGVsbG8=", p);
        ASSERT_TRUE(up) << c.upload << ": " << up.error().Text();
        for (const auto& path : {*img, *up}) {
            fs::path abs = fs::weakly_canonical(path);
            // lexically_relative begins with ".." when the path lies outside "projects", so the
            // first element tells an escape and the count of 4 tells an extra or lost level.
            auto rel = abs.lexically_relative(data / "projects");
            ASSERT_FALSE(rel.empty()) << path;
            EXPECT_NE(*rel.begin(), "..") << path;
            // owner / project / kind / file
            EXPECT_EQ(std::distance(rel.begin(), rel.end()), 4) << path;
            EXPECT_EQ(readFile(abs), "hello");
        }
    }
    // Nothing was written outside the storage folder.
    for (const auto& f : filesBelow(root)) {
        EXPECT_THAT(fs::weakly_canonical(f).string(), StartsWith((data / "projects").string() + "/")) << f;
    }
    // An image and an upload per case. Two cases sharing a project folder would replace one
    // another's image and lower the count.
    EXPECT_EQ(filesBelow(root).size(), 2 * cases.size());
    EXPECT_TRUE(fs::is_directory(root / "data/projects/%2E%2E/--/uploads"));
    EXPECT_TRUE(fs::exists(root / "data/projects/..%2F..%2F../Web-Shop--2/projectimage/image.png"));
    EXPECT_TRUE(fs::exists(root / "data/projects/%/%/uploads/1_..."));
}

TEST_F(Uploads, UploadNamesThatLeaveNoFileNameAreRefused) {
    auto p = projectOf("alice", "P");
    for (std::string_view name : {"", ".", ".."}) {
        auto r = WriteUploadToFileIn(storage, name, "data:text/plain;base64,aGVsbG8=", p);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().Text(), HasSubstr("invalid upload name"));
    }
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(Uploads, RefusedUploadSourcesWriteNothing) {
    auto p = projectOf("alice", "P");
    for (std::string_view src :
         {"no comma at all", "data:,aGVsbG8=", "data:text/plain;base64,aGVsbG8", "data:text/plain;base64,!!!!"}) {
        EXPECT_FALSE(WriteUploadToFileIn(storage, "f.txt", src, p)) << src;
    }
    EXPECT_TRUE(filesBelow(root).empty());
}

TEST_F(Uploads, UploadsAreNumberedAndNeverReplaced) {
    auto p = projectOf("alice", "Web.Shop.2.0");
    auto first = WriteUploadToFileIn(storage, "shot.png", "data:image/png;base64,aGVsbG8=", p);
    auto second = WriteUploadToFileIn(storage, "shot.png", "data:image/png;base64,aGVsbA==", p);
    auto third = WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,", p);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, storage + "/projects/alice/Web-Shop-2-0/uploads/1_shot.png");
    EXPECT_EQ(*second, storage + "/projects/alice/Web-Shop-2-0/uploads/2_shot.png");
    EXPECT_EQ(*third, storage + "/projects/alice/Web-Shop-2-0/uploads/3_log.txt");
    EXPECT_EQ(readFile(*first), "hello");
    EXPECT_EQ(readFile(*second), "hell");

    // A gap left by a removed upload: the count points at a taken number, which is skipped.
    fs::remove(*first);
    // Two entries are left, so the count gives 3; "3_log.txt" exists because the third upload had
    // the same name, and the exclusive creation moves on to 4.
    auto fourth = WriteUploadToFileIn(storage, "log.txt", "data:text/plain;base64,aGVsbG8=", p);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth, storage + "/projects/alice/Web-Shop-2-0/uploads/4_log.txt");
    EXPECT_EQ(readFile(*third), "");
}

// Names too long for the file system are stored under a shortened name that keeps the number
// and the extension, cut between whole characters and whole escapes.
TEST_F(Uploads, OverlongNamesAreShortenedToFit) {
    auto p = projectOf("alice", "Shop");
    const std::string uu = "\xc3\xbc";  // ü
    std::string manyU;
    for (int i = 0; i < 200; ++i) manyU += uu;
    struct Case {
        const char* what;
        std::string upload;
        std::string ext;  // the stored name's end
    };
    // Length counts after escaping: 150 control characters take 450 bytes and 120 percent signs
    // 360. Of ".tar.gz" only ".gz" is the extension; 300 x's exceed the 32 bytes an extension may
    // have and are cut like the name.
    const std::vector<Case> cases = {
        {"300 letters", std::string(296, 'a') + ".txt", ".txt"},
        {"two-byte characters", manyU + ".png", ".png"},
        {"escaped control characters", std::string(150, '\x01') + ".log", ".log"},
        {"percent signs", std::string(120, '%') + ".tar.gz", ".gz"},
        {"no extension", std::string(400, 'b'), "b"},
        {"an extension too long to keep", "a." + std::string(300, 'x'), "x"},
        {"a dot only at the start", "." + std::string(300, 'h'), "h"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto up = WriteUploadToFileIn(storage, c.upload, "data:text/plain;base64,aGVsbG8=", p);
        ASSERT_TRUE(up) << up.error().Text();
        ++n;
        const std::string name = fs::path(*up).filename().string();
        EXPECT_LE(name.size(), kMaxFileNameBytes);
        // The cut moves back by two bytes at most for an escape and here by one for "ü". For the
        // percent signs it is 253 - 3 = 250, just past a "%", and moves to 249.
        EXPECT_GE(name.size(), kMaxFileNameBytes - 3) << "only as much as needed goes";
        EXPECT_THAT(name, StartsWith(std::to_string(n) + "_"));
        EXPECT_TRUE(name.ends_with(c.ext)) << name;
        EXPECT_EQ(readFile(*up), "hello");
        const std::string kept = name.substr(name.find('_') + 1);
        EXPECT_TRUE(
            EscapeComponent(c.upload).starts_with(kept.substr(0, kept.size() - (c.ext.size() > 1 ? c.ext.size() : 0))))
            << "the beginning of the name is kept: " << kept;
        // Whole escapes: every "%" is followed by two hex digits.
        for (std::size_t i = name.find('%'); i != std::string::npos; i = name.find('%', i + 1)) {
            ASSERT_LE(i + 2, name.size() - 1) << name;
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(name[i + 2])))
                << name;
        }
        // Whole characters: the name is valid UTF-8 (ü ends in the byte 0xBC).
        if (c.upload == manyU + ".png") {
            EXPECT_EQ(static_cast<unsigned char>(kept[kept.size() - 5]), 0xBC) << name;
        }
    }

    // Names that fit stay as they are, the longest one included.
    const std::string longest = std::string(kMaxFileNameBytes - 2 - 4, 'c') + ".txt";  // with "8_"
    // longest has 249 c's and ".txt", 253 bytes, and with its prefix exactly 255. This is upload
    // 8; two more cases above would make the prefix "10_" and the name would no longer fit.
    auto fits = WriteUploadToFileIn(storage, longest, "data:text/plain;base64,aGVsbG8=", p);
    ASSERT_TRUE(fits) << fits.error().Text();
    EXPECT_EQ(fs::path(*fits).filename().string(), std::to_string(n + 1) + "_" + longest);
    EXPECT_EQ(FitUploadName("a.txt", 5), "a.txt");
    EXPECT_EQ(FitUploadName("abcdef.txt", 7), "abc.txt");
    // Before ".txt" there is room for 6, 5, 4 and 3 bytes in turn. 6 ends on a "%" and falls back
    // to 5; 4 and 3 end inside "%01" and fall back to 2.
    EXPECT_EQ(FitUploadName("ab%01%02.txt", 10), "ab%01.txt");
    EXPECT_EQ(FitUploadName("ab%01%02.txt", 9), "ab%01.txt");
    EXPECT_EQ(FitUploadName("ab%01%02.txt", 8), "ab.txt") << "a cut escape goes whole";
    EXPECT_EQ(FitUploadName("ab%01%02.txt", 7), "ab.txt");
}

TEST_F(Uploads, ConcurrentUploadsIntoOneFolderTakeDistinctNumbers) {
    auto p = projectOf("alice", "Shop");
    constexpr int kUploads = 32;
    // The "not run" start value makes a result that no thread filled fail the assertion below.
    std::vector<std::expected<std::string, Error>> results(kUploads, std::unexpected(Error("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
        // i is captured by value because the loop changes it while threads run. Each thread writes
        // its own element of a vector that is not resized, so results needs no lock.
        threads.emplace_back([&, i] {
            results[i] =
                WriteUploadToFileIn(storage, "file" + std::to_string(i) + ".txt", "data:text/plain;base64,aGVsbG8=", p);
        });
    }
    for (auto& t : threads) t.join();
    std::set<int> numbers;
    for (int i = 0; i < kUploads; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().Text();
        std::string name = fs::path(*results[i]).filename().string();
        auto us = name.find('_');
        ASSERT_NE(us, std::string::npos);
        EXPECT_EQ(name.substr(us + 1), "file" + std::to_string(i) + ".txt");
        numbers.insert(std::stoi(name.substr(0, us)));
    }
    // The names differ, so no two uploads would collide on a path and distinct numbers rest on the
    // folder lock. Together with smallest 1 and largest 32, 32 distinct numbers mean 1 to 32
    // without a gap.
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kUploads));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kUploads);
}

TEST_F(Uploads, ImagePathShowsPlaceholderWhenFileIsGone) {
    auto p = projectOf("alice", "P");
    auto path = WriteProjectImageToFileIn(storage, "data:image/png;base64,aGVsbG8=", p);
    ASSERT_TRUE(path);
    EXPECT_EQ(GetProjectImagePath(*path), *path);
    fs::remove(*path);
    EXPECT_EQ(GetProjectImagePath(*path), "static/img/placeholder.svg");
    EXPECT_EQ(GetProjectImagePath(""), "static/img/placeholder.svg");
    EXPECT_EQ(GetProjectImagePath((root / "nowhere/image.png").string()), "static/img/placeholder.svg");
    // A path that cannot be examined for another reason is kept.
    std::string tooLong(5000, 'x');
    // 5000 bytes are too long for a file name, so stat fails with another error than ENOENT and
    // the path comes back unchanged.
    EXPECT_EQ(GetProjectImagePath(tooLong), tooLong);
}

}  // namespace
}  // namespace qrv::store::storeuploads
