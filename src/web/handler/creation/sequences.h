// Creation of test sequences: the handler that reads the sequence form, resolves its test cases
// in the project, validates the name and stores the new sequence with its first version.
#pragma once

#include <expected>
#include <memory>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/handler/handler.h"
#include "web/handler/shared/sequenceforms.h"

namespace qrv::web::handler::creation {

// POST …/testsequences/save: creates the sequence of the form values in the request's project
// (needs CreateSequence), answers "newName" with the trimmed name, escaped as a query value, and
// 303 to the list ".?fragment=true". Names of cases the project lacks are left out. The existence
// check and the save run under the project's creation lock, so of two creations of one name only
// the first is stored.
class SequencePost final : public Handler {
public:
    SequencePost(std::shared_ptr<store::TestCaseGetter> t, std::shared_ptr<store::TestSequenceAdder> tsa,
                 std::shared_ptr<domain::id::TestExistenceChecker> tec);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseGetter> t_;
    std::shared_ptr<store::TestSequenceAdder> tsa_;
    std::shared_ptr<domain::id::TestExistenceChecker> tec_;
};

// The sequence of the form in the project: version 1 with the cases the names find, in their
// order (a name given twice gives the case twice). The first error of the case store ends it.
std::expected<domain::test::Sequence, errors::Error> createTestSequence(store::TestCaseGetter& t,
                                                                        const domain::project::Project& p,
                                                                        const shared::TestSequenceInput& input);

}  // namespace qrv::web::handler::creation
