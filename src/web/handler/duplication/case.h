// Duplication of test cases: a copy under a new name in the same project, keeping the versions
// up to a chosen one.
#pragma once

#include <memory>

#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::duplication {

namespace http = qrv::platform::http;

// POST ".../testcases/:testcase/duplicate" with "inputTestCaseName" (used as sent) and
// "version", the newest version the copy keeps (1 the oldest; required). Needs DuplicateCase.
// The copy has the case's labels and its versions 1 to "version" with all their parts, and no
// comments; the answer is 201, "newName", and the page of the copy. The name is judged before
// the version; the check and the save run under the project's creation lock, so that of two
// duplications (or creations) into one name only the first is stored.
class CasePost final : public Handler {
public:
    CasePost(std::shared_ptr<store::TestCaseAdder> ta, std::shared_ptr<domain::id::TestExistenceChecker> caseChecker);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseAdder> ta_;
    std::shared_ptr<domain::id::TestExistenceChecker> caseChecker_;
};

// The form value "version" as a number: 0 when absent or empty, -1 when it is no number.
int getFormValueVersion(const http::Request& r);

// Keeps versions 1 to `to` of tc (newest first, as the list holds them); any `to` outside
// 1..n leaves the list alone and is the 400 "Invalid test case version".
Status cutNewerVersions(domain::test::Case& tc, int to);

}  // namespace qrv::web::handler::duplication
