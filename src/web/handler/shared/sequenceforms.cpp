/*
 * Turns the submitted form of a test sequence into typed input and checks it. GetTestSequenceInput
 * decodes the two JSON values first, then takes the plain texts and passes them through the text
 * checks; the first failure ends it with an error. CheckEntries is a separate step on the finished
 * input, so a caller has to run it as well to have the limits applied. It counts test cases with
 * SequenceCaseNames, the same split that yields the names for SequenceCaseIDs, so the count and
 * the identifiers agree.
 */
#include "web/handler/shared/sequenceforms.h"

#include <optional>
#include <fmt/format.h>
#include <utility>

#include "web/handler/handler.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::shared {

namespace http = platform::http;

namespace {

// Builds the 400 shared by both JSON values. The title and lead go to the user, while the raw
// value, the parser's cause and the request dump go to the log side of the error; where is handed
// down so that the error names the place that asked for the form.
errors::Error unreadable(const http::Request& r, std::string_view title, std::string_view lead, std::string_view what,
                         const std::string& value, const json::Error& cause, std::source_location where) {
    return errors::ConstructStd(400, title, errors::ContactUs(lead), &r)
        .WithLog(fmt::format("Client send invalid json for {} '{}'.", what, value))
        .WithCause(std::optional<std::string_view>(cause.Text()))
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

std::expected<TestSequenceInput, errors::Error> GetTestSequenceInput(const http::Request& r,
                                                                     std::source_location where) {
    TestSequenceInput in;
    const std::string labels = r.FormValue("inputTestSequenceLabels");
    // There is no test for an empty value here, unlike for the preconditions below: a form without
    // labels has to send "[]".
    if (auto read = json::Unmarshal(labels, in.InputTestSequenceLabels); !read) {
        return std::unexpected(unreadable(
            r, "Unable to read labels from request.",
            "The labels of the testsequence couldn't be read from your request. If you believe this is a bug ",
            "labels", labels, read.error(), where));
    }

    const std::string preconditions = r.FormValue("inputTestSequencePreconditions");
    // Set ahead of the emptiness test, so the list comes from Make() also when no precondition was
    // sent.
    in.InputTestSequencePreconditions = json::List<domain::test::Precondition>::Make();
    if (!preconditions.empty()) {
        json::List<std::string> texts;
        if (auto read = json::Unmarshal(preconditions, texts); !read) {
            return std::unexpected(unreadable(
                r, "Unable to read preconditions from request",
                "The preconditions of the test sequence couldn't be read from your requestIf you believe this is a "
                "bug ",
                "preconditions", preconditions, read.error(), where));
        }
        // Only the content is filled in, so the row key keeps its zero; texts is not used again,
        // which allows the move.
        for (auto& text : texts) in.InputTestSequencePreconditions.push_back({.Content = std::move(text)});
    }

    in.InputTestSequenceName = r.FormValue("inputTestSequenceName");
    in.InputTestSequenceDescription = r.FormValue("inputTestSequenceDescription");
    in.InputTestSequenceTestCase = r.FormValue("inputTestSequenceTestCase");
    // Runs after both JSON values are decoded, so unreadable JSON is reported before a refused
    // text.
    QRV_RETURN_IF_ERROR(handler::CheckTexts(r,
                                            {{"inputTestSequenceDescription", in.InputTestSequenceDescription},
                                             {"inputTestSequenceTestCase", in.InputTestSequenceTestCase}},
                                            where));
    for (const auto& p : in.InputTestSequencePreconditions)
        QRV_RETURN_IF_ERROR(handler::CheckTexts(r, {{"inputTestSequencePreconditions", p.Content}}, where));
    // Name and colour are held to kMaxLineBytes, while the description is passed without a limit
    // of its own.
    for (const auto& label : in.InputTestSequenceLabels) {
        QRV_RETURN_IF_ERROR(handler::CheckTexts(r,
                                                {{"inputTestSequenceLabels.Name", label.Name, kMaxLineBytes},
                                                 {"inputTestSequenceLabels.Description", label.Description},
                                                 {"inputTestSequenceLabels.Color", label.Color, kMaxLineBytes}},
                                                where));
    }
    return in;
}

std::expected<void, errors::Error> CheckEntries(const TestSequenceInput& input, const http::Request& r,
                                                std::source_location where) {
    using domain::test::TestKind;
    // The qualification is needed: an unqualified call would find this namespace's own
    // CheckEntries, which takes other arguments.
    QRV_RETURN_IF_ERROR(handler::CheckEntries(r, TestKind::Sequence, "preconditions",
                                              input.InputTestSequencePreconditions.size(), kMaxPreconditions,
                                              "this one", where));
    // Counts the pieces of the split, so empty and repeated names use up the limit too: "a//b/"
    // counts as four.
    return handler::CheckEntries(r, TestKind::Sequence, "test cases",
                                 SequenceCaseNames(input.InputTestSequenceTestCase).size(), kMaxSequenceCases,
                                 "this one", where);
}

std::vector<std::string> SequenceCaseNames(std::string_view joined) {
    std::vector<std::string> names;
    // Without this return the loop would add one empty name for an empty value.
    if (joined.empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = joined.find('/', start);
        // For "a/b" the first round takes one character from 0, giving "a", and start becomes 2;
        // the second finds no slash and takes the rest, "b".
        names.emplace_back(
            joined.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        // Tested after the piece is added, so the text behind the last slash is kept; after a
        // trailing slash start equals the length and that piece is empty.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return names;
}

std::vector<domain::id::TestID> SequenceCaseIDs(const domain::id::ProjectID& project,
                                                const std::vector<std::string>& names) {
    std::vector<domain::id::TestID> ids;
    ids.reserve(names.size());
    // Gives one identifier for each name without looking the case up, so duplicates stay and
    // positions match those in names.
    for (const auto& name : names) ids.push_back(domain::id::NewTestID(project, name, true));
    return ids;
}

}  // namespace qrv::web::handler::shared
