// The edit of a test case: rename when the name changed, a new version in front when the
// content changed, stored and answered with the show page of the updated case.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/duration/duration.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"
#include "web/handler/shared/testforms.h"
#include "store/ports.h"

namespace qrv::web::handler::update {

namespace json = qrv::platform::json;

// The number of the version the edit page was built from, when the page sent one: any JSON
// value is taken, and only a positive integer gives a number.
struct baseVersionInput {
    bool Sent = false;
    std::optional<int> Nr;
    std::string Text;  // the value as sent, for the log
};
json::Status ReadJSON(const json::Value& j, baseVersionInput& v);

// The body of the edit form: the edited case, its commit message, the minor-edit flag and the
// version the edit starts from.
struct testCaseEditInput {
    bool IsMinor = false;
    std::string InputCommitMessage;
    shared::TestCaseInput Data;
    baseVersionInput BaseVersionNr;
};
json::Status ReadJSON(const json::Value& j, testCaseEditInput& v);

// Change detection against the newest version (which tc must have). Only the description, the
// precondition texts, the SUT versions with their variants in order, the hours and minutes and
// the step texts count; names, messages, the minor flag, labels, step indexes and seconds never do.
bool testCaseMetadataChanged(const shared::TestCaseInput& input, const domain::test::Case& tc);
bool sutVersionsChanged(const domain::test::SUTVersions& inputSUTVersions,
                        const domain::test::SUTVersions& tcSUTVersions);
bool timeChanged(const shared::DurationPart& hours, const shared::DurationPart& minutes,
                 const domain::duration::Duration& tcDur);
bool stepsChanged(const std::vector<shared::InputStep>& inputSteps, const std::vector<domain::test::Step>& tcSteps);

// PUT …/testcases/:testcase/update (needs EditCase). Under the lock of the case's row the case
// is read again, as its outline with the whole of its newest version (and of the version the
// answer shows), never every version; when its newest version is no longer the one this request's loader read, nor
// the "BaseVersionNr" the page sent (or no case of that name is left), the answer is 409 and
// nothing is stored. A "BaseVersionNr" that is no positive integer, or above the newest
// version, is a 400 answer. A rename also holds the project's creation lock, so that it cannot
// take a name being created.
class CasePut final : public Handler {
public:
    CasePut(std::shared_ptr<store::TestCaseUpdater> t, std::shared_ptr<domain::id::TestExistenceChecker> caseChecker,
            std::shared_ptr<store::TestCommentLister> commentStore, std::shared_ptr<store::CaseOutlineReader> reread);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseUpdater> t_;
    std::shared_ptr<domain::id::TestExistenceChecker> caseChecker_;
    std::shared_ptr<store::TestCommentLister> comments_;
    std::shared_ptr<store::CaseOutlineReader> reread_;
};

// 409 "The test case has changed", asking to reload the page.
errors::handlerError StaleTestCase(const platform::http::Request& r,
                                   std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler::update
