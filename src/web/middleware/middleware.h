// The stages that run ahead of the page and data handlers: the refusal of cross-origin changes,
// the authentication that attaches the signed-in user, and the loaders that read the names in
// the request path, load what they name through narrow store interfaces and attach it to the
// request's typed record.
#pragma once

#include <expected>
#include <memory>
#include <optional>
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
#include "web/context/requestcontext.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"
#include "store/ports.h"
#include "web/sessions/sessions.h"

namespace qrv::web::middleware {

namespace http = qrv::platform::http;
using domain::errs::Error;
using handler::Middleware;

// ---------------------------------------------------------------------------------------------
// Stages; each constructor runs once, at start-up, and throws on a missing dependency.

// Refuses a POST, PUT, PATCH or DELETE whose Origin names another authority than the Host
// header (host names compared without regard to case, the ports 80 and 443 left out on both
// sides), is "null" or does not parse: 403 "Cross-origin request refused.". A request without
// Origin passes.
Middleware RefuseCrossOrigin();
// Whether the request is one RefuseCrossOrigin refuses.
bool IsRefusedCrossOrigin(const http::Request& r);

// Refuses a request body whose parsing would cost memory that no page's body needs: a form
// (urlencoded or multipart) of more than http::kMaxFormFields fields or a JSON body of more than
// json::kMaxValues values is 413 with a message naming the limit; a body whose parsed form or
// JSON tree cannot get its memory from the server's body budget now is 503 with Retry-After.
Middleware LimitBodies();

// Attaches the signed-in user (none for an anonymous request); a session error is answered 400
// "Invalid cookie!". No session handler: logs "Given session handler must not be nil!" and
// throws.
Middleware Auth(std::shared_ptr<sessions::SessionHandler> session);
// Attaches the user, or else the group, named by ":container"; neither is 400.
Middleware Container(std::shared_ptr<store::UserRetriever> user, std::shared_ptr<store::GroupRetriever> group);
// Attaches the container's project named by ":project"; none is 404.
Middleware Project(std::shared_ptr<store::ProjectStore> store);
// Attaches the project's test case named by ":testcase"; none is 404.
Middleware Testcase(std::shared_ptr<store::TestCaseStore> store);
// Attaches the project's test case named by ":testcase" as the pages that show one version read
// it: the header (number, message, minor flag, creation date) of every version, and the whole
// of the version that the form value "version" names (the newest when absent) when `asked` is
// set; the other versions hold no content. None is 404 as for Testcase.
Middleware TestcaseOutline(std::shared_ptr<store::CaseOutlineReader> store, bool asked);
// Behind TestcaseOutline and CaseProtocol: fills in the whole of the case version that the
// request's protocol was recorded against (left as it is when the case no longer has it).
Middleware ProtocolCaseVersion(std::shared_ptr<store::CaseOutlineReader> store);
// Behind TestcaseOutline: fills in the whole of the case version that the form value `field`
// names as a decimal number (any other value, or a number the case lacks, leaves the case as it
// is, for the handler to refuse).
Middleware FormCaseVersion(std::shared_ptr<store::CaseOutlineReader> store, std::string field);
// Attaches the project's test sequence named by ":testsequence"; none is 404. With `shown`, each
// listed case holds only its newest version whole (the pages that show or run the newest
// versions), else every version.
Middleware TestSequence(std::shared_ptr<store::TestSequenceStore> store, bool shown = false);
// The loaders of a run's POST, as TestcaseOutline(…, true) and TestSequence(…, true): the test is
// the one of the row the run's form state names ("CaseRow" of "caseProtocol", "SequenceRow" of
// "seqProtocol") when the project holds that row under another name now (renamed during the
// run, the address's name maybe taken by a test made since), so that the run goes on there. A
// row the project does not hold (or no row) leaves the address's name. The upload of a run
// names its case row so too, and needs only the versions' headers (asked false).
Middleware RunTestcase(std::shared_ptr<store::CaseOutlineReader> store, std::shared_ptr<store::TestRowNamer> names,
                       bool asked = true);
Middleware RunTestSequence(std::shared_ptr<store::TestSequenceStore> store, std::shared_ptr<store::TestRowNamer> names);
// Attaches the case protocol numbered ":protocol" among all protocols of the request's case.
Middleware CaseProtocol(std::shared_ptr<store::CaseProtocolStore> store);
// The same, reading that one protocol only; when that read fails, all protocols of the case are
// read and answer as CaseProtocol does (404 for none of the number, 500 for a store failure).
Middleware OneCaseProtocol(std::shared_ptr<store::CaseProtocolByNumber> store,
                           std::shared_ptr<store::CaseProtocolStore> all);
// Attaches the sequence protocol numbered ":protocol" among all protocols of the request's
// sequence.
Middleware SequenceProtocol(std::shared_ptr<store::SequenceProtocolStore> store);

// ---------------------------------------------------------------------------------------------
// The request's values

// The request's values are set through the record's own setter (web/context/requestcontext.h).
using context::AddToContext;
using context::kTestSequenceKey;
using context::testSequenceKey;

// The route parameters the router attached (empty when none).
const context::RouteParams& getParams(const http::Request& r);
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
    const context::Container& v, const http::Request& r, std::source_location where = std::source_location::current());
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
    store::ProjectStore& store, const domain::id::ProjectID& id, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::Case>, errors::Error> getTestcase(
    store::TestCaseStore& store, const domain::id::TestID& id, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::Sequence>, errors::Error> getTestSequence(
    store::TestSequenceStore& store, const domain::id::TestID& id, const http::Request& r, bool shown = false,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::CaseExecutionProtocol>, errors::Error> getCaseProtocol(
    store::CaseProtocolStore& store, const domain::id::TestID& test, int protocolNr, const http::Request& r,
    std::source_location where = std::source_location::current());
std::expected<std::shared_ptr<domain::test::SequenceExecutionProtocol>, errors::Error> getSequenceProtocol(
    store::SequenceProtocolStore& store, const domain::id::TestID& test, int protocolNr, const http::Request& r,
    std::source_location where = std::source_location::current());

// The address of the help page the "Invalid cookie!" answer links to.
inline constexpr std::string_view kRemoveCookiesURL = "https://quorvane.example/help/remove-cookies";

}  // namespace qrv::web::middleware
