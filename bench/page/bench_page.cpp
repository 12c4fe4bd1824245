// The show page of a test case (50 steps with Markdown texts, 10 comments), read by a signed-in
// member over 64 keep-alive connections, against a static file of the same size from the same
// server in the same run. Starts the server of this build on a loopback port with a fresh data
// folder and creates its fixture over HTTP.
//
//   bench_page [SERVER_BINARY]      (QRV_BENCH_SECONDS sets the time of each run, default 5)
//
// Prints the requests per second of both and, last, "page: ratio R (aim ≤ 2)" with
// R = static requests/s ÷ page requests/s.

#include <cstdio>
#include <exception>
#include <string>

#include "../support/loadgen.h"

namespace {

using namespace qrv::bench;

constexpr int kConnections = 64;
constexpr int kSteps = 50;
constexpr int kComments = 10;

}  // namespace

int main(int argc, char** argv) {
    const std::string server = argc > 1 ? argv[1] : QRV_SERVER_BINARY;
    const int seconds = envInt("QRV_BENCH_SECONDS", 5);

    WorkFolder work("page");
    const std::string password = randomPassword();
    try {
        ServerProcess srv(server, work, password);
        const int port = srv.Port();
        Connection c(port);
        const std::string auth = signIn(port, "admin", password);
        const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";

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
            "\"InputMinutes\":30,\"InputSteps\":[" +
            steps + "]}";
        auto created =
            c.Do("POST", "/admin/Bench/testcases/save", auth + "Content-Type: application/json\r\n", caseJSON);
        if (!created || created->status >= 400) fail("creating the test case failed", created);
        for (int i = 1; i <= kComments; ++i) {
            auto comment =
                c.Do("PUT", "/admin/Bench/testcases/Page%20bench/", auth + form,
                     "commentText=" + percent("Comment " + std::to_string(i) + " with *emphasis* and `code`."));
            if (!comment || comment->status >= 400) fail("adding a comment failed", comment);
        }

        const std::string page = "/admin/Bench/testcases/Page%20bench/";
        auto shown = c.Do("GET", page, auth);
        if (!shown || shown->status != 200) fail("the show page failed", shown);
        const std::size_t size = shown->body.size();
        const std::string staticPath = work.StaticFile("bench-page.html", size);
        auto file = c.Do("GET", staticPath, "");
        if (!file || file->status != 200 || file->body.size() != size) fail("the static file failed", file);
        std::printf("show page: %zu bytes, %d steps, %d comments; %d connections, %d s each\n", size, kSteps, kComments,
                    kConnections, seconds);

        const double cpu0 = srv.CPUSeconds();
        const auto pageRun = load(port, page, auth, std::chrono::seconds(seconds), size, kConnections);
        const double cpu1 = srv.CPUSeconds();
        const auto staticRun = load(port, staticPath, "", std::chrono::seconds(seconds), size, kConnections);
        const double cpu2 = srv.CPUSeconds();
        const double pageRate = pageRun.rate, staticRate = staticRun.rate;
        auto micros = [](double cpu, long n) { return n > 0 ? cpu * 1e6 / static_cast<double>(n) : 0.0; };
        std::printf("show page:   %10.0f requests/s, server CPU %6.0f µs per request\n", pageRate,
                    micros(cpu1 - cpu0, pageRun.done));
        std::printf("static file: %10.0f requests/s, server CPU %6.0f µs per request\n", staticRate,
                    micros(cpu2 - cpu1, staticRun.done));
        if (pageRate <= 0) fail("no page request succeeded");
        std::printf("page: ratio %.2f (aim ≤ 2)\n", staticRate / pageRate);
    } catch (const std::exception&) {
        work.Keep();
        return 1;
    }
    return 0;
}
