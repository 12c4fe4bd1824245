// The sizes of the texts users write: limits far beyond any real text, so that no stored text
// can make the pages that show it costly. Texts stored before keep their size.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "domain/test/kind.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;

// A description, a precondition, a step, a comment, an observation, a Markdown text: 1 MiB.
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;
// A text of one line (a commit message, a label, a SUT version, a variant): 64 KiB.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// What a run's form state may take as its pages post it: every page sends the whole run again,
// so the bound stays below the request body limit by room for the page's other fields.
inline constexpr std::size_t kMaxRunBytes = 32 * 1024 * 1024;

// The labels, SUT versions and variants (all versions' together) of one project.
inline constexpr std::size_t kMaxProjectLabels = 1000;
inline constexpr std::size_t kMaxSUTVersions = 1000;
inline constexpr std::size_t kMaxSUTVariants = 1000;

// The entries of one test version: the steps and preconditions of a case version, the
// preconditions and test cases of a sequence version. Far beyond any real test, so that no
// version a member writes makes the pages and copies of it costly; versions stored before keep
// theirs and stay readable.
inline constexpr std::size_t kMaxSteps = 1000;
inline constexpr std::size_t kMaxPreconditions = 1000;
inline constexpr std::size_t kMaxSequenceCases = 1000;

struct TextField {
    std::string_view name;  // the field as the request names it
    std::string_view value;
    std::size_t limit = kMaxTextBytes;
};

// Nothing when every value fits its limit; else 400 "Text too long" naming the first field
// beyond its limit and the limit.
std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::initializer_list<TextField> fields,
                                              std::source_location where = std::source_location::current());
// The same for the values of one field (the preconditions, the steps' texts).
std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::string_view name,
                                              const std::vector<std::string>& values, std::size_t limit = kMaxTextBytes,
                                              std::source_location where = std::source_location::current());

// Nothing when a project's list has at most `limit` entries; else 400 "Too many entries" naming
// what (such as "labels") and the limit.
std::expected<void, errors::Error> CheckCount(const http::Request& r, std::string_view what, std::size_t count,
                                              std::size_t limit,
                                              std::source_location where = std::source_location::current());

// Nothing when a test version has at most `limit` entries of a kind; else 400 "Too many
// entries" saying "A test case may have at most 1,000 steps; this one has 1,001." with `what`
// named as the page labels it (in small letters) and `which` ("this one", "version 3") the
// version counted.
std::expected<void, errors::Error> CheckEntries(const http::Request& r, domain::test::TestKind kind,
                                                std::string_view what, std::size_t count, std::size_t limit,
                                                std::string_view which = "this one",
                                                std::source_location where = std::source_location::current());

// The field as the pages label it ("Observed behaviour" for
// "caseProtocol.StepProtocols.ObservedBehavior"); refusals name it so, the log keeps the name.
std::string_view FieldLabel(std::string_view name);

// The answer CheckTexts gives for a field beyond its limit: the message names the field by its
// label, the log by its name.
errors::handlerError TextTooLong(const http::Request& r, std::string_view name, std::size_t size, std::size_t limit,
                                 std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
