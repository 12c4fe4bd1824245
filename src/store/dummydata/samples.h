// The sample records: a user, a membership, roles, three projects that differ only in their
// visibility, two test cases, a test sequence, a case and a sequence protocol, a request context
// over a map, empty query values, an error value and the JSON text of the sample sequence. Built
// once at start, after the demo data set and the template functions; no request, store or
// template reads them, and none of them is stored.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::store::dummydata {

namespace http = qrv::platform::http;

// A request context over a map of values: no deadline, never cancelled, no error.
class testContext {
public:
    std::vector<std::pair<http::ContextKey, std::any>> values;

    // The zero time and false: there is no deadline.
    std::pair<platform::timeutil::Time, bool> Deadline() const { return {platform::timeutil::Time{}, false}; }
    // No signal to wait for: the context is never cancelled.
    const void* Done() const { return nullptr; }
    // No error.
    domain::errs::Status Err() const { return {}; }
    // The value under the key, or nullptr when there is none.
    const std::any* Value(const http::ContextKey& key) const;
};

struct SampleRecords {
    std::shared_ptr<domain::user::User> DummyUser;
    std::shared_ptr<domain::project::UserMembership> DummyMembership;
    platform::json::Map<domain::project::RoleName, std::shared_ptr<domain::project::Role>> DummyRoles;
    std::shared_ptr<domain::project::Project> DummyProject;  // public
    std::shared_ptr<domain::project::Project> internalProject;
    std::shared_ptr<domain::project::Project> privateProject;
    std::shared_ptr<domain::test::Case> DummyTestCase;
    domain::test::Case secondTestCase;
    domain::test::SequenceVersion dummyTestSequenceVersion;
    std::shared_ptr<domain::test::Sequence> DummyTestSequence;
    domain::test::CaseExecutionProtocol caseProtocol;
    domain::test::SequenceExecutionProtocol sequenceProtocol;
    testContext context;
    http::Values NoParams;
    domain::errs::Error ErrTest;
    // The JSON form of DummyTestSequence, ending with a line feed.
    std::string DummyTestSequenceJSON;
};

// Built afresh, each record after those it copies or refers to, the JSON text last.
SampleRecords BuildSampleRecords();

// The process's sample records: built by the first call, which start-up makes before the server
// accepts requests; the same records afterwards, never changed.
const SampleRecords& Samples();

}  // namespace qrv::store::dummydata
