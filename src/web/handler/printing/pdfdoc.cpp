#include "web/handler/printing/pdfdoc.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/pdf/pdf.h"
#include "platform/text/text.h"
#include "web/util/util.h"

namespace qrv::web::handler::printing {

namespace pdf = platform::pdf;
namespace test = domain::test;
using domain::errs::Error;

namespace {

constexpr double kLeftMargin = 25.003125;
constexpr double kTopMargin = 10.00125;
constexpr double kRightMargin = 25.003125;
constexpr double kBreakDistance = 20.0025;
constexpr std::string_view kFamily = "Arial";
constexpr std::string_view kDeletedCaseNote =
    "This test case was deleted; its description and steps are no longer stored.";

void font(pdf::Document& d, pdf::Style style, double size) { d.SetFont(kFamily, style, size); }

void setUpDocument(pdf::Document& d, std::string_view webAddress) {
    d.SetMargins(kLeftMargin, kTopMargin, kRightMargin);
    d.SetAutoPageBreak(true, kBreakDistance);
    d.SetFooter([address = std::string(webAddress)](pdf::Document& doc) {
        doc.SetY(-15);
        font(doc, pdf::Style::Italic, 8);
        doc.Cell(0, 10, address, pdf::Align::Left, address);
        doc.Cell(0, 10, fmt::format("Page {}", doc.PageNo()), pdf::Align::Center);
    });
    d.AddPage();
}

// Version n of a test with k versions stands at k - n (newest first); null when there is none.
template <class Version>
const Version* versionNr(const std::vector<Version>& versions, std::int32_t n) {
    const auto k = static_cast<std::int64_t>(versions.size());
    if (n < 1 || n > k) return nullptr;
    return &versions[static_cast<std::size_t>(k - n)];
}

// The rows a case and a sequence protocol share; the comment row only for a case.
template <class Protocol>
void addProtocolInfo(pdf::Document& d, const Protocol& p, const std::string* comment) {
    const auto& tv = p.TestVersion;
    font(d, pdf::Style::Bold, 20);
    d.Write(10, fmt::format("{}, Version: {}\n", tv.Test(), tv.TestVersion()));
    font(d, pdf::Style::Bold, 14);
    d.Write(8, "Project: " + tv.Project() + "\n");
    d.Write(8, "Result: " + test::String(p.Result) + "\n");
    if (comment != nullptr) d.Write(8, "Comment: " + PlainText(*comment) + "\n");
    font(d, pdf::Style::Regular, 12);
    d.Write(6, fmt::format("ProtocolNr: {}\n", p.ProtocolNr));
    d.Write(6, "Executed on: " + ExecutionDateText(p.ExecutionDate) + "\n");
    // An anonymous protocol names no tester, though its record keeps the name.
    d.Write(6, "Tester: " + (p.IsAnonymous ? std::string("anonymous") : p.UserName) + "\n");
    d.Write(6, "SUTVersion: " + p.SUTVersion + "\n");
    d.Write(6, "SUTVariant: " + p.SUTVariant + "\n\n");
}

void addInfo(pdf::Document& d, std::string_view kind, const std::string& description,
             const std::vector<test::PreconditionResult>& preconditions) {
    font(d, pdf::Style::Bold, 14);
    d.Write(8, fmt::format("Test {} Description:\n", kind));
    font(d, pdf::Style::Regular, 10);
    d.Write(6, description + "\n");
    font(d, pdf::Style::Bold, 14);
    d.Write(8, fmt::format("Test {} Preconditions:\n", kind));
    for (const auto& pr : preconditions) {
        font(d, pdf::Style::Regular, 10);
        d.Write(6, "- " + pr.Precondition.Content);
        font(d, pdf::Style::Italic, 10);
        d.Write(6, " (" + pr.Result + ")\n");
    }
    font(d, pdf::Style::Bold, 14);
}

// A case protocol of a deleted case (caseDeleted) is printed from its own record alone: the
// case's versions went with it, so a note stands for the description and no expected results
// are printed.
void addCase(pdf::Document& d, const test::CaseExecutionProtocol& p, const test::Case& c, bool caseDeleted = false) {
    static const test::CaseVersion kNoVersion;
    const test::CaseVersion* v = caseDeleted ? nullptr : versionNr(c.TestCaseVersions, p.TestVersion.TestVersion());
    if (v == nullptr) v = &kNoVersion;

    addProtocolInfo(d, p, &p.Comment);
    addInfo(d, "Case", caseDeleted ? std::string(kDeletedCaseNote) : v->Description, p.PreconditionResults);

    d.Write(8, "Test Step Results:\n");
    static const test::Step kNoStep;
    for (std::size_t i = 0; i < p.StepProtocols.size() && !d.Err(); ++i) {
        const test::StepExecutionProtocol& s = p.StepProtocols[i];
        const test::Step& step = i < v->Steps.size() ? v->Steps[i] : kNoStep;
        font(d, pdf::Style::Bold, 12);
        d.Write(6, fmt::format("{}. ", i + 1));
        d.Write(6, step.Action + "\n");
        font(d, pdf::Style::Regular, 10);
        d.Write(6, "Result: " + test::String(s.Result) + "\n");
        if (!caseDeleted) d.Write(6, "Expected: " + PlainText(step.ExpectedResult) + "\n");
        d.Write(6, "Actual: " + PlainText(s.ObservedBehavior) + "\n");
    }
}

std::expected<std::string, Error> finish(pdf::Document& d) {
    auto out = d.Output();
    if (!out) return std::unexpected(Error(out.error().message));
    return std::move(*out);
}

// Appends the character with code point cp, or U+FFFD for one that no text may hold.
void appendCodePoint(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    platform::text::AppendRune(out, static_cast<char32_t>(cp));
}

// The length of the reference at s[i] ("&...;") and its text, or 0 when it is none we know.
std::size_t decodeReference(std::string_view s, std::size_t i, std::string& out) {
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) return 0;
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
    for (const auto& [n, text] : kNamed) {
        if (name == n) {
            out += text;
            return semi - i + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#') return 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t cp = 0;
    for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return 0;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
    }
    appendCodePoint(out, cp);
    return semi - i + 1;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the renderer and the sanitiser give this (trimmed) text back unchanged: one line that
// starts with a letter (no list, heading, quote, code or table mark) and holds only letters,
// digits, single blanks and the punctuation ",.;:!?" (no emphasis, links, HTML, references,
// typographic quotes, dashes, fractions or ellipses) and no "www." that would become a link.
// Most step texts are such plain prose, and
// rendering them costs far more than laying them out.
bool plainProse(std::string_view s) {
    if (s.empty() || !asciiLetter(s.front())) return false;
    char prev = 0;
    for (char c : s) {
        const bool ok = asciiLetter(c) || (c >= '0' && c <= '9') || c == ',' || c == ';' || c == ':' || c == '!' ||
                        c == '?' || (c == '.' && prev != '.') || (c == ' ' && prev != ' ');
        if (!ok) return false;
        prev = c;
    }
    return platform::text::ToLowerASCII(s).find("www.") == std::string::npos;
}

}  // namespace

std::string PlainText(std::string_view markdown) {
    std::string trimmed = platform::text::TrimSpace(markdown);
    if (trimmed.empty() || plainProse(trimmed)) return trimmed;
    const std::string html = util::CutMarkdown(trimmed);
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size();) {
        const std::size_t amp = html.find('&', i);
        if (amp == std::string::npos) {
            out.append(html, i);
            break;
        }
        out.append(html, i, amp - i);
        const std::size_t n = decodeReference(html, amp, out);
        if (n == 0) {
            out += '&';
            i = amp + 1;
        } else {
            i = amp + n;
        }
    }
    return out;
}

std::string ExecutionDateText(const platform::timeutil::Time& t) {
    const auto c = t.Parts();
    std::string out =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
    if (c.Nanosecond != 0) {
        std::string frac = fmt::format("{:09}", c.Nanosecond);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    const std::int32_t offset = t.Offset();
    const std::int32_t minutes = std::abs(offset) / 60;
    const std::string zone = fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += " " + zone + " " + (offset == 0 ? std::string("UTC") : zone);
    return out;
}

std::string ProtocolFileName(std::string_view project, std::string_view test, int version, int protocolNr) {
    std::string name = fmt::format("{}-{}-{}-{}.pdf", project, test, version, protocolNr);
    std::erase(name, ',');
    return name;
}

std::expected<std::string, Error> BuildCaseProtocolPdf(const test::CaseExecutionProtocol& protocol,
                                                       const test::Case& testCase, std::string_view webAddress) {
    pdf::Document d;
    setUpDocument(d, webAddress);
    addCase(d, protocol, testCase);
    return finish(d);
}

std::expected<std::string, Error> BuildSequenceProtocolPdf(const test::SequenceExecutionProtocol& protocol,
                                                           const test::Sequence& testSequence,
                                                           const std::vector<CaseProtocolPart>& caseProtocols,
                                                           std::string_view webAddress) {
    static const test::SequenceVersion kNoVersion;
    const test::SequenceVersion* v = versionNr(testSequence.SequenceVersions, protocol.TestVersion.TestVersion());
    if (v == nullptr) v = &kNoVersion;

    pdf::Document d;
    setUpDocument(d, webAddress);
    addProtocolInfo(d, protocol, nullptr);
    addInfo(d, "Sequence", v->Description, protocol.PreconditionResults);
    for (const auto& part : caseProtocols) {
        if (d.Err()) break;
        d.AddPage();
        addCase(d, part.Protocol, part.TestCase, part.CaseDeleted);
    }
    return finish(d);
}

}  // namespace qrv::web::handler::printing
