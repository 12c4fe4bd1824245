// The typed record of what the request pipeline attaches to one request: the signed-in user,
// the container, project, test and protocol named by the path. It lives in the request's
// per-request values under one typed key, so no stage can find or replace it by a plain text.
// Beside the page's Context because that reads the signed-in user and the project from it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "domain/group/group.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"

namespace qrv::web::context {

namespace http = qrv::platform::http;

// The user or the group named by ":container".
using Container =
    std::variant<std::monostate, std::shared_ptr<domain::user::User>, std::shared_ptr<domain::group::Group>>;
// A case or a sequence protocol: both share one slot and are told apart by their kind.
using Protocol = std::variant<std::monostate, std::shared_ptr<domain::test::CaseExecutionProtocol>,
                              std::shared_ptr<domain::test::SequenceExecutionProtocol>>;

struct RequestContext {
    // Whether the authentication stage ran on this request: a request it never saw is told
    // apart from an anonymous one (User null).
    bool AuthRan = false;
    std::shared_ptr<domain::user::User> User;
    context::Container Container;
    std::shared_ptr<domain::project::Project> Project;
    std::shared_ptr<domain::test::Case> Case;
    std::shared_ptr<domain::test::Sequence> Sequence;
    context::Protocol Protocol;
};

// The record of the request, made empty on first use. Every stage holding the request sees
// the changes made through it.
RequestContext& Of(http::Request& r);
// The record, or nullptr when no stage has made one.
const RequestContext* Find(const http::Request& r);

// The key of the test sequence: a text type of its own, so that no plain text names it.
struct testSequenceKey {
    std::string_view name;
};
inline constexpr testSequenceKey kTestSequenceKey{"testsequence"};

// Adds a value to the request's record under one of the keys "user" (a user, nullptr for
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

// The route parameters of the request's route by name (":container" as "container"), values
// decoded as the router hands them over. The router's glue sets them once the route is known;
// the loaders read them.
using RouteParams = std::map<std::string, std::string, std::less<>>;
void SetRouteParams(http::Request& r, RouteParams params);
// The parameters set on the request; an empty set when none were.
const RouteParams& Params(const http::Request& r);

}  // namespace qrv::web::context
