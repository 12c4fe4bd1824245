// What a request names beyond its path's entities: the test version its form value "version"
// names (a 400 answer for one the test lacks) and the cases a list of identifiers names. Every
// answer takes the position of its caller as its creating position.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "store/ports.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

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

// A case as its outline gives it: every version with its header only (number, message, minor
// flag, creation date, its Case set), no content.
std::shared_ptr<domain::test::Case> OutlinedCase(store::CaseOutline&& o);
// Puts the whole of version nr into a case made by OutlinedCase; a number the case lacks, or a
// version the store no longer has, leaves it as it is. A store failure is the error.
std::expected<void, errors::Error> FillVersion(store::CaseOutlineReader& store, domain::test::Case& c, int nr);

// The cases found, in the order of the ids (missing ones skipped), and the first store error,
// at which the look-ups stopped.
struct TestCases {
    std::vector<domain::test::Case> Cases;
    std::optional<domain::errs::Error> Err;
};
TestCases GetTestCases(store::TestCaseGetter& tg, const std::vector<domain::id::TestID>& ids);

}  // namespace qrv::web::handler
