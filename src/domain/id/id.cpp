/*
 * Validates identifiers and converts them to and from text, JSON and the "?"-joined binary form.
 * For test versions and protocols, toStrings and fromStrings are the centre: both the binary and
 * the JSON form go through their list of parts, whose order is therefore fixed. Each level handles
 * its own part and leaves the rest to the class it derives from, naming that class explicitly
 * because none of these methods is virtual. Validation asks a checker whether the id is taken and
 * returns error answers that carry the position handed in by the caller.
 */
#include "domain/id/id.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::domain::id {

namespace {

// The identifier goes into the log message only, not into the text of the page. `where` is handed
// through so that the answer names the caller of Validate and not this helper.
errs::Error alreadyExists(const std::string& debugString, std::source_location where) {
    return errs::Error::Answer(400, "Invalid name", "The given name already exists.",
                               "The name, send by the client, already exists. ID: " + debugString, where);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Accepts exactly these twelve spellings; others such as "tRUE", "yes" or the empty text are
// syntax errors.
std::expected<bool, errs::Error> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::unexpected(errs::Error("cannot read " + platform::text::Quote(s) + " as a boolean: invalid syntax"));
}

// A decimal integer with an optional sign that fits 32 bits.
std::expected<std::int32_t, errs::Error> parseInt32(const std::string& s) {
    // Work on a view, so that s stays whole, sign included, for the error messages.
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Checked after the sign is removed: a lone "-" leaves no digits and is a syntax error, as is
    // "1 " with its space.
    bool syntax = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!syntax) {
        return std::unexpected(
            errs::Error("cannot read " + platform::text::Quote(s) + " as an integer: invalid syntax"));
    }
    std::int64_t n = 0;
    for (char c : digits) {
        n = n * 10 + (c - '0');
        // Stopping here keeps n from overflowing on long digit strings. The bound is one above the
        // largest int32 because 2147483648 must still get through for "-2147483648"; without the
        // minus sign the range check below refuses it.
        if (n > 2147483648LL) break;
    }
    if (negative) n = -n;
    if (n < -2147483648LL || n > 2147483647LL) {
        return std::unexpected(
            errs::Error("cannot read " + platform::text::Quote(s) + " as an integer: value out of range"));
    }
    return static_cast<std::int32_t>(n);
}

// ProtocolID::fromStrings recognises this error by comparing it with a freshly built one, so equal
// counts must give equal errors.
errs::Error tooFewParts(std::size_t want, std::size_t got) {
    return errs::Error(fmt::format("invalid identifier: {} parts expected, {} given", want, got));
}

std::vector<std::string> splitParts(std::string_view data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t q = data.find('?', start);
        if (q == std::string_view::npos) {
            parts.emplace_back(data.substr(start));
            break;
        }
        parts.emplace_back(data.substr(start, q - start));
        start = q + 1;
    }
    return parts;
}

// Parts are not escaped, so one containing "?" would be split in two on reading; validateName
// refuses that character in new names.
std::string joinParts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '?';
        out += parts[i];
    }
    return out;
}

// Reads the member texts of a strict identifier object: exact keys, texts only (null counts as
// the empty text), other members ignored, missing keys empty.
json::Status readStrictTexts(const json::Value& j, std::initializer_list<std::string_view> keys,
                             std::vector<std::string>& out) {
    if (!j.IsNull() && !j.IsObject()) return std::unexpected(json::TypeError(j, "map[string]string"));
    // Looks at the type of every member, also those not asked for: an extra {"x":1} makes the
    // whole read fail. This happens before out is touched.
    for (const auto& m : j.Members()) {
        if (!m.value.IsString() && !m.value.IsNull()) return std::unexpected(json::TypeError(m.value, "string"));
    }
    out.clear();
    // The result follows the order of keys, not that of the object, and has exactly one entry per
    // key; fromStrings relies on both.
    for (auto k : keys) {
        const json::Value* v = j.Find(k);
        out.push_back(v ? v->Text() : std::string());
    }
    return {};
}

// Reads the lenient {"ActorID": owner} form: only the owner is set.
json::Status readOwnerObject(const json::Value& j, ActorID& owner, std::string_view typeName) {
    // Null leaves the owner as it was.
    if (j.IsNull()) return {};
    if (!j.IsObject()) return std::unexpected(json::TypeError(j, typeName));
    json::Status first;
    // Reading goes on after a failure and the first error is kept. With
    // {"ActorID":5,"actorid":"bob"} the owner becomes bob, yet the type error of the first member
    // is returned.
    for (const auto& m : j.Members()) {
        if (!platform::text::EqualFoldASCII(m.key, "ActorID")) continue;
        auto r = ReadJSON(m.value, owner);
        if (!r && first) first = std::unexpected(json::detail::FieldError(r.error(), typeName, "ActorID"));
    }
    return first;
}

void writeOwnerObject(json::Writer& w, const ActorID& owner) {
    w.BeginObject();
    w.Key("ActorID");
    w.String(owner.Actor());
    w.EndObject();
}

}  // namespace

// ---- name rules ----

errs::Status validateName(std::string_view name, std::source_location where) {
    // Length is tested first, so "a/" is answered as too short and its slash is not mentioned.
    if (name.size() < 4) {
        return std::unexpected(errs::Error::Answer(400, "Invalid name",
                                                   "The name should contain at least four characters.",
                                                   "The name, send by the client, was to short.", where));
    }
    // The order of this list, not the position in the name, decides which character is reported:
    // "a#b/c" is refused for "/".
    for (std::string_view c : {"/", "\\", "?", "#"}) {
        if (name.find(c) != std::string_view::npos) {
            return std::unexpected(errs::Error::Answer(
                400, "Invalid name",
                "The given name contains the forbidden character '" + std::string(c) +
                    "'. Please remove or replace this character",
                "The name, send by the client, contained forbidden char ('" + std::string(c) + "').", where));
        }
    }
    return {};
}

// ---- ActorID ----

errs::Status ActorID::Validate(ActorExistenceChecker& checker, std::source_location where) const {
    // The result has two layers: a failed lookup is passed on as it is, and only a successful one
    // may be dereferenced for its yes or no.
    auto exists = checker.Exists(*this);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(alreadyExists(DebugString(), where));
    return validateName(actor_, where);
}

// ---- ProjectID ----

errs::Error ProjectID::AlreadyExists(std::source_location where) const { return alreadyExists(DebugString(), where); }

ProjectID NewProjectID(ActorID owner, std::string project) { return ProjectID(std::move(owner), std::move(project)); }

std::string ProjectID::String() const { return "{" + Owner() + " " + project_ + "}"; }
std::string ProjectID::DebugString() const { return "{ActorID:" + Owner() + " project:" + project_ + "}"; }

// The checker gets owner and project together, while the name rules apply to the project name
// alone; the owner's name is not checked again.
errs::Status ProjectID::Validate(ProjectExistenceChecker& checker, std::source_location where) const {
    auto exists = checker.Exists(*this);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(alreadyExists(DebugString(), where));
    return validateName(project_, where);
}

// ---- TestID ----

TestID NewTestID(ProjectID project, std::string test, bool testCase) {
    return TestID(std::move(project), std::move(test), testCase);
}

// The ProjectID:: prefix is needed: a bare String() would call this method again without end.
// Example: {{team Shop} Login true}.
std::string TestID::String() const { return "{" + ProjectID::String() + " " + test_ + " " + boolText(isCase_) + "}"; }
std::string TestID::DebugString() const {
    return "{ProjectID:" + ProjectID::DebugString() + " test:" + test_ + " isCase:" + boolText(isCase_) + "}";
}

// The id handed to the checker includes the case flag, so a test case and a test sequence of the
// same name are different ids.
errs::Status TestID::Validate(TestExistenceChecker& checker, std::source_location where) const {
    auto exists = checker.Exists(*this);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(alreadyExists(DebugString(), where));
    return validateName(test_, where);
}

// ---- TestVersionID ----

TestVersionID NewTestVersionID(TestID test, std::int32_t testVersion) {
    return TestVersionID(std::move(test), testVersion);
}

std::string TestVersionID::String() const { return "{" + TestID::String() + " " + std::to_string(testVersion_) + "}"; }
std::string TestVersionID::DebugString() const {
    return "{TestID:" + TestID::DebugString() + " testVersion:" + std::to_string(testVersion_) + "}";
}

errs::Status TestVersionID::Validate(TestVersionExistenceChecker& checker, std::source_location where) const {
    // Tested before the lookup, so a default-constructed id with version 0 never reaches the
    // checker. No name rules are applied at this level.
    if (testVersion_ < 1) {
        return std::unexpected(
            errs::Error::Answer(400, "Invalid VersionNr", "The given VersionNr is null or negative, but shouldn't.",
                                "The VersionNr, send by the client, is null or negative, but shouldn't..", where));
    }
    auto exists = checker.Exists(*this);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(alreadyExists(DebugString(), where));
    return {};
}

// fromStrings reads this order back and both WriteJSON functions for these ids pick parts by
// index, so a change here must be made there too.
std::vector<std::string> TestVersionID::toStrings() const {
    return {Owner(), Project(), Test(), boolText(IsCase()), std::to_string(testVersion_)};
}

errs::Status TestVersionID::fromStrings(const std::vector<std::string>& parts) {
    // Each part is stored as soon as it is read; a failure keeps the parts before it.
    if (parts.size() < 1) return std::unexpected(tooFewParts(5, parts.size()));
    // Assigning through a base reference replaces only that inner part; the outer fields keep
    // their old values. Reading "team?Shop" thus sets owner and project, leaves test, flag and
    // version alone, and fails with 5 parts expected, 2 given.
    static_cast<ActorID&>(*this) = ActorID(parts[0]);
    if (parts.size() < 2) return std::unexpected(tooFewParts(5, parts.size()));
    static_cast<ProjectID&>(*this) = ProjectID(ActorID(parts[0]), parts[1]);
    if (parts.size() < 3) return std::unexpected(tooFewParts(5, parts.size()));
    // The flag is false only until the next part is read. If that part is missing or unreadable,
    // the new test name stays, with false.
    static_cast<TestID&>(*this) = TestID(static_cast<const ProjectID&>(*this), parts[2], false);
    if (parts.size() < 4) return std::unexpected(tooFewParts(5, parts.size()));
    auto flag = parseBool(parts[3]);
    if (!flag) return std::unexpected(flag.error());
    static_cast<TestID&>(*this) = TestID(static_cast<const ProjectID&>(*this), parts[2], *flag);
    // Only too few parts are refused; further ones are ignored, which lets ProtocolID pass its six
    // parts through here.
    if (parts.size() < 5) return std::unexpected(tooFewParts(5, parts.size()));
    auto version = parseInt32(parts[4]);
    if (!version) return std::unexpected(version.error());
    // Zero and negative numbers are accepted when reading; it is Validate that refuses them.
    testVersion_ = *version;
    return {};
}

std::string TestVersionID::MarshalBinary() const { return joinParts(toStrings()); }
errs::Status TestVersionID::UnmarshalBinary(std::string_view data) { return fromStrings(splitParts(data)); }

// ---- ProtocolID ----

std::string ProtocolID::String() const { return "{" + TestVersionID::String() + " " + std::to_string(Protocol) + "}"; }
std::string ProtocolID::DebugString() const {
    return "{TestVersionID:" + TestVersionID::DebugString() + " Protocol:" + std::to_string(Protocol) + "}";
}

errs::Status ProtocolID::Validate(ProtocolExistenceChecker& checker, std::source_location where) const {
    // As for versions, the number is tested before the checker is asked.
    if (Protocol < 1) {
        return std::unexpected(
            errs::Error::Answer(400, "Invalid ProtocolNr", "The given ProtocolNr is null or negative, but shouldn't.",
                                "The ProtocolNr, send by the client, is null or negative, but shouldn't..", where));
    }
    auto exists = checker.Exists(*this);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(alreadyExists(DebugString(), where));
    return {};
}

std::vector<std::string> ProtocolID::toStrings() const {
    // The inner five parts keep their indexes and the protocol number becomes index 5.
    auto parts = TestVersionID::toStrings();
    parts.push_back(std::to_string(Protocol));
    return parts;
}

errs::Status ProtocolID::fromStrings(const std::vector<std::string>& parts) {
    auto r = TestVersionID::fromStrings(parts);
    if (!r) {
        // The inner reader asks for five parts, but this form needs six, so its count error is
        // replaced by one naming six. Other errors pass unchanged: "a?b?c?maybe" has only four
        // parts but is reported for its unreadable flag.
        if (parts.size() < 5 && r.error() == tooFewParts(5, parts.size())) {
            return std::unexpected(tooFewParts(6, parts.size()));
        }
        return r;
    }
    // Reached with five parts when all of them were readable; the version id is already stored by
    // then.
    if (parts.size() < 6) return std::unexpected(tooFewParts(6, parts.size()));
    auto protocol = parseInt32(parts[5]);
    if (!protocol) return std::unexpected(protocol.error());
    Protocol = *protocol;
    return {};
}

// Repeated here although it reads like the inner version: the inherited method would call
// TestVersionID::toStrings and lose the protocol number.
std::string ProtocolID::MarshalBinary() const { return joinParts(toStrings()); }
errs::Status ProtocolID::UnmarshalBinary(std::string_view data) { return fromStrings(splitParts(data)); }

// ---- JSON ----

void WriteJSON(json::Writer& w, const ActorID& v) { w.String(v.Actor()); }

json::Status ReadJSON(const json::Value& j, ActorID& v) {
    // Null counts as success and leaves v unchanged.
    if (j.IsNull()) return {};
    if (!j.IsString()) return std::unexpected(json::TypeError(j, "id.ActorID"));
    v = ActorID(j.Text());
    return {};
}

void WriteJSON(json::Writer& w, const ProjectID& v) { writeOwnerObject(w, v); }
json::Status ReadJSON(const json::Value& j, ProjectID& v) {
    // Only the owner part is handed over, so the project name in v keeps its earlier value.
    return readOwnerObject(j, static_cast<ActorID&>(v), "id.ProjectID");
}

void WriteJSON(json::Writer& w, const TestID& v) { writeOwnerObject(w, v); }
json::Status ReadJSON(const json::Value& j, TestID& v) {
    return readOwnerObject(j, static_cast<ActorID&>(v), "id.TestID");
}

void WriteJSON(json::Writer& w, const TestVersionID& v) {
    // The keys below are written in byte order, in which capitals come before small letters. That
    // puts isCase last, so p[4] is written before p[3].
    auto p = v.toStrings();
    w.BeginObject();
    w.Key("Owner");
    w.String(p[0]);
    w.Key("Project");
    w.String(p[1]);
    w.Key("Test");
    w.String(p[2]);
    w.Key("TestVersion");
    w.String(p[4]);
    w.Key("isCase");
    w.String(p[3]);
    w.EndObject();
}

json::Status ReadJSON(const json::Value& j, TestVersionID& v) {
    std::vector<std::string> parts;
    // The keys stand in the order of toStrings, not in the written order, because fromStrings goes
    // by position. A missing key arrives as an empty text: {} empties owner, project and test in v
    // and then fails on the flag.
    auto r = readStrictTexts(j, {"Owner", "Project", "Test", "isCase", "TestVersion"}, parts);
    if (!r) return r;
    auto f = v.fromStrings(parts);
    if (!f) return std::unexpected(json::Error{f.error().Text()});
    return {};
}

void WriteJSON(json::Writer& w, const ProtocolID& v) {
    // Protocol sorts between Project and Test, hence p[5] in third place.
    auto p = v.toStrings();
    w.BeginObject();
    w.Key("Owner");
    w.String(p[0]);
    w.Key("Project");
    w.String(p[1]);
    w.Key("Protocol");
    w.String(p[5]);
    w.Key("Test");
    w.String(p[2]);
    w.Key("TestVersion");
    w.String(p[4]);
    w.Key("isCase");
    w.String(p[3]);
    w.EndObject();
}

json::Status ReadJSON(const json::Value& j, ProtocolID& v) {
    std::vector<std::string> parts;
    // Six keys always give six parts, so a count error cannot arise on this path, only an
    // unreadable flag or number.
    auto r = readStrictTexts(j, {"Owner", "Project", "Test", "isCase", "TestVersion", "Protocol"}, parts);
    if (!r) return r;
    auto f = v.fromStrings(parts);
    if (!f) return std::unexpected(json::Error{f.error().Text()});
    return {};
}

}  // namespace qrv::domain::id

namespace {
// The two arguments are treated differently, so the order of the parts matters: owner "a" with
// project "b" is not bound to hash like owner "b" with project "a", as it would be with a plain
// xor.
std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

std::size_t std::hash<qrv::domain::id::ActorID>::operator()(const qrv::domain::id::ActorID& v) const noexcept {
    return std::hash<std::string>{}(v.Actor());
}
std::size_t std::hash<qrv::domain::id::ProjectID>::operator()(const qrv::domain::id::ProjectID& v) const noexcept {
    return mix(std::hash<std::string>{}(v.Owner()), std::hash<std::string>{}(v.Project()));
}
std::size_t std::hash<qrv::domain::id::TestID>::operator()(const qrv::domain::id::TestID& v) const noexcept {
    // v converts to its inner ProjectID, whose hash is the seed for the test's own parts.
    std::size_t h = std::hash<qrv::domain::id::ProjectID>{}(v);
    h = mix(h, std::hash<std::string>{}(v.Test()));
    return mix(h, v.IsCase() ? 1 : 0);
}
std::size_t std::hash<qrv::domain::id::TestVersionID>::operator()(
    const qrv::domain::id::TestVersionID& v) const noexcept {
    // Uses only parts that operator== compares, as a hash must: equal ids have to give equal
    // hashes.
    return mix(std::hash<qrv::domain::id::TestID>{}(v), std::hash<std::int32_t>{}(v.TestVersion()));
}
std::size_t std::hash<qrv::domain::id::ProtocolID>::operator()(const qrv::domain::id::ProtocolID& v) const noexcept {
    return mix(std::hash<qrv::domain::id::TestVersionID>{}(v), std::hash<std::int32_t>{}(v.Protocol));
}
