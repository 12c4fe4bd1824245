// Identifiers of owners, projects, tests, test versions and protocols: plain values that compare
// by all their parts and serve as map keys, with their text, JSON and binary forms, the
// existence checkers the stores offer for them, and the validation of new names.
//
// Each identifier derives from the one before it, so the inner one's operations are available on
// the outer ones, and the inner part is had by conversion: `const ProjectID& p = testID;`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "domain/errs/errs.h"
#include "platform/json/json.h"

namespace qrv::domain::id {

namespace json = qrv::platform::json;

class ActorID;
class ProjectID;
class TestID;
class TestVersionID;
class ProtocolID;

// Existence checkers, met by the stores: whether something is already stored under the id.
class ActorExistenceChecker {
public:
    virtual ~ActorExistenceChecker() = default;
    virtual std::expected<bool, errs::Error> Exists(const ActorID& id) = 0;
};
class ProjectExistenceChecker {
public:
    virtual ~ProjectExistenceChecker() = default;
    virtual std::expected<bool, errs::Error> Exists(const ProjectID& id) = 0;
};
class TestExistenceChecker {
public:
    virtual ~TestExistenceChecker() = default;
    virtual std::expected<bool, errs::Error> Exists(const TestID& id) = 0;
};
class TestVersionExistenceChecker {
public:
    virtual ~TestVersionExistenceChecker() = default;
    virtual std::expected<bool, errs::Error> Exists(const TestVersionID& id) = 0;
};
class ProtocolExistenceChecker {
public:
    virtual ~ProtocolExistenceChecker() = default;
    virtual std::expected<bool, errs::Error> Exists(const ProtocolID& id) = 0;
};

// The name of a user or a group.
class ActorID {
public:
    ActorID() = default;
    explicit ActorID(std::string name) : actor_(std::move(name)) {}

    const std::string& Actor() const { return actor_; }

    // "%v" and "%+v": the bare name.
    std::string String() const { return actor_; }
    std::string DebugString() const { return actor_; }

    // Refuses a name that exists (checker errors come back unchanged), then applies the name
    // rules. The answers carry `where` as their creating position: the caller's call.
    errs::Status Validate(ActorExistenceChecker& checker,
                          std::source_location where = std::source_location::current()) const;

    friend auto operator<=>(const ActorID&, const ActorID&) = default;
    friend bool operator==(const ActorID&, const ActorID&) = default;

private:
    std::string actor_;
};

// An owner and a project name.
class ProjectID : public ActorID {
public:
    ProjectID() = default;
    ProjectID(ActorID owner, std::string project) : ActorID(std::move(owner)), project_(std::move(project)) {}

    const std::string& Owner() const { return Actor(); }
    const std::string& Project() const { return project_; }

    std::string String() const;       // {O P}
    std::string DebugString() const;  // {ActorID:O project:P}

    // Refuses an identifier that exists, then applies the name rules to the project name.
    errs::Status Validate(ProjectExistenceChecker& checker,
                          std::source_location where = std::source_location::current()) const;
    // The answer Validate gives for a taken name: 400 "Invalid name", "The given name already
    // exists.", for a refusal the checker cannot decide alone.
    errs::Error AlreadyExists(std::source_location where = std::source_location::current()) const;

    friend auto operator<=>(const ProjectID&, const ProjectID&) = default;
    friend bool operator==(const ProjectID&, const ProjectID&) = default;

private:
    std::string project_;
};

ProjectID NewProjectID(ActorID owner, std::string project);

// A project, a test name and whether the test is a test case (else a test sequence).
class TestID : public ProjectID {
public:
    TestID() = default;
    TestID(ProjectID project, std::string test, bool isCase)
        : ProjectID(std::move(project)), test_(std::move(test)), isCase_(isCase) {}

    const std::string& Test() const { return test_; }
    bool IsCase() const { return isCase_; }

    std::string String() const;       // {{O P} T B}
    std::string DebugString() const;  // {ProjectID:{ActorID:O project:P} test:T isCase:B}

    // Refuses an identifier that exists, then applies the name rules to the test name.
    errs::Status Validate(TestExistenceChecker& checker,
                          std::source_location where = std::source_location::current()) const;

    friend auto operator<=>(const TestID&, const TestID&) = default;
    friend bool operator==(const TestID&, const TestID&) = default;

private:
    std::string test_;
    bool isCase_ = false;
};

// Copies its arguments unchanged.
TestID NewTestID(ProjectID project, std::string test, bool testCase);

// A test and a version number (1 for the oldest version).
class TestVersionID : public TestID {
public:
    TestVersionID() = default;
    TestVersionID(TestID test, std::int32_t testVersion) : TestID(std::move(test)), testVersion_(testVersion) {}

    std::int32_t TestVersion() const { return testVersion_; }

    std::string String() const;       // {{{O P} T B} V}
    std::string DebugString() const;  // {TestID:{...} testVersion:V}

    // Refuses a version number below 1, then an identifier that exists.
    errs::Status Validate(TestVersionExistenceChecker& checker,
                          std::source_location where = std::source_location::current()) const;

    // The parts as texts: owner, project, test, "true"/"false", version.
    std::vector<std::string> toStrings() const;
    // Reads the parts back in that order; stops at the first bad part, keeping the parts before.
    errs::Status fromStrings(const std::vector<std::string>& parts);

    // The parts joined with "?" (team?Shop?Login?true?3), and reading that form back.
    std::string MarshalBinary() const;
    errs::Status UnmarshalBinary(std::string_view data);

    friend auto operator<=>(const TestVersionID&, const TestVersionID&) = default;
    friend bool operator==(const TestVersionID&, const TestVersionID&) = default;

private:
    std::int32_t testVersion_ = 0;
};

// Copies its arguments unchanged.
TestVersionID NewTestVersionID(TestID test, std::int32_t testVersion);

// A test version and a protocol number.
class ProtocolID : public TestVersionID {
public:
    ProtocolID() = default;
    ProtocolID(TestVersionID version, std::int32_t protocol) : TestVersionID(std::move(version)), Protocol(protocol) {}

    std::int32_t Protocol = 0;

    std::string String() const;       // {{{{O P} T B} V} N}
    std::string DebugString() const;  // {TestVersionID:{...} Protocol:N}

    // Refuses a protocol number below 1, then an identifier that exists.
    errs::Status Validate(ProtocolExistenceChecker& checker,
                          std::source_location where = std::source_location::current()) const;

    // As for TestVersionID, with the protocol number as sixth part.
    std::vector<std::string> toStrings() const;
    errs::Status fromStrings(const std::vector<std::string>& parts);
    std::string MarshalBinary() const;
    errs::Status UnmarshalBinary(std::string_view data);

    friend auto operator<=>(const ProtocolID&, const ProtocolID&) = default;
    friend bool operator==(const ProtocolID&, const ProtocolID&) = default;
};

// The name rules for new group, project and test names: at least four bytes, none of "/", "\",
// "?", "#" (reported in that order). Returns the 400 answer of the first rule broken.
errs::Status validateName(std::string_view name, std::source_location where = std::source_location::current());

// JSON forms. An ActorID is a text; a ProjectID and a TestID are written as {"ActorID": owner}
// and reading one sets only the owner; a TestVersionID and a ProtocolID are objects of texts
// with their keys in byte order, read with exact keys and text values only.
void WriteJSON(json::Writer& w, const ActorID& v);
json::Status ReadJSON(const json::Value& j, ActorID& v);
void WriteJSON(json::Writer& w, const ProjectID& v);
json::Status ReadJSON(const json::Value& j, ProjectID& v);
void WriteJSON(json::Writer& w, const TestID& v);
json::Status ReadJSON(const json::Value& j, TestID& v);
void WriteJSON(json::Writer& w, const TestVersionID& v);
json::Status ReadJSON(const json::Value& j, TestVersionID& v);
void WriteJSON(json::Writer& w, const ProtocolID& v);
json::Status ReadJSON(const json::Value& j, ProtocolID& v);

// ActorID as a JSON map key (memberships by user name).
inline std::string JSONKey(const ActorID& k) { return k.Actor(); }
inline json::Status ReadJSONKey(std::string_view text, ActorID& k) {
    k = ActorID(std::string(text));
    return {};
}

}  // namespace qrv::domain::id

template <>
struct std::hash<qrv::domain::id::ActorID> {
    std::size_t operator()(const qrv::domain::id::ActorID& v) const noexcept;
};
template <>
struct std::hash<qrv::domain::id::ProjectID> {
    std::size_t operator()(const qrv::domain::id::ProjectID& v) const noexcept;
};
template <>
struct std::hash<qrv::domain::id::TestID> {
    std::size_t operator()(const qrv::domain::id::TestID& v) const noexcept;
};
template <>
struct std::hash<qrv::domain::id::TestVersionID> {
    std::size_t operator()(const qrv::domain::id::TestVersionID& v) const noexcept;
};
template <>
struct std::hash<qrv::domain::id::ProtocolID> {
    std::size_t operator()(const qrv::domain::id::ProtocolID& v) const noexcept;
};

// fmt: "{}" is the "%v" form, "{:+}" the "%+v" form.
namespace qrv::domain::id::detail {
struct IDFormatter {
    bool plus = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '+') {
            plus = true;
            ++it;
        }
        return it;
    }
};
}  // namespace qrv::domain::id::detail

template <>
struct fmt::formatter<qrv::domain::id::ActorID> : qrv::domain::id::detail::IDFormatter {
    auto format(const qrv::domain::id::ActorID& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", plus ? v.DebugString() : v.String());
    }
};
template <>
struct fmt::formatter<qrv::domain::id::ProjectID> : qrv::domain::id::detail::IDFormatter {
    auto format(const qrv::domain::id::ProjectID& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", plus ? v.DebugString() : v.String());
    }
};
template <>
struct fmt::formatter<qrv::domain::id::TestID> : qrv::domain::id::detail::IDFormatter {
    auto format(const qrv::domain::id::TestID& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", plus ? v.DebugString() : v.String());
    }
};
template <>
struct fmt::formatter<qrv::domain::id::TestVersionID> : qrv::domain::id::detail::IDFormatter {
    auto format(const qrv::domain::id::TestVersionID& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", plus ? v.DebugString() : v.String());
    }
};
template <>
struct fmt::formatter<qrv::domain::id::ProtocolID> : qrv::domain::id::detail::IDFormatter {
    auto format(const qrv::domain::id::ProtocolID& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", plus ? v.DebugString() : v.String());
    }
};
