/*
 * Builds protocol PDFs from small in-memory fixtures, reads the bytes back and checks the text,
 * page count, footer and links that a reader of the file would get. loginCase and loginProtocol
 * fit each other: the protocol names version 2 of that case and has one result for each of its
 * three steps. Most PDF tests change their own copy of these, build, pass the result through read,
 * which checks the file as a whole, and then compare lines with expectLines. The last tests need
 * no document and call the date, text and file name helpers directly.
 */
#include "web/handler/printing/pdfdoc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/pdf/readback_test.h"
#include "platform/pdf/pdf.h"
#include "web/util/util.h"

namespace qrv::web::handler::printing {
namespace {

namespace test = domain::test;
namespace id = domain::id;
namespace readback = platform::pdf::readback;
using platform::timeutil::Time;
using ::testing::HasSubstr;
using ::testing::Not;

const id::ProjectID kProject(id::ActorID("alice"), "Shop");

// The id given to the version is that of the case "Login" whatever the caller does later; a test
// that renames the case leaves it as it is.
test::CaseVersion version(int nr, std::string description, std::vector<test::Step> steps) {
    test::CaseVersion v;
    v.VersionNr = nr;
    v.Description = std::move(description);
    v.Steps = std::move(steps);
    v.Case = id::NewTestID(kProject, "Login", true);
    return v;
}

// Login with two versions; version 2 has three steps.
test::Case loginCase() {
    test::Case c;
    c.Name = "Login";
    c.Project = kProject;
    // Versions stand newest first, so index 0 is version 2, and tests that edit
    // TestCaseVersions[0] change the version the protocol names. The texts of version 1 are
    // different, so a lookup that took the wrong version would show in the output.
    c.TestCaseVersions = {
        version(2, "Sign in *with* a valid account",
                {test::NewTestStep("Open **the** page", "The form &amp; its fields show"),
                 test::NewTestStep("Enter the name", "It is *accepted*"),
                 test::NewTestStep("Press Sign in", "Welcome 'back'")}),
        version(1, "old description", {test::NewTestStep("old step", "old")}),
    };
    return c;
}

test::StepExecutionProtocol step(test::Result r, std::string observed) {
    test::StepExecutionProtocol s;
    s.Result = r;
    s.ObservedBehavior = std::move(observed);
    s.Visited = true;
    return s;
}

test::PreconditionResult precondition(std::string content, std::string result) {
    test::PreconditionResult pr;
    pr.Precondition.Content = std::move(content);
    pr.Result = std::move(result);
    return pr;
}

// The protocol number 5 and the version 2 differ on purpose of the checks: swapped numbers would
// fail. The three step results follow the order of the steps in version 2, and the last has no
// observation, which must print as a bare "Actual:".
test::CaseExecutionProtocol loginProtocol() {
    test::CaseExecutionProtocol p;
    p.TestVersion = id::NewTestVersionID(id::NewTestID(kProject, "Login", true), 2);
    p.ProtocolNr = 5;
    p.SUTVersion = "v1.0";
    p.SUTVariant = "Linux";
    // The civil fields run from year down to nanosecond; with no offset given, the date prints as
    // "+0000 UTC".
    p.ExecutionDate = Time::FromCivil({2024, 3, 9, 14, 5, 7, 0});
    p.UserName = "bob";
    p.PreconditionResults = {precondition("Account exists", "checked"), precondition("Server runs", "yes")};
    p.StepProtocols = {step(test::Pass, "Form shown"), step(test::Fail, "**Error** 500 & 'stack'"),
                       step(test::PartiallySuccessful, "")};
    p.Result = test::Fail;
    p.Comment = "Login *fails* with `500` & more";
    return p;
}

// Holds the checks that apply to any document. If building failed, the failure is recorded and an
// empty File is returned, so the calling test still runs on and must not take a page for granted.
readback::File read(const std::expected<std::string, domain::errs::Error>& bytes) {
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Text());
    if (!bytes) return {};
    auto f = readback::Read(*bytes);
    EXPECT_TRUE(f.checkOk) << f.check;
    EXPECT_EQ(static_cast<int>(f.pageTexts.size()), f.pages);
    // Footers count pages from 1, pageTexts from 0, hence the shift by one.
    for (int p = 1; p <= f.pages; ++p) {
        EXPECT_THAT(f.pageTexts[p - 1], HasSubstr("Page " + std::to_string(p)));
        EXPECT_THAT(f.pageTexts[p - 1], HasSubstr(std::string(kPublicWebAddress)));
    }
    // Exactly one link for each page, the address in the footer. The tests pass no address of
    // their own to the builders, so the public one is expected.
    EXPECT_EQ(f.links.size(), static_cast<std::size_t>(f.pages));
    for (const auto& l : f.links) EXPECT_EQ(l.url, kPublicWebAddress);
    return f;
}

// The lines of the text in order, each present as a line of its own.
void expectLines(const std::string& text, const std::vector<std::string>& lines) {
    // The search resumes where the last match ended, so a line that occurs several times, such as
    // "Result: Pass", is matched by its next occurrence and the order is checked too. Other lines
    // may stand between two expected ones.
    std::size_t pos = 0;
    for (const auto& line : lines) {
        // The newline is part of the search: "Actual:" matches only where nothing follows the
        // colon, not at "Actual: Form shown".
        const std::size_t at = text.find(line + "\n", pos);
        // A fatal assertion leaves only this helper; the test that called it goes on.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
        // A match may also be the tail of a longer line, so the character before it has to end a
        // line or, as a form feed, a page.
        EXPECT_TRUE(at == 0 || text[at - 1] == '\n' || text[at - 1] == '\f') << "not a line of its own: " << line;
        pos = at + line.size();
    }
}

TEST(CaseProtocolPdf, EveryBlockInOrder) {
    auto f = read(BuildCaseProtocolPdf(loginProtocol(), loginCase()));
    EXPECT_EQ(f.pages, 1);
    // Two treatments meet here. The description and the actions keep their marks, as in "Open
    // **the** page", while comments, expected and observed texts lose them: "**Error** 500 &
    // 'stack'" comes out without stars and with curly quotes, and "&amp;" becomes "&".
    expectLines(f.text, {
                            "Login, Version: 2",
                            "Project: Shop",
                            "Result: Fail",
                            "Comment: Login fails with 500 & more",
                            "ProtocolNr: 5",
                            "Executed on: 2024-03-09 14:05:07 +0000 UTC",
                            "Tester: bob",
                            "SUTVersion: v1.0",
                            "SUTVariant: Linux",
                            "Test Case Description:",
                            "Sign in *with* a valid account",  // as stored
                            "Test Case Preconditions:",
                            "- Account exists (checked)",
                            "- Server runs (yes)",
                            "Test Step Results:",
                            "1. Open **the** page",
                            "Result: Pass",
                            "Expected: The form & its fields show",
                            "Actual: Form shown",
                            "2. Enter the name",
                            "Result: Fail",
                            "Expected: It is accepted",
                            "Actual: Error 500 & \u2018stack\u2019",
                            "3. Press Sign in",
                            "Result: PartiallySuccessful",
                            "Expected: Welcome \u2018back\u2019",
                            "Actual:",
                        });
}

TEST(CaseProtocolPdf, WithoutPreconditionsTheStepsFollowTheHeading) {
    auto p = loginProtocol();
    p.PreconditionResults = {};
    auto f = read(BuildCaseProtocolPdf(p, loginCase()));
    expectLines(f.text, {"Test Case Preconditions:", "Test Step Results:"});
    // expectLines would accept lines in between, so this check proves that the two headings are
    // direct neighbours.
    EXPECT_THAT(f.text, HasSubstr("Test Case Preconditions:\nTest Step Results:\n"));
}

TEST(CaseProtocolPdf, StepsBeyondTheVersionAndMissingVersionsPrintEmptyTexts) {
    auto p = loginProtocol();
    // The case has three steps but the protocol now has four results. The fourth is still printed,
    // with a bare number and an empty expectation, because its result and observation were
    // recorded.
    p.StepProtocols.push_back(step(test::NotApplicable, "extra step"));
    auto f = read(BuildCaseProtocolPdf(p, loginCase()));
    expectLines(f.text, {"3. Press Sign in", "4.", "Result: NotApplicable", "Expected:", "Actual: extra step"});

    // The case has no version 7. The recorded results must still be printed, and the missing texts
    // stay empty.
    p.TestVersion = id::NewTestVersionID(p.TestVersion, 7);
    auto g = read(BuildCaseProtocolPdf(p, loginCase()));
    expectLines(g.text, {"Login, Version: 7", "Test Case Description:", "Test Case Preconditions:", "1.",
                         "Result: Pass", "Expected:", "Actual: Form shown"});
    // "Sign in" occurs in the description and the third step of version 2, so its absence shows
    // that no other version was used in place of the missing one.
    EXPECT_THAT(g.text, Not(HasSubstr("Sign in")));
}

TEST(CaseProtocolPdf, LongProtocolBreaksOverPagesWithoutLosingALine) {
    auto c = loginCase();
    auto p = loginProtocol();
    std::string paragraph;
    for (int w = 0; w < 60; ++w) paragraph += "lorem" + std::to_string(w) + " ";
    std::vector<test::Step> steps;
    p.StepProtocols = {};
    // Steps and results are matched by position, so both lists grow together, one entry each per
    // round.
    for (int i = 1; i <= 120; ++i) {
        steps.push_back(test::NewTestStep("Action " + std::to_string(i), paragraph));
        p.StepProtocols.push_back(step(test::Pass, "observed " + std::to_string(i)));
    }
    // Index 0 is version 2, the one the protocol names; changing the other version would have no
    // effect on the document.
    c.TestCaseVersions[0].Steps = steps;
    auto f = read(BuildCaseProtocolPdf(p, c));
    EXPECT_GT(f.pages, 10);
    std::vector<std::string> lines;
    for (int i = 1; i <= 120; ++i) {
        lines.push_back(std::to_string(i) + ". Action " + std::to_string(i));
        lines.push_back("Actual: observed " + std::to_string(i));
    }
    expectLines(f.text, lines);
    // Every word of the wrapped paragraphs is there: 60 words in each of 120 steps.
    int words = 0;
    // Searching backwards from position 0 can only match at the start, so this counts the words
    // that begin with "lorem".
    for (const auto& w : f.words) words += w.text.rfind("lorem", 0) == 0 ? 1 : 0;
    EXPECT_EQ(words, 60 * 120);
    // Nothing of the body reaches below the break line; only the footer does.
    for (const auto& w : f.words) {
        if (w.text.rfind("lorem", 0) == 0) {
            // MM brings the position read back to the unit of the page height. Positions grow
            // towards the foot of the page, so the lower edge of a body word must not exceed the
            // limit.
            EXPECT_LE(readback::MM(w.yMax), platform::pdf::kPageHeight - 20.0025);
        }
    }
}

TEST(CaseProtocolPdf, HostileTextsGiveAValidFile) {
    auto c = loginCase();
    auto p = loginProtocol();
    // A word without a single space gives the line wrapping no place to break and must be split
    // inside.
    const std::string longWord(3000, 'W');
    c.Name = "Login, \"quoted\"\nname";
    // The id is made from the changed name, so that protocol and case still name the same test.
    p.TestVersion = id::NewTestVersionID(id::NewTestID(kProject, c.Name, true), 2);
    p.Comment = "<script>alert(1)</script><b>bold</b> # not a heading\n\n| a | b |\n|---|---|\n| 1 | 2 |";
    p.UserName = "emoji \xf0\x9f\x98\x80 and \xe6\xb5\x8b\xe8\xaf\x95";
    p.SUTVariant = std::string("bad \xff\xfe utf-8");
    c.TestCaseVersions[0].Description = longWord + "\n\n\n" + std::string(20000, 'x');
    // Parentheses delimit literal strings in PDF and the backslash escapes within them, so text
    // printed raw could end its string early and damage the file.
    c.TestCaseVersions[0].Steps[0].Action = "(unbalanced \\ ) parenthesis";
    auto f = read(BuildCaseProtocolPdf(p, c));
    // A character that cannot be printed gives one question mark, not one for each byte: the emoji
    // has four bytes and gives one, the two characters after "and" have three bytes each and give
    // two. Of the invalid bytes in the variant, each gives its own.
    EXPECT_THAT(f.text, HasSubstr("Tester: emoji ? and ??"));
    EXPECT_THAT(f.text, HasSubstr("SUTVariant: bad ?? utf-8"));
    EXPECT_THAT(f.text, HasSubstr("(unbalanced \\ ) parenthesis"));
    // A script element goes together with its content, whereas the b tags go and leave "bold"
    // behind. The "#" stays because it does not begin a line.
    EXPECT_THAT(f.text, Not(HasSubstr("alert")));
    EXPECT_THAT(f.text, HasSubstr("Comment: bold # not a heading"));
    // The long word comes back in pieces, one for each line it was split over. Their lengths must
    // add up to 3000, so no letter was lost or doubled at a break.
    int ws = 0;
    for (const auto& w : f.words) {
        if (w.text.find_first_not_of('W') == std::string::npos) ws += static_cast<int>(w.text.size());
    }
    EXPECT_EQ(ws, 3000);
}

TEST(CaseProtocolPdf, ThousandsOfSteps) {
    auto c = loginCase();
    auto p = loginProtocol();
    // The case keeps its three steps, so nearly all of these results print without an action or
    // expectation.
    p.StepProtocols = {};
    for (int i = 0; i < 3000; ++i) p.StepProtocols.push_back(step(test::Pass, "ok"));
    auto bytes = BuildCaseProtocolPdf(p, c);
    // Fatal, because the bytes are dereferenced next. The file is read directly and not with read,
    // so only the last page has its footer checked here.
    ASSERT_TRUE(bytes);
    auto f = readback::Read(*bytes);
    EXPECT_TRUE(f.checkOk) << f.check;
    EXPECT_GT(f.pages, 250);
    EXPECT_THAT(f.pageTexts.back(), HasSubstr("3000."));
    EXPECT_THAT(f.pageTexts.back(), HasSubstr("Page " + std::to_string(f.pages)));
}

TEST(SequenceProtocolPdf, HeadThenEveryCaseProtocolOnItsOwnPage) {
    test::Sequence s;
    s.Name = "Checkout";
    s.Project = kProject;
    test::SequenceVersion sv;
    sv.VersionNr = 1;
    sv.Description = "Buy something";
    s.SequenceVersions = {sv};

    test::SequenceExecutionProtocol q;
    // The last argument tells sequences (false) from cases (true) in the id.
    q.TestVersion = id::NewTestVersionID(id::NewTestID(kProject, "Checkout", false), 1);
    q.ProtocolNr = 3;
    q.Result = test::Pass;
    q.SUTVersion = "v2";
    q.SUTVariant = "Web";
    q.UserName = "carol";
    // The offset is in seconds: 3600 prints as "+0100", which also stands in for the zone name.
    // The 250,000,000 nanoseconds print as ".25", without trailing zeros.
    q.ExecutionDate = Time::FromCivil({2024, 1, 2, 3, 4, 5, 250'000'000}, 3600);
    q.PreconditionResults = {precondition("Cart empty", "ok")};

    std::vector<CaseProtocolPart> parts;
    for (int i = 1; i <= 3; ++i) {
        // Each part gets its own number, 11 to 13, and its own comment; otherwise the pages would
        // be alike and a wrong order would go unnoticed.
        auto p = loginProtocol();
        p.ProtocolNr = 10 + i;
        p.Comment = "case comment " + std::to_string(i);
        parts.push_back({p, loginCase()});
    }
    auto f = read(BuildSequenceProtocolPdf(q, s, parts));
    // One page for the head and one for each of the three parts. Fatal, because the pages are
    // indexed below.
    ASSERT_EQ(f.pages, 4);
    expectLines(f.pageTexts[0], {"Checkout, Version: 1", "Project: Shop", "Result: Pass", "ProtocolNr: 3",
                                 "Executed on: 2024-01-02 03:04:05.25 +0100 +0100", "Tester: carol", "SUTVersion: v2",
                                 "SUTVariant: Web", "Test Sequence Description:", "Buy something",
                                 "Test Sequence Preconditions:", "- Cart empty (ok)"});
    EXPECT_THAT(f.pageTexts[0], Not(HasSubstr("Comment:")));
    for (int i = 1; i <= 3; ++i) {
        expectLines(f.pageTexts[i],
                    {"Login, Version: 2", "Comment: case comment " + std::to_string(i),
                     "ProtocolNr: " + std::to_string(10 + i), "Test Step Results:", "3. Press Sign in"});
    }
}

// A protocol saved anonymously names no tester, in the case protocol and in the sequence's own.
TEST(ProtocolPdf, AnAnonymousProtocolNamesNoTester) {
    auto p = loginProtocol();
    // The name stays in the protocol, so the checks prove that printing leaves it out and not that
    // it was never there.
    p.IsAnonymous = true;
    auto f = read(BuildCaseProtocolPdf(p, loginCase()));
    expectLines(f.text, {"ProtocolNr: 5", "Tester: anonymous", "SUTVersion: v1.0"});
    EXPECT_THAT(f.text, Not(HasSubstr("bob")));

    test::SequenceExecutionProtocol q;
    q.TestVersion = id::NewTestVersionID(id::NewTestID(kProject, "Checkout", false), 1);
    q.UserName = "carol";
    q.IsAnonymous = true;
    test::Sequence s;
    s.Name = "Checkout";
    s.Project = kProject;
    s.SequenceVersions = {test::SequenceVersion{}};
    s.SequenceVersions[0].VersionNr = 1;
    // The case protocol inside is anonymous as well, so neither name may appear on any page.
    auto g = read(BuildSequenceProtocolPdf(q, s, {{p, loginCase()}}));
    expectLines(g.pageTexts[0], {"Tester: anonymous"});
    EXPECT_THAT(g.text, Not(HasSubstr("carol")));
    EXPECT_THAT(g.text, Not(HasSubstr("bob")));
}

TEST(ExecutionDateText, GoesByTheZoneTheDateCarries) {
    // The fraction is as long as it has to be: 120,000,000 nanoseconds give ".12", a single one
    // gives nine digits. Year 999 is padded to four digits, and the offset of minus 19,800 seconds
    // prints as "-0530". A default Time is the first instant of year 1.
    const std::vector<std::pair<Time, std::string>> cases = {
        {Time::FromCivil({2024, 3, 9, 14, 5, 7, 0}), "2024-03-09 14:05:07 +0000 UTC"},
        {Time::FromCivil({2024, 3, 9, 14, 5, 7, 120'000'000}, 3600), "2024-03-09 14:05:07.12 +0100 +0100"},
        {Time::FromCivil({999, 12, 31, 23, 59, 59, 1}, -(5 * 3600 + 30 * 60)),
         "0999-12-31 23:59:59.000000001 -0530 -0530"},
        {Time(), "0001-01-01 00:00:00 +0000 UTC"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(ExecutionDateText(t), text);
}

TEST(PlainText, DecodesCharacterReferences) {
    // &#65; is "A" and &#x42; is "B". Zero and 1114112, one past the highest code point U+10FFFF,
    // become the replacement character. An unknown name and a lone "&" stay as written, and tags
    // inside a code span are text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"**bold** and _it_", "bold and it"},
        {"a & b < c > d \"q\" 'x'", "a & b < c > d \u201cq\u201d \u2018x\u2019"},
        {"`<b>` &amp; &#65; &#x42; &#0; &#1114112; &bogus; &", "<b> & A B \ufffd \ufffd &bogus; &"},
        {"<script>x</script>", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PlainText(in), out) << in;
}

// Plain prose takes a short way past the renderer; it must come out exactly as rendered.
TEST(PlainText, PlainProseComesOutAsRendered) {
    // Chosen by hand for being near markup: list marks, runs of dots, addresses, emphasis, line
    // breaks and outer spaces. A shortcut that is too generous would return one of these
    // unrendered.
    std::vector<std::string> texts = {
        "A. first", "a.. b",       "a... b",  "www.example.com", "e.g. this", "3.5 apples", "x  y",     "Term\n: def",
        "a:b",      "Ab, cd; ef!", "Q? yes.", "  padded  ",      "1. one",    "x\n\ny",     "I. roman", "a.\nb",
        "_x_",      "*",           "No.1",    "see WWW.x.org",   "mailto:a",  "ftp:x",      "http:x",   "Www.",
    };
    const std::string alphabet = "aZq09 ,.;:!?-_*#\n";
    // The fixed seed gives the same texts on every run, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, which the generator relies on.
    unsigned seed = 7;
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        // Lengths run from 1 to 12; the first is 8, from 7 % 12 + 1.
        const int len = 1 + static_cast<int>(seed % 12);
        for (int k = 0; k < len; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The upper bits choose the character because the low bits of such a generator repeat
            // after short periods.
            t += alphabet[(seed >> 16) % alphabet.size()];
        }
        texts.push_back(t);
    }
    for (const auto& t : texts) EXPECT_EQ(PlainText(t), util::CutMarkdown(t)) << t;
}

TEST(ProtocolFileName, JoinsTheNumbersAndDropsCommas) {
    EXPECT_EQ(ProtocolFileName("Shop", "Login, Logout", 2, 5), "Shop-Login Logout-2-5.pdf");
    // Only the commas go, and an empty part keeps its dash: "a,b" gives "ab", "," gives nothing,
    // and -3 brings its own minus sign, hence the double dashes.
    EXPECT_EQ(ProtocolFileName("a,b", ",", 0, -3), "ab--0--3.pdf");
}

}  // namespace
}  // namespace qrv::web::handler::printing
