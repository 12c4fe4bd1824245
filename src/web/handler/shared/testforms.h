// The forms of a test case as the new-case and the edit page send them, and the parts of a
// version built from them: steps, preconditions, SUT versions and the estimated duration. Read by
// the creation and the update of test cases (and what copies or edits them).
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <vector>

#include "domain/duration/duration.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler::shared {

namespace json = qrv::platform::json;

// An hours or minutes value of the form: a JSON integer. One beyond the 64-bit range is kept
// as out of range, so that it is refused as an invalid duration rather than as broken JSON.
struct DurationPart {
    std::int64_t Value = 0;
    bool OutOfRange = false;
};
json::Status ReadJSON(const json::Value& j, DurationPart& v);

// One step as the page sends it: ID becomes the step's Index, Actual its action, Expected its
// expected result.
struct InputStep {
    std::int64_t ID = 0;
    std::string Actual;
    std::string Expected;
};
json::Status ReadJSON(const json::Value& j, InputStep& v);

// The whole case as the new-case page and the edit page send it (keys matched without regard
// to case; unknown keys ignored; absent fields stay empty).
struct TestCaseInput {
    std::string InputTestCaseName;
    std::string InputTestCaseDescription;
    json::List<std::string> InputTestCasePreconditions;
    json::List<domain::project::Label> InputTestCaseLabels;
    DurationPart InputHours;
    DurationPart InputMinutes;
    domain::test::SUTVersions InputTestCaseSUTVersions;
    json::List<InputStep> InputSteps;
};
json::Status ReadJSON(const json::Value& j, TestCaseInput& v);

// Nothing when the texts of the input fit their limits (the description, each precondition and
// each step's texts 1 MiB, the labels and SUT versions of one line); else the 400 answer that
// names the first field beyond its limit.
std::expected<void, errors::Error> CheckTexts(const TestCaseInput& input, const platform::http::Request& r);

// Nothing when the version the input describes has at most kMaxSteps steps and
// kMaxPreconditions preconditions; else the 400 "Too many entries" that names the first beyond
// its limit.
std::expected<void, errors::Error> CheckEntries(const TestCaseInput& input, const platform::http::Request& r);

// The same for a stored version being copied as it is (`which` names it in the answer, such as
// "version 3").
std::expected<void, errors::Error> CheckEntries(const domain::test::CaseVersion& v, const platform::http::Request& r,
                                                std::string_view which);

// The steps of a version, in the order sent, each Index taken from the input's ID as it is
// (gaps, repeats and any order stay); no input steps give no steps.
json::List<domain::test::Step> ConstructSteps(const std::vector<InputStep>& rawSteps);

// One precondition per text, in order, the text as sent, row keys zero.
json::List<domain::test::Precondition> HandlePreconditions(const std::vector<std::string>& input);

// The SUT versions as sent, except that an entry sent as null becomes a version of that name
// without variants (a null would otherwise reach the stores as a missing record).
domain::test::SUTVersions SUTVersionsOf(const domain::test::SUTVersions& input);

// Every SUT version the form names must be one of the project's: the first that is not is the
// 400 "Unknown SUT version", before anything is stored (variants the project lacks are dropped
// by the store).
std::expected<void, errors::Error> CheckSUTVersions(const domain::project::Project& project,
                                                    const domain::test::SUTVersions& input,
                                                    const platform::http::Request& r,
                                                    std::source_location where = std::source_location::current());

// The estimated duration of the form: hours and minutes added up; a negative or out-of-range
// part, or a total beyond the 64-bit nanosecond range, is the 400 "Invalid Test Duration".
std::expected<domain::duration::Duration, errors::Error> DurationOf(const DurationPart& hours,
                                                                    const DurationPart& minutes);

}  // namespace qrv::web::handler::shared
