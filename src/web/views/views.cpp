/*
 * Turns domain objects such as users, projects, tests, protocols, tasks and dashboards into
 * tmpl::Value records that page templates read by field name. Larger views are built from smaller
 * ones: a sequence view calls the version view, which calls the views for cases, times and IDs.
 * Links, label texts and padded durations are worked out while the record is built, and small
 * method tables for times, durations and settings read them back from the record's own fields.
 * Permissions and Project keep finished views per thread, and Result keeps one table for the whole
 * process.
 */
#include "web/views/views.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/json/json.h"
#include "platform/http/http.h"

namespace qrv::web::views {

namespace timeutil = qrv::platform::timeutil;
namespace project = qrv::domain::project;
namespace id = qrv::domain::id;

namespace {

// The date ("YYYY-MM-DD") and the minute-exact form ("YYYY-MM-DD HH:MM") are the front of the
// ISO text ("T" read as " "); a page prints few of the times it is given, so they are made when
// printed.
std::string dateOf(std::string_view iso) { return std::string(iso.substr(0, iso.find('T'))); }
// Cuts the text five characters after the "T" and puts a space in its place:
// "2024-03-05T14:07:09+0000" has its "T" at 10, so 16 characters remain and the result is
// "2024-03-05 14:07". The position is searched for, not fixed, because a year beyond 9999 moves it
// to the right.
std::string dateTimeOf(std::string_view iso) {
    const std::size_t dateEnd = iso.find('T');
    // Text without a "T" comes back unchanged, which covers the empty string that timeMethods
    // passes when a record has no ISO field.
    if (dateEnd == std::string_view::npos) return std::string(iso);
    std::string s(iso.substr(0, dateEnd + 6));
    s[dateEnd] = ' ';
    return s;
}

// Gives the one method table that the Time records share. The methods get nothing but the record
// itself, so they work from its ISO field and need no timeutil::Time to stay alive behind the
// view.
const std::shared_ptr<const tmpl::Methods>& timeMethods() {
    // Wraps a plain text function as a template method, so that both date forms use the same
    // lookup of ISO. The function pointer is captured by value because the returned lambda
    // outlives this call inside the static table.
    auto form = [](std::string (*make)(std::string_view)) {
        return
            [make](const tmpl::Value& self, std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
                // Find gives a pointer that may be null when the field is missing; the formatter
                // then gets empty text instead of the method failing.
                const tmpl::Value* iso = self.Find("ISO");
                return tmpl::Value(make(iso ? std::string_view(iso->AsString()) : std::string_view()));
            };
    };
    // A function-local static is built on first use, once even when threads race for it. String
    // and DateTime share one formatter, so a change to dateTimeOf changes both.
    static const auto methods = std::make_shared<const tmpl::Methods>(tmpl::Methods{
        {"Date", form(&dateOf)},
        {"DateTime", form(&dateTimeOf)},
        {"String", form(&dateTimeOf)},
    });
    return methods;
}

// Gives the method table for the SystemSettings record. Templates call the getter by its domain
// name, while the value itself was worked out earlier, when SystemSettings filled the record.
const std::shared_ptr<const tmpl::Methods>& settingsMethods() {
    static const auto methods = std::make_shared<const tmpl::Methods>(tmpl::Methods{
        {"GetExpirationDateForDatePicker",
         [](const tmpl::Value& self, std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
             // Reads the field that SystemSettings stores under this exact name; renaming it in
             // one place needs the same change in the other.
             return self.Get("ExpirationDateForDatePicker");
         }},
    });
    return methods;
}

// Views a vector element by element, in its order. An empty vector gives a value that holds an
// empty list, which is not the same as the empty tmpl::Value used elsewhere for something absent.
template <class T, class F>
tmpl::Value listOf(const std::vector<T>& items, F&& view) {
    tmpl::List out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(view(item));
    return tmpl::Value(std::move(out));
}

}  // namespace

namespace {

// "YYYY-MM-DDTHH:MM:SS+0000" of UTC parts. Pages show many times, so the usual years are
// written by hand; others (before year 0 or after 9999) as the general formatter writes them.
std::string isoOf(const timeutil::Civil& c) {
    // The hand-written branch has room for exactly four year digits and no sign, so years outside
    // 0 to 9999 must leave here.
    if (c.Year < 0 || c.Year > 9999)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+0000", c.Year, c.Month, c.Day, c.Hour, c.Minute,
                           c.Second);
    // The digits are written over this pattern by fixed offset, and the separators and the "+0000"
    // stay as they are. The offset is therefore true only if the caller has converted the time to
    // UTC first, as the callers in this namespace do.
    std::string s = "0000-00-00T00:00:00+0000";
    // Writes v as two digits at the given offset. It holds for 0 to 99 only: 7 becomes "07", while
    // 100 would give a character past '9'.
    auto two = [&s](std::size_t at, int v) {
        s[at] = static_cast<char>('0' + v / 10);
        s[at + 1] = static_cast<char>('0' + v % 10);
    };
    // The cast cannot lose anything here, as the range check above has already limited the year to
    // four digits.
    const int year = static_cast<int>(c.Year);
    // The year is written as two pairs: 2024 gives 20 at offset 0 and 24 at offset 2.
    two(0, year / 100);
    two(2, year % 100);
    two(5, c.Month);
    two(8, c.Day);
    two(11, c.Hour);
    two(14, c.Minute);
    two(17, c.Second);
    return s;
}

}  // namespace

// The same text that the ISO field of a Time record holds, for callers that need the string
// without a record.
std::string ISOTime(const timeutil::Time& t) { return isoOf(t.UTC().Parts()); }

// Views a moment as UTC text, Unix time and a zero flag. The shorter printed forms are methods
// from timeMethods, so a page pays for them only where it prints them.
tmpl::Value Time(const timeutil::Time& t) {
    // The shape is static, so the field names and the method table are set up once and not for
    // each record. The values given to Record follow the order of the shape's names, here and in
    // the other shaped views; change both lists together.
    static const tmpl::Shape shape("Time", {"ISO", "Unix", "IsZero"}, timeMethods());
    return tmpl::Value::Record(shape, {
                                          {"ISO", isoOf(t.UTC().Parts())},
                                          {"Unix", t.Unix()},
                                          {"IsZero", t.IsZero()},
                                      });
}

// Views the account data a page may show. The name is escaped for the link but left as it is in
// the Name field, so templates must not build links from Name themselves.
tmpl::Value User(const domain::user::User& u) {
    static const tmpl::Shape shape("User", {"DisplayName", "Name", "Email", "RegistrationDate", "IsAdmin", "Path"});
    return tmpl::Value::Record(shape, {
                                          {"DisplayName", u.DisplayName},
                                          {"Name", u.Name},
                                          {"Email", u.Email},
                                          {"RegistrationDate", Time(u.RegistrationDate)},
                                          {"IsAdmin", u.IsAdmin},
                                          {"Path", "/" + platform::http::PathEscape(u.Name) + "/"},
                                      });
}

// The pointer form lets callers pass a user that may be absent: null gives an empty value, which
// Comment relies on for its author and requester.
tmpl::Value User(const domain::user::User* u) { return u ? User(*u) : tmpl::Value(); }

// Maps the enum to the lower-case word that the Group and Project views carry beside the number. A
// value outside the three cases falls through to an empty string, because the switch has no
// default.
std::string VisibilityName(domain::visibility::Visibility v) {
    switch (v) {
        case domain::visibility::Public: return "public";
        case domain::visibility::Internal: return "internal";
        case domain::visibility::Private: return "private";
    }
    return "";
}

// Views a group with its members keyed as in the group's own map.
tmpl::Value Group(const domain::group::Group& g) {
    tmpl::Map members;
    // Without a member map the view still has a Members field, holding an empty map, so templates
    // can loop over it without a check.
    if (g.Members) {
        for (const auto& [name, member] : *g.Members) members.emplace(name, User(member));
    }
    return tmpl::Value::Record("Group", tmpl::Map{
                                            {"Name", g.Name},
                                            {"Description", g.Description},
                                            {"Visibility", static_cast<int>(g.Visibility)},
                                            {"VisibilityName", VisibilityName(g.Visibility)},
                                            {"Members", tmpl::Value(std::move(members))},
                                            {"CreationDate", Time(g.CreationDate)},
                                            {"Path", "/" + platform::http::PathEscape(g.Name) + "/"},
                                        });
}

tmpl::Value Permissions(const project::Permissions& p) {
    // A page shows the flags of the reader and of every role: the few sets of flags in use each
    // have one view per thread.
    std::uint32_t key = 0;
    // Packs the flags into one number, the first flag ending in the highest used bit: the flags 1,
    // 0, 1 give 1, then 2, then 5. The key has room for 32 flags. FlagsOf must cover the flags
    // shown below, or two different sets would share a key and one would be shown with the other's
    // view.
    for (bool f : project::FlagsOf(p)) key = (key << 1) | (f ? 1u : 0u);
    // Being thread_local, the map needs no lock, at the price of one copy per thread.
    thread_local std::unordered_map<std::uint32_t, tmpl::Value> kept;
    if (auto it = kept.find(key); it != kept.end()) return it->second;
    // Bounds the memory per thread. The whole map is dropped rather than a single entry, which
    // costs no more than building the views again when they are next needed.
    if (kept.size() >= 256) kept.clear();
    static const tmpl::Shape shape(
        "Permissions", {"DisplayProject", "Execute", "CreateCase", "EditCase", "DeleteCase", "DuplicateCase",
                        "AssignCase", "CreateSequence", "EditSequence", "DeleteSequence", "DuplicateSequence",
                        "AssignSequence", "EditMembers", "EditProject", "DeleteProject", "EditPermissions"});
    tmpl::Value view = tmpl::Value::Record(shape, {
                                                      {"DisplayProject", p.DisplayProject},
                                                      {"Execute", p.Execute},
                                                      {"CreateCase", p.CreateCase},
                                                      {"EditCase", p.EditCase},
                                                      {"DeleteCase", p.DeleteCase},
                                                      {"DuplicateCase", p.DuplicateCase},
                                                      {"AssignCase", p.AssignCase},
                                                      {"CreateSequence", p.CreateSequence},
                                                      {"EditSequence", p.EditSequence},
                                                      {"DeleteSequence", p.DeleteSequence},
                                                      {"DuplicateSequence", p.DuplicateSequence},
                                                      {"AssignSequence", p.AssignSequence},
                                                      {"EditMembers", p.EditMembers},
                                                      {"EditProject", p.EditProject},
                                                      {"DeleteProject", p.DeleteProject},
                                                      {"EditPermissions", p.EditPermissions},
                                                  });
    // The caller gets its own tmpl::Value copied from the map, so a later clear does not leave it
    // with a dangling reference.
    return kept.emplace(key, std::move(view)).first->second;
}

// Views the system-wide settings. The expiration date appears in three forms: a Time record, the
// stored Unix number and the text for the date picker.
tmpl::Value SystemSettings(const domain::system::SystemSettings& s) {
    return tmpl::Value::Record("SystemSettings",
                               tmpl::Map{
                                   {"Id", s.Id},
                                   {"IsDisplayGlobalMessage", s.IsDisplayGlobalMessage},
                                   {"IsAccessAllowed", s.IsAccessAllowed},
                                   {"IsRegistrationAllowed", s.IsRegistrationAllowed},
                                   {"IsEmailVerification", s.IsEmailVerification},
                                   {"IsGlobalMessageExpirationDate", s.IsGlobalMessageExpirationDate},
                                   {"GlobalMessage", s.GlobalMessage},
                                   {"GlobalMessageType", s.GlobalMessageType},
                                   {"GlobalMessageTimeStamp", s.GlobalMessageTimeStamp},
                                   {"GlobalMessageExpirationDate", Time(s.GlobalMessageExpirationDate)},
                                   {"GlobalMessageExpirationDateUnix", s.GlobalMessageExpirationDateUnix},
                                   {"ExpirationDateForDatePicker", s.GetExpirationDateForDatePicker()},
                               },
                               settingsMethods());
}

tmpl::Value Label(const project::Label& l) {
    static const tmpl::Shape shape("Label", {"Name", "Description", "Color"});
    return tmpl::Value::Record(shape, {{"Name", l.Name}, {"Description", l.Description}, {"Color", l.Color}});
}

namespace {

// Kept inside the namespace block because it is used only as a building brick, by Version and by
// the dashboard matrix.
tmpl::Value variant(const project::Variant& v) {
    static const tmpl::Shape shape("Variant", {"Name"});
    return tmpl::Value::Record(shape, {{"Name", v.Name}});
}

}  // namespace

tmpl::Value Version(const project::Version& v) {
    static const tmpl::Shape shape("Version", {"Name", "Variants"});
    return tmpl::Value::Record(shape, {{"Name", v.Name}, {"Variants", listOf(v.Variants, variant)}});
}

// The permissions go through the per-thread cache, so roles with the same flags take their view
// from one entry.
tmpl::Value Role(const project::Role& r) {
    static const tmpl::Shape shape("Role", {"Name", "Permissions"});
    return tmpl::Value::Record(shape, {{"Name", r.Name.String()}, {"Permissions", Permissions(r.Permissions)}});
}

// User and Role are given as names, not as nested records; a template that needs the role's flags
// must look it up in the project's Roles.
tmpl::Value Membership(const project::UserMembership& m) {
    static const tmpl::Shape shape("UserMembership", {"User", "Role", "MemberSince"});
    return tmpl::Value::Record(
        shape, {{"User", m.User.String()}, {"Role", m.Role.String()}, {"MemberSince", Time(m.MemberSince)}});
}

namespace {

// Whether two maps of shared objects hold equal objects under the same keys.
template <class M>
bool sameShared(const M& a, const M& b) {
    // Equal sizes are checked first because the loop below tests only the end of a; without this,
    // j could run past the end of b.
    if (a.size() != b.size()) return false;
    // Walks both maps in step, so equal maps must iterate their keys in the same order, as ordered
    // maps do.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (!(i->first == j->first)) return false;
        // The same pointer on both sides, or null on both, needs no deeper look.
        if (i->second == j->second) continue;
        // Here the pointers differ, so one null means a real difference; the null tests must come
        // before the dereference.
        if (!i->second || !j->second || !(*i->second == *j->second)) return false;
    }
    return true;
}

// Whether the two projects show alike: every member that their view shows is equal.
bool sameView(const project::Project& a, const project::Project& b) {
    // This list decides whether Project may reuse a view. A member that makeProject starts to show
    // must be added here as well, otherwise a change to it alone would go unnoticed and the old
    // view would be returned.
    return a.Name == b.Name && a.Owner == b.Owner && a.Description == b.Description && a.Image == b.Image &&
           a.Visibility == b.Visibility && a.CreationDate == b.CreationDate && a.Labels == b.Labels &&
           a.UserMembers == b.UserMembers && sameShared(a.Versions, b.Versions) && sameShared(a.Roles, b.Roles);
}

// A copy that shares no object with the project it copies.
project::Project detached(const project::Project& p) {
    // Copying the project copies its shared pointers, not the versions and roles behind them.
    // Without the two loops, an edit made in place to a Version would change the kept copy too;
    // sameView would then find both equal and Project would return an outdated view.
    project::Project copy = p;
    for (auto& [name, version] : copy.Versions)
        if (version) version = std::make_shared<project::Version>(*version);
    for (auto& [name, role] : copy.Roles)
        if (role) role = std::make_shared<project::Role>(*role);
    return copy;
}

// Declared ahead because Project calls it and is defined first.
tmpl::Value makeProject(const project::Project& p);

}  // namespace

tmpl::Value Project(const project::Project& p) {
    // Pages of a project show it again and again between its changes: each thread keeps the
    // views of the last few projects it showed, with a copy of each to tell when it changed.
    struct Kept {
        // A detached copy of the project as it was when the view was made; it is compared with the
        // project passed in, not shown.
        project::Project project;
        tmpl::Value view;
    };
    // A short vector searched from the front is enough for at most eight entries. Each thread has
    // its own, so reading and replacing entries needs no lock.
    thread_local std::vector<Kept> kept;
    for (auto& k : kept) {
        // Owner and name together identify an entry, since projects of different owners may have
        // the same name. After a rename the old entry no longer matches and stays until it is
        // pushed out.
        if (k.project.Name != p.Name || !(k.project.Owner == p.Owner)) continue;
        // A changed project replaces its entry where it stands, so there is at most one entry per
        // owner and name. Copy and view are made from the same p and must be replaced together.
        if (!sameView(k.project, p)) k = {detached(p), makeProject(p)};
        return k.view;
    }
    // Makes room by dropping the entry that was added first, not the one used least recently: a
    // ninth project pushes out the first one even if that was shown a moment ago.
    if (kept.size() >= 8) kept.erase(kept.begin());
    kept.push_back({detached(p), makeProject(p)});
    return kept.back().view;
}

namespace {

// Builds the full project view, without any cache of its own. Project calls it when the kept view
// is absent or differs; whatever it reads from p must also be compared in sameView.
tmpl::Value makeProject(const project::Project& p) {
    tmpl::Map versions;
    for (const auto& [name, version] : p.Versions) {
        // A null version still gets its row, shown with its name and an otherwise default Version,
        // so the key does not vanish from the page.
        versions.emplace(name, version ? Version(*version) : Version(project::Version{.Name = name}));
    }
    tmpl::Map members;
    // The members a tester assignment may choose: those whose role may execute.
    tmpl::Map testers;
    for (const auto& [name, membership] : p.UserMembers) {
        members.emplace(name.String(), Membership(membership));
        // Members name their role, while the flags are in the project's role map, so each
        // membership has to be resolved here.
        const auto role = p.Roles.find(membership.Role);
        // A member whose role is missing from the map or null is left out of Testers but stays in
        // UserMembers. The order of the tests matters: the iterator is checked before it is read,
        // and the pointer before its permissions.
        if (role != p.Roles.end() && role->second && role->second->Permissions.Execute)
            testers.emplace(name.String(), Membership(membership));
    }
    tmpl::Map roles;
    for (const auto& [name, role] : p.Roles) {
        // A null role is shown by name with a default Role's permissions, in the same way as a
        // null version above.
        roles.emplace(name.String(), role ? Role(*role) : Role(project::Role{.Name = name}));
    }
    return tmpl::Value::Record("Project",
                               tmpl::Map{
                                   {"Name", p.Name},
                                   {"Description", p.Description},
                                   {"Image", p.Image},
                                   {"Visibility", static_cast<int>(p.Visibility)},
                                   {"VisibilityName", VisibilityName(p.Visibility)},
                                   {"CreationDate", Time(p.CreationDate)},
                                   {"Owner", p.Owner.String()},
                                   {"Versions", tmpl::Value(std::move(versions))},
                                   {"Labels", listOf(p.Labels, [](const project::Label& l) { return Label(l); })},
                                   {"UserMembers", tmpl::Value(std::move(members))},
                                   {"Testers", tmpl::Value(std::move(testers))},
                                   {"Roles", tmpl::Value(std::move(roles))},
                                   {"Path", "/" + platform::http::PathEscape(p.Owner.String()) + "/" +
                                                platform::http::PathEscape(p.Name) + "/"},
                               });
}

}  // namespace

namespace test = qrv::domain::test;

namespace {

// The base of the links to tests and protocols. Owner and project are escaped separately, so a "/"
// inside a name cannot split the path. It ends in "/", and callers append the next segment
// directly.
std::string escapedPath(const domain::id::ProjectID& p) {
    return "/" + platform::http::PathEscape(p.Owner()) + "/" + platform::http::PathEscape(p.Project()) + "/";
}

// Labels keep their stored order. The lambda is needed because listOf takes a callable to run per
// element.
tmpl::Value labels(const std::vector<project::Label>& ls) {
    return listOf(ls, [](const project::Label& l) { return Label(l); });
}

// Views the versions a test is meant for, keyed by name. A null entry is shown as a version with
// that name and no more data, just as makeProject does it.
tmpl::Value sutVersions(const test::SUTVersions& versions) {
    tmpl::Map out;
    for (const auto& [name, version] : versions) {
        out.emplace(name, version ? Version(*version) : Version(project::Version{.Name = name}));
    }
    return tmpl::Value(std::move(out));
}

// Views the assigned testers by name. A null user keeps its key with an empty value, so the name
// remains visible to a template even without the account's data.
tmpl::Value testers(const test::Testers& ts) {
    tmpl::Map out;
    for (const auto& [name, u] : ts) out.emplace(name, u ? User(*u) : tmpl::Value());
    return tmpl::Value(std::move(out));
}

tmpl::Value preconditions(const std::vector<test::Precondition>& ps) {
    return listOf(ps, [](const test::Precondition& p) { return Precondition(p); });
}

// Gives the methods of Duration records. The arithmetic ones rebuild a Duration from the
// Nanoseconds field, so the record needs no link to the original object; String returns the text
// that was already formatted.
const std::shared_ptr<const tmpl::Methods>& durationMethods() {
    using Args = std::span<const tmpl::Value>;
    static const auto methods = std::make_shared<
        const tmpl::Methods>(tmpl::
                                 Methods{
                                     {"String",
                                      [](const tmpl::Value& self, Args) -> std::expected<tmpl::Value, tmpl::Error> {
                                          return self.Get("Text");
                                      }},
                                     {"Hours",
                                      [](const tmpl::Value& self, Args) -> std::expected<tmpl::Value, tmpl::Error> {
                                          // This calls Duration::Hours(), whereas the record's
                                          // Hours field comes from ConvertToHHMMSS. The two are
                                          // separate sources: SequenceListEntry has to truncate
                                          // Hours() to get a whole number.
                                          return domain::duration::Duration(self.Get("Nanoseconds").AsInt()).Hours();
                                      }},
                                     {"GetMinuteInHour",
                                      [](const tmpl::Value& self, Args) -> std::expected<tmpl::Value, tmpl::Error> {
                                          return domain::duration::Duration(self.Get("Nanoseconds").AsInt())
                                              .GetMinuteInHour();
                                      }},
                                     {"GetSecondInMinute",
                                      [](const tmpl::Value& self, Args) -> std::expected<tmpl::Value, tmpl::Error> {
                                          return domain::duration::Duration(self.Get("Nanoseconds").AsInt())
                                              .GetSecondInMinute();
                                      }},
                                 });
    return methods;
}

}  // namespace

// The three ID overloads widen step by step: this one names the test, the next adds the test
// version, the last adds the protocol number. The shared fields have the same names in each, so a
// template that needs just the test can take any of the three.
tmpl::Value ID(const domain::id::TestID& id) {
    static const tmpl::Shape shape("TestID", {"Owner", "Project", "Test", "IsCase"});
    return tmpl::Value::Record(
        shape, {{"Owner", id.Owner()}, {"Project", id.Project()}, {"Test", id.Test()}, {"IsCase", id.IsCase()}});
}

tmpl::Value ID(const domain::id::TestVersionID& id) {
    static const tmpl::Shape shape("TestVersionID", {"Owner", "Project", "Test", "IsCase", "TestVersion"});
    return tmpl::Value::Record(shape, {{"Owner", id.Owner()},
                                       {"Project", id.Project()},
                                       {"Test", id.Test()},
                                       {"IsCase", id.IsCase()},
                                       {"TestVersion", id.TestVersion()}});
}

// Used by SequenceProtocol to list the case protocols that belong to a run, by reference instead
// of as full views.
tmpl::Value ID(const domain::id::ProtocolID& id) {
    static const tmpl::Shape shape("ProtocolID", {"Owner", "Project", "Test", "IsCase", "TestVersion", "Protocol"});
    return tmpl::Value::Record(shape, {{"Owner", id.Owner()},
                                       {"Project", id.Project()},
                                       {"Test", id.Test()},
                                       {"IsCase", id.IsCase()},
                                       {"TestVersion", id.TestVersion()},
                                       {"Protocol", id.Protocol}});
}

// Gives a duration both as numbers and as ready text. Hours are not padded while minutes and
// seconds are: 1, 5 and 9 give "1:05:09".
tmpl::Value Duration(const domain::duration::Duration& d) {
    const auto [h, m, sec] = d.ConvertToHHMMSS();
    static const tmpl::Shape shape("Duration", {"Nanoseconds", "Hours", "Minutes", "Seconds", "Text"},
                                   durationMethods());
    return tmpl::Value::Record(shape, {{"Nanoseconds", d.Nanoseconds()},
                                       {"Hours", h},
                                       {"Minutes", m},
                                       {"Seconds", sec},
                                       {"Text", fmt::format("{}:{:02}:{:02}", h, m, sec)}});
}

namespace {

// Builds the view of one result: its name and number from the domain, its label and symbol from
// the switch. It is the uncached worker behind Result, which other views should call instead.
tmpl::Value resultView(test::Result r) {
    struct Shown {
        const char* label;
        const char* symbol;
    };
    // These values remain when r matches no case, so a number outside the enum still gives a
    // complete record.
    Shown shown{"Unknown", "?"};
    switch (r) {
        case test::NotAssessed: shown = {"Not assessed", "–"}; break;
        case test::Pass: shown = {"Passed", "✓"}; break;
        case test::PartiallySuccessful: shown = {"Partially successful", "◐"}; break;
        case test::Fail: shown = {"Failed", "✗"}; break;
        case test::NotApplicable: shown = {"Not applicable", "∅"}; break;
    }
    static const tmpl::Shape shape("Result", {"Name", "Number", "Label", "Symbol"});
    return tmpl::Value::Record(
        shape,
        {{"Name", test::String(r)}, {"Number", test::Integer(r)}, {"Label", shown.label}, {"Symbol", shown.symbol}});
}

}  // namespace

tmpl::Value Result(test::Result r) {
    // Pages show a result per step and per cell: the views of the known results are made once.
    static const std::array<tmpl::Value, test::NotApplicable + 1> known = [] {
        std::array<tmpl::Value, test::NotApplicable + 1> views;
        for (int i = 0; i < static_cast<int>(views.size()); ++i) views[i] = resultView(static_cast<test::Result>(i));
        return views;
    }();
    // The check guards the index: IsValidResult must accept nothing outside the table. Other
    // numbers are built on the spot as "Unknown".
    return test::IsValidResult(r) ? known[static_cast<std::size_t>(r)] : resultView(r);
}

// Index is the one stored in the step, passed on unchanged; ProtocolSteps counts its own numbers
// from 1 instead.
tmpl::Value Step(const test::Step& s) {
    static const tmpl::Shape shape("Step", {"Action", "ExpectedResult", "Index"});
    return tmpl::Value::Record(shape, {{"Action", s.Action}, {"ExpectedResult", s.ExpectedResult}, {"Index", s.Index}});
}

tmpl::Value Precondition(const test::Precondition& p) {
    static const tmpl::Shape shape("Precondition", {"Id", "Content"});
    return tmpl::Value::Record(shape, {{"Id", p.Id}, {"Content", p.Content}});
}

// Public on its own so that a caller can view the steps once and hand the value to the second form
// of CaseVersion.
tmpl::Value Steps(const std::vector<test::Step>& steps) {
    return listOf(steps, [](const test::Step& s) { return Step(s); });
}

// The usual form: views the version's own steps and leaves the rest to the overload below.
tmpl::Value CaseVersion(const test::CaseVersion& v) { return CaseVersion(v, Steps(v.Steps)); }

// Takes the steps as a finished view and does not look at v.Steps. The caller therefore has to
// pass steps that fit v, or an empty value if the page is to have none.
tmpl::Value CaseVersion(const test::CaseVersion& v, tmpl::Value steps) {
    static const tmpl::Shape shape("CaseVersion", {"VersionNr", "Message", "IsMinor", "Description", "Preconditions",
                                                   "Versions", "Duration", "Steps", "CreationDate", "Case", "Tester"});
    return tmpl::Value::Record(shape, {
                                          {"VersionNr", v.VersionNr},
                                          {"Message", v.Message},
                                          {"IsMinor", v.IsMinor},
                                          {"Description", v.Description},
                                          {"Preconditions", preconditions(v.Preconditions)},
                                          {"Versions", sutVersions(v.Versions)},
                                          {"Duration", Duration(v.Duration)},
                                          {"Steps", std::move(steps)},
                                          {"CreationDate", Time(v.CreationDate)},
                                          {"Case", ID(v.Case)},
                                          {"Tester", testers(v.Tester)},
                                      });
}

// With a null pointer for the shown version no element matches, so the versions are each viewed in
// full.
tmpl::Value Case(const test::Case& c) { return Case(c, nullptr, tmpl::Value()); }

namespace {

// A case's record with the views of the versions a page shows of it and the count of all.
tmpl::Value caseRecord(const test::Case& c, tmpl::Value versions, std::size_t count) {
    // Project is given as a test ID record, so templates read its Owner and Project fields there.
    static const tmpl::Shape shape(
        "Case", {"Id", "Name", "Project", "Labels", "TestCaseVersions", "VersionCount", "ID", "Path"});
    return tmpl::Value::Record(
        shape, {
                   {"Id", c.Id},
                   {"Name", c.Name},
                   {"Project", ID(id::NewTestID(c.Project, "", true))},
                   {"Labels", labels(c.Labels)},
                   {"TestCaseVersions", std::move(versions)},
                   {"VersionCount", static_cast<std::int64_t>(count)},
                   {"ID", ID(c.ID())},
                   {"Path", escapedPath(c.Project) + "testcases/" + platform::http::PathEscape(c.Name) + "/"},
               });
}

}  // namespace

// Views a case while reusing a version view the caller has already made, which avoids building the
// same steps twice. The version is recognised by address, so shown must point into
// c.TestCaseVersions; an equal copy would not match and would simply be viewed again.
tmpl::Value Case(const test::Case& c, const test::CaseVersion* shown, const tmpl::Value& shownView) {
    return caseRecord(c,
                      listOf(c.TestCaseVersions,
                             [&](const test::CaseVersion& v) { return &v == shown ? shownView : CaseVersion(v); }),
                      c.TestCaseVersions.size());
}

// Views a case with the history of its versions, from an outline. The versions come from
// o.Versions and not from the case, and carry a step count in place of the steps.
tmpl::Value CaseHistory(const store::CaseOutline& o) {
    // It has the record name of a full CaseVersion but fewer fields: a template for this page
    // cannot use Steps, Preconditions or Tester.
    static const tmpl::Shape version("CaseVersion",
                                     {"VersionNr", "Message", "IsMinor", "CreationDate", "StepCount", "Duration"});
    const test::Case& c = o.Case;
    tmpl::List versions;
    versions.reserve(o.Versions.size());
    for (const auto& h : o.Versions) {
        versions.push_back(tmpl::Value::Record(version, {{"VersionNr", h.VersionNr},
                                                         {"Message", h.Message},
                                                         {"IsMinor", h.IsMinor},
                                                         {"CreationDate", Time(h.CreationDate)},
                                                         {"StepCount", h.StepCount},
                                                         {"Duration", Duration(h.Duration)}}));
    }
    return caseRecord(c, tmpl::Value(std::move(versions)), o.Versions.size());
}

// SequenceCase is Case for a case listed in a sequence: the sequence pages show
// only the newest version of each listed case, so only that one is viewed.
tmpl::Value SequenceCase(const test::Case& c) {
    tmpl::List versions;
    // The newest version is taken from the front. A case without versions gets an empty list, as
    // front() on an empty vector is undefined.
    if (!c.TestCaseVersions.empty()) versions.push_back(CaseVersion(c.TestCaseVersions.front()));
    return caseRecord(c, tmpl::Value(std::move(versions)), c.TestCaseVersions.size());
}

namespace {

// The listed cases, each distinct case viewed once and its view shared by every position.
tmpl::Value listedCases(const std::vector<test::ListedCase>& cases) {
    // Keyed by address, so it finds repeats of the same shared object and not equal copies. The
    // raw pointers stay valid because the list passed in holds the cases for the whole call.
    std::map<const test::Case*, tmpl::Value> viewed;
    tmpl::List out;
    out.reserve(cases.size());
    for (const auto& c : cases) {
        auto it = viewed.find(c.Shared().get());
        // The case is viewed only after the lookup has missed; passing the view straight to
        // emplace would build it for each position. For the positions A, B, A there are two views
        // and three list entries.
        if (it == viewed.end()) it = viewed.emplace(c.Shared().get(), SequenceCase(*c)).first;
        out.push_back(it->second);
    }
    return tmpl::Value(std::move(out));
}

}  // namespace

// Views a sequence version with its cases. It carries two kinds of duration: EstimatedHours and
// EstimatedMinutes are worked out by the version now, while those in SequenceInfo are the stored
// numbers.
tmpl::Value SequenceVersion(const test::SequenceVersion& v) {
    const auto [hours, minutes] = v.ItemEstimatedDuration();
    static const tmpl::Shape shape(
        "SequenceVersion",
        {"VersionNr", "Message", "IsMinor", "Description", "Preconditions", "CreationDate", "Cases", "SequenceInfo",
         "Tester", "Testsequence", "EstimatedHours", "EstimatedMinutes", "StepCount"});
    // The inner record has its own shape, because its Versions, DurationHours and DurationMin are
    // read one level down, under SequenceInfo.
    static const tmpl::Shape info("SequenceInfo", {"Versions", "DurationHours", "DurationMin"});
    return tmpl::Value::Record(
        shape, {
                   {"VersionNr", v.VersionNr},
                   {"Message", v.Message},
                   {"IsMinor", v.IsMinor},
                   {"Description", v.Description},
                   {"Preconditions", preconditions(v.Preconditions)},
                   {"CreationDate", Time(v.CreationDate)},
                   {"Cases", listedCases(v.Cases)},
                   {"SequenceInfo", tmpl::Value::Record(info, {{"Versions", sutVersions(v.SequenceInfo.Versions)},
                                                               {"DurationHours", v.SequenceInfo.DurationHours},
                                                               {"DurationMin", v.SequenceInfo.DurationMin}})},
                   {"Tester", testers(v.Tester)},
                   {"Testsequence", ID(v.Testsequence)},
                   {"EstimatedHours", hours},
                   {"EstimatedMinutes", minutes},
                   {"StepCount", v.CountIncludedSteps()},
               });
}

// Views the sequence with its versions in full, including the listed cases, so it costs much more
// than RunSequence or the list entries below.
tmpl::Value Sequence(const test::Sequence& s) {
    static const tmpl::Shape shape("Sequence",
                                   {"Id", "Name", "Labels", "SequenceVersions", "VersionCount", "ID", "Path"});
    return tmpl::Value::Record(
        shape, {
                   {"Id", s.Id},
                   {"Name", s.Name},
                   {"Labels", labels(s.Labels)},
                   {"SequenceVersions",
                    listOf(s.SequenceVersions, [](const test::SequenceVersion& v) { return SequenceVersion(v); })},
                   {"VersionCount", static_cast<std::int64_t>(s.SequenceVersions.size())},
                   {"ID", ID(s.ID())},
                   {"Path", escapedPath(s.Project) + "testsequences/" + platform::http::PathEscape(s.Name) + "/"},
               });
}

// Just the name and the link, for places that refer to the sequence without showing what it
// contains.
tmpl::Value RunSequence(const test::Sequence& s) {
    static const tmpl::Shape shape("RunSequence", {"Name", "Path"});
    return tmpl::Value::Record(
        shape, {{"Name", s.Name},
                {"Path", escapedPath(s.Project) + "testsequences/" + platform::http::PathEscape(s.Name) + "/"}});
}

// Views one test of a list from its summary. Cases and sequences share the code, but differ in
// record name, in the name of the version list and in the path segment.
tmpl::Value TestListEntry(const store::TestSummary& s) {
    // A list entry reads like the test's own view, with only its newest version's header.
    static const tmpl::Shape caseVersion("CaseVersion",
                                         {"VersionNr", "Message", "IsMinor", "CreationDate", "StepCount", "Duration"});
    static const tmpl::Shape sequenceVersion(
        "SequenceVersion", {"VersionNr", "Message", "IsMinor", "CreationDate", "StepCount", "Duration"});
    static const tmpl::Shape caseEntry(
        "Case", {"Id", "Name", "Labels", "TestCaseVersions", "VersionCount", "ID", "Path", "Project"});
    static const tmpl::Shape sequenceEntry("Sequence",
                                           {"Id", "Name", "Labels", "SequenceVersions", "VersionCount", "ID", "Path"});
    const bool isCase = s.Kind == test::TestKind::Case;
    tmpl::List newest;
    // Without versions there is nothing to read in s.Newest, so the version list stays empty.
    // VersionCount still gives the full number, while the list has at most one entry.
    if (s.VersionCount > 0) {
        newest.push_back(
            tmpl::Value::Record(isCase ? caseVersion : sequenceVersion, {{"VersionNr", s.Newest.VersionNr},
                                                                         {"Message", s.Newest.Message},
                                                                         {"IsMinor", s.Newest.IsMinor},
                                                                         {"CreationDate", Time(s.Newest.CreationDate)},
                                                                         {"StepCount", s.Newest.StepCount},
                                                                         {"Duration", Duration(s.Newest.Duration)}}));
    }
    // The local id does not get in the way of id::NewTestID below: a name in front of "::" is
    // looked up among namespaces and types only. The label list has a name of its own because a
    // local called labels would hide the function it is made with.
    tmpl::Value labelList = labels(s.Labels), versions(std::move(newest)), id = ID(s.ID());
    const auto count = static_cast<std::int64_t>(s.VersionCount);
    std::string path =
        escapedPath(s.Project) + (isCase ? "testcases/" : "testsequences/") + platform::http::PathEscape(s.Name) + "/";
    // Sequences return here, without the Project field that the case entry has. The path can be
    // moved in both branches since just one of them runs.
    if (!isCase)
        return tmpl::Value::Record(sequenceEntry, {{"Id", s.Id},
                                                   {"Name", s.Name},
                                                   {"Labels", labelList},
                                                   {"SequenceVersions", versions},
                                                   {"VersionCount", count},
                                                   {"ID", id},
                                                   {"Path", std::move(path)}});
    return tmpl::Value::Record(caseEntry, {{"Id", s.Id},
                                           {"Name", s.Name},
                                           {"Labels", labelList},
                                           {"TestCaseVersions", versions},
                                           {"VersionCount", count},
                                           {"ID", id},
                                           {"Path", std::move(path)},
                                           {"Project", ID(id::NewTestID(s.Project, "", true))}});
}

// A leaner list than TestListEntry: a row has just the fields a table line needs, and equal labels
// share one view across the rows.
tmpl::Value TestListRows(const std::vector<store::TestSummary>& tests) {
    static const tmpl::Shape row("TestListRow", {"Name", "Path", "Labels", "VersionCount", "Changed"});
    static const tmpl::Shape changed("TestListChange", {"ISO", "DateTime"});
    using labelKey = std::tuple<std::string_view, std::string_view, std::string_view>;
    // The keys are views into the label strings of tests, so no text is copied. That holds because
    // tests outlives this local map and is not changed meanwhile.
    std::map<labelKey, tmpl::Value> labelViews;
    tmpl::List out;
    out.reserve(tests.size());
    for (const auto& s : tests) {
        tmpl::List ls;
        ls.reserve(s.Labels.size());
        for (const auto& l : s.Labels) {
            // try_emplace first puts in an empty value and tells whether the key was new; Label
            // runs only then. The key has name, description and colour, so labels that differ in
            // one of them keep separate views.
            auto [it, added] = labelViews.try_emplace(labelKey{l.Name, l.Description, l.Color});
            if (added) it->second = Label(l);
            ls.push_back(it->second);
        }
        // Stays empty for a test without versions, so Changed can be tested as a whole in the
        // template.
        tmpl::Value change;
        if (s.VersionCount > 0) {
            // The text is made once and used twice. The minute form must be cut from it before the
            // record below takes it by move: "2024-03-05T14:07:09+0000" gives "2024-03-05 14:07".
            std::string iso = isoOf(s.Newest.CreationDate.UTC().Parts());
            std::string minute = iso.substr(0, iso.find('T') + 6);
            minute[iso.find('T')] = ' ';
            change = tmpl::Value::Record(changed, {{"ISO", std::move(iso)}, {"DateTime", std::move(minute)}});
        }
        const bool isCase = s.Kind == test::TestKind::Case;
        out.push_back(
            tmpl::Value::Record(row, {{"Name", s.Name},
                                      {"Path", escapedPath(s.Project) + (isCase ? "testcases/" : "testsequences/") +
                                                   platform::http::PathEscape(s.Name) + "/"},
                                      {"Labels", ls.empty() ? tmpl::Value() : tmpl::Value(std::move(ls))},
                                      {"VersionCount", static_cast<std::int64_t>(s.VersionCount)},
                                      {"Changed", std::move(change)}}));
    }
    return tmpl::Value(std::move(out));
}

// Views one sequence of a list from its outline: the newest version with its cases as name, link
// and step count. The total duration is summed here from the cases' newest versions instead of
// being read from the sequence.
tmpl::Value SequenceListEntry(const store::SequenceOutline& o) {
    const store::SequenceSummary& s = o.Summary;
    tmpl::List newest;
    // Without versions the whole block is skipped, so the entry has an empty version list and no
    // durations.
    if (s.VersionCount > 0) {
        domain::duration::Duration sum;
        tmpl::List cases;
        cases.reserve(o.Cases.size());
        for (const auto& c : o.Cases) {
            // Add returns the new total, so the result has to be assigned back.
            sum = sum.Add(c.Newest.Duration);
            // The case links use the sequence's project, as the outline's cases are taken to lie
            // in the same one.
            cases.push_back(tmpl::Value::Record(
                "Case",
                tmpl::Map{{"Name", c.Name},
                          {"Path", escapedPath(s.Project) + "testcases/" + platform::http::PathEscape(c.Name) + "/"},
                          {"StepCount", c.Newest.StepCount}}));
        }
        tmpl::List preconditions;
        for (const auto& p : o.Preconditions) preconditions.push_back(Precondition(p));
        // A shortened SequenceVersion: the case records inside hold no versions, so templates
        // written for the full view do not fit it.
        newest.push_back(tmpl::Value::Record(
            "SequenceVersion",
            tmpl::Map{{"VersionNr", s.Newest.VersionNr},
                      {"Description", o.Description},
                      {"Preconditions", tmpl::Value(std::move(preconditions))},
                      {"Cases", tmpl::Value(std::move(cases))},
                      {"SequenceInfo",
                       tmpl::Value::Record("SequenceInfo",
                                           tmpl::Map{{"Versions", sutVersions(s.Versions)},
                                                     {"DurationHours", static_cast<int>(std::trunc(sum.Hours()))},
                                                     {"DurationMin", sum.GetMinuteInHour()}})}}));
    }
    // DurationHours above is cut towards zero: a total whose Hours() is 1.5 shows 1 hour, and the
    // part left over is expressed by DurationMin.
    return tmpl::Value::Record("Sequence", tmpl::Map{{"Id", s.Id},
                                                     {"Name", s.Name},
                                                     {"Labels", labels(s.Labels)},
                                                     {"SequenceVersions", tmpl::Value(std::move(newest))},
                                                     {"VersionCount", static_cast<std::int64_t>(s.VersionCount)},
                                                     {"ID", ID(s.ID())},
                                                     {"Path", escapedPath(s.Project) + "testsequences/" +
                                                                  platform::http::PathEscape(s.Name) + "/"}});
}

// Views what was recorded for one step. Action and expected result are not part of the protocol;
// ProtocolSteps joins them from the case version.
tmpl::Value StepProtocol(const test::StepExecutionProtocol& p) {
    static const tmpl::Shape shape("StepExecutionProtocol",
                                   {"NeededTime", "ObservedBehavior", "Result", "Comment", "Visited"});
    return tmpl::Value::Record(shape, {{"NeededTime", Duration(p.NeededTime)},
                                       {"ObservedBehavior", p.ObservedBehavior},
                                       {"Result", Result(p.Result)},
                                       {"Comment", p.Comment},
                                       {"Visited", p.Visited}});
}

// The precondition's result is passed on as stored and not through Result(), so it has no Label or
// Symbol fields to read.
tmpl::Value PreconditionResult(const test::PreconditionResult& p) {
    static const tmpl::Shape shape("PreconditionResult", {"Precondition", "Result"});
    return tmpl::Value::Record(shape, {{"Precondition", Precondition(p.Precondition)}, {"Result", p.Result}});
}

// Views a case protocol with its precondition results and step protocols. NeededTime is worked out
// by the protocol, and OtherNeededTime is the stored part beside it.
tmpl::Value CaseProtocol(const test::CaseExecutionProtocol& p) {
    static const tmpl::Shape shape(
        "CaseExecutionProtocol",
        {"TestVersion", "ProtocolNr", "SUTVersion", "SUTVariant", "ExecutionDate", "UserName", "IsAnonymous",
         "PreconditionResults", "StepProtocols", "Result", "Comment", "OtherNeededTime", "NeededTime"});
    return tmpl::Value::Record(
        shape,
        {
            {"TestVersion", ID(p.TestVersion)},
            {"ProtocolNr", p.ProtocolNr},
            {"SUTVersion", p.SUTVersion},
            {"SUTVariant", p.SUTVariant},
            {"ExecutionDate", Time(p.ExecutionDate)},
            {"UserName", p.IsAnonymous ? std::string() : p.UserName},
            {"IsAnonymous", p.IsAnonymous},
            {"PreconditionResults",
             listOf(p.PreconditionResults, [](const test::PreconditionResult& r) { return PreconditionResult(r); })},
            {"StepProtocols",
             listOf(p.StepProtocols, [](const test::StepExecutionProtocol& s) { return StepProtocol(s); })},
            {"Result", Result(p.Result)},
            {"Comment", p.Comment},
            {"OtherNeededTime", Duration(p.OtherNeededTime)},
            {"NeededTime", Duration(p.GetNeededTime())},
        });
}

// Views a sequence run. The case protocols appear as IDs only, so a page that shows their results
// has to load and view them itself.
tmpl::Value SequenceProtocol(const test::SequenceExecutionProtocol& p) {
    static const tmpl::Shape shape(
        "SequenceExecutionProtocol",
        {"TestVersion", "ProtocolNr", "Result", "SUTVersion", "SUTVariant", "ExecutionDate", "UserName", "IsAnonymous",
         "PreconditionResults", "CaseExecutionProtocols", "OtherNeededTime"});
    return tmpl::Value::Record(
        shape,
        {
            {"TestVersion", ID(p.TestVersion)},
            {"ProtocolNr", p.ProtocolNr},
            {"Result", Result(p.Result)},
            {"SUTVersion", p.SUTVersion},
            {"SUTVariant", p.SUTVariant},
            {"ExecutionDate", Time(p.ExecutionDate)},
            {"UserName", p.IsAnonymous ? std::string() : p.UserName},
            {"IsAnonymous", p.IsAnonymous},
            {"PreconditionResults",
             listOf(p.PreconditionResults, [](const test::PreconditionResult& r) { return PreconditionResult(r); })},
            {"CaseExecutionProtocols",
             listOf(p.CaseExecutionProtocols, [](const domain::id::ProtocolID& id) { return ID(id); })},
            {"OtherNeededTime", Duration(p.OtherNeededTime)},
        });
}

namespace {
// Returns a new record with one field added or replaced; the view passed in is not changed. The
// fields are copied into a map first, and the record type is kept. No method table is handed on,
// which suits the protocol views used here, as they have none.
tmpl::Value withField(const tmpl::Value& view, std::string key, tmpl::Value value) {
    tmpl::Map fields;
    for (const auto& [k, v] : view.Fields()) fields.emplace(k, *v);
    // insert_or_assign and not emplace, so that a field already present takes the new value.
    fields.insert_or_assign(std::move(key), std::move(value));
    return tmpl::Value::Record(std::string(view.RecordType()), std::move(fields));
}
// Adds the protocol's JSON text as a string field, which the four form views below have in common.
tmpl::Value withJSON(const tmpl::Value& view, std::string json) {
    return withField(view, "JSON", tmpl::Value(std::move(json)));
}
}  // namespace

// A case protocol for a list, with a link to its page, such as "/o/p/protocols/testcases/Login/3"
// for protocol 3 of the case Login.
tmpl::Value CaseProtocolEntry(const test::CaseExecutionProtocol& p) {
    return withField(
        CaseProtocol(p), "Path",
        tmpl::Value(escapedPath(p.TestVersion) + "protocols/testcases/" +
                    platform::http::PathEscape(p.TestVersion.Test()) + "/" + std::to_string(p.ProtocolNr)));
}

// As CaseProtocolEntry, for a protocol whose case may be gone. Both branches set Path and
// CaseDeleted, so a template can read them in either state.
tmpl::Value LinkedCaseProtocolEntry(const test::CaseExecutionProtocol& p, bool caseDeleted) {
    if (!caseDeleted) return withField(CaseProtocolEntry(p), "CaseDeleted", tmpl::Value(false));
    // Starts from the plain protocol view, since a link would only be replaced by the empty path.
    return withField(withField(CaseProtocol(p), "Path", tmpl::Value(std::string())), "CaseDeleted", tmpl::Value(true));
}

// The counterpart for sequence runs; its link differs in the "testsequences" segment.
tmpl::Value SequenceProtocolEntry(const test::SequenceExecutionProtocol& p) {
    return withField(
        SequenceProtocol(p), "Path",
        tmpl::Value(escapedPath(p.TestVersion) + "protocols/testsequences/" +
                    platform::http::PathEscape(p.TestVersion.Test()) + "/" + std::to_string(p.ProtocolNr)));
}

// One line of a summary. The name comes from the caller because the protocol knows its test just
// by ID.
tmpl::Value CaseSummary(const std::string& name, const test::CaseExecutionProtocol& p) {
    static const tmpl::Shape shape("caseSummary", {"Result", "Name", "Comment", "NeededTime"});
    return tmpl::Value::Record(shape, {{"Result", Result(p.Result)},
                                       {"Name", name},
                                       {"Comment", p.Comment},
                                       {"NeededTime", Duration(p.GetNeededTime())}});
}

// Joins what was recorded with the text of the steps, by position. The caller must pass the
// version the protocol was run against, or results would stand beside the wrong steps.
tmpl::Value ProtocolSteps(const test::CaseExecutionProtocol& p, const test::CaseVersion& v) {
    static const tmpl::Shape shape("ProtocolStep", {"Number", "Action", "ExpectedResult", "Result", "ObservedBehavior",
                                                    "Comment", "NeededTime", "Visited"});
    tmpl::List rows;
    rows.reserve(p.StepProtocols.size());
    for (std::size_t i = 0; i < p.StepProtocols.size(); ++i) {
        const auto& s = p.StepProtocols[i];
        // A protocol may have more entries than the version has steps. With three entries and two
        // steps, the third row has number 3, blank Action and ExpectedResult, and its recorded
        // result. Steps beyond the last entry get no row.
        const test::Step* step = i < v.Steps.size() ? &v.Steps[i] : nullptr;
        rows.push_back(tmpl::Value::Record(shape, {
                                                      {"Number", static_cast<std::int64_t>(i + 1)},
                                                      {"Action", step ? step->Action : std::string()},
                                                      {"ExpectedResult", step ? step->ExpectedResult : std::string()},
                                                      {"Result", Result(s.Result)},
                                                      {"ObservedBehavior", s.ObservedBehavior},
                                                      {"Comment", s.Comment},
                                                      {"NeededTime", Duration(s.NeededTime)},
                                                      {"Visited", s.Visited},
                                                  }));
    }
    return tmpl::Value(std::move(rows));
}

// The protocol view for a form, with the protocol itself as JSON beside the readable fields.
tmpl::Value CaseProtocolForm(const test::CaseExecutionProtocol& p) {
    return withJSON(CaseProtocol(p), platform::json::Marshal(p));
}

tmpl::Value SequenceProtocolForm(const test::SequenceExecutionProtocol& p) {
    return withJSON(SequenceProtocol(p), platform::json::Marshal(p));
}

// For callers that already hold the JSON. The text is used as given and is not compared with p, so
// both must describe the same protocol.
tmpl::Value CaseProtocolForm(const test::CaseExecutionProtocol& p, std::string json) {
    return withJSON(CaseProtocol(p), std::move(json));
}

tmpl::Value SequenceProtocolForm(const test::SequenceExecutionProtocol& p, std::string json) {
    return withJSON(SequenceProtocol(p), std::move(json));
}

// The action text comes from the caller, since a step protocol does not hold it.
tmpl::Value StepSummary(const std::string& action, const test::StepExecutionProtocol& p) {
    static const tmpl::Shape shape("stepSummary", {"Action", "Result", "ObservedBehavior", "Comment", "NeededTime"});
    return tmpl::Value::Record(shape, {{"Action", action},
                                       {"Result", Result(p.Result)},
                                       {"ObservedBehavior", p.ObservedBehavior},
                                       {"Comment", p.Comment},
                                       {"NeededTime", Duration(p.NeededTime)}});
}

namespace {

// A stored file's path as a link: a leading "/" and each segment percent-encoded once.
std::string fileLink(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // A leading "/" is skipped because the loop writes one before each segment; otherwise the link
    // would start with two.
    if (path.starts_with('/')) start = 1;
    // The bound is inclusive, so an empty last segment is kept: "a/" gives "/a/", and an empty
    // path gives "/". After the last segment start is size + 1, which ends the loop.
    while (start <= path.size()) {
        // find gives npos on the last segment, and min turns that into the end of the text. "img/a
        // b.png" is cut at 3 and gives "/img/a%20b.png".
        const std::size_t end = std::min(path.find('/', start), path.size());
        out += '/';
        out += platform::http::PathEscape(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

// Views one entry of a task list with links to its project and test. Links whose parts are missing
// become empty strings, so a template can test them before it prints an anchor.
tmpl::Value TaskItem(const domain::task::Item& item) {
    // Everything that is not a case reference is treated as a sequence, also in the link below.
    const bool isCase = item.Reference.Type == domain::task::TestCaseReference;
    // A test link needs owner, project and test; with one of them empty the path would have a gap.
    const bool named =
        !item.ProjectID.Owner().empty() && !item.ProjectID.Project().empty() && !item.Reference.ID.empty();
    return tmpl::Value::Record(
        "Item",
        tmpl::Map{
            {"Index", static_cast<std::int64_t>(item.Index)},
            {"Author", item.Author.String()},
            {"Owner", item.ProjectID.Owner()},
            {"Project", item.ProjectID.Project()},
            {"ProjectPath", item.ProjectID.Owner().empty() ? std::string() : escapedPath(item.ProjectID)},
            {"ProjectImage", item.ProjectImage},
            {"ImagePath", fileLink(item.ProjectImage.empty() ? "static/img/placeholder.svg" : item.ProjectImage)},
            {"Type", static_cast<std::int64_t>(item.Type)},
            {"Reference", tmpl::Map{{"ID", item.Reference.ID},
                                    {"Type", static_cast<std::int64_t>(item.Reference.Type)},
                                    {"IsCase", isCase}}},
            {"TestPath", named ? escapedPath(item.ProjectID) + (isCase ? "testcases/" : "testsequences/") +
                                     platform::http::PathEscape(item.Reference.ID) + "/"
                               : std::string()},
            {"Deadline", Time(item.Deadline)},
            {"HasDeadline", !item.Deadline.IsZero()},
            {"CreationDate", Time(item.CreationDate)},
            {"Done", item.Done},
        });
}

// Views the list three ways: complete, open and done, each in the order of the tasks.
tmpl::Value TaskList(const domain::task::List& list) {
    tmpl::List all, open, done;
    all.reserve(list.Tasks.size());
    for (const auto& item : list.Tasks) {
        // The item is viewed once and put in two lists. The copy for open or done has to come
        // first, because the last use moves the value away.
        tmpl::Value v = TaskItem(item);
        (item.Done ? done : open).push_back(v);
        all.push_back(std::move(v));
    }
    // The counts are taken before the lists are moved into the record; read later, they would come
    // from emptied vectors.
    const auto openCount = static_cast<std::int64_t>(open.size());
    const auto doneCount = static_cast<std::int64_t>(done.size());
    return tmpl::Value::Record("List", tmpl::Map{
                                           {"Username", list.Username},
                                           {"Tasks", tmpl::Value(std::move(all))},
                                           {"Open", tmpl::Value(std::move(open))},
                                           {"Done", tmpl::Value(std::move(done))},
                                           {"OpenCount", openCount},
                                           {"DoneCount", doneCount},
                                       });
}

namespace {

// Puts a comment's own data together with views of the people around it, which the caller prepares
// and may leave empty.
tmpl::Value commentWith(const domain::comment::Comment& c, tmpl::Value author, tmpl::Value role,
                        tmpl::Value requester) {
    static const tmpl::Shape shape("Comment", {"Id", "CreatedAt", "UpdatedAt", "AuthorId", "Text", "TestVersionNr",
                                               "IsCase", "IsEdit", "Author", "AuthorRole", "Requester"});
    tmpl::Value created = Time(c.CreatedAt);
    tmpl::Value updated = c.UpdatedAt == c.CreatedAt ? created : Time(c.UpdatedAt);  // not edited: one view
    return tmpl::Value::Record(shape, {
                                          {"Id", c.Id},
                                          {"CreatedAt", std::move(created)},
                                          {"UpdatedAt", std::move(updated)},
                                          {"AuthorId", c.AuthorId},
                                          {"Text", c.Text},
                                          {"TestVersionNr", c.TestVersionNr},
                                          {"IsCase", c.IsCase},
                                          {"IsEdit", c.IsEdit},
                                          {"Author", std::move(author)},
                                          {"AuthorRole", std::move(role)},
                                          {"Requester", std::move(requester)},
                                      });
}

}  // namespace

// Author, role and requester may each be null and then show as empty values: User handles that for
// the two users, while the role is checked here.
tmpl::Value Comment(const domain::comment::Comment& c) {
    return commentWith(c, User(c.Author.get()), c.AuthorRole ? Role(*c.AuthorRole) : tmpl::Value(),
                       User(c.Requester.get()));
}

// Views the texts and element IDs of a delete dialog, turning each into a std::string for the
// record.
tmpl::Value DeleteMessage(const domain::modal::DeleteMessage& m) {
    return tmpl::Value::Record("DeleteMessage", tmpl::Map{{"Header", std::string(m.Header)},
                                                          {"Message", std::string(m.Message)},
                                                          {"ModalID", std::string(m.ModalID)},
                                                          {"DeleteButtonID", std::string(m.DeleteButtonID)}});
}

namespace {

// When a protocol was recorded in the minute-exact form the matrix prints: "YYYY-MM-DD HH:MM".
std::string minuteOf(const timeutil::Time& t) { return dateTimeOf(isoOf(t.UTC().Parts())); }

// The matrix holds what the page prints and no more: per test its name, its page and where its
// protocols are; per variant the column names; per cell the version, the result and, for a
// stored protocol, its number and date. Each test's record is shared by its rows of every
// variant and each column name by its cells (values share their storage).
template <class P>
tmpl::Value dashboardMatrix(std::string_view kind, const project::Project& p,
                            const std::vector<store::TestSummary>& tests, const domain::dashboard::Matrix& m,
                            const std::vector<P>& protocols) {
    // One shape per level of the nested result, from the matrix through elements and rows down to
    // cells. They are set up once per protocol type, as statics in a template belong to its
    // instantiation.
    static const tmpl::Shape testShape("DashboardTest", {"Name", "Path", "ProtocolsPath"});
    static const tmpl::Shape cellShape("DashboardCell", {"Version", "Result", "HasProtocol", "ProtocolNr", "Date"});
    static const tmpl::Shape rowShape("DashboardRow", {"Test", "Cells"});
    static const tmpl::Shape elementShape("DashboardElement", {"Versions", "Variant", "Results"});
    static const tmpl::Shape matrixShape("DashboardMatrix", {"Kind", "Tests", "Versions", "DashboardElements"});

    // The kind is put into the links unescaped and doubles as a path segment, so it has to be the
    // plain segment that the test pages use, such as "testcases".
    const std::string protocolsBase = "/" + platform::http::PathEscape(p.Owner.String()) + "/" +
                                      platform::http::PathEscape(p.Name) + "/protocols/" + std::string(kind) + "/";
    tmpl::List testViews;
    testViews.reserve(tests.size());
    for (const auto& t : tests) {
        // The escaped name is used in both links, while Name keeps the readable text.
        const std::string name = platform::http::PathEscape(t.Name);
        testViews.push_back(
            tmpl::Value::Record(testShape, {{"Name", t.Name},
                                            {"Path", escapedPath(t.Project) + std::string(kind) + "/" + name + "/"},
                                            {"ProtocolsPath", protocolsBase + name + "/"}}));
    }

    const std::size_t nv = m.Versions.size();
    std::vector<tmpl::Value> columns;
    columns.reserve(nv);
    tmpl::List versionViews;
    versionViews.reserve(nv);
    for (const auto& v : m.Versions) {
        // columns and versionViews grow together, so an index stands for the same version in both.
        // A null version takes up its place with an empty name; skipping it would shift the cells
        // to the right of it.
        columns.emplace_back(v ? v->Name : std::string());
        versionViews.push_back(v ? Version(*v) : tmpl::Value());
    }
    // Made once and then used by the matrix and by each variant's element.
    const tmpl::Value versions(std::move(versionViews));

    tmpl::List elements;
    elements.reserve(m.Variants.size());
    for (std::size_t x = 0; x < m.Variants.size(); ++x) {
        tmpl::List rows;
        rows.reserve(m.Tests);
        for (std::size_t t = 0; t < m.Tests; ++t) {
            // The row holds the cells of one variant and one test, and is indexed by version in
            // the order of m.Versions.
            const domain::dashboard::Cell* row = m.Row(x, t);
            tmpl::List cells;
            cells.reserve(nv);
            for (std::size_t v = 0; v < nv; ++v) {
                // A protocol that found the test not applicable is shown as such, without its link.
                const P* protocol = row[v].Protocol >= 0 && row[v].Result != test::NotApplicable
                                        ? &protocols[static_cast<std::size_t>(row[v].Protocol)]
                                        : nullptr;
                // Number, date and the flag depend on this one condition, so they agree: a passed
                // cell whose protocol has number 7 shows 7 and its date, while number 0 leaves
                // both empty and HasProtocol false.
                const bool stored = protocol != nullptr && protocol->ProtocolNr > 0;
                cells.push_back(tmpl::Value::Record(
                    cellShape, {{"Version", columns[v]},
                                {"Result", Result(row[v].Result)},
                                {"HasProtocol", stored},
                                {"ProtocolNr", stored ? tmpl::Value(protocol->ProtocolNr) : tmpl::Value()},
                                {"Date", stored ? tmpl::Value(minuteOf(protocol->ExecutionDate)) : tmpl::Value()}}));
            }
            // The matrix counts its tests separately from the list passed in; a row beyond the
            // list gets an empty test instead of reading past its end.
            rows.push_back(tmpl::Value::Record(rowShape, {{"Test", t < testViews.size() ? testViews[t] : tmpl::Value()},
                                                          {"Cells", tmpl::Value(std::move(cells))}}));
        }
        elements.push_back(tmpl::Value::Record(
            elementShape,
            {{"Versions", versions}, {"Variant", variant(m.Variants[x])}, {"Results", tmpl::Value(std::move(rows))}}));
    }
    // testViews may be moved only now, as the rows above read from it until the loop ends.
    return tmpl::Value::Record(matrixShape, {{"Kind", kind},
                                             {"Tests", tmpl::Value(std::move(testViews))},
                                             {"Versions", versions},
                                             {"DashboardElements", tmpl::Value(std::move(elements))}});
}

}  // namespace

// The two public overloads give the template its protocol type, cases here and sequences below.
// The template itself stays internal and needs just ProtocolNr and ExecutionDate from a protocol.
tmpl::Value DashboardMatrix(std::string_view kind, const project::Project& p,
                            const std::vector<store::TestSummary>& tests, const domain::dashboard::Matrix& m,
                            const std::vector<domain::test::CaseExecutionProtocol>& protocols) {
    return dashboardMatrix(kind, p, tests, m, protocols);
}

tmpl::Value DashboardMatrix(std::string_view kind, const project::Project& p,
                            const std::vector<store::TestSummary>& tests, const domain::dashboard::Matrix& m,
                            const std::vector<domain::test::SequenceExecutionProtocol>& protocols) {
    return dashboardMatrix(kind, p, tests, m, protocols);
}

}  // namespace qrv::web::views
