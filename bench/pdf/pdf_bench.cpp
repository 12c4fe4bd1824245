// The PDF of a case protocol of 200 steps with paragraph-long texts, built by the protocol
// document builder (flowing layout, Markdown reduced to text, page breaks, footers), against the
// same lines written with libharu directly at fixed positions.
#include <hpdf.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/timeutil/timeutil.h"
#include "web/handler/printing/pdfdoc.h"

namespace {

namespace test = qrv::domain::test;
namespace id = qrv::domain::id;
namespace printing = qrv::web::handler::printing;

// The case's steps and the step protocols are both filled to this count, and lines() reads both
// lists up to it without looking at their sizes.
constexpr int kSteps = 200;

// A paragraph of plain prose, or with markdown set, one with emphasis and apostrophes that has
// to go through the Markdown renderer.
std::string paragraph(int seed, bool markdown) {
    // The list's length of 24 is written out again in the remainder below, and the capitalising
    // step relies on every word starting with a small ASCII letter.
    static const char* words[] = {"the",   "tester", "opens",    "login", "page",    "and",      "enters", "a",
                                  "valid", "user",   "name",     "with",  "its",     "password", "then",   "presses",
                                  "sign",  "in",     "checking", "that",  "welcome", "message",  "shows",  "quickly"};
    // Sentences of ten words with a comma (or "'s") after the fifth.
    std::string p;
    for (int w = 0; w < 70; ++w) {
        if (w) p += ' ';
        // The seed sets the first word and each further word lies three places on, so eight words
        // repeat: seed 0 gives "the login enters user its presses checking message" and then "the"
        // again. A negative seed could give a negative index.
        std::string word = words[(seed * 7 + w * 3) % 24];
        if (w % 10 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if (markdown && w % 10 == 2) word = "**" + word + "**";
        p += word;
        if (w % 10 == 4) p += markdown ? "'s" : ",";
        // The 70 words make seven sentences. The test for 69 matters only if the word count stops
        // being a multiple of ten.
        if (w % 10 == 9 || w == 69) p += '.';
    }
    return p;
}

// The two halves must describe the same steps in the same order, because lines() pairs Steps[i]
// with StepProtocols[i].
struct Fixture {
    test::Case testCase;
    test::CaseExecutionProtocol protocol;
};

// Every other step's texts with Markdown marks, or with allMarkdown every text.
Fixture fixture(bool allMarkdown) {
    Fixture f;
    const id::ProjectID project(id::ActorID("alice"), "Shop");
    f.testCase.Name = "Login";
    f.testCase.Project = project;
    test::CaseVersion v;
    v.VersionNr = 1;
    v.Description = paragraph(0, allMarkdown);
    // An odd i gets Markdown, so without allMarkdown the steps numbered 2, 4, 6 and so on carry
    // marks, while the description and the comment stay plain.
    for (int i = 0; i < kSteps; ++i)
        v.Steps.push_back(
            test::NewTestStep("Step action " + std::to_string(i + 1), paragraph(i, allMarkdown || i % 2 == 1)));
    f.testCase.TestCaseVersions = {v};
    f.protocol.TestVersion = id::NewTestVersionID(id::NewTestID(project, "Login", true), 1);
    f.protocol.ProtocolNr = 1;
    // lines() spells out this date, the tester, the case name and the project as literals, so a
    // change here has to be made there as well.
    f.protocol.ExecutionDate = qrv::platform::timeutil::Time::FromCivil({2024, 3, 9, 14, 5, 7, 0});
    f.protocol.UserName = "bob";
    f.protocol.Comment = paragraph(1, allMarkdown);
    for (int i = 0; i < kSteps; ++i) {
        test::StepExecutionProtocol s;
        s.Result = test::Pass;
        // Three seeds on shifts the start by 21 places, which modulo 24 is one word back in the
        // same cycle. The observed text thus differs from the expected one but has the same kind
        // of words and marks.
        s.ObservedBehavior = paragraph(i + 3, allMarkdown || i % 2 == 1);
        f.protocol.StepProtocols.push_back(s);
    }
    return f;
}

// The lines the document shows, each with its font and size, paragraphs cut at a fixed number
// of words per line as the builder's layout would about cut them.
struct Line {
    // The number is also the index into the fonts array of direct(), whose order has to match.
    int face;  // 0 regular, 1 bold, 2 oblique
    float size;
    std::string text;
};

// Cuts at single spaces into lines of 14 words. The prefix stands on the first line and is not
// counted, so a paragraph of 70 words gives exactly five lines.
void addWrapped(std::vector<Line>& out, int face, float size, const std::string& prefix, const std::string& text) {
    std::string line = prefix;
    int words = 0;
    std::size_t start = 0;
    // The "<=" lets an empty text through once, so its prefix still gets a line. After the last
    // word start is size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        line += text.substr(start, end - start) + " ";
        if (++words == 14) {
            out.push_back({face, size, line});
            line.clear();
            words = 0;
        }
        start = end + 1;
    }
    // Holds the words short of a full line. After an exact multiple of 14 the line is empty and no
    // blank line is added.
    if (!line.empty()) out.push_back({face, size, line});
}

// Markdown marks stay in the text as they are, since this side has no renderer. With the present
// fixture it gives 2421 lines: 21 before the steps, then 12 for each of the 200 steps.
std::vector<Line> lines(const Fixture& f) {
    std::vector<Line> out;
    out.push_back({1, 20, "Login, Version: 1"});
    out.push_back({1, 14, "Project: Shop"});
    out.push_back({1, 14, "Result: Pass"});
    addWrapped(out, 1, 14, "Comment: ", f.protocol.Comment);
    for (const char* s :
         {"ProtocolNr: 1", "Executed on: 2024-03-09 14:05:07 +0000 UTC", "Tester: bob", "SUTVersion: ", "SUTVariant: "})
        out.push_back({0, 12, s});
    out.push_back({1, 14, "Test Case Description:"});
    addWrapped(out, 0, 10, "", f.testCase.TestCaseVersions[0].Description);
    out.push_back({1, 14, "Test Case Preconditions:"});
    out.push_back({1, 14, "Test Step Results:"});
    for (int i = 0; i < kSteps; ++i) {
        out.push_back({1, 12, std::to_string(i + 1) + ". Step action " + std::to_string(i + 1)});
        out.push_back({0, 10, "Result: Pass"});
        addWrapped(out, 0, 10, "Expected: ", f.testCase.TestCaseVersions[0].Steps[i].ExpectedResult);
        addWrapped(out, 0, 10, "Actual: ", f.protocol.StepProtocols[i].ObservedBehavior);
    }
    return out;
}

// libharu calls this handler on an error. Because it returns, control goes back to the libharu
// call and on into direct().
void noError(HPDF_STATUS, HPDF_STATUS, void*) {}

// Draws the lines top down, opening a page when the next line would not fit, and returns the byte
// count of the finished PDF. The list must not be empty, as the closing footer needs a page.
std::size_t direct(const std::vector<Line>& ls) {
    HPDF_Doc doc = HPDF_New(noError, nullptr);
    HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
    HPDF_Font fonts[3] = {HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding"),
                          HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding"),
                          HPDF_GetFont(doc, "Helvetica-Oblique", "WinAnsiEncoding")};
    // PDF coordinates start at the lower edge of the page, so y begins at top and falls towards
    // bottom.
    const float top = 841.89f - 28.35f, bottom = 56.7f;
    HPDF_Page page = nullptr;
    float y = 0;
    int pageNo = 0;
    // Runs once per page, when its lines are done. It captures page and pageNo by reference and so
    // has to be called before either moves on to the next page.
    auto footer = [&] {
        HPDF_Page_SetFontAndSize(page, fonts[2], 8);
        HPDF_Page_TextOut(page, 73.7f, 42.5f, printing::kPublicWebAddress.data());
        HPDF_Page_TextOut(page, 520.f, 42.5f, ("Page " + std::to_string(pageNo)).c_str());
        // Closes the text object that was opened when the page was added; text can only be drawn
        // between the two calls.
        HPDF_Page_EndText(page);
        HPDF_Rect r{73.7f, 38.f, 170.f, 48.f};
        HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(page, r, printing::kPublicWebAddress.data());
        HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
    };
    for (const auto& l : ls) {
        // The line height grows with the font size: size 10 gives 10 * 0.6 * 2.83 / 1.2 = 14.15,
        // so 53 such lines fit between top and bottom.
        const float h = l.size * 0.6f * 2.83f / 1.2f;
        if (page == nullptr || y - h < bottom) {
            if (page != nullptr) footer();
            page = HPDF_AddPage(doc);
            HPDF_Page_SetWidth(page, 595.28f);
            HPDF_Page_SetHeight(page, 841.89f);
            HPDF_Page_BeginText(page);
            ++pageNo;
            y = top;
        }
        HPDF_Page_SetFontAndSize(page, fonts[l.face], l.size);
        HPDF_Page_TextOut(page, 73.7f, y, l.text.c_str());
        y -= h;
    }
    // The loop writes a footer only when a further page follows, so the last page gets its own
    // here.
    footer();
    HPDF_SaveToStream(doc);
    std::string out(HPDF_GetStreamSize(doc), '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes read, which is the
    // size returned.
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(out.size());
    HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &n);
    HPDF_Free(doc);
    return n;
}

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With 41 samples this is index 20, the true middle. An even count would give the upper of the
    // two middle values, and an empty vector is not allowed.
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // The heap settings of the server process, where the builder runs.
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    // Blocks below 4 MiB come from the heap instead of their own mappings, and setting the value
    // by hand also turns off glibc's own adjustment of it.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    const Fixture f = fixture(false);
    const Fixture marked = fixture(true);
    const std::vector<Line> ls = lines(f);
    std::size_t builtSize = 0, directSize = 0;
    // These untimed rounds warm up both sides and test the builder's result, which the timed
    // rounds below dereference without a test.
    for (int i = 0; i < 3; ++i) {
        auto built = printing::BuildCaseProtocolPdf(f.protocol, f.testCase);
        if (!built) {
            std::fprintf(stderr, "build failed: %s\n", built.error().Text().c_str());
            return 1;
        }
        builtSize = built->size();
        directSize = direct(ls);
    }
    // The sides take turns in every round, so that a busy machine slows both alike.
    std::vector<double> builderTimes, markedTimes, directTimes;
    for (int round = 0; round < 41; ++round) {
        builderTimes.push_back(
            seconds([&] { builtSize = printing::BuildCaseProtocolPdf(f.protocol, f.testCase)->size(); }));
        directTimes.push_back(seconds([&] { directSize = direct(ls); }));
        // This time is printed for information only and does not enter the ratio.
        markedTimes.push_back(seconds([&] { (void)printing::BuildCaseProtocolPdf(marked.protocol, marked.testCase); }));
    }
    const double builder = median(builderTimes), raw = median(directTimes), allMarked = median(markedTimes);
    std::printf("protocol of %d steps, %zu lines; every other step's texts with Markdown marks\n", kSteps, ls.size());
    std::printf("document builder: %.2f ms per document, %zu bytes\n", builder * 1e3, builtSize);
    std::printf("document builder, every text with Markdown marks: %.2f ms per document\n", allMarked * 1e3);
    std::printf("libharu directly: %.2f ms per document, %zu bytes\n", raw * 1e3, directSize);
    // Builder time over direct time: 6 ms against 2 ms prints 3.00. The space before the 3 also
    // ends the hex escape, which would otherwise take in the digit.
    std::printf("pdf: ratio %.2f (aim \xe2\x89\xa4 3)\n", builder / raw);
    return 0;
}
