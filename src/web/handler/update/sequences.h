// The edit of a test sequence: rename when the name changed, a new version in front when the
// content changed, stored and answered with the show page of the updated sequence. Unlike the
// edit of a test case it reads form values, not JSON, and answers "newName" unescaped.
#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "store/ports.h"
#include "web/handler/handler.h"
#include "web/handler/shared/sequenceforms.h"

namespace qrv::web::handler::update {

// The edit form: the sequence form, the commit message, the minor-edit flag as sent, and the
// number of the version the edit page was built from ("BaseVersionNr"; absent: not sent).
struct testSequenceEditInput {
    shared::TestSequenceInput TestSequenceInput;
    std::string InputCommitMessage;
    std::string IsMinor;
    std::optional<std::string> BaseVersionNr;
};
std::expected<testSequenceEditInput, errors::Error> getTestSequenceEditInput(
    const platform::http::Request& r, std::source_location where = std::source_location::current());

// Whether the form's content differs from the newest version (which ts must have): the
// description as sent, then the precondition texts, then the case names (testCasesChanged). The
// name, commit message, minor flag and labels take no part.
bool testSequenceMetaDataChanged(const testSequenceEditInput& input, const domain::test::Sequence& ts);
// The "/"-joined names against the version's cases, position by position.
bool testCasesChanged(const std::string& testCasesString, const domain::test::SequenceVersion& tsv);

// The copy of ts with version n + 1 in front, made of the form: its cases loaded in the order of
// the names (missing ones left out), its minor flag read from "isMinor" (400 "Can't determine if
// edit is minor." for no boolean). The first error of the case store is returned.
std::expected<domain::test::Sequence, errors::Error> createNewTestSequenceVersion(store::TestCaseGetter& t,
                                                                                  domain::test::Sequence ts,
                                                                                  const testSequenceEditInput& input,
                                                                                  const platform::http::Request& r);

// 400 "Test sequence without versions.".
errors::handlerError NoSequenceVersions(const platform::http::Request& r, const domain::id::TestID& testID,
                                        std::source_location where = std::source_location::current());
// 400 "Can't determine if edit is minor.".
errors::handlerError InvalidIsMinor(const platform::http::Request& r, std::string_view v, std::string_view cause,
                                    std::source_location where = std::source_location::current());
// 409 "The test sequence has changed", asking to reload the page.
errors::handlerError StaleTestSequence(const platform::http::Request& r,
                                       std::source_location where = std::source_location::current());

// PUT …/testsequences/:testsequence/update (needs EditSequence): the form values of the edit
// page. Under the lock of the sequence's row the sequence is read again; when its newest version
// is no longer the one this request's loader read, nor the "BaseVersionNr" the page sent (or no
// sequence of that name is left), the answer is 409 and nothing is stored; a "BaseVersionNr"
// that is no positive number, or above the newest, is the 400 "Invalid test sequence version.".
// A rename also holds the project's creation lock. Answers 201, the header "newName" with the name as sent (not
// escaped, unlike the case update) and the show page of the newest version.
class SequencePut final : public Handler {
public:
    SequencePut(std::shared_ptr<store::TestCaseGetter> t, std::shared_ptr<store::TestSequenceUpdater> tsu,
                std::shared_ptr<domain::id::TestExistenceChecker> sequenceChecker,
                std::shared_ptr<store::TestCommentLister> commentStore,
                std::shared_ptr<store::TestSequenceStore> reread);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseGetter> t_;
    std::shared_ptr<store::TestSequenceUpdater> tsu_;
    std::shared_ptr<domain::id::TestExistenceChecker> sequenceChecker_;
    std::shared_ptr<store::TestCommentLister> comments_;
    std::shared_ptr<store::TestSequenceStore> reread_;
};

// Renames (when the identifier changed) and saves the sequence; each failure is its 500 answer.
Status updateTestSequenceStore(const platform::http::Request& r, store::TestSequenceUpdater& t,
                               const domain::test::Sequence& ts, const domain::id::TestID& oldID);

}  // namespace qrv::web::handler::update
