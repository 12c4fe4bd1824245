// The stages that run ahead of the page and data handlers: the refusal of cross-origin changes,
// the authentication that attaches the signed-in user, and the loaders that read the names in
// the request path, load what they name through narrow store interfaces and attach it to the
// request's typed record.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"
#include "web/reqctx/reqctx.h"

namespace qrv::web::middleware {

namespace http = qrv::platform::http;
using domain::errs::Error;
using handler::Middleware;

// ---------------------------------------------------------------------------------------------
// Narrow store interfaces (each met by one store or by the session store)

class SessionHandler {
public:
    virtual ~SessionHandler() = default;
    // The signed-in user of the request; nullptr for an anonymous request.
    virtual std::expected<std::shared_ptr<domain::user::User>, Error> GetCurrent(const http::Request& r) = 0;
};
class UserRetriever {
public:
    virtual ~UserRetriever() = default;
    virtual std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) = 0;
};
class GroupRetriever {
public:
    virtual ~GroupRetriever() = default;
    virtual std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) = 0;
};
class ProjectStore {
public:
    virtual ~ProjectStore() = default;
    virtual std::expected<std::optional<domain::project::Project>, Error> Get(const domain::id::ProjectID& id) = 0;
};
class TestCaseStore {
public:
    virtual ~TestCaseStore() = default;
    virtual std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) = 0;
};
class TestSequenceStore {
public:
    virtual ~TestSequenceStore() = default;
    virtual std::expected<std::optional<domain::test::Sequence>, Error> Get(const domain::id::TestID& id) = 0;
};
class CaseProtocolStore {
public:
    virtual ~CaseProtocolStore() = default;
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) = 0;
};
class SequenceProtocolStore {
public:
    virtual ~SequenceProtocolStore() = default;
    virtual std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) = 0;
};

// ---------------------------------------------------------------------------------------------
// Stages; each constructor runs once, at start-up, and throws on a missing dependency.

// Refuses a POST, PUT, PATCH or DELETE whose Origin names another authority than the Host
// header (host names compared without regard to case, the ports 80 and 443 left out on both
// sides), is "null" or does not parse: 403 "Cross-origin request refused.". A request without
// Origin passes.
Middleware RefuseCrossOrigin();
// Whether the request is one RefuseCrossOrigin refuses.
bool IsRefusedCrossOrigin(const http::Request& r);

// Attaches the signed-in user (none for an anonymous request); a session error is answered 400
// "Invalid cookie!". No session handler: logs "Given session handler must not be nil!" and
// throws.
Middleware Auth(std::shared_ptr<SessionHandler> session);
// Attaches the user, or else the group, named by ":container"; neither is 400.
Middleware Container(std::shared_ptr<UserRetriever> user, std::shared_ptr<GroupRetriever> group);
// Attaches the container's project named by ":project"; none is 404.
Middleware Project(std::shared_ptr<ProjectStore> store);
// Attaches the project's test case named by ":testcase"; none is 404.
Middleware Testcase(std::shared_ptr<TestCaseStore> store);
// Attaches the project's test sequence named by ":testsequence"; none is 404.
Middleware TestSequence(std::shared_ptr<TestSequenceStore> store);
// Attaches the case protocol numbered ":protocol" among all protocols of the request's case.
Middleware CaseProtocol(std::shared_ptr<CaseProtocolStore> store);
// Attaches the sequence protocol numbered ":protocol" among all protocols of the request's
// sequence.
Middleware SequenceProtocol(std::shared_ptr<SequenceProtocolStore> store);

// ---------------------------------------------------------------------------------------------
// The request's values

// The key of the test sequence: a text type of its own, so that no plain text names it.
struct testSequenceKey {
    std::string_view name;
};
inline constexpr testSequenceKey kTestSequenceKey{"testsequence"};

// Adds a value to the request's typed record under one of the keys "user" (a user, nullptr for
// anonymous; also marks that authentication ran), "container" (a user or a group), "project",
// "testcase" and "protocol" (a case or a sequence protocol); the sequence goes under
// kTestSequenceKey. A later value replaces an earlier one, and every stage holding the request
// sees it. Any other key, or a value of another kind than the key holds, throws
// std::logic_error.
void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::user::User> value);
void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::group::Group> value);
void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::project::Project> value);
void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::test::Case> value);
void AddToContext(http::Request& r, std::string_view key, std::shared_ptr<domain::test::CaseExecutionProtocol> value);
void AddToContext(http::Request& r, std::string_view key,
                  std::shared_ptr<domain::test::SequenceExecutionProtocol> value);
void AddToContext(http::Request& r, testSequenceKey key, std::shared_ptr<domain::test::Sequence> value);

// The route parameters the router attached (empty when none).
const reqctx::RouteParams& getParams(const http::Request& r);
// The named route parameter, or the missing-parameter answer.
std::expected<std::string, errors::Error> getParam(const http::Request& r, std::string_view name,
                                                   std::source_location where = std::source_location::current());

// 500 "We couldn't handle your request.", logged with the parameter's name, the position and
// the request dump.
errors::handlerError noRoutingParamError(const http::Request& r, std::string_view name,
                                         std::source_location where = std::source_location::current());
// 500 "We are sorry :/", logged with the message, the position and the cause (if any).
errors::handlerError internalError(std::string_view logMsg, std::optional<std::string_view> cause,
                                   const http::Request* r,
                                   std::source_location where = std::source_location::current());

// The identifier of a request value of the expected kind, or the internal error.
std::expected<domain::id::ActorID, errors::Error> getContainerID(
    const reqctx::Container& v, const http::Request& r, std::source_location where = std::source_location::current());
std::expected<domain::id::ProjectID, errors::Error> getProjectID(
    const std::shared_ptr<domain::project::Project>& v, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<domain::id::TestID, errors::Error> getTestCaseID(
    const std::shared_ptr<domain::test::Case>& v, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<domain::id::TestID, errors::Error> getTestSequenceID(
    const std::shared_ptr<domain::test::Sequence>& v, const http::Request& r,
    std::source_location where = std::source_location::current());

// The store look-ups with their answers.
std::expected<std::shared_ptr<domain::project::Project>, errors::Error> getProject(
    ProjectStore& store, const domain::id::ProjectID& id, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::Case>, errors::Error> getTestcase(
    TestCaseStore& store, const domain::id::TestID& id, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::Sequence>, errors::Error> getTestSequence(
    TestSequenceStore& store, const domain::id::TestID& id, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::CaseExecutionProtocol>, errors::Error> getCaseProtocol(
    CaseProtocolStore& store, const domain::id::TestID& test, int protocolNr, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::SequenceExecutionProtocol>, errors::Error> getSequenceProtocol(
    SequenceProtocolStore& store, const domain::id::TestID& test, int protocolNr, const http::Request& r,
    std::source_location where = std::source_location::current());

// The address of the help page the "Invalid cookie!" answer links to.
inline constexpr std::string_view kRemoveCookiesURL = "https://quorvane.example/help/remove-cookies";

}  // namespace qrv::web::middleware

// ---------------------------------------------------------------------------------------------
// Views of the stores as the loaders' interfaces, for the route table (any store type with the
// stores' signatures).

namespace qrv::web::middleware {

inline void needStore(bool given) {
    if (!given) throw std::invalid_argument("a store view needs a store");
}

template <class S>
class UserRetrieverView final : public UserRetriever {
public:
    explicit UserRetrieverView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) override {
        return s_->Get(id);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class GroupRetrieverView final : public GroupRetriever {
public:
    explicit GroupRetrieverView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) override {
        return s_->Get(id);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class ProjectStoreView final : public ProjectStore {
public:
    explicit ProjectStoreView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::optional<domain::project::Project>, Error> Get(const domain::id::ProjectID& id) override {
        return s_->Get(id);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class TestCaseStoreView final : public TestCaseStore {
public:
    explicit TestCaseStoreView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) override {
        return s_->Get(id);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class TestSequenceStoreView final : public TestSequenceStore {
public:
    explicit TestSequenceStoreView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::optional<domain::test::Sequence>, Error> Get(const domain::id::TestID& id) override {
        return s_->Get(id);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class ProtocolStoreView final : public CaseProtocolStore, public SequenceProtocolStore {
public:
    explicit ProtocolStoreView(std::shared_ptr<S> s) : s_(std::move(s)) { needStore(s_ != nullptr); }
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) override {
        return s_->GetCaseExecutionProtocols(id);
    }
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) override {
        return s_->GetSequenceExecutionProtocols(id);
    }

private:
    std::shared_ptr<S> s_;
};

}  // namespace qrv::web::middleware
