/*
 * Tests the file routes against a real folder tree built anew under /tmp for each test, so every
 * test starts with fresh handlers and an empty cache. The fixture writes the files, links and a
 * FIFO, fills the fake project source and builds three handlers, which one dispatching handler
 * joins. Table tests hand their rows to a shared checker that sends each request once in memory
 * and once over a loopback server and holds both answers to the same expectation. Other tests put
 * a router in front, share the handler among threads, or look at whether the body goes out as a
 * file.
 */
#include "web/staticfiles/staticfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "platform/http/testing.h"
#include "platform/router/router.h"

namespace qrv::web::staticfiles {
namespace {

namespace fs = std::filesystem;
using domain::project::Project;
using domain::visibility::Visibility;

// Missing parent folders are made first, so callers can name a nested path directly. The stream is
// a temporary, closed at the end of its statement, so the content is written out before the
// function returns.
void writeFile(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The request's user comes from the test header "X-Test-User"; "!" stands for a session that
// fails verification.
class FakeUsers final : public CurrentUser {
public:
    // Gives three outcomes: a user, success with no user (anonymous), and an error. The project
    // handler turns the last two into the same null user, which the "!" rows rely on.
    std::expected<std::optional<domain::user::User>, domain::errs::Error> GetCurrent(const http::Request& r) override {
        std::string name = r.Header().Get("X-Test-User");
        if (name.empty()) return std::nullopt;
        if (name == "!") return std::unexpected(domain::errs::Error("the value is not valid"));
        domain::user::User u;
        u.Name = name;
        return u;
    }
};

class FakeProjects final : public ProjectsByOwner {
public:
    // Keyed by the plain owner name, not by its folder: "a%b" here belongs to the folder "a%25b".
    std::map<std::string, std::vector<Project>> byOwner;

    std::expected<std::vector<Project>, domain::errs::Error> ListForOwner(const domain::id::ActorID& owner) override {
        auto it = byOwner.find(owner.Actor());
        // An unknown owner is an error, not an empty list, so a folder without an entry here
        // exercises the handler's refusal when the lookup fails.
        if (it == byOwner.end()) return std::unexpected(domain::errs::Error("no owner " + owner.Actor()));
        return it->second;
    }
};

// The owner is not added as a member here; the names in members all get the same role, so access
// differs only by visibility and membership.
Project project(std::string owner, std::string name, Visibility v, std::vector<std::string> members) {
    Project p = domain::project::NewProject(name, domain::id::ActorID(owner), "", v);
    for (const auto& m : members) p.AddMember(domain::id::ActorID(m), "Tester");
    return p;
}

// The size matters: the HEAD test expects a Content-Length of exactly 1024.
const std::string kCSS(1024, 'c');
const std::string kUpload = "uploaded bytes";

// A base folder with static files, project files and things that lie outside.
class StaticFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qrv-staticfiles-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        writeFile(base / "secret.txt", "outside");
        writeFile(base / "static/app.css", kCSS);
        writeFile(base / "static/js/app.js", "let a = 1;");
        // The upper-case extension shows that the lookup ignores case.
        writeFile(base / "static/img/logo.PNG", "\x89PNG\r\n\x1a\nrest");
        writeFile(base / "static/img/favicons/favicon.ico", "icon");
        // Without an extension the type has to come from the content: this file and the next one
        // cover sniffing as HTML and as unknown binary data.
        writeFile(base / "static/page", "<html><body>hi</body></html>");
        // The length is given because the first byte is NUL; without it the file would be empty.
        writeFile(base / "static/blob", std::string("\x00\x01\x02\x03", 4));
        writeFile(base / "static/empty.txt", "");
        fs::create_directories(base / "static/sub");
        writeFile(base / "static/sub/inner.txt", "inner");
        // Three links that lead out: a relative one, an absolute one and one to a whole folder.
        // The fourth, "in", stays inside and must be served.
        fs::create_symlink("../secret.txt", base / "static/out");
        fs::create_symlink(base / "secret.txt", base / "static/abs");
        fs::create_symlink(base, base / "static/outdir");
        fs::create_symlink("app.css", base / "static/in");
        // Opening a FIFO for reading normally waits for a writer. The handler opens with
        // O_NONBLOCK and then refuses it as not a regular file, so a request for it must not hang.
        ASSERT_EQ(::mkfifo((base / "static/fifo").c_str(), 0600), 0);

        // "ghost" gets a file like the others but no project below, so the file exists and must
        // still be refused.
        for (const char* folder : {"pub", "int", "priv", "v1-0", "ghost"}) {
            writeFile(base / "data/projects/team" / folder / "uploads/1_a.txt", kUpload);
        }
        writeFile(base / "data/projects/a%25b/p/uploads/1_a.txt", kUpload);
        // Upload names as the store escapes them for the disk.
        writeFile(base / "data/projects/team/pub/uploads/2_a%00b.txt", kUpload);
        writeFile(base / "data/projects/team/pub/uploads/3_..%2F..%2Fpriv.txt", kUpload);
        writeFile(base / "data/projects/team/pub/uploads/4_%2E%2E", kUpload);
        // This owner has a file on disk but no entry in byOwner, so listing its projects fails.
        writeFile(base / "data/projects/broken/p/uploads/1_a.txt", kUpload);
        projects->byOwner["team"] = {
            project("team", "pub", domain::visibility::Public, {"member"}),
            project("team", "int", domain::visibility::Internal, {"member"}),
            project("team", "priv", domain::visibility::Private, {"member"}),
            // Two names that share the folder "v1-0": the private one decides.
            project("team", "v1.0", domain::visibility::Public, {}),
            project("team", "v1-0", domain::visibility::Private, {"member"}),
        };
        projects->byOwner["a%b"] = {project("a%b", "p", domain::visibility::Public, {})};

        // The body "nf" marks a refusal by these handlers and tells it apart from the router's own
        // 404 text.
        auto notFound = [](http::ResponseWriter& w, http::Request&) {
            w.WriteHeader(404);
            (void)w.Write("nf");
        };
        staticFiles = Files((base / "static").string(), "/static/", notFound);
        // With an empty prefix the whole path is the name: "/favicon.ico" loses its leading slash
        // and opens "favicon.ico" in this folder.
        favicon = Files((base / "static/img/favicons").string(), "", notFound);
        projectFiles = ProjectFiles((base / "data/projects").string(), "/data/projects/", users, projects, notFound);
        // The handlers without a router in front, so that their own checks are what is tested.
        bare = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
            if (r.Path().starts_with("/data/projects/")) projectFiles->ServeHTTP(w, r);
            else if (r.Path() == "/favicon.ico") favicon->ServeHTTP(w, r);
            else staticFiles->ServeHTTP(w, r);
        });
    }

    // remove_all deletes symbolic links themselves without following them, so "outdir", which
    // points back at the base folder, causes no loop.
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
    std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
    std::shared_ptr<http::Handler> staticFiles, favicon, projectFiles, bare;
};

// One request and its expected answer. For a status other than 200, body and type are ignored,
// since the checker then wants the body "nf".
struct Row {
    std::string target;
    std::string user;  // "" anonymous, "!" a failing session
    int status;
    std::string body;  // expected body of a 200
    std::string type;  // expected content type of a 200
};

// Runs a row in memory and over a loopback server; both must agree with it.
void check(http::Handler& h, int port, const Row& row, bool projectFile) {
    SCOPED_TRACE(row.target + " as \"" + row.user + "\"");
    std::vector<std::pair<std::string, std::string>> headers;
    if (!row.user.empty()) headers.emplace_back("X-Test-User", row.user);
    auto req = http::NewRequest("GET", row.target, {}, headers);
    // This call comes first and puts a small static file in the cache, so the loopback request
    // after it may be answered from the kept entry.
    auto rec = http::Serve(h, req);
    auto wire = http::Send(port, "GET " + row.target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                     (row.user.empty() ? "" : "X-Test-User: " + row.user + "\r\n") +
                                     "Connection: close\r\n\r\n");
    // A failed assertion leaves only this function; the caller's loop goes on with its next row.
    ASSERT_TRUE(wire.has_value()) << wire.error();
    for (auto [status, header, body] :
         {std::tuple{rec.Code(), rec.ResultHeader(), rec.Body()}, std::tuple{wire->status, wire->header, wire->body}}) {
        EXPECT_EQ(status, row.status);
        if (row.status != 200) {
            EXPECT_EQ(body, "nf");
            continue;
        }
        EXPECT_EQ(body, row.body);
        EXPECT_EQ(header.Get("Content-Type"), row.type);
        EXPECT_EQ(header.Get("X-Content-Type-Options"), "nosniff");
        // Static files must come without the policy, so the header is compared with the empty text
        // for them.
        EXPECT_EQ(header.Get("Content-Security-Policy"), projectFile ? std::string(kSandbox) : std::string());
    }
}

// Refusals happen at different stages. "%2e%2e" decodes to ".." and fails the name check.
// "%252e%252e" decodes once to the plain name "%2e%2e", passes that check and finds no such
// folder. "/static" lacks the slash of the prefix, and "sub/" opens but is a folder. The link "in"
// is typed by its own name, which has no extension, so its content is sniffed as plain text
// although it leads to a .css file.
TEST_F(StaticFiles, TraversalAndWhatIsNoFile) {
    const std::string css = "text/css; charset=utf-8";
    const std::vector<Row> rows = {
        {"/static/app.css", "", 200, kCSS, css},
        {"/static//app.css", "", 200, kCSS, css},
        {"/static/sub/inner.txt", "", 200, "inner", "text/plain; charset=utf-8"},
        {"/static/in", "", 200, kCSS, "text/plain; charset=utf-8"},  // a link that stays inside
        {"/static/../secret.txt", "", 404, "", ""},
        {"/static/sub/../../secret.txt", "", 404, "", ""},
        {"/static/%2e%2e/secret.txt", "", 404, "", ""},
        {"/static/..%2fsecret.txt", "", 404, "", ""},
        {"/static/%252e%252e/secret.txt", "", 404, "", ""},
        {"/static/%25252e%25252E/secret.txt", "", 404, "", ""},
        {"/static/sub/..%252f..%252fsecret.txt", "", 404, "", ""},
        {"/static/%2525252525252525252525252e", "", 404, "", ""},  // still changing after many decodings
        {"/static/app.css%00", "", 404, "", ""},
        {"/static/app.css%2500", "", 404, "", ""},
        {"/static/out", "", 404, "", ""},
        {"/static/abs", "", 404, "", ""},
        {"/static/outdir/secret.txt", "", 404, "", ""},
        {"/static/fifo", "", 404, "", ""},
        {"/static/sub", "", 404, "", ""},
        {"/static/sub/", "", 404, "", ""},
        {"/static/", "", 404, "", ""},
        {"/static", "", 404, "", ""},
        {"/static/missing.css", "", 404, "", ""},
        {"/static/app.css/", "", 404, "", ""},
        {"/favicon.ico", "", 200, "icon", "image/vnd.microsoft.icon"},
    };
    http::TestServer server(bare);
    for (const auto& row : rows) check(*bare, server.Port(), row, false);
}

TEST_F(StaticFiles, ContentTypes) {
    const std::vector<Row> rows = {
        {"/static/js/app.js", "", 200, "let a = 1;", "text/javascript; charset=utf-8"},
        {"/static/img/logo.PNG", "", 200, "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/static/page", "", 200, "<html><body>hi</body></html>", "text/html; charset=utf-8"},
        {"/static/blob", "", 200, std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
        {"/static/empty.txt", "", 200, "", "text/plain; charset=utf-8"},
    };
    http::TestServer server(bare);
    for (const auto& row : rows) check(*bare, server.Port(), row, false);

    EXPECT_EQ(ContentTypeByExtension("a/b.SVG"), "image/svg+xml");
    EXPECT_EQ(ContentTypeByExtension("x.woff2"), "font/woff2");
    // The last dot stands before the last slash, so it belongs to the folder and the file has no
    // extension.
    EXPECT_EQ(ContentTypeByExtension("dir.css/file"), "");
    EXPECT_EQ(ContentTypeByExtension("noext"), "");
}

// Crosses each project's visibility with each kind of visitor. For "v1-0" an anonymous visitor may
// see the public "v1.0", but the private project in the same folder still refuses the file.
TEST_F(StaticFiles, ProjectFilesOnlyForThoseWhoMaySeeTheProject) {
    const std::string txt = "text/plain; charset=utf-8";
    auto file = [](std::string folder) { return "/data/projects/team/" + folder + "/uploads/1_a.txt"; };
    std::vector<Row> rows;
    // visibility × (anonymous, signed-in non-member, member); a failing session is anonymous.
    const std::vector<std::pair<std::string, std::vector<int>>> access = {
        {"pub", {200, 200, 200, 200}},
        {"int", {404, 200, 200, 404}},
        {"priv", {404, 404, 200, 404}},
        // Shared by a public and a private project: every one of them must be visible.
        {"v1-0", {404, 404, 200, 404}},
        // A folder no project of the owner maps to.
        {"ghost", {404, 404, 404, 404}},
    };
    // The order is that of the status columns above: index i picks both the visitor and the
    // expected status, so a new visitor needs a new column in every row.
    const std::vector<std::string> who = {"", "stranger", "member", "!"};
    for (const auto& [folder, statuses] : access) {
        for (std::size_t i = 0; i < who.size(); ++i) rows.push_back({file(folder), who[i], statuses[i], kUpload, txt});
    }
    // Links are decoded once before the name is used: "a%2525b" becomes the folder "a%25b", which
    // unescapes to the owner "a%b". "te%2561m" becomes "te%61m", which unescapes to "team", but
    // escaping "team" again gives a different spelling, so it is refused.
    const std::vector<Row> more = {
        {"/data/projects/a%2525b/p/uploads/1_a.txt", "", 200, kUpload, txt},  // escaped owner folder
        // Stored names holding escapes, by links that percent-encode them once.
        {"/data/projects/team/pub/uploads/2_a%2500b.txt", "", 200, kUpload, txt},
        {"/data/projects/team/pub/uploads/3_..%252F..%252Fpriv.txt", "", 200, kUpload, txt},
        {"/data/projects/team/pub/uploads/4_%252E%252E", "", 200, kUpload, txt},
        {"/data/projects/team/pub/uploads/2_a%00b.txt", "", 404, "", ""},
        {"/data/projects/te%2561m/pub/uploads/1_a.txt", "member", 404, "", ""},  // not the canonical spelling
        {"/data/projects/broken/p/uploads/1_a.txt", "member", 404, "", ""},      // the lister fails
        {"/data/projects/team/pub/../priv/uploads/1_a.txt", "", 404, "", ""},
        {"/data/projects/team/pub/%252e%252e/priv/uploads/1_a.txt", "", 404, "", ""},
        {"/data/projects/team/pub/%2e%2e/priv/uploads/1_a.txt", "", 404, "", ""},
        {"/data/projects/team/pub/uploads/", "member", 404, "", ""},
        {"/data/projects/team/pub/uploads", "member", 404, "", ""},
        {"/data/projects/team/pub", "member", 404, "", ""},
        {"/data/projects/team//pub/uploads/1_a.txt", "member", 404, "", ""},
        {"/data/projects/", "member", 404, "", ""},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    http::TestServer server(bare);
    // The last argument demands the sandbox policy on every 200 of this table.
    for (const auto& row : rows) check(*bare, server.Port(), row, true);
}

// Sends five requests over one connection, only the last asking to close it. The answers are then
// taken off the front of data one by one, so the blocks below must keep the order of the requests.
TEST_F(StaticFiles, BehindTheRouterWithHead) {
    auto r = std::make_shared<platform::router::Router>();
    r->SetNotFound([](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(404);
        (void)w.Write("router-nf");
    });
    r->GET("/static/*", staticFiles);
    r->GET("/favicon.ico", favicon);
    r->GET("/data/projects/*", projectFiles);
    http::TestServer server(r);

    auto raw = http::RoundTrip(server.Port(),
                               "HEAD /static/app.css HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "HEAD /data/projects/team/priv/uploads/1_a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "GET /static/../secret.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "GET /static/ HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "GET /static/app.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.has_value()) << raw.error();
    // A view into raw, which has to live as long as answers are still being taken from it.
    std::string_view data = *raw;

    // The flag says that the answer belongs to a HEAD request: no body follows, although
    // Content-Length announces 1024 bytes.
    auto head = http::TakeResponse(data, true);
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header.Get("Content-Length"), "1024");
    EXPECT_EQ(head->header.Get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(head->header.Get("X-Content-Type-Options"), "nosniff");

    auto refused = http::TakeResponse(data, true);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->status, 404);

    auto dotdot = http::TakeResponse(data);
    ASSERT_TRUE(dotdot.has_value()) << dotdot.error();
    // The router answers the ".." path itself, with a redirect to the cleaned path, so the file
    // handler does not see it.
    EXPECT_EQ(dotdot->status, 301);
    EXPECT_EQ(dotdot->header.Get("Location"), "/secret.txt");

    auto folder = http::TakeResponse(data);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(folder->status, 404);
    // The router's own text, not "nf": the bare "/static/" is not passed on to the file handler.
    EXPECT_EQ(folder->body, "router-nf");

    auto get = http::TakeResponse(data);
    ASSERT_TRUE(get.has_value()) << get.error();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, kCSS);
}

// Eight threads make 200 requests each on one handler, so lookups and refills of the cache
// overlap. Request and recorder belong to each thread; only the handler and the counter are
// shared.
TEST_F(StaticFiles, ManyRequestsAtOnceShareTheKeptFiles) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads start on different files: at i = 0, thread 0 asks for
                // app.css and thread 1 for app.js, and each then alternates. Every third request,
                // from i = 0, is a HEAD and wants an empty body.
                std::string target = (i + t) % 2 == 0 ? "/static/app.css" : "/static/js/app.js";
                auto req = http::NewRequest(i % 3 == 0 ? "HEAD" : "GET", target);
                auto rec = http::Serve(*staticFiles, req);
                std::string want = i % 3 == 0 ? "" : target == "/static/app.css" ? kCSS : "let a = 1;";
                if (rec.Code() != 200 || rec.Body() != want) ++wrong;
            }
        });
    }
    // All threads must be joined before the counter is read, and a thread still joinable when
    // destroyed would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StaticFiles, FilesNotKeptGoOutFromTheFile) {
    // 3 MiB is above the cache's limit of 1 MiB per file, so this file is not kept even in the
    // static folder.
    std::string big(3 << 20, 'x');
    // The first byte of each 4096-byte block gets a letter that moves on by one: 'a' at 0, 'b' at
    // 4096, 'a' again at 106496. A block sent twice or out of place therefore changes the content,
    // which a run of equal bytes would hide.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    writeFile(base / "static/big.bin", big);
    writeFile(base / "data/projects/team/pub/uploads/5_big.bin", big);
    auto r = std::make_shared<platform::router::Router>();
    r->GET("/static/*", staticFiles);
    r->GET("/data/projects/*", projectFiles);
    http::TestServer server(r);
    // content is only a view, so big and the constants it points to must outlive the cases.
    struct Case {
        std::string target;
        std::string_view content;
        bool fromFile;  // a large static file and every project file; small static files are kept
    };
    const Case cases[] = {
        {"/static/big.bin", big, true},
        {"/data/projects/team/pub/uploads/5_big.bin", big, true},
        {"/data/projects/team/pub/uploads/1_a.txt", kUpload, true},
        {"/static/app.css", kCSS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto req = http::NewRequest("GET", c.target);
        auto rec = http::Serve(*r, req);
        // File() tells the two ways of sending apart. The 14-byte upload also goes out as a file,
        // because project folders are served without a cache.
        EXPECT_EQ(rec.File() != nullptr, c.fromFile);
        EXPECT_EQ(rec.BodySize(), c.content.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
        EXPECT_TRUE(rec.Body() == c.content);
        for (std::string method : {"GET", "HEAD"}) {
            auto raw = http::RoundTrip(
                server.Port(), method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(raw.has_value()) << raw.error();
            std::string_view data = *raw;
            auto got = http::TakeResponse(data, method == "HEAD");
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->status, 200) << method;
            // HEAD must announce the same length as GET, though its body is empty.
            EXPECT_EQ(got->header.Get("Content-Length"), std::to_string(c.content.size())) << method;
            EXPECT_TRUE(got->body == (method == "HEAD" ? std::string_view() : c.content)) << method;
        }
    }
}

// Only a segment that is exactly ".." is refused: "a/.." fails, while "..." and "a..b/c" pass, and
// so does a "." segment.
TEST(Confined, TheNameAsItIsOpened) {
    // Percent signs are plain characters of a name on disk (stored upload names hold escapes).
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a/b.css", true},  {"..", false},          {"a/../b", false},    {"a/..", false}, {"../x", false},
        {"%2e%2e/x", true}, {"%252E%252e/x", true}, {"a%2f..%2fb", true}, {"x%00y", true}, {"x%2500y", true},
        {"...", true},      {"a..b/c", true},       {"100%", true},       {"%zz", true},   {"a/./b", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(Confined(name), ok) << name;
    // Given its length, the string keeps the NUL; as a plain literal it would end at "x" and count
    // as confined.
    EXPECT_FALSE(Confined(std::string("x\0y", 3)));
}

}  // namespace
}  // namespace qrv::web::staticfiles
