/*
 * Turns the submitted edit form of a test sequence into a decision and, where needed, a new
 * version. The parsed input is compared with the newest stored version. If the content differs,
 * the same input is used to build the next version, which goes to the front of a copy of the
 * sequence. Failures travel back as error values, and the builders at the end prepare the 400 and
 * 409 answers.
 */
#include "web/handler/update/sequence.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "web/handler/handler.h"
#include "web/handler/request.h"
#include "web/httputil/httputil.h"

namespace qrv::web::handler::update {

namespace test = domain::test;
namespace http = platform::http;

// A failure of the shared sequence form is passed on before the edit fields are read. The minor
// flag stays text here and is parsed when a version is built.
std::expected<testSequenceEditInput, errors::Error> getTestSequenceEditInput(const http::Request& r,
                                                                             std::source_location where) {
    auto form = shared::GetTestSequenceInput(r, where);
    if (!form) return std::unexpected(form.error());
    testSequenceEditInput in{.TestSequenceInput = std::move(*form),
                             .InputCommitMessage = r.FormValue("inputCommitMessage"),
                             .IsMinor = r.FormValue("isMinor"),
                             .BaseVersionNr = std::nullopt};
    // Has tells a field that was not sent from one sent without content: the first leaves nullopt,
    // the second gives an optional that holds a string.
    if (r.Form().Has("BaseVersionNr")) in.BaseVersionNr = r.FormValue("BaseVersionNr");
    return in;
}

// Compares names by position, so order and repeats count: "Logout/Login" against Login, Logout
// differs at index 0. A case edited under an unchanged name is no difference.
bool testCasesChanged(const std::string& testCasesString, const test::SequenceVersion& tsv) {
    const auto names = shared::SequenceCaseNames(testCasesString);
    // Equal sizes are also what keeps the index below inside tsv.Cases.
    if (names.size() != tsv.Cases.size()) return true;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != tsv.Cases[i].Name) return true;
    return false;
}

// Stops at the first difference. Texts are compared exactly as sent, so one trailing space in the
// description already counts as a change.
bool testSequenceMetaDataChanged(const testSequenceEditInput& input, const test::Sequence& ts) {
    const test::SequenceVersion* newest = ts.Newest();
    // A sequence without versions is a caller's mistake, hence an exception and not an error
    // value. Check Newest() before calling.
    if (!newest) throw std::logic_error("testSequenceMetaDataChanged: a sequence without versions");
    const auto& form = input.TestSequenceInput;
    if (form.InputTestSequenceDescription != newest->Description) return true;
    const auto& sent = form.InputTestSequencePreconditions;
    if (sent.size() != newest->Preconditions.size()) return true;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].Content != newest->Preconditions[i].Content) return true;
    return testCasesChanged(form.InputTestSequenceTestCase, *newest);
}

// Takes ts by value: the new version goes into this copy, and the caller's sequence stays as it
// was, also on failure.
std::expected<test::Sequence, errors::Error> createNewTestSequenceVersion(store::TestCaseGetter& t, test::Sequence ts,
                                                                          const testSequenceEditInput& input,
                                                                          const http::Request& r) {
    bool isMinor = false;
    // Parsed before the cases are loaded, so an unreadable flag is refused without a store access.
    if (!httputil::ParseBool(input.IsMinor, isMinor)) {
        return std::unexpected(InvalidIsMinor(
            r, input.IsMinor,
            fmt::format("strconv.ParseBool: parsing {}: invalid syntax", platform::text::Quote(input.IsMinor))));
    }
    const auto& form = input.TestSequenceInput;
    auto loaded = GetTestCases(t, shared::SequenceCaseIDs(ts.Project, shared::SequenceCaseNames(form.InputTestSequenceTestCase)));
    if (loaded.Err) return std::unexpected(FromDomain(*loaded.Err));
    // The number comes from the count: two stored versions give 3. This relies on the history
    // being complete and numbered from 1.
    const int number = static_cast<int>(ts.SequenceVersions.size()) + 1;
    auto version = test::NewTestSequenceVersion(number, isMinor, input.InputCommitMessage,
                                                form.InputTestSequenceDescription, form.InputTestSequencePreconditions,
                                                std::move(loaded.Cases), ts.ID());
    if (!version) return std::unexpected(FromDomain(version.error()));
    // The history is kept newest first, so the new version must go to the front and not the back.
    ts.SequenceVersions.insert(ts.SequenceVersions.begin(), std::move(*version));
    return ts;
}

// The user sees a general text, while the identifier of the sequence goes to the log.
errors::handlerError NoSequenceVersions(const http::Request& r, const domain::id::TestID& testID,
                                        std::source_location where) {
    return errors::ConstructStd(400, "Test sequence without versions.",
                                "It seems your tried to edit a test sequence that wasn't created correctly. This is "
                                "most likely a bug. If you want please contact us via our " +
                                    errors::IssueTrackerLink() + ".",
                                &r)
        .WithLogf("The client tried to edit a test sequence that has no versions.\nThe id was: {}", testID.PlusV())
        .WithStackTrace(0, {}, where);
}

// The value is quoted in the log so that stray blanks, as in "TRUE ", stay visible. The parse
// message is attached as the cause.
errors::handlerError InvalidIsMinor(const http::Request& r, std::string_view v, std::string_view cause,
                                    std::source_location where) {
    return errors::ConstructStd(400, "Can't determine if edit is minor.",
                                "We couldn't determine whether your edit was minor or not based on your request. This "
                                "is most likely a bug. If you want please contact us via our " +
                                    errors::IssueTrackerLink() + ".",
                                &r)
        .WithLogf("The client send invalid value for isMinor: {}.", platform::text::Quote(v))
        .WithCause(std::optional<std::string_view>(cause))
        .WithStackTrace(0, {}, where);
}

// Answers 409 because the request itself is well formed but conflicts with the stored state. The
// log names the sequence by its request path.
errors::handlerError StaleTestSequence(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(409, "The test sequence has changed",
                                "Somebody else changed this test sequence while you were editing it, so your edit "
                                "was not saved. Please reload the page and apply your changes to the current version.",
                                &r)
        .WithLogf("Edit of test sequence {} refused: it changed since the edit page was built.", r.Path())
        .WithStackTrace(0, {}, where);
}

}  // namespace qrv::web::handler::update
