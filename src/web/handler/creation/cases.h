// Creation of test cases: the JSON the new-case page sends, its steps and preconditions, and
// the handler that validates the name and stores the new case with its first version.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/shared/testforms.h"
#include "store/ports.h"

namespace qrv::web::handler::creation {

namespace json = qrv::platform::json;
using shared::TestCaseInput;

// POST …/testcases/save: creates the case from the TestCaseInput body in the request's
// project (needs CreateCase), answers "newName" with the trimmed name and 303 to the list
// ".?fragment=true". The existence check and the save run under the project's creation lock,
// so of two creations of one name only the first is stored.
class CasePost final : public Handler {
public:
    CasePost(std::shared_ptr<store::TestCaseAdder> ta, std::shared_ptr<domain::id::TestExistenceChecker> caseChecker);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseAdder> ta_;
    std::shared_ptr<domain::id::TestExistenceChecker> caseChecker_;
};

// The case of the input in the project: version 1 with the steps, preconditions, SUT versions
// and duration of the input.
std::expected<domain::test::Case, errors::Error> createCase(const domain::id::ProjectID& pID,
                                                            const TestCaseInput& input);

}  // namespace qrv::web::handler::creation
