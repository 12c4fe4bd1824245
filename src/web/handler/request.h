// The request-facing half of the handlers' common ground: the entities a request carries, the
// error answers many handlers share, the reading of the requested test version and the loading
// of a list of test cases. Every answer takes the position of its caller as its creating
// position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/entities.h"
#include "store/ports.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

// What the pipeline attached to the request; an entity that is absent leaves its field empty.
// Err is the request's InvalidRequest answer, positioned at this call; it is built only when a
// handler uses it, and reads the request then, so the request must still be alive.
ContextEntities GetContextEntities(const http::Request& r, std::source_location where = std::source_location::current());

// 500 with an empty body; logged as "error retrieving the entities of the context", the
// request dump and the position.
errors::handlerError InvalidRequest(const http::Request& r, std::source_location where = std::source_location::current());
// 400 "Invalid visibility" (the dialog form of the error page).
errors::handlerError InvalidVisibility(std::source_location where = std::source_location::current());
// 400 "Invalid test case version" (the dialog form of the error page).
errors::handlerError InvalidTCVersion(std::source_location where = std::source_location::current());
// 403 "Unauthorized", logged with the request's path.
errors::handlerError UnauthorizedAccess(const http::Request& r,
                                        std::source_location where = std::source_location::current());
// 400 "change role of owner": a membership change that names the project's owner, whose role
// cannot be changed (the dialog form of the error page).
errors::handlerError OwnerRoleUnchangeable(std::source_location where = std::source_location::current());

// Redirects the browser to target with the status code. A relative target is resolved against
// the request's escaped path, so that what the path carries percent-encoded (a "%" or a blank
// in a name) stays encoded in the Location; the platform's redirect would resolve it against
// the decoded path. Every redirect of a handler goes through here.
void RedirectFromRequestPath(http::ResponseWriter& w, const http::Request& r, std::string_view target, int code);

// The decimal number in s (an optional sign, digits only, within the signed 32-bit range);
// -1 for anything else, the empty text included.
int StringToInt(std::string_view s);
// The same number, or nullopt for anything else (so that -1 stays a number).
std::optional<int> ParseInt32(std::string_view s);

// Why a text is no number of a range: its form is not an optional sign followed by digits, or
// its value lies outside the range.
enum class NumberRefusal { Syntax, Range };
// The decimal number in s (an optional sign, then digits only, leading zeros allowed) within
// min..max, where min <= 0 <= max; no length of digits overflows.
std::expected<std::int64_t, NumberRefusal> ParseSigned(std::string_view s, std::int64_t min, std::int64_t max);
// The refusal as the logs word it: "invalid syntax" or "value out of range".
std::string_view NumberRefusalText(NumberRefusal why);

// The form value "version" (body before query) read by StringToInt; the default when it is
// empty.
int GetVersion(const http::Request& r, int defaultVersion);

// The version the request names (1 the oldest; none named: the newest), pointing into the
// test's own list; a version outside 1..n is a 400 answer.
std::expected<domain::test::CaseVersion*, errors::Error> GetTestCaseVersion(
    const http::Request& r, domain::test::Case& tc, std::source_location where = std::source_location::current());
std::expected<const domain::test::CaseVersion*, errors::Error> GetTestCaseVersion(
    const http::Request& r, const domain::test::Case& tc, std::source_location where = std::source_location::current());
// 400 "Invalid test sequence version." with the log text, the position and the request dump.
errors::handlerError InvalidTestSequenceVersion(const http::Request& r, std::string_view log,
                                                std::source_location where = std::source_location::current());
// 400 "Invalid testcase version." for a version number a client sent that is none (the text
// as sent goes to the log).
errors::Error InvalidTestCaseVersionNr(const http::Request& r, std::string_view sent,
                                       std::source_location where = std::source_location::current());
// The same, accepting only the newest version.
std::expected<domain::test::CaseVersion*, errors::Error> GetLatestTestCaseVersion(
    const http::Request& r, domain::test::Case& tc, std::source_location where = std::source_location::current());
std::expected<const domain::test::CaseVersion*, errors::Error> GetLatestTestCaseVersion(
    const http::Request& r, const domain::test::Case& tc, std::source_location where = std::source_location::current());
std::expected<domain::test::SequenceVersion*, errors::Error> GetTestSequenceVersion(
    const http::Request& r, domain::test::Sequence& ts, std::source_location where = std::source_location::current());
std::expected<const domain::test::SequenceVersion*, errors::Error> GetTestSequenceVersion(
    const http::Request& r, const domain::test::Sequence& ts,
    std::source_location where = std::source_location::current());

// The cases found, in the order of the ids (missing ones skipped), and the first store error,
// at which the look-ups stopped.
struct TestCases {
    std::vector<domain::test::Case> Cases;
    std::optional<domain::errs::Error> Err;
};
TestCases GetTestCases(store::TestCaseGetter& tg, const std::vector<domain::id::TestID>& ids);

}  // namespace qrv::web::handler
