// Renders a page-sized table (1,000 rows, several escaped fields each) through the template
// engine and the same HTML built by plain string appends, and compares the time per render.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/tmpl/tmpl.h"

namespace tmpl = qrv::platform::tmpl;

namespace {

constexpr int kRows = 1000;

// Source of both renderings: main copies its fields into the template's map under the names used
// in kPage, and BuildByHand reads them directly.
struct Row {
    int id;
    std::string name, slug, owner, status, description;
    bool failed;
};

// The rows are the same on every run. Names hold &, < and >, and every third owner holds quotes,
// so that escaping has real work to do. The failed flag is set for i % 4 == 1, the same rows that
// get the status "Fail".
std::vector<Row> MakeRows() {
    std::vector<Row> rows;
    const char* statuses[] = {"Pass", "Fail", "PartiallySuccessful", "NotAssessed"};
    for (int i = 0; i < kRows; ++i) {
        std::string n = std::to_string(i);
        rows.push_back(Row{
            1000 + i,
            "Login & logout <case " + n + ">",
            "login-case-" + n,
            i % 3 ? "ada" : "bob \"the builder\"",
            statuses[i % 4],
            "Checks that a user can sign in, sees the dashboard and can sign out again; step " + n + " of many.",
            i % 4 == 1,
        });
    }
    return rows;
}

// BuildByHand must produce this page byte for byte, line feeds included; a change here needs the
// same change there, or main stops at its comparison.
const char* kPage =
    "<!DOCTYPE html><html><head><title>{{.Title}}</title></head><body><h1>{{.Title}}</h1>\n"
    "<table class=\"cases\"><thead><tr><th>#</th><th>Name</th><th>Owner</th><th>Status</th><th>Description</th>"
    "</tr></thead>\n<tbody>\n"
    "{{range $i, $r := .Rows}}<tr class=\"{{if $r.Failed}}fail{{else}}pass{{end}}\" data-id=\"{{$r.ID}}\">"
    "<td>{{$i}}</td><td><a href=\"/cases/{{$r.Slug}}/\" title=\"{{$r.Name}}\">{{$r.Name}}</a></td>"
    "<td>{{$r.Owner}}</td><td>{{$r.Status}}</td><td>{{$r.Description}}</td></tr>\n"
    "{{end}}</tbody></table></body></html>\n";

// Escapes text for element content and quoted attributes alike. The spelling of each entity
// matters, since the result is compared with the engine's output: a quote has to be the numeric
// form, not a named one.
void AppendHTML(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '+': out += "&#43;"; break;
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
}

// The path part of a URL: reserved characters kept, everything else outside the unreserved set
// percent-encoded.
void AppendURLPath(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    for (char c : s) {
        // Reserved marks such as / and & pass unchanged, while a space, a bracket like ( or a
        // percent sign is encoded: "a b(c)" gives "a%20b%28c%29".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!#$&*+,/:;=?@[]").find(c) != std::string_view::npos;
        if (keep) {
            out += c;
        } else {
            // char may be signed, and shifting a negative value would give an index outside the
            // digit table.
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
}

// A 64-bit number needs at most 20 characters with its sign, so the conversion always fits the
// buffer. to_chars writes no terminator; r.ptr marks the end.
void AppendInt(std::string& out, long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The yardstick for the engine: appends the page of kPage piece by piece, with the same escaping
// at the same places. It adds to out without clearing it, so the caller does that.
void BuildByHand(std::string& out, const std::string& title, const std::vector<Row>& rows) {
    out += "<!DOCTYPE html><html><head><title>";
    AppendHTML(out, title);
    out += "</title></head><body><h1>";
    AppendHTML(out, title);
    out +=
        "</h1>\n<table class=\"cases\"><thead><tr><th>#</th><th>Name</th><th>Owner</th><th>Status</th>"
        "<th>Description</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += "<tr class=\"";
        out += r.failed ? "fail" : "pass";
        out += "\" data-id=\"";
        AppendInt(out, r.id);
        out += "\"><td>";
        AppendInt(out, static_cast<long>(i));
        out += "</td><td><a href=\"/cases/";
        // The link needs two steps in this order: first encoding for the URL, then escaping for
        // the attribute. A slug "a&b" keeps its & in the first and becomes "a&amp;b" in the
        // second.
        std::string url;
        AppendURLPath(url, r.slug);
        AppendHTML(out, url);
        out += "/\" title=\"";
        AppendHTML(out, r.name);
        out += "\">";
        AppendHTML(out, r.name);
        out += "</a></td><td>";
        AppendHTML(out, r.owner);
        out += "</td><td>";
        AppendHTML(out, r.status);
        out += "</td><td>";
        AppendHTML(out, r.description);
        out += "</td></tr>\n";
    }
    out += "</tbody></table></body></html>\n";
}

double Micros(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main() {
    std::vector<Row> rows = MakeRows();
    const std::string title = "Test cases of \"Alpha\" <all>";
    tmpl::List list;
    for (auto& r : rows)
        list.push_back(tmpl::Value(tmpl::Map{{"ID", r.id},
                                             {"Name", r.name},
                                             {"Slug", r.slug},
                                             {"Owner", r.owner},
                                             {"Status", r.status},
                                             {"Description", r.description},
                                             {"Failed", r.failed}}));
    tmpl::Value data(tmpl::Map{{"Title", title}, {"Rows", tmpl::Value(std::move(list))}});

    auto t = tmpl::New("page");
    if (auto p = t.Parse(kPage); !p) {
        std::fprintf(stderr, "parse: %s\n", p.error().message.c_str());
        return 1;
    }
    std::string engineOut, handOut;
    // This render is not timed. It supplies the text to compare, and it takes the escaping work of
    // a first execution out of the rounds below.
    if (auto r = t.Execute(engineOut, data); !r) {
        std::fprintf(stderr, "execute: %s\n", r.error().message.c_str());
        return 1;
    }
    BuildByHand(handOut, title, rows);
    // Times are comparable only if both ways do the same work, so any difference in the output
    // ends the benchmark before it measures.
    if (engineOut != handOut) {
        std::fprintf(stderr, "outputs differ\nengine: %.300s\nhand:   %.300s\n", engineOut.c_str(), handOut.c_str());
        return 1;
    }

    // Rounds alternate between the two, so that a busy machine slows both alike; the best round
    // of each counts.
    const int rounds = 400;
    // One buffer with room for the whole page is reused by all renders, so that growing the string
    // does not blur the times.
    std::string buf;
    buf.reserve(engineOut.size() + 1024);
    // Starts above any possible time, so that the first round always replaces it.
    double engine = 1e300, hand = 1e300;
    for (int k = 0; k < rounds; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        buf.clear();
        (void)t.Execute(buf, data);
        // One reading of the clock ends the engine's span and begins the other, and each span
        // includes clearing the buffer once.
        auto t1 = std::chrono::steady_clock::now();
        buf.clear();
        BuildByHand(buf, title, rows);
        auto t2 = std::chrono::steady_clock::now();
        engine = std::min(engine, Micros(t0, t1));
        hand = std::min(hand, Micros(t1, t2));
    }
    // What a request pays for a freshly combined set: escaping on its first execution.
    double fresh = 1e300;
    for (int k = 0; k < 50; ++k) {
        // The clock starts before the set is created, so making it and adding the parsed page
        // count towards the result as well as the render. A new set in each round keeps every
        // execution a first one.
        auto t0 = std::chrono::steady_clock::now();
        auto set = tmpl::New("page");
        (void)set.AddParseTree("page", t);
        buf.clear();
        (void)set.Execute(buf, data);
        fresh = std::min(fresh, Micros(t0, std::chrono::steady_clock::now()));
    }
    std::printf("page: %d rows, %zu bytes\n", kRows, engineOut.size());
    std::printf("fresh set:       %8.1f us per first render (escaping included)\n", fresh);
    std::printf("engine:          %8.1f us per render (best of %d)\n", engine, rounds);
    std::printf("string building: %8.1f us per render (best of %d)\n", hand, rounds);
    // Engine over hand-built: 90 us against 30 us prints 3.00, and smaller is better. The aim is
    // only printed; missing it does not change the exit code.
    std::printf("template: ratio %.2f (aim \xE2\x89\xA4 3)\n", engine / hand);
    return 0;
}
