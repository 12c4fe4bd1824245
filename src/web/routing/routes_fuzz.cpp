// Fuzz target: the form, query and JSON decoding of every handler input, through the whole route table
// over the in-memory fakes of the stores. The first byte chooses a route that takes input (its
// method and path), the second how the rest is sent (as the query, or as a url-encoded,
// JSON, multipart or plain-text body) and whether the request carries the administrator's
// session; the rest is the input. Any answer is allowed but the panic handler's: no input may
// throw out of a handler, crash, hang or read out of bounds.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "store/fakes/fakes.h"
#include "web/routing/routing.h"
#include "web/sessions/sessions.h"
#include "web/templates/templates.h"

namespace http = qrv::platform::http;
namespace fakes = qrv::store::fakes;
namespace fs = std::filesystem;

namespace {

// Turns each fuzz input into one HTTP request, serves it through the real route table over
// in-memory stores, and aborts on a status outside 100 to 599 or on the panic page. One static
// Fixture is built at the first input: it makes a temporary working folder, signs the
// administrator in and creates the case and sequence that the table's paths name.
// LLVMFuzzerTestOneInput picks route, body type and cookie from the first two bytes and passes the
// rest to Fixture::serve. The stores are not reset between inputs, so a change made by one input
// is seen by later ones in the same process.
struct Route {
    const char* method;
    const char* path;
};

// Every route whose handler reads form values, the query or a JSON body, on the fixture's
// projects, case and sequence. The changes that could take the fixture's own rights away (roles,
// members) go to a second project, so that they cannot shut the fuzzer out of the first.
constexpr Route kRoutes[] = {
    {"POST", "/signin"},
    {"POST", "/signout"},
    {"POST", "/register"},
    {"PUT", "/settings"},
    {"POST", "/markdown"},
    {"POST", "/sanitize"},
    {"PUT", "/dashboard/tasks/opened"},
    {"POST", "/projects/save"},
    {"POST", "/groups/save"},
    {"POST", "/admin/demo/labels"},
    {"POST", "/admin/demo/versions"},
    {"PUT", "/admin/demo/comment"},
    {"POST", "/admin/demo/testcases/save"},
    {"GET", "/admin/demo/testcases/"},
    {"GET", "/admin/demo/testsequences/"},
    {"GET", "/admin/demo/testcases/case/"},
    {"PUT", "/admin/demo/testcases/case/"},
    {"GET", "/admin/demo/testcases/case/edit"},
    {"GET", "/admin/demo/testcases/case/history"},
    {"GET", "/admin/demo/testcases/case/print"},
    {"PUT", "/admin/demo/testcases/case/update"},
    {"POST", "/admin/demo/testcases/case/duplicate"},
    {"PUT", "/admin/demo/testcases/case/tester"},
    {"GET", "/admin/demo/testcases/case/execute"},
    {"POST", "/admin/demo/testcases/case/execute"},
    {"POST", "/admin/demo/testcases/case/execute/upload"},
    {"POST", "/admin/demo/testcases/case/labels"},
    {"POST", "/admin/demo/testsequences/save"},
    {"GET", "/admin/demo/testsequences/info"},
    {"GET", "/admin/demo/testsequences/sequence/"},
    {"PUT", "/admin/demo/testsequences/sequence/"},
    {"GET", "/admin/demo/testsequences/sequence/edit"},
    {"GET", "/admin/demo/testsequences/sequence/history"},
    {"GET", "/admin/demo/testsequences/sequence/print"},
    {"PUT", "/admin/demo/testsequences/sequence/update"},
    {"PUT", "/admin/demo/testsequences/sequence/tester"},
    {"GET", "/admin/demo/testsequences/sequence/execute"},
    {"POST", "/admin/demo/testsequences/sequence/execute"},
    {"POST", "/admin/demo/testsequences/sequence/labels"},
    {"GET", "/admin/demo/protocols/testcases/case/1"},
    {"GET", "/admin/demo/protocols/testcases/print"},
    {"POST", "/admin/demo/protocols/testcases/case/1/pdf"},
    {"POST", "/admin/demo/protocols/testsequences/sequence/1/pdf"},
    {"POST", "/admin/demo/settings/project"},
    {"POST", "/admin/demo/settings/project/export"},
    {"PUT", "/admin/demo/members/add"},
    {"PATCH", "/admin/other/members/update"},
    {"DELETE", "/admin/other/members/remove"},
    {"PUT", "/admin/other/settings/permission/roles"},
    {"DELETE", "/admin/other/settings/permission/roles/delete"},
};
// The first input byte is taken modulo this count, so with 50 entries byte 53 selects entry 3, PUT
// /settings. Past 256 entries the last ones could not be reached, and reordering the table changes
// what a saved input selects.
constexpr std::size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

// The body that creates the test case. Its name must stay "case", because the paths in kRoutes
// contain that segment.
constexpr std::string_view kCase =
    R"({"InputTestCaseName":"case","InputTestCaseDescription":"d","InputTestCasePreconditions":["p"],)"
    R"("InputHours":0,"InputMinutes":5,"InputSteps":[{"ID":1,"Actual":"a","Expected":"e"},)"
    R"({"ID":2,"Actual":"b","Expected":"f"}]})";

// The list fields hold JSON inside a url-encoded form: %5B%5D decodes to [] and %5B%22p%22%5D to
// ["p"]. The sequence lists "case", so it is saved after the test case.
constexpr std::string_view kSequence =
    "inputTestSequenceName=sequence&inputTestSequenceDescription=d&inputTestSequenceTestCase=case"
    "&inputTestSequenceLabels=%5B%5D&inputTestSequencePreconditions=%5B%22p%22%5D";

// The marker of the panic handler's page for anything thrown that is no error value.
constexpr std::string_view kPanicPage = "An unexpected error occurred.";

// The fixture cannot be made: say which step failed, since the fuzzer only reports the abort.
[[noreturn]] void fixtureFailed(std::string_view step, int code) {
    // A string_view need not end in a null byte, so the length goes along as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "routes fuzz fixture: %.*s answered %d\n", static_cast<int>(step.size()), step.data(), code);
    std::abort();
}

struct Fixture {
    std::shared_ptr<http::Handler> handler;
    // The name=value pair of the administrator's session, as a Cookie header sends it back.
    std::string cookie;

    Fixture() {
        // A base folder of its own: the real templates, and room for the uploads the fuzzer makes.
        static const fs::path base = fs::temp_directory_path() / ("qrv-routes-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(base / "static");
        // atexit takes a plain function pointer, so the lambda cannot capture; it reaches base
        // because base is static. Since base was constructed before this registration, the folder
        // is removed before base is destroyed. A failed removal is ignored.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(base, ignored);
        });
        fs::create_symlink(std::string(QRV_SOURCE_DIR) + "/resources/templates", base / "templates");
        qrv::web::templates::SetBasePathSource([] { return std::string(QRV_SOURCE_DIR) + "/resources"; });
        // From here on relative paths, such as the "static" and "data/projects" folders of the
        // route table, resolve below the temporary folder and not where the fuzzer was started.
        fs::current_path(base);
        qrv::platform::log::SetSink([](std::string_view, void*) {}, nullptr);

        auto users = std::make_shared<fakes::Users>();
        users->Put({.DisplayName = "Administrator", .Name = "admin", .Email = "admin@example.org", .IsAdmin = true},
                   "secret-pw");
        users->Put({.DisplayName = "Bob", .Name = "bob", .Email = "bob@example.org"}, "bob-pw");
        auto projects = std::make_shared<fakes::Projects>();
        auto project = qrv::domain::project::NewProject("demo", qrv::domain::id::ActorID("admin"), "",
                                                        qrv::domain::visibility::Public);
        project.AddMember(qrv::domain::id::ActorID("admin"), "Owner");
        project.Labels = {{.Name = "l", .Description = "d", .Color = "ff0000"}};
        projects->Put(project);
        auto other = qrv::domain::project::NewProject("other", qrv::domain::id::ActorID("admin"), "",
                                                      qrv::domain::visibility::Public);
        other.AddMember(qrv::domain::id::ActorID("admin"), "Owner");
        // Bob gives the member routes on "other" somebody to change or remove besides the
        // administrator.
        other.AddMember(qrv::domain::id::ActorID("bob"), "Tester");
        projects->Put(other);
        auto cookies = qrv::web::sessions::NewCookieStore();
        // There is no HTTP answer yet at this point, so 0 stands in the place of the status.
        if (!cookies) fixtureFailed("the cookie store", 0);
        auto sessions = qrv::web::sessions::NewStore(*cookies, qrv::web::sessions::UserStoreDAO(users),
                                                     std::chrono::system_clock::now());
        handler = qrv::web::routing::BuildRouter({.Cases = std::make_shared<fakes::Cases>(),
                                                  .Sequences = std::make_shared<fakes::Sequences>(),
                                                  .Projects = projects,
                                                  .Protocols = std::make_shared<fakes::Protocols>(),
                                                  .Comments = std::make_shared<fakes::Comments>(),
                                                  .Users = users,
                                                  .Groups = std::make_shared<fakes::Groups>(),
                                                  .Tasks = std::make_shared<fakes::Tasks>(),
                                                  .SystemSettings = std::make_shared<fakes::SystemSettings>(),
                                                  .Owners = std::make_shared<fakes::Owners>(),
                                                  .Sessions = sessions});
        // The requests below go through serve, which needs handler to be set already. This first
        // one is sent without a cookie.
        auto w = serve("POST", "/signin", "inputIdentifier=admin&inputPassword=secret-pw",
                       "application/x-www-form-urlencoded", "");
        const std::string set = w.ResultHeader().Get("Set-Cookie");
        // Only the part before the first ';' is sent back: "s=abc; Path=/" gives "s=abc". Without
        // a ';' the whole value is kept, and a missing header leaves the cookie empty, which the
        // next line catches.
        cookie = set.substr(0, set.find(';'));
        if (w.Code() != 200 || cookie.empty()) fixtureFailed("the sign-in", w.Code());
        auto saved = serve("POST", "/admin/demo/testcases/save", std::string(kCase), "application/json", cookie);
        // A successful save answers with a redirect, 303; any other status means the paths that
        // name the case would find nothing.
        if (saved.Code() != 303) fixtureFailed("the test case's creation", saved.Code());
        saved = serve("POST", "/admin/demo/testsequences/save", std::string(kSequence),
                      "application/x-www-form-urlencoded", cookie);
        if (saved.Code() != 303) fixtureFailed("the test sequence's creation", saved.Code());
    }

    // An empty type or cookie leaves its header out altogether, so a request without a
    // Content-Type can be made too.
    http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body,
                                 std::string_view type, std::string_view withCookie) const {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!type.empty()) headers.emplace_back("Content-Type", std::string(type));
        if (!withCookie.empty()) headers.emplace_back("Cookie", std::string(withCookie));
        auto r = http::NewRequest(std::string(method), std::string(target), std::move(body), headers);
        return http::Serve(*handler, r);
    }
};

// Escapes only what could not stand in a request target and keeps '=', '&', '%' and '+', so the
// input can still form its own fields and escapes, broken ones included. "a b/%" becomes
// "a%20b%2F%".
std::string percentEncoded(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xE9 gives
    // hex[14] and hex[9], that is "%E9".
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '&' ||
            c == '-' || c == '_' || c == '.' || c == '%' || c == '+') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first call and reused, since making the stores and signing in for every input
    // would be slow.
    static const Fixture f;
    // Both selector bytes are needed; with exactly two the input itself is empty.
    if (size < 2) return 0;
    const Route& route = kRoutes[data[0] % kRouteCount];
    const std::uint8_t how = data[1];
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    // Bit 3 of the same byte chooses the cookie. The values 0 to 4 give the five body forms
    // without it and 8 to 12 all five with it: 12 has the bit set and 12 % 5 is 2, so JSON with
    // the session.
    const std::string_view cookie = (how & 8) ? std::string_view(f.cookie) : std::string_view();
    std::string target = route.path;
    std::string type;
    switch (how % 5) {
        case 0:  // the input as the query
            target += "?" + percentEncoded(input);
            // The request then has no body, and type stays empty, so no Content-Type is sent
            // either.
            input.clear();
            break;
        case 1: type = "application/x-www-form-urlencoded"; break;
        case 2: type = "application/json"; break;
        // The boundary is fixed, so the input can form real parts by containing "--XyZ".
        case 3: type = "multipart/form-data; boundary=XyZ"; break;
        default: type = "text/plain"; break;
    }
    auto w = f.serve(route.method, target, std::move(input), type, cookie);
    if (w.Code() < 100 || w.Code() > 599) std::abort();
    // A 500 without the marker is an ordinary error answer and passes; the abort is what makes the
    // fuzzer record the input.
    if (w.Code() == 500 && w.Body().find(kPanicPage) != std::string::npos) std::abort();
    return 0;
}
