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
#include "platform/gojson/gojson.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "web/handler/stores.h"

namespace qrv::web::handler::creation {

namespace gojson = qrv::platform::gojson;

// An hours or minutes value of the form: a JSON integer. One beyond the 64-bit range is kept
// as out of range, so that it is refused as an invalid duration rather than as broken JSON.
struct DurationPart {
    std::int64_t Value = 0;
    bool OutOfRange = false;
};
gojson::Status ReadJSON(const gojson::Value& j, DurationPart& v);

// One step as the page sends it: ID becomes the step's Index, Actual its action, Expected its
// expected result.
struct InputStep {
    std::int64_t ID = 0;
    std::string Actual;
    std::string Expected;
};
gojson::Status ReadJSON(const gojson::Value& j, InputStep& v);

// The whole case as the new-case page and the edit page send it (keys matched without regard
// to case; unknown keys ignored; absent fields stay empty).
struct TestCaseInput {
    std::string InputTestCaseName;
    std::string InputTestCaseDescription;
    gojson::List<std::string> InputTestCasePreconditions;
    gojson::List<domain::project::Label> InputTestCaseLabels;
    DurationPart InputHours;
    DurationPart InputMinutes;
    domain::test::SUTVersions InputTestCaseSUTVersions;
    gojson::List<InputStep> InputSteps;
};
gojson::Status ReadJSON(const gojson::Value& j, TestCaseInput& v);

// The steps of a version, in the order sent, each Index taken from the input's ID as it is
// (gaps, repeats and any order stay); no input steps give no steps.
gojson::List<domain::test::Step> ConstructSteps(const std::vector<InputStep>& rawSteps);

// One precondition per text, in order, the text as sent, row keys zero.
gojson::List<domain::test::Precondition> HandlePreconditions(const std::vector<std::string>& input);

// The SUT versions as sent, except that an entry sent as null becomes a version of that name
// without variants (a null would otherwise reach the stores as a missing record).
domain::test::SUTVersions SUTVersionsOf(const domain::test::SUTVersions& input);

// The estimated duration of the form: hours and minutes added up; a negative or out-of-range
// part, or a total beyond the 64-bit nanosecond range, is the 400 "Invalid Test Duration".
std::expected<domain::duration::Duration, errors::Error> DurationOf(const DurationPart& hours,
                                                                    const DurationPart& minutes);

// Decodes the first JSON value of the body; an empty or malformed body is a plain error
// (answered 500 "Not yet recognized error!").
template <class T>
std::expected<T, errors::Error> DecodeBody(const platform::http::Request& r) {
    T input{};
    auto done = gojson::DecodeFirst(r.Body(), input);
    if (!done) return std::unexpected(errors::Error(done.error().Text()));
    return input;
}

// POST …/testcases/save: creates the case from the TestCaseInput body in the request's
// project (needs CreateCase), answers "newName" with the trimmed name and 303 to the list
// ".?fragment=true". The existence check and the save run under the project's creation lock,
// so of two creations of one name only the first is stored.
class CasePost final : public StatusHandler {
public:
    CasePost(std::shared_ptr<TestCaseAdder> ta, std::shared_ptr<domain::id::TestExistenceChecker> caseChecker);
    Status Serve(platform::http::ResponseWriter& w, platform::http::Request& r) override;

private:
    std::shared_ptr<TestCaseAdder> ta_;
    std::shared_ptr<domain::id::TestExistenceChecker> caseChecker_;
};

// The case of the input in the project: version 1 with the steps, preconditions, SUT versions
// and duration of the input.
std::expected<domain::test::Case, errors::Error> createCase(const domain::id::ProjectID& pID, const TestCaseInput& input);

}  // namespace qrv::web::handler::creation
