// The form of a test sequence as the new-sequence and the edit page send it: the form values of
// its name, description, preconditions, labels and the names of its test cases in execution
// order. Read by the creation and the update of test sequences.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler::shared {

namespace json = qrv::platform::json;

// One field per form value; texts as sent.
struct TestSequenceInput {
    std::string InputTestSequenceName;         // "inputTestSequenceName"
    std::string InputTestSequenceDescription;  // "inputTestSequenceDescription"
    // "inputTestSequencePreconditions": a JSON array of texts, one precondition each (row keys
    // zero); an empty value is none.
    json::List<domain::test::Precondition> InputTestSequencePreconditions;
    std::string InputTestSequenceTestCase;  // "inputTestSequenceTestCase": case names joined by "/"
    // "inputTestSequenceLabels": a JSON array of labels; an empty value is refused.
    json::List<domain::project::Label> InputTestSequenceLabels;
};

// Reads the form: the labels first (400 "Unable to read labels from request." for a value that
// is no JSON array of labels, the empty one included), then the preconditions (400 "Unable to
// read preconditions from request" for a value that is neither empty nor a JSON array of
// texts), then the three texts. Both answers follow the request's form (fragment or page).
std::expected<TestSequenceInput, errors::Error> GetTestSequenceInput(
    const platform::http::Request& r, std::source_location where = std::source_location::current());

// Nothing when the version the form describes has at most kMaxPreconditions preconditions and
// names at most kMaxSequenceCases test cases; else the 400 "Too many entries" naming the first
// beyond its limit.
std::expected<void, errors::Error> CheckEntries(const TestSequenceInput& input, const platform::http::Request& r,
                                                std::source_location where = std::source_location::current());

// The names of "inputTestSequenceTestCase", split at every "/" and not trimmed; an empty value
// names no case.
std::vector<std::string> SequenceCaseNames(std::string_view joined);

// The names as test case identifiers of the project, in order.
std::vector<domain::id::TestID> SequenceCaseIDs(const domain::id::ProjectID& project,
                                                const std::vector<std::string>& names);

}  // namespace qrv::web::handler::shared
