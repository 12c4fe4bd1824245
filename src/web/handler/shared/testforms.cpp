/*
 * Reads the JSON form of a test case, checks it and converts its parts into domain values. The
 * ReadJSON overloads fill the input from field tables; the checks then look at text content, entry
 * counts and SUT versions, each returning the first failure. The conversions do not repeat those
 * checks, so a caller has to run them itself. A duration is handled in two stages: reading only
 * marks a number that is too large, and DurationOf turns the mark into the error.
 */
#include "web/handler/shared/testforms.h"

#include <limits>
#include <memory>
#include <utility>

#include "platform/text/text.h"
#include "web/handler/handler.h"
#include "web/handler/texts.h"

namespace qrv::web::handler::shared {

namespace test = domain::test;

namespace {

// Pairs the JSON names with the members. ReadRecord knows only what is listed, so a member added
// to the struct is not read until it is added here too.
constexpr json::Record inputStepFields{"InputStep", json::Field{"ID", &InputStep::ID},
                                       json::Field{"Actual", &InputStep::Actual},
                                       json::Field{"Expected", &InputStep::Expected}};

constexpr json::Record testCaseInputFields{
    "TestCaseInput",
    json::Field{"InputTestCaseName", &TestCaseInput::InputTestCaseName},
    json::Field{"InputTestCaseDescription", &TestCaseInput::InputTestCaseDescription},
    json::Field{"InputTestCasePreconditions", &TestCaseInput::InputTestCasePreconditions},
    json::Field{"InputTestCaseLabels", &TestCaseInput::InputTestCaseLabels},
    json::Field{"InputHours", &TestCaseInput::InputHours},
    json::Field{"InputMinutes", &TestCaseInput::InputMinutes},
    json::Field{"InputTestCaseSUTVersions", &TestCaseInput::InputTestCaseSUTVersions},
    json::Field{"InputSteps", &TestCaseInput::InputSteps}};

// Accepts digits with an optional leading minus. "-12" is checked from index 1; "-" and the empty
// text have no digit and fail, as do "1.5" and "1e3".
bool isIntegerLiteral(const std::string& text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

// Separates a whole number too large for 64 bits from a value that is no whole number. The first
// is read successfully and marked, so the rest of the form can still be read and DurationOf
// reports it; the second fails at once.
json::Status ReadJSON(const json::Value& j, DurationPart& v) {
    // Null counts as read and leaves v as it was.
    if (j.IsNull()) return {};
    auto n =
        json::ReadInt(j, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int");
    if (n) {
        v = DurationPart{*n, false};
        return {};
    }
    // Reached only after ReadInt refused the value. 9223372036854775808, one above the largest
    // 64-bit integer, is marked here, whereas 1.5 goes on to ReadInt's error.
    if (j.IsNumber() && isIntegerLiteral(j.Text())) {
        v = DurationPart{0, true};
        return {};
    }
    return std::unexpected(n.error());
}

json::Status ReadJSON(const json::Value& j, InputStep& v) { return json::ReadRecord(j, v, inputStepFields); }

json::Status ReadJSON(const json::Value& j, TestCaseInput& v) { return json::ReadRecord(j, v, testCaseInputFields); }

// Checks in a fixed order, description, preconditions, steps, labels, so a form with several
// refused texts is answered for the first of them.
std::expected<void, errors::Error> CheckTexts(const TestCaseInput& input, const platform::http::Request& r) {
    QRV_RETURN_IF_ERROR(handler::CheckTexts(r, {{"InputTestCaseDescription", input.InputTestCaseDescription}}));
    QRV_RETURN_IF_ERROR(handler::CheckTexts(r, "InputTestCasePreconditions", input.InputTestCasePreconditions));
    for (const auto& step : input.InputSteps) {
        QRV_RETURN_IF_ERROR(
            handler::CheckTexts(r, {{"InputSteps.Actual", step.Actual}, {"InputSteps.Expected", step.Expected}}));
    }
    // Name and colour are held to the line limit, the description is passed without one.
    for (const auto& label : input.InputTestCaseLabels) {
        QRV_RETURN_IF_ERROR(handler::CheckTexts(r, {{"InputTestCaseLabels.Name", label.Name, kMaxLineBytes},
                                                    {"InputTestCaseLabels.Description", label.Description},
                                                    {"InputTestCaseLabels.Color", label.Color, kMaxLineBytes}}));
    }
    return {};
}

// Steps are counted before preconditions, so a form over both limits is refused for its steps.
std::expected<void, errors::Error> CheckEntries(const TestCaseInput& input, const platform::http::Request& r) {
    QRV_RETURN_IF_ERROR(handler::CheckEntries(r, test::TestKind::Case, "steps", input.InputSteps.size(), kMaxSteps));
    return handler::CheckEntries(r, test::TestKind::Case, "preconditions", input.InputTestCasePreconditions.size(),
                                 kMaxPreconditions);
}

// The same limits for a version that already exists as a domain value; which is passed on to tell
// the versions apart in the answer. Both overloads have to be kept in step when a limit is added.
std::expected<void, errors::Error> CheckEntries(const test::CaseVersion& v, const platform::http::Request& r,
                                                std::string_view which) {
    QRV_RETURN_IF_ERROR(handler::CheckEntries(r, test::TestKind::Case, "steps", v.Steps.size(), kMaxSteps, which));
    return handler::CheckEntries(r, test::TestKind::Case, "preconditions", v.Preconditions.size(), kMaxPreconditions,
                                 which);
}

// Keeps the order of the form, but takes each step's index from its ID and not from its position.
json::List<test::Step> ConstructSteps(const std::vector<InputStep>& rawSteps) {
    json::List<test::Step> steps;
    // Returns before MarkFilled, so an empty input gives a plain default list, unlike
    // HandlePreconditions, which uses Make() in either case.
    if (rawSteps.empty()) return steps;
    steps.MarkFilled();
    steps.reserve(rawSteps.size());
    for (const auto& in : rawSteps) {
        // An ID of 3000000000 becomes 2147483647 where int has 32 bits; the cast below sees only
        // values that fit.
        auto s = test::NewTestStep(in.Actual, in.Expected);
        // The index is an int; an ID beyond its range cannot come from the page and is clamped.
        if (in.ID > std::numeric_limits<int>::max()) s.Index = std::numeric_limits<int>::max();
        else if (in.ID < std::numeric_limits<int>::min()) s.Index = std::numeric_limits<int>::min();
        else s.Index = static_cast<int>(in.ID);
        steps.push_back(std::move(s));
    }
    return steps;
}

json::List<test::Precondition> HandlePreconditions(const std::vector<std::string>& input) {
    auto out = json::List<test::Precondition>::Make();
    out.reserve(input.size());
    // Sets the content alone, so the other members of a precondition keep their defaults.
    for (const auto& text : input) out.push_back(test::Precondition{.Content = text});
    return out;
}

// Returns a copy in which no entry is null: a name sent without a version gets a new one carrying
// just that name. Entries that had a version keep it, and the input map is not changed.
test::SUTVersions SUTVersionsOf(const test::SUTVersions& input) {
    test::SUTVersions out = input;
    for (auto& [name, version] : out) {
        if (!version) version = std::make_shared<domain::project::Version>(domain::project::Version{.Name = name});
    }
    return out;
}

// Refuses the first version the project lacks; an empty map passes. It copes with null entries
// itself, so it can run on the input before SUTVersionsOf has filled them.
std::expected<void, errors::Error> CheckSUTVersions(const domain::project::Project& project,
                                                    const test::SUTVersions& input, const platform::http::Request& r,
                                                    std::source_location where) {
    for (const auto& [key, version] : input) {
        // A version's own name wins over its key: an entry under "1.0" whose version is named
        // "2.0" is looked up as "2.0". The key serves only where the version is null.
        const std::string& name = version ? version->Name : key;
        if (project.Versions.contains(name)) continue;
        return Fail(errors::ConstructStd(400, "Unknown SUT version",
                                         "The project has no SUT version " + platform::text::Quote(name) +
                                             ". Add it to the project's versions first, or leave it out.",
                                         &r)
                        .WithLogf("The client named the SUT version {} that project {} lacks.",
                                  platform::text::Quote(name), project.ID().String())
                        .CreatedAt(where));
    }
    return {};
}

std::expected<domain::duration::Duration, errors::Error> DurationOf(const DurationPart& hours,
                                                                    const DurationPart& minutes) {
    // Has to come before the values are used: a marked part holds 0, so an enormous number of
    // hours would otherwise be taken as none.
    if (hours.OutOfRange || minutes.OutOfRange) return Fail(domain::duration::InvalidTestDuration());
    // Limits on the hours and minutes themselves are left to GetDuration, whose error is returned
    // as it is.
    QRV_TRY(auto duration, domain::duration::GetDuration(hours.Value, minutes.Value));
    return duration;
}

}  // namespace qrv::web::handler::shared
