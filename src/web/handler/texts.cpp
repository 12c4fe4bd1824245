/*
 * Turns oversized request texts and overlong lists into 400 answers, each with a message for the
 * user and a separate line for the log. The checks return an empty success when everything fits
 * and otherwise stop at the first offender. Both text checks build their refusal through one
 * function, which words the limit in a readable unit and swaps the request's field name for the
 * page's label. Nothing here keeps state between calls beyond a constant table, so the checks can
 * run in whatever order the caller wants errors reported.
 */
#include "web/handler/texts.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/tmpl.h"

namespace qrv::web::handler {

namespace {

// Uses the largest unit that divides the size exactly, so the figure is never rounded: 1048576
// gives "1 MiB", 65536 gives "64 KiB" and 1500 stays "1500 bytes". Zero divides evenly too and
// gives "0 MiB".
std::string sizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

// The fields as the pages label them, by the names the requests give them. A tester meets the
// refusal on the page where the field stands, so the answer must name what the page shows.
struct fieldLabel {
    // Compared exactly, case included, which is why "InputCommitMessage" and "inputCommitMessage"
    // each have an entry.
    std::string_view key;
    std::string_view label;
};
// Keys are distinct, so the order of entries has no effect on the lookup. The labels are string
// literals and stay valid for the whole run of the program.
constexpr fieldLabel kFieldLabels[] = {
    {"caseProtocol.Comment", "Comment"},
    {"caseProtocol.PreconditionResults.Result", "Note on a precondition"},
    {"caseProtocol.StepProtocols.Comment", "Comment"},
    {"caseProtocol.StepProtocols.ObservedBehavior", "Observed behaviour"},
    {"caseProtocol.SUTVariant", "Variant"},
    {"caseProtocol.SUTVersion", "Version"},
    {"Color", "Colour"},
    {"commentText", "Comment"},
    {"Description", "Description"},
    {"InputCommitMessage", "Commit message"},
    {"inputCommitMessage", "Commit message"},
    {"inputProjectDesc", "Description"},
    {"InputSteps.Actual", "Action"},
    {"InputSteps.Expected", "Expected result"},
    {"InputTestCaseDescription", "Description"},
    {"InputTestCaseLabels.Color", "Colour"},
    {"InputTestCaseLabels.Description", "Description"},
    {"InputTestCaseLabels.Name", "Name"},
    {"InputTestCasePreconditions", "Precondition"},
    {"inputTestSequenceDescription", "Description"},
    {"inputTestSequenceLabels.Color", "Colour"},
    {"inputTestSequenceLabels.Description", "Description"},
    {"inputTestSequenceLabels.Name", "Name"},
    {"inputTestSequencePreconditions", "Precondition"},
    {"inputTestSequenceTestCase", "Test cases"},
    {"Name", "Name"},
    {"seqProtocol.PreconditionResults.Result", "Note on a precondition"},
    {"seqProtocol.SUTVariant", "Variant"},
    {"seqProtocol.SUTVersion", "Version"},
    {"text", "Text"},
    {"Variants.Name", "Variant"},
};

// 1000 as "1,000": the messages name counts as people read them.
std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits still to come, itself included, are a
        // multiple of three. For "100000" that holds at i = 3, giving "100,000"; it also holds at
        // i = 0, where the first test prevents a leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

// The result views either the table or, for an unlisted name, the caller's own characters, so it
// must not outlive the storage behind the name.
std::string_view FieldLabel(std::string_view name) {
    for (const auto& f : kFieldLabels)
        if (f.key == name) return f.label;
    // A field without an entry: its last part, which is never a whole internal path.
    const auto dot = name.find_last_of('.');
    // "a.b.Foo" gives "Foo", and a name without a dot is returned whole.
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The label is quoted and then HTML-escaped, because for an unlisted field it is a piece of the
// name passed in. The limit appears twice, as "64 KiB (65536 bytes)", so that it can be compared
// with the exact size that follows.
errors::handlerError TextTooLong(const http::Request& r, std::string_view name, std::size_t size, std::size_t limit,
                                 std::source_location where) {
    return errors::ConstructStd(400, "Text too long",
                                fmt::format("The text of {} may have at most {} ({} bytes); this one has {} bytes.",
                                            platform::tmpl::HTMLEscapeString(fmt::format("\"{}\"", FieldLabel(name))),
                                            sizeText(limit), limit, size),
                                &r)
        .WithLog(fmt::format("The client sent a text of {} bytes in {}, beyond the limit of {}.", size,
                             platform::text::Quote(name), limit))
        .CreatedAt(where);
}

std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::initializer_list<TextField> fields,
                                              std::source_location where) {
    // Sizes are bytes, not characters, so UTF-8 text with accents reaches the limit with fewer
    // letters. The list's order decides which of several oversized fields is reported, and passing
    // on the location attributes the error to the caller of this check.
    for (const auto& f : fields)
        if (f.value.size() > f.limit) return std::unexpected(TextTooLong(r, f.name, f.value.size(), f.limit, where));
    return {};
}

std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::string_view name,
                                              const std::vector<std::string>& values, std::size_t limit,
                                              std::source_location where) {
    // The limit holds for each value by itself, not for their sum: three texts of exactly the
    // limit pass, as does an empty list.
    for (const auto& v : values)
        if (v.size() > limit) return std::unexpected(TextTooLong(r, name, v.size(), limit, where));
    return {};
}

std::expected<void, errors::Error> CheckCount(const http::Request& r, std::string_view what, std::size_t count,
                                              std::size_t limit, std::source_location where) {
    // A count equal to the limit still passes; with a limit of 1000 the first refusal comes at
    // 1001.
    if (count <= limit) return {};
    return std::unexpected(
        errors::ConstructStd(400, "Too many entries",
                             fmt::format("A project may have at most {} {}; this request has {}.", limit, what, count),
                             &r)
            .WithLog(fmt::format("The client sent {} {} for a project, beyond the limit of {}.", count, what, limit))
            .CreatedAt(where));
}

std::expected<void, errors::Error> CheckEntries(const http::Request& r, domain::test::TestKind kind,
                                                std::string_view what, std::size_t count, std::size_t limit,
                                                std::string_view which, std::source_location where) {
    if (count <= limit) return {};
    // A kind other than Case is worded as a sequence, so a further kind would need its own branch
    // here.
    const std::string_view test = kind == domain::test::TestKind::Case ? "test case" : "test sequence";
    return std::unexpected(
        errors::ConstructStd(
            400, "Too many entries",
            fmt::format("A {} may have at most {} {}; {} has {}.", test, grouped(limit), what, which, grouped(count)),
            &r)
            .WithLog(fmt::format("The client sent {} {} for a {} version ({}), beyond the limit of {}.", count, what,
                                 test, which, limit))
            .CreatedAt(where));
}

}  // namespace qrv::web::handler
