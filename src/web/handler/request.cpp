/*
 * Supplies what handlers need around a request: its entities, ready-made error answers, number
 * parsing, a relative redirect and look-ups of versions and cases. Version look-ups run from the
 * form value through GetVersion, StringToInt and ParseSigned to a number, which is then turned
 * into an index of a list held newest first. Failures are returned as values and nothing is logged
 * here. The source location is handed down through each layer, so that the answer names the
 * handler's line and not one in here.
 */
#include "web/handler/request.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "web/context/requestcontext.h"

namespace qrv::web::handler {

namespace test = domain::test;

// Copies the shared pointers out of the request's context, so the entities are the same objects
// that other stages see. Without a context, every field but Err keeps its default, and handlers
// find out by testing the pointer they need.
ContextEntities GetContextEntities(const http::Request& r, std::source_location where) {
    ContextEntities e;
    if (const context::RequestContext* ctx = context::Find(r)) {
        e.AuthRan = ctx->AuthRan;
        e.User = ctx->User;
        // The container is either a user or a group. The second test skips a variant that holds an
        // empty pointer, which leaves ContainerID empty instead of dereferencing null.
        if (const auto* u = std::get_if<std::shared_ptr<domain::user::User>>(&ctx->Container); u && *u)
            e.ContainerID = (*u)->ID();
        else if (const auto* g = std::get_if<std::shared_ptr<domain::group::Group>>(&ctx->Container); g && *g)
            e.ContainerID = (*g)->ID();
        e.Project = ctx->Project;
        e.Case = ctx->Case;
        e.Sequence = ctx->Sequence;
        // At most one of the two protocol fields is set, by the kind the variant holds. An empty
        // pointer can be copied as it is, since nothing is read through it.
        if (const auto* p = std::get_if<std::shared_ptr<test::CaseExecutionProtocol>>(&ctx->Protocol))
            e.CaseProtocol = *p;
        else if (const auto* p = std::get_if<std::shared_ptr<test::SequenceExecutionProtocol>>(&ctx->Protocol))
            e.SequenceProtocol = *p;
    }
    // The answer is built only when a handler uses Err, with the location of the gathering call.
    // The lambda keeps the address of r, so Err must not be called after the request is gone.
    e.Err = MissingEntity([req = &r, where] { return InvalidRequest(*req, where); });
    return e;
}

errors::handlerError InvalidRequest(const http::Request& r, std::source_location where) {
    return errors::Construct(500)
        .WithLog("error retrieving the entities of the context")
        .WithRequestDump(r)
        .CreatedAt(where);
}

errors::handlerError InvalidVisibility(std::source_location where) {
    return errors::ConstructStd(400, "Invalid visibility", "The visibility has to be either public, internal or private",
                                nullptr)
        .WithLog("The client send an invalid visibility handle.")
        .CreatedAt(where);
}

errors::handlerError InvalidTCVersion(std::source_location where) {
    return errors::ConstructStd(400, "Invalid test case version", "The test caseversion is invalid", nullptr)
        .WithLog("Invalid test case version send by client.")
        .CreatedAt(where);
}

errors::handlerError UnauthorizedAccess(const http::Request& r, std::source_location where) {
    static constexpr std::string_view kTitle = "Unauthorized";
    static constexpr std::string_view kMessage = "Unauthorized Access. You do not have the correct access rights.";
    // A visitor who is not signed in may gain the rights by signing in: the page offers it.
    const context::RequestContext* rc = context::Find(r);
    // A missing user counts as anonymous only if authentication ran; before that, a null User says
    // nothing about the visitor.
    const bool anonymous = rc != nullptr && rc->AuthRan && rc->User == nullptr;
    return (anonymous ? errors::ConstructStdOfferingSignIn(403, kTitle, kMessage, &r)
                      : errors::ConstructStd(403, kTitle, kMessage, &r))
        .WithLogf("User tried to access {} but does not have the correct access rights.", r.Path())
        .CreatedAt(where);
}

errors::handlerError OwnerRoleUnchangeable(std::source_location where) {
    return errors::ConstructStd(400, "change role of owner", "You are not allowed to change the role of the owner",
                                nullptr)
        .WithLog("Tried to change role of owner.")
        .CreatedAt(where);
}

// Reads an optional sign and decimal digits, nothing else. The range is meant to include zero: min
// bounds only numbers with a minus sign and max only the others.
std::expected<std::int64_t, NumberRefusal> ParseSigned(std::string_view s, std::int64_t min, std::int64_t max) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(NumberRefusal::Syntax);
    // All characters are checked before any is summed, so a long number with a stray letter is a
    // Syntax error and not a Range error.
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(NumberRefusal::Syntax);
    // Summed as a magnitude within the bound of its sign, so that no length of digits overflows.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Asks whether value * 10 + digit would exceed limit without computing it. With limit 10,
        // "10" passes its second digit since 1 > (10 - 0) / 10 is false, while "11" fails since 1
        // > (10 - 1) / 10 = 0. Testing digit first keeps limit - digit from wrapping.
        if (digit > limit || value > (limit - digit) / 10) return std::unexpected(NumberRefusal::Range);
        value = value * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(value);
    // A magnitude of 2^63 does not fit std::int64_t, so one is taken off before the cast and again
    // after negating. Zero is split off because value - 1 would wrap.
    return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

std::string_view NumberRefusalText(NumberRefusal why) {
    return why == NumberRefusal::Syntax ? "invalid syntax" : "value out of range";
}

std::optional<int> ParseInt32(std::string_view s) {
    auto n = ParseSigned(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Resolves a relative target against the directory of the request path. The escaped path is used
// so that names with "%" or blanks stay encoded in the Location header.
void RedirectFromRequestPath(http::ResponseWriter& w, const http::Request& r, std::string_view target, int code) {
    std::string url(target);
    // A target with a scheme or an authority, or one from the root, needs no base.
    const bool fromRoot = !url.empty() && url.front() == '/';
    const auto colon = url.find(':');
    // A colon marks a scheme only if it comes before any "/", "?" or "#": "mailto:x" has one,
    // ".?next=a:b" does not. If none of the three occurs, npos is greater than any colon position.
    const bool hasScheme = colon != std::string::npos && url.find_first_of("/?#") > colon;
    if (!fromRoot && !hasScheme) {
        std::string base = r.EscapedPath();
        if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
        // Keeps the path up to its last slash: "/p/testcases/new" with ".?fragment=true" becomes
        // "/p/testcases/.?fragment=true". The dot segments are left for http::Redirect to resolve.
        url = base.substr(0, base.rfind('/') + 1) + url;
    }
    http::Redirect(w, r, url, code);
}

// Unreadable text and a literal "-1" give the same result, so this suits only values for which -1
// is invalid anyway, as version numbers are.
int StringToInt(std::string_view s) { return ParseInt32(s).value_or(-1); }

int GetVersion(const http::Request& r, int defaultVersion) {
    std::string v = r.FormValue("version");
    // "version=" with no value counts as absent. An unreadable value does not fall back to the
    // default but becomes -1, which the look-ups refuse.
    if (v.empty()) return defaultVersion;
    return StringToInt(v);
}

namespace {

constexpr std::string_view kCaseVersionLead =
    "Your client tried to access an invalid version of a testcase. If you believe this is a bug ";
constexpr std::string_view kSequenceVersionLead =
    "Your client tried to access an invalid version of a test sequence. If you believe this is a bug ";

errors::handlerError versionError(const http::Request& r, std::string_view title, std::string_view lead,
                                  std::string_view log, std::source_location where) {
    return errors::ConstructStd(400, title, errors::ContactUs(lead), &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithRequestDump(r);
}

// Element n - v of a list held newest first, for 1 <= v <= n.
template <class Version, class List>
std::expected<Version*, errors::Error> caseVersion(const http::Request& r, List& versions, std::source_location where) {
    const int n = static_cast<int>(versions.size());
    // The default n selects the newest version. In an empty list n is 0 and no v passes the check
    // below, so the default is refused too.
    const int v = GetVersion(r, n);
    // The pointer leads into the caller's list and is invalid once that list grows, shrinks or is
    // destroyed.
    if (v >= 1 && v <= n) return &versions[static_cast<std::size_t>(n - v)];
    return std::unexpected(
        versionError(r, "Invalid testcase version.", kCaseVersionLead,
                     fmt::format("Client sent invalid testcase version number {}. Should be in between 1 and {}.", v, n),
                     where));
}

}  // namespace

// Takes the number as the text the client sent, so the log can also show input that is not a
// number.
errors::Error InvalidTestCaseVersionNr(const http::Request& r, std::string_view sent, std::source_location where) {
    return versionError(r, "Invalid testcase version.", kCaseVersionLead,
                        fmt::format("Client sent invalid testcase version number {}.", sent), where);
}

namespace {

template <class Version, class List>
std::expected<Version*, errors::Error> latestCaseVersion(const http::Request& r, List& versions,
                                                         std::source_location where) {
    const int n = static_cast<int>(versions.size());
    const int v = GetVersion(r, n);
    // Accepts only the newest version, so a request naming an older one is refused. The test of n
    // matters for an empty list: there an absent version gives v == n == 0, and versions[0] would
    // not exist.
    if (n >= 1 && v == n) return &versions[0];
    return std::unexpected(versionError(r, "Invalid testcase version.", kCaseVersionLead,
                                        fmt::format("Client sent invalid testcase version number {}.Should've been {}.", v, n),
                                        where));
}

template <class Version, class List>
std::expected<Version*, errors::Error> sequenceVersion(const http::Request& r, List& versions,
                                                       std::source_location where) {
    const int n = static_cast<int>(versions.size());
    const int v = GetVersion(r, n);
    // Same index rule as for cases: of three versions, version 3 is at index 0 and version 1 at
    // index 2.
    if (v >= 1 && v <= n) return &versions[static_cast<std::size_t>(n - v)];
    return std::unexpected(InvalidTestSequenceVersion(
        r, fmt::format("Client sent invalid testsequence version number {}.Should be in between 1 and {}.", v, n), where));
}

}  // namespace

errors::handlerError InvalidTestSequenceVersion(const http::Request& r, std::string_view log,
                                                std::source_location where) {
    return versionError(r, "Invalid test sequence version.", kSequenceVersionLead, log, where);
}

std::expected<test::CaseVersion*, errors::Error> GetTestCaseVersion(const http::Request& r, test::Case& tc,
                                                                    std::source_location where) {
    return caseVersion<test::CaseVersion>(r, tc.TestCaseVersions, where);
}
std::expected<const test::CaseVersion*, errors::Error> GetTestCaseVersion(const http::Request& r, const test::Case& tc,
                                                                          std::source_location where) {
    return caseVersion<const test::CaseVersion>(r, tc.TestCaseVersions, where);
}
std::expected<test::CaseVersion*, errors::Error> GetLatestTestCaseVersion(const http::Request& r, test::Case& tc,
                                                                          std::source_location where) {
    return latestCaseVersion<test::CaseVersion>(r, tc.TestCaseVersions, where);
}
std::expected<const test::CaseVersion*, errors::Error> GetLatestTestCaseVersion(const http::Request& r,
                                                                                const test::Case& tc,
                                                                                std::source_location where) {
    return latestCaseVersion<const test::CaseVersion>(r, tc.TestCaseVersions, where);
}
std::expected<test::SequenceVersion*, errors::Error> GetTestSequenceVersion(const http::Request& r, test::Sequence& ts,
                                                                            std::source_location where) {
    return sequenceVersion<test::SequenceVersion>(r, ts.SequenceVersions, where);
}
std::expected<const test::SequenceVersion*, errors::Error> GetTestSequenceVersion(const http::Request& r,
                                                                                  const test::Sequence& ts,
                                                                                  std::source_location where) {
    return sequenceVersion<const test::SequenceVersion>(r, ts.SequenceVersions, where);
}

// Fetches one by one in the order of ids. The first store error ends the loop, and the cases read
// until then stay in Cases, so callers must look at Err before taking the list as complete.
TestCases GetTestCases(store::TestCaseGetter& tg, const std::vector<domain::id::TestID>& ids) {
    TestCases out;
    for (const auto& id : ids) {
        auto got = tg.Get(id);
        if (!got) {
            out.Err = got.error();
            return out;
        }
        // A successful but empty result means there is no such case; it is left out, so Cases can
        // be shorter than ids and positions need not match.
        if (*got) out.Cases.push_back(std::move(**got));
    }
    return out;
}

}  // namespace qrv::web::handler
