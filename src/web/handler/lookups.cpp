/*
 * Resolves what a request names inside a test: a version by its number, or cases by their
 * identifiers. The version look-ups go through shared templates that read the number with
 * GetVersion, check it against the length of the list and return a pointer into that list or a 400
 * answer. OutlinedCase and FillVersion work as a pair: the first makes a case whose versions are
 * headers only, the second replaces one of them with its full content. Both rely on versions being
 * held newest first.
 */
#include "web/handler/lookups.h"

#include <string>

#include <fmt/format.h>

#include "web/handler/handler.h"
#include "web/handler/numbers.h"

namespace qrv::web::handler {

namespace test = domain::test;

// Checks no range: whatever StringToInt returns goes to the caller, who has to compare it with the
// versions there are. Callers here pass the number of versions as the default, which makes the
// newest one the choice when none is named.
int GetVersion(const http::Request& r, int defaultVersion) {
    std::string v = r.FormValue("version");
    if (v.empty()) return defaultVersion;
    return StringToInt(v);
}

namespace {

constexpr std::string_view kCaseVersionLead =
    "Your client tried to access an invalid version of a testcase. If you believe this is a bug ";
constexpr std::string_view kSequenceVersionLead =
    "Your client tried to access an invalid version of a test sequence. If you believe this is a bug ";

// Builds the 400 answer for cases and sequences alike. The position is handed through from the
// public function's caller, so the log points to the handler and not to this helper.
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
    const int v = GetVersion(r, n);
    // With three versions, number 3 is element 0 and number 1 is element 2. An empty list makes
    // the default 0, which fails the lower bound and ends in the 400 answer.
    if (v >= 1 && v <= n) return &versions[static_cast<std::size_t>(n - v)];
    return std::unexpected(versionError(
        r, "Invalid testcase version.", kCaseVersionLead,
        fmt::format("Client sent invalid testcase version number {}. Should be in between 1 and {}.", v, n), where));
}

}  // namespace

// Takes the text as sent because it may be no number at all. It is declared in the header, so it
// has to stand outside the unnamed namespaces around it.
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
    // The test for n >= 1 is needed: with an empty list and no version named, v and n are both 0
    // and would match, and versions[0] would not exist. With three versions only 3, or no number,
    // is accepted.
    if (n >= 1 && v == n) return &versions[0];
    return std::unexpected(
        versionError(r, "Invalid testcase version.", kCaseVersionLead,
                     fmt::format("Client sent invalid testcase version number {}.Should've been {}.", v, n), where));
}

template <class Version, class List>
std::expected<Version*, errors::Error> sequenceVersion(const http::Request& r, List& versions,
                                                       std::source_location where) {
    const int n = static_cast<int>(versions.size());
    const int v = GetVersion(r, n);
    // Same mapping as for cases: of four versions, number 3 is element 1.
    if (v >= 1 && v <= n) return &versions[static_cast<std::size_t>(n - v)];
    return std::unexpected(InvalidTestSequenceVersion(
        r, fmt::format("Client sent invalid testsequence version number {}.Should be in between 1 and {}.", v, n),
        where));
}

}  // namespace

errors::handlerError InvalidTestSequenceVersion(const http::Request& r, std::string_view log,
                                                std::source_location where) {
    return versionError(r, "Invalid test sequence version.", kSequenceVersionLead, log, where);
}

// The pointer refers to an element of the given case, so it is valid only while that case lives
// and its version list is not resized. The const overload differs just in what it lets the caller
// change.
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

// The result can be shorter than ids, so positions in the two lists must not be matched up. After
// an error, Cases still holds those found before it, and a caller has to look at Err before taking
// the list as complete.
TestCases GetTestCases(store::TestCaseGetter& tg, const std::vector<domain::id::TestID>& ids) {
    TestCases out;
    for (const auto& id : ids) {
        auto got = tg.Get(id);
        if (!got) {
            out.Err = got.error();
            return out;
        }
        // The outer value is the store's result and the inner one may be empty, which means there
        // is no such case. For ids a, b, c with b missing, the result is a, c.
        if (*got) out.Cases.push_back(std::move(**got));
    }
    return out;
}

// Takes the outline apart: the case is moved out first, then the message of each header. Versions
// that came along in the case are dropped, so the list matches the outline's headers alone, in
// their order.
std::shared_ptr<domain::test::Case> OutlinedCase(store::CaseOutline&& o) {
    auto c = std::make_shared<domain::test::Case>(std::move(o.Case));
    c->TestCaseVersions.clear();
    c->TestCaseVersions.reserve(o.Versions.size());
    for (auto& h : o.Versions) {
        c->TestCaseVersions.push_back(domain::test::CaseVersion{.VersionNr = h.VersionNr,
                                                                .Message = std::move(h.Message),
                                                                .IsMinor = h.IsMinor,
                                                                .CreationDate = h.CreationDate,
                                                                .Case = c->ID()});
    }
    return c;
}

// Finds the slot by position: with four versions, number 3 is element 1.
std::expected<void, errors::Error> FillVersion(store::CaseOutlineReader& store, domain::test::Case& c, int nr) {
    const int n = static_cast<int>(c.TestCaseVersions.size());
    if (nr < 1 || nr > n) return {};
    auto& slot = c.TestCaseVersions[static_cast<std::size_t>(n - nr)];
    // The position is right only for an unbroken list held newest first. If the slot carries
    // another number, nothing is changed, so content never lands under the wrong version.
    if (slot.VersionNr != nr) return {};
    QRV_TRY(auto full, store.GetCaseVersion(c, nr));
    // When the store returns nothing for the version, the header from the outline stays and the
    // call still succeeds, so a caller cannot tell from the result that the content was filled in.
    if (full) slot = std::move(*full);
    return {};
}

}  // namespace qrv::web::handler
