// The edit of a test case: rename when the name changed, a new version in front when the
// content changed, stored and answered with the show page of the updated case.
#pragma once

#include <memory>
#include <string>

#include "domain/duration/duration.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/gojson/gojson.h"
#include "platform/http/http.h"
#include "store/comments.h"
#include "web/handler/handler.h"
#include "web/handler/shared/testforms.h"
#include "web/handler/stores.h"

namespace qrv::web::handler::update {

namespace gojson = qrv::platform::gojson;

// The body of the edit form: the edited case, its commit message and the minor-edit flag.
struct testCaseEditInput {
    bool IsMinor = false;
    std::string InputCommitMessage;
    shared::TestCaseInput Data;
};
gojson::Status ReadJSON(const gojson::Value& j, testCaseEditInput& v);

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
// is read again; when its newest version is no longer the one this request's page was built
// from (or no case of that name is left), the answer is 409 and nothing is stored. A rename
// also holds the project's creation lock, so that it cannot take a name being created.
class CasePut final : public StatusHandler {
public:
    CasePut(std::shared_ptr<TestCaseUpdater> t, std::shared_ptr<domain::id::TestExistenceChecker> caseChecker,
            std::shared_ptr<store::Comments> commentStore, std::shared_ptr<TestCaseGetter> reread);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r) override;

private:
    std::shared_ptr<TestCaseUpdater> t_;
    std::shared_ptr<domain::id::TestExistenceChecker> caseChecker_;
    std::shared_ptr<store::Comments> comments_;
    std::shared_ptr<TestCaseGetter> reread_;
};

// 409 "The test case has changed", asking to reload the page.
errors::handlerError StaleTestCase(const platform::http::Request& r,
                                   std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler::update
