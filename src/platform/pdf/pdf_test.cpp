/*
 * Builds small documents, has the finished bytes read back by pdftotext, pdfinfo and qpdf, and
 * compares where the words landed with the margins, inset and line heights asked for. A typical
 * test takes a document with margins, footer and first page already set, selects a font, writes,
 * and hands it to a helper that turns it into words, links and page texts. Layout lengths are in
 * millimetres while the reader gives points, so positions pass through readback::MM before they
 * meet a margin. Footer words come back with the body's and have to be told apart from them.
 */
#include "platform/pdf/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/pdf/readback_test.h"

namespace qrv::platform::pdf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first three go into SetMargins; kBottom and kInset are not handed to the document but repeat
// its defaults, so they must change together with those.
constexpr double kLeft = 25.003125;
constexpr double kTop = 10.00125;
constexpr double kRight = 25.003125;
constexpr double kBottom = 20.0025;
constexpr double kInset = 1.000125;
constexpr double kTolerance = 0.2;  // mm; the reader rounds and measures glyph boxes

// A document set up like the protocol documents: margins, a footer with a linked address and
// the page number, the first page.
Document protocolLike() {
    Document d;
    d.SetMargins(kLeft, kTop, kRight);
    d.SetFooter([](Document& doc) {
        // The cells reach from 15 to 5 mm above the lower edge, below the break line at 20.0025
        // mm, which works because footer cells cause no page break.
        doc.SetY(-15);
        doc.SetFont("Arial", Style::Italic, 8);
        doc.Cell(0, 10, "https://example.org/", Align::Left, "https://example.org/");
        // The linked cell of width 0 already ran to the right margin, so this one starts there
        // with no width left and its text is centred on that line.
        doc.Cell(0, 10, "Page " + std::to_string(doc.PageNo()), Align::Center);
    });
    d.AddPage();
    return d;
}

// Closes the document, so it has to be the last use of d. The checks are EXPECT because ASSERT
// returns without a value and cannot stand in a function that returns a File; when Output fails
// the File comes back empty, and callers must test sizes before indexing.
readback::File finish(Document& d) {
    auto bytes = d.Output();
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    if (!bytes) return {};
    EXPECT_EQ(bytes->rfind("%PDF-", 0), 0u);
    auto f = readback::Read(*bytes);
    EXPECT_TRUE(f.checkOk) << f.check;
    return f;
}

std::vector<readback::Word> wordsOfPage(const readback::File& f, int page) {
    std::vector<readback::Word> out;
    for (const auto& w : f.words)
        if (w.page == page) out.push_back(w);
    return out;
}

// The first word with this text; pdftotext orders words by blocks, not by their place in the file.
readback::Word find(const std::vector<readback::Word>& ws, const std::string& text) {
    for (const auto& w : ws)
        if (w.text == text) return w;
    ADD_FAILURE() << "no word " << text;
    return {};
}

TEST(ToCP1252, EncodesWhatTheFontsHaveAndMarksTheRest) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Literals are cut in two where a hex escape would swallow the next letter, and the lengths 5
    // and 10 count bytes; the second is needed because the text holds a zero byte. Dropped
    // characters leave no mark: two symbols with a selector and a joiner between them give two
    // question marks.
    const std::vector<Case> cases = {
        {"ascii", "Login, then *press* <OK> & 'go'", "Login, then *press* <OK> & 'go'"},
        {"latin-1", "Gr\u00fc\u00dfe \u00e0 \u00e9t\u00e9",
         "Gr\xfc\xdf"
         "e \xe0 \xe9t\xe9"},
        {"code page extras", "\u20ac \u2018q\u2019 \u201cq\u201d \u2013 \u2014 \u2026 \u0160 \u0178",
         "\x80 \x91q\x92 \x93q\x94 \x96 \x97 \x85 \x8a \x9f"},
        {"emoji", "ok \xf0\x9f\x98\x80!", "ok ?!"},
        {"emoji with selector and joiner", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5", "??"},
        {"cjk", "\xe6\xb5\x8b\xe8\xaf\x95", "??"},
        {"invalid bytes",
         std::string("a\xff\xfe"
                     "b\xc3",
                     5),
         "a??b?"},
        {"overlong form", "\xc0\xaf", "??"},
        {"line ends", "a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"controls",
         std::string("a\tb\0c\x7f"
                     "d\u0085e",
                     10),
         "a b c d e"},
        {"typographic spaces and hyphens", "a\u2009b\u2011c\u2212d\u00a0e\u00adf",
         "a b-c-d\xa0"
         "ef"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToCP1252(c.in), c.out) << c.name;
}

TEST(Document, A4PagesWithFooterAndLinkedAddress) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Bold, 20);
    d.Write(10, "Title, Version: 2\n");
    auto f = finish(d);
    EXPECT_EQ(f.pages, 1);
    EXPECT_THAT(f.pageSize, HasSubstr("595.28 x 841.89 pts"));
    ASSERT_EQ(f.pageTexts.size(), 1u);
    EXPECT_THAT(f.pageTexts[0], HasSubstr("Title, Version: 2"));
    EXPECT_THAT(f.pageTexts[0], HasSubstr("https://example.org/"));
    EXPECT_THAT(f.pageTexts[0], HasSubstr("Page 1"));
    ASSERT_EQ(f.links.size(), 1u);
    EXPECT_EQ(f.links[0].page, 1);
    EXPECT_EQ(f.links[0].url, "https://example.org/");

    // The title starts at the left margin plus the inset; the footer stands 15 mm above the
    // bottom edge, its page number centred on the right margin line.
    auto ws = wordsOfPage(f, 1);
    ASSERT_FALSE(ws.empty());
    EXPECT_NEAR(readback::MM(ws[0].xMin), kLeft + kInset, kTolerance);
    for (const auto& w : ws) {
        if (w.text == "https://example.org/") {
            EXPECT_NEAR(readback::MM(w.xMin), kLeft + kInset, kTolerance);
            EXPECT_GT(readback::MM(w.yMin), kPageHeight - 15);
            EXPECT_LT(readback::MM(w.yMax), kPageHeight - 5);
        }
        if (w.text == "Page") {
            EXPECT_LT(readback::MM(w.xMin), kPageWidth - kRight);
        }
        // The title holds a 2 but no 1, so this word can be nothing but the page number.
        if (w.text == "1") {
            EXPECT_GT(readback::MM(w.xMax), kPageWidth - kRight);
        }
    }
}

TEST(Document, LinksHaveNoVisibleBorder) {
    Document d = protocolLike();
    auto bytes = d.Output();
    ASSERT_TRUE(bytes);
    // Annotations are plain dictionaries in the file, outside the compressed streams.
    EXPECT_THAT(*bytes, HasSubstr("/Border [ 0 0 0 ]"));
}

TEST(Document, FlowingTextWrapsAtBlanksWithinTheMargins) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    std::string para;
    std::vector<std::string> expected;
    for (int i = 0; i < 120; ++i) {
        expected.push_back("word" + std::to_string(i));
        para += (i ? " " : "") + expected.back();
    }
    d.Write(6, para + "\n");
    auto f = finish(d);
    std::vector<readback::Word> body;
    for (const auto& w : wordsOfPage(f, 1)) {
        // The footer lies wholly below the break line, so its words drop out here and the count
        // can match exactly.
        if (readback::MM(w.yMax) < kPageHeight - kBottom) body.push_back(w);
    }
    ASSERT_EQ(body.size(), expected.size());
    // Lies above every real position, so the first word opens a line; the spacing check is skipped
    // for it, as there is no earlier line.
    double lineTop = -1;
    int lines = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        EXPECT_EQ(body[i].text, expected[i]);  // no word split, lost or reordered
        EXPECT_LE(readback::MM(body[i].xMax), kPageWidth - kRight - kInset + kTolerance);
        // yMin is in points here: one point of slack keeps the words of a line together, while a
        // real line step is 6 mm, about 17 points.
        if (body[i].yMin > lineTop + 1) {  // a new line starts at the left margin
            EXPECT_NEAR(readback::MM(body[i].xMin), kLeft + kInset, kTolerance) << body[i].text;
            if (lineTop >= 0) {
                EXPECT_NEAR(readback::MM(body[i].yMin - lineTop), 6, kTolerance);
            }
            lineTop = body[i].yMin;
            ++lines;
        }
    }
    EXPECT_GE(lines, 5);
}

TEST(Document, TextContinuesOnItsLineAndLineBreaksReturnLeft) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Bold, 12);
    d.Write(6, "1. ");
    d.Write(6, "Open the page\n");
    d.SetFont("Arial", Style::Regular, 10);
    d.Write(6, "Result: ");
    d.Write(6, "Pass\n\nafter");
    auto f = finish(d);
    ASSERT_FALSE(f.pageTexts.empty());
    // The expected text shows no empty line between Pass and after, so that line is proved below
    // by distance: two breaks of 6 mm make 12.
    EXPECT_THAT(f.pageTexts[0], HasSubstr("1. Open the page\nResult: Pass\nafter"));
    auto ws = wordsOfPage(f, 1);
    const auto page = find(ws, "page"), result = find(ws, "Result:"), pass = find(ws, "Pass"),
               after = find(ws, "after");
    EXPECT_NEAR(page.yMin, find(ws, "1.").yMin, 0.5);
    EXPECT_NEAR(readback::MM(result.xMin), kLeft + kInset, kTolerance);
    EXPECT_NEAR(pass.yMin, result.yMin, 0.5);
    EXPECT_NEAR(readback::MM(after.xMin), kLeft + kInset, kTolerance);
    EXPECT_NEAR(readback::MM(after.yMin - pass.yMin), 12, kTolerance);  // one empty line between
}

TEST(Document, WordThatDoesNotFitTheRestOfALineMovesToTheNext) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    d.Write(6, "Actual: ");
    std::string word = "m";  // grown until it fits a whole line, not what is left of this one
    while (d.StringWidth(word + "m") < kPageWidth - kLeft - kRight - 2 * kInset) word += 'm';
    ASSERT_LT(d.StringWidth(word), kPageWidth - kLeft - kRight - 2 * kInset);
    // GetX stands behind the label here; the word must be wider than what is left, or nothing
    // would have to move.
    ASSERT_GT(d.StringWidth(word), kPageWidth - kRight - kInset - d.GetX());
    d.Write(6, word);
    auto f = finish(d);
    auto ws = wordsOfPage(f, 1);
    const auto label = find(ws, "Actual:"), moved = find(ws, word);
    EXPECT_NEAR(readback::MM(moved.xMin), kLeft + kInset, kTolerance);
    EXPECT_NEAR(readback::MM(moved.yMin - label.yMin), 6, kTolerance);
}

TEST(Document, WordLongerThanALineIsBrokenWhereTheLineIsFull) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    std::string word;
    // Cycling through the alphabet makes a lost or swapped piece show when the pieces are joined
    // again.
    for (int i = 0; i < 400; ++i) word += static_cast<char>('a' + i % 26);
    d.Write(6, word + "\n");
    auto f = finish(d);
    std::string rebuilt;
    int pieces = 0;
    for (const auto& w : wordsOfPage(f, 1)) {
        if (readback::MM(w.yMax) >= kPageHeight - kBottom) continue;
        rebuilt += w.text;
        ++pieces;
        EXPECT_NEAR(readback::MM(w.xMin), kLeft + kInset, kTolerance);
        EXPECT_LE(readback::MM(w.xMax), kPageWidth - kRight - kInset + kTolerance);
    }
    EXPECT_EQ(rebuilt, word);
    EXPECT_GE(pieces, 3);
}

TEST(Document, LongTextBreaksOverPagesWithoutLosingALine) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    const int lines = 250;
    for (int i = 0; i < lines; ++i) d.Write(6, "line " + std::to_string(i) + "\n");
    auto f = finish(d);
    // 6 mm lines between the top margin and the break line: 44 per page.
    EXPECT_EQ(f.pages, (lines + 43) / 44);
    ASSERT_EQ(static_cast<int>(f.pageTexts.size()), f.pages);
    // Counts on across pages, so a line lost or repeated at a break puts the following numbers out
    // of step.
    int next = 0;
    for (int p = 1; p <= f.pages; ++p) {
        EXPECT_THAT(f.pageTexts[p - 1], HasSubstr("Page " + std::to_string(p)));
        auto ws = wordsOfPage(f, p);
        for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
            if (ws[i].text != "line") continue;
            EXPECT_EQ(ws[i + 1].text, std::to_string(next)) << "page " << p;
            EXPECT_LE(readback::MM(ws[i].yMax), kPageHeight - kBottom);
            ++next;
        }
    }
    EXPECT_EQ(next, lines);
    EXPECT_EQ(f.links.size(), static_cast<std::size_t>(f.pages));
}

TEST(Document, CellsAlignAndMoveRight) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 12);
    d.Cell(80, 10, "left");
    EXPECT_NEAR(d.GetX(), kLeft + 80, 1e-9);
    d.Cell(0, 10, "centre", Align::Center);
    EXPECT_NEAR(d.GetX(), kPageWidth - kRight, 1e-9);
    auto f = finish(d);
    auto ws = wordsOfPage(f, 1);
    const auto left = find(ws, "left"), centre = find(ws, "centre");
    EXPECT_NEAR(readback::MM(left.xMin), kLeft + kInset, kTolerance);
    // The second cell runs from 105.003 to 184.998 mm, so its middle is at about 145.001.
    const double mid = kLeft + 80 + (kPageWidth - kRight - kLeft - 80) / 2;
    EXPECT_NEAR(readback::MM((centre.xMin + centre.xMax) / 2), mid, kTolerance);
    // Vertically centred in the 10 mm cell below the top margin.
    EXPECT_GT(readback::MM(left.yMin), kTop + 2);
    EXPECT_LT(readback::MM(left.yMax), kTop + 8);
}

TEST(Document, FooterCellsBelowTheBreakLineAddNoPage) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    d.Write(6, "only\n");
    // Runs the footer of page 1, which selects Italic 8 and would leave it selected if the font
    // were not put back.
    d.AddPage();
    d.Write(6, "second");  // the font chosen before the footer ran is still selected
    auto f = finish(d);
    EXPECT_EQ(f.pages, 2);
    ASSERT_EQ(f.pageTexts.size(), 2u);
    EXPECT_THAT(f.pageTexts[1], HasSubstr("second"));
    EXPECT_THAT(f.pageTexts[1], HasSubstr("Page 2"));
    const auto second = find(wordsOfPage(f, 2), "second"), page = find(wordsOfPage(f, 2), "Page");
    // The heights should relate as 10 to 8, or 1.25; 1.2 leaves room for rounding, and a
    // carried-over footer font would give about 1.
    EXPECT_GT(second.yMax - second.yMin, (page.yMax - page.yMin) * 1.2);  // 10 pt, not the footer's 8
}

TEST(Document, CharactersOutsideTheFontsShowAsReplacementsInAValidFile) {
    Document d = protocolLike();
    d.SetFont("Arial", Style::Regular, 10);
    d.Write(6, "Gr\u00fc\u00dfe \u20ac5 \u2013 \u201cok\u201d\n");
    // One question mark per unknown character and per bad byte: 1 for the emoji, 2 for the two
    // ideographs, 2 behind "bad".
    d.Write(6, "smile \xf0\x9f\x98\x80 \xe6\xb5\x8b\xe8\xaf\x95 " + std::string("bad\xff\xc3") + "\n");
    auto f = finish(d);
    ASSERT_FALSE(f.pageTexts.empty());
    EXPECT_THAT(f.pageTexts[0], HasSubstr("Gr\u00fc\u00dfe \u20ac5 \u2013 \u201cok\u201d"));
    EXPECT_THAT(f.pageTexts[0], HasSubstr("smile ? ?? bad??"));
}

TEST(Document, KeepsTheFirstError) {
    struct Case {
        const char* name;
        void (*use)(Document&);
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown family", [](Document& d) { d.SetFont("Times", Style::Bold, 10); }, "unknown font family"},
        {"text without a font", [](Document& d) { d.Write(6, "x"); }, "no font has been selected"},
        {"bad size", [](Document& d) { d.SetFont("Arial", Style::Bold, -1); }, "invalid font size"},
    };
    for (const auto& c : cases) {
        // A fresh document for each case, since a failure stays for good.
        Document d;
        d.AddPage();
        c.use(d);
        d.SetFont("Times", Style::Regular, 10);  // a later failure does not replace the first
        d.Write(6, "more");
        auto out = d.Output();
        ASSERT_FALSE(out) << c.name;
        EXPECT_THAT(out.error().message, HasSubstr(c.message)) << c.name;
    }
    Document noPage;
    noPage.SetFont("Arial", Style::Regular, 10);
    // The font is in place, so the missing page is what fails; Output must report that rather than
    // add a page.
    noPage.Cell(10, 10, "x");
    auto out = noPage.Output();
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message, HasSubstr("no page"));
}

TEST(Document, EmptyDocumentHasOnePage) {
    Document d;
    auto f = finish(d);
    EXPECT_EQ(f.pages, 1);
    EXPECT_THAT(f.check, Not(HasSubstr("WARNING")));
}

}  // namespace
}  // namespace qrv::platform::pdf
