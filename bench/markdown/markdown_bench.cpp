// ParseMarkdown (render + sanitise + trims) against the renderer alone on one ~100 KB document,
// so that the cost of sanitising is visible.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// lowdown.h uses size_t and the queue macros without including them.
#include <sys/queue.h>

#include <lowdown.h>

#include <string>
#include <vector>

#include "web/util/util.h"
#include "web/util/hostile_patterns.h"

namespace {

// Adds whole sections until the target is reached, so the text is never cut inside a block and may
// end up longer than the target by less than one section.
std::string document(std::size_t target) {
    std::string d;
    for (int section = 1; d.size() < target; ++section) {
        d += "## Section " + std::to_string(section) + " {#sec-" + std::to_string(section) + "}\n\n";
        // The section uses the syntax that lowdownAlone switches on: heading attributes, bare
        // links, strike-through, tables, fenced code and definition lists. The quotes, dashes and
        // 1/2 are there for LOWDOWN_SMARTY, and foo_bar_baz has underscores inside a word.
        d += "The *tester* checks that the **login form** works -- first with valid data, then with "
             "\"broken\" input --- and notes 1/2 of the cases. See http://example.com/docs/" +
             std::to_string(section) + " or [the guide](https://example.com/guide#step-" + std::to_string(section) +
             ").\\\nA second line with `inline code` and ~~old text~~ and foo_bar_baz.\n\n";
        d += "1. Open the page\n2. Enter the user name\n3. Press **Sign in**\n\n";
        d += "- one item\n- another item with <b>raw</b> HTML\n  - nested item\n\n";
        d += "| Step | Expected | Result |\n|:-----|:--------:|-------:|\n";
        for (int r = 0; r < 4; ++r) d += "| " + std::to_string(r) + " | page shows *welcome* | pass |\n";
        d += "\n> A quoted note about the SUT's variant.\n\n";
        d += "```cpp\nint main() { return a < b && c > d; }\n```\n\n";
        d += "Term\n: Its definition.\n\n---\n\n";
        // Raw script, an event handler and a javascript: link give the sanitiser markup to deal
        // with in each section.
        d += "<script>alert('x')</script> <img src=\"x.png\" onerror=\"alert(1)\"> [bad](javascript:alert(1))\n\n";
    }
    return d;
}

std::size_t lowdownAlone(const std::string& md) {
    lowdown_opts o;
    // Fields not set below have to be zero, as lowdown reads the whole struct.
    std::memset(&o, 0, sizeof o);
    o.type = LOWDOWN_HTML;
    o.maxdepth = 128;
    o.feat = LOWDOWN_TABLES | LOWDOWN_FENCED | LOWDOWN_AUTOLINK | LOWDOWN_STRIKE | LOWDOWN_NOINTEM | LOWDOWN_DEFLIST |
             LOWDOWN_ATTRS | LOWDOWN_COMMONMARK;
    o.oflags = LOWDOWN_SMARTY;
    char* out = nullptr;
    std::size_t size = 0;
    lowdown_buf(&o, md.data(), md.size(), &out, &size, nullptr);
    // lowdown allocates the output and leaves it to the caller to free; only the size is passed
    // on.
    std::free(out);
    return size;
}

// Sorts the times and takes the middle one, so a few disturbed rounds don't shift the result: with
// 41 rounds it is index 20. An even count takes the upper of the two middle times, one round gives
// its own time, and rounds must be at least 1.
template <class F>
double medianSeconds(int rounds, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const std::string md = document(100 * 1024);
    const int rounds = 41;
    // Volatile, so that the compiler has to keep the results and can't drop the measured calls.
    volatile std::size_t sink = 0;
    // Three untimed passes, so that first-use costs stay out of the medians.
    for (int i = 0; i < 3; ++i) sink = sink + lowdownAlone(md) + qrv::web::util::ParseMarkdown(md).size();

    double renderer = medianSeconds(rounds, [&] { sink = sink + lowdownAlone(md); });
    double parse = medianSeconds(rounds, [&] { sink = sink + qrv::web::util::ParseMarkdown(md).size(); });
    std::string html;
    // Rendered once outside the timing, so the figure below is for Sanitize alone.
    qrv::web::util::RenderMarkdown(md, html);
    double sanitise = medianSeconds(rounds, [&] { sink = sink + qrv::web::util::Sanitize(html).size(); });

    std::printf("hostile patterns, ParseMarkdown seconds (best of 3) at 64 KiB and 1 MiB:\n");
    // The big text is 16 times the small one, so the last column shows how the time grows: about
    // x16 when it follows the length, about x256 when it follows its square. A pattern must not be
    // empty, or the filling loops would not end.
    for (std::string pattern : qrv::web::util::kHostileMarkdownPatterns) {
        std::string small, big;
        while (small.size() < 64 * 1024) small += pattern;
        while (big.size() < 1024 * 1024) big += pattern;
        double s = 1e9, b = 1e9;
        for (int i = 0; i < 3; ++i) {
            // With one round the median is just that run's time, and std::min makes it the best of
            // three.
            s = std::min(s, medianSeconds(1, [&] { sink = sink + qrv::web::util::ParseMarkdown(small).size(); }));
            b = std::min(b, medianSeconds(1, [&] { sink = sink + qrv::web::util::ParseMarkdown(big).size(); }));
        }
        std::string shown;
        // Line breaks are shown as \n, which keeps each pattern on one row of the table.
        for (char c : pattern) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("  %-16s %8.4f s %8.4f s  (x%.1f)\n", ("\"" + shown + "\"").c_str(), s, b, b / s);
    }

    // Megabytes of 1,024 x 1,024 bytes, used for both rates.
    const double mb = static_cast<double>(md.size()) / (1024.0 * 1024.0);
    std::printf("document: %zu bytes\n", md.size());
    std::printf("lowdown alone: %.3f ms per document, %.1f MB/s\n", renderer * 1e3, mb / renderer);
    std::printf("sanitising the rendered HTML (%zu bytes) alone: %.3f ms\n", html.size(), sanitise * 1e3);
    std::printf("ParseMarkdown (renders long texts in pieces of whole blocks): %.3f ms per document, %.1f MB/s\n",
                parse * 1e3, mb / parse);
    // The whole of ParseMarkdown over the renderer alone: 3 ms against 2 ms prints 1.50, so half
    // the renderer's time came on top.
    std::printf("markdown: ratio %.2f (aim \xe2\x89\xa4 2)\n", parse / renderer);
    return 0;
}
