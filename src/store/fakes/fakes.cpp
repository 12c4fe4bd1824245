/*
 * Keeps users, groups, settings, projects, tests, comments, protocols and tasks in memory and
 * answers as the database stores do. An operation locks its fake's mu_, asks take(Op) for an error
 * to return in its place, and then works on its containers; the Put methods fill a fake without
 * asking take. Methods built on another public method leave the locking to it. Comments may ask
 * the Users fake for authors, and Protocols may ask the Cases fake for cases. Look-ups return
 * copies, so a caller cannot change what is stored through a result.
 */
#include "store/fakes/fakes.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/timeutil/timeutil.h"
#include "store/storeuploads/storeuploads.h"

namespace qrv::store::fakes {

namespace test = domain::test;
namespace task = domain::task;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;

namespace {

// The unexpected value converts to whichever expected type the caller returns, so the same helper
// serves methods with and without a result.
std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// The case flag of a TestID plays no part in the stores' look-ups.
TestID keyOf(const TestID& id, bool isCase) { return TestID(ProjectID(id), id.Test(), isCase); }

template <class Map>
auto byName(const Map& m) {
    std::vector<typename Map::mapped_type> out;
    for (const auto& [_, v] : m) out.push_back(v);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
}

// A project as the store reads it: without an image of its own it shows the placeholder.
domain::project::Project asRead(domain::project::Project p) {
    if (p.Image.empty()) p.Image = std::string(storeuploads::kPlaceholderImage);
    return p;
}

// The text a time has once stored, with an empty text for the zero time. Tasks::Add compares times
// in this form, so a difference that the stored form does not show does not count as one.
std::string storedTime(const platform::timeutil::Time& t) {
    return t.IsZero() ? std::string() : platform::timeutil::FormatStored(t);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Users::Put(const domain::user::User& u, std::string password) {
    std::lock_guard lock(mu_);
    // Replaces the whole entry, including the password. With an empty password the user can be
    // looked up but Validate refuses the sign-in.
    users_.insert_or_assign(u.Name, Entry{u, std::move(password)});
}

// Inserts a user or merges into the one of the same name. Names held by other owners and mail
// addresses of other users are not compared here; AddNew and Register do the name check, and
// Register the address check.
Status Users::Add(const domain::user::PasswordUser& u) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    auto it = users_.find(u.Name);
    if (it == users_.end()) {
        // The cast cuts the password off the user record; it is kept beside it in the entry, so
        // the users handed out by Get and List do not carry it.
        users_.emplace(u.Name, Entry{static_cast<const domain::user::User&>(u), u.Password});
        return {};
    }
    // The stored user keeps its administrator flag and the texts the new one leaves empty.
    auto& stored = it->second.user;
    if (!u.DisplayName.empty()) stored.DisplayName = u.DisplayName;
    if (!u.Email.empty()) stored.Email = u.Email;
    if (!u.RegistrationDate.IsZero()) stored.RegistrationDate = u.RegistrationDate;
    // Unlike the texts above, the password is replaced even by an empty one, after which Validate
    // refuses this user.
    it->second.password = u.Password;
    return {};
}

void Users::PutOtherOwner(const std::string& name) {
    std::lock_guard lock(mu_);
    // Reserves a name for an owner that is not a user. AddNew and Register treat it as taken,
    // while the look-ups and the sign-in do not see it.
    otherOwners_.insert(name);
}

// A taken name is an ordinary answer, false, and leaves the stored user as it is; the error side
// is left to what take hands back.
std::expected<bool, Error> Users::AddNew(const domain::user::PasswordUser& u) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::AddNew)) return std::unexpected(*e);
    if (users_.contains(u.Name) || otherOwners_.contains(u.Name)) return false;
    users_.emplace(u.Name, Entry{static_cast<const domain::user::User&>(u), u.Password});
    return true;
}

// Since a name and a mail address both work as sign-in identifiers, each new one is compared with
// the names and the addresses in use. If user u1 has the address m1, a newcomer named m1 gets
// NameTaken, and a newcomer u2 who gives u1 as address gets EmailTaken. Otherwise one identifier
// could lead to two users. The name is checked first, so it decides the answer when both are
// taken.
std::expected<Registration, Error> Users::Register(const domain::user::PasswordUser& u) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Register)) return std::unexpected(*e);
    if (users_.contains(u.Name) || otherOwners_.contains(u.Name)) return Registration::NameTaken;
    for (const auto& [_, entry] : users_) {
        if (entry.user.Email == u.Name) return Registration::NameTaken;
    }
    // Users without an address do not clash with each other, so an empty one skips both
    // comparisons.
    if (!u.Email.empty()) {
        for (const auto& [_, entry] : users_) {
            if (entry.user.Email == u.Email) return Registration::EmailTaken;
        }
        if (users_.contains(u.Email)) return Registration::EmailTaken;
    }
    users_.emplace(u.Name, Entry{static_cast<const domain::user::User&>(u), u.Password});
    return Registration::Added;
}

// An unknown user is a success with an empty optional, not an error. Callers have to test both
// levels: first the expected, then the optional inside.
std::expected<std::optional<domain::user::User>, Error> Users::Get(const ActorID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    auto it = users_.find(id.Actor());
    if (it == users_.end()) return std::optional<domain::user::User>{};
    return it->second.user;
}

std::expected<std::optional<domain::user::User>, Error> Users::GetByMail(std::string_view mail) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetByMail)) return std::unexpected(*e);
    if (mail.empty()) return std::optional<domain::user::User>{};  // an empty address is no key
    for (const auto& [_, entry] : users_) {
        if (entry.user.Email == mail) return entry.user;
    }
    return std::optional<domain::user::User>{};
}

std::expected<std::vector<domain::user::User>, Error> Users::List() {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::List)) return std::unexpected(*e);
    std::vector<domain::user::User> out;
    for (const auto& [_, entry] : users_) out.push_back(entry.user);  // the map is ordered by name
    return out;
}

// Looks for a user of that name first and for a mail address second, so a name wins over an equal
// address. The caller holds mu_, and the returned pointer leads into the map, so it must not be
// used after the lock is released.
const Users::Entry* Users::signinEntry(std::string_view identifier) const {
    if (auto it = users_.find(std::string(identifier)); it != users_.end()) return &it->second;
    for (const auto& [_, entry] : users_) {
        if (!entry.user.Email.empty() && entry.user.Email == identifier) return &entry;
    }
    return nullptr;
}

// Turns a name or a mail address into the user's name. No password is involved, so a result says
// that the user exists and not that a sign-in would succeed.
std::expected<std::optional<std::string>, Error> Users::Resolve(std::string_view identifier) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Resolve)) return std::unexpected(*e);
    const Entry* found = signinEntry(identifier);
    if (found == nullptr) return std::optional<std::string>{};
    return found->user.Name;
}

// An unknown identifier, a user without a password and a wrong password give the same empty
// result, so the caller cannot tell which of them it was.
std::expected<std::optional<domain::user::User>, Error> Users::Validate(std::string_view identifier,
                                                                        std::string_view password) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Validate)) return std::unexpected(*e);
    const Entry* found = signinEntry(identifier);
    // A user put without a password never signs in.
    if (found == nullptr || found->password.empty() || found->password != password) {
        return std::optional<domain::user::User>{};
    }
    return found->user;
}

// ---------------------------------------------------------------------------------------------

void Groups::Put(const domain::group::Group& g) {
    std::lock_guard lock(mu_);
    // Keeps the members as given. Add, in contrast, starts a new group with an empty member list,
    // so a group with members has to be set up with Put.
    groups_.insert_or_assign(g.Name, g);
}

Status Groups::Add(const domain::group::Group& g) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    auto it = groups_.find(g.Name);
    if (it == groups_.end()) {
        auto stored = g;
        stored.Members = std::make_shared<domain::group::Members>();  // as the store: members are not stored
        groups_.emplace(g.Name, std::move(stored));
        return {};
    }
    if (!g.Description.empty()) it->second.Description = g.Description;
    // The default visibility counts as not given. An update can therefore not set a group back to
    // that value; the stored one stays.
    if (g.Visibility != domain::visibility::Visibility{}) it->second.Visibility = g.Visibility;
    if (!g.CreationDate.IsZero()) it->second.CreationDate = g.CreationDate;
    return {};
}

// The members are those that Put gave. A later Add of the same group updates its texts, visibility
// and date but leaves the member list alone.
std::expected<std::optional<domain::group::Group>, Error> Groups::Get(const ActorID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    auto it = groups_.find(id.Actor());
    if (it == groups_.end()) return std::optional<domain::group::Group>{};
    return it->second;
}

std::expected<std::vector<domain::group::Group>, Error> Groups::List() {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::List)) return std::unexpected(*e);
    std::vector<domain::group::Group> out;
    for (const auto& [_, g] : groups_) out.push_back(g);
    return out;
}

// ---------------------------------------------------------------------------------------------

void Owners::Put(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
}

// Answers from the names given to Put. The Users and Groups fakes do not report theirs, so an
// owner that is to exist here has to be put here too.
std::expected<bool, Error> Owners::Exists(const ActorID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Exists)) return std::unexpected(*e);
    return names_.contains(id.Actor());
}

// ---------------------------------------------------------------------------------------------

void SystemSettings::Put(const domain::system::SystemSettings& s) {
    std::lock_guard lock(mu_);
    // Keeps the Id as given. With an Id of 0 the settings can be read, but UpdateSystemSettings
    // treats them as no record and changes nothing.
    settings_ = s;
}

std::expected<domain::system::SystemSettings, Error> SystemSettings::GetSystemSettings() {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetSystemSettings)) return std::unexpected(*e);
    return settings_;
}

Status SystemSettings::InsertSystemSettings(domain::system::SystemSettings& settings) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::InsertSystemSettings)) return std::unexpected(*e);
    // Written to the caller's record as well, which is why the parameter is not const. From an
    // empty fake the first insert gives Id 1 and the next one Id 2; the older record is replaced,
    // not kept beside it.
    settings.Id = settings_.Id + 1;
    settings_ = settings;
    return {};
}

Status SystemSettings::UpdateSystemSettings(const domain::system::SystemSettings& settings) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::UpdateSystemSettings)) return std::unexpected(*e);
    if (settings_.Id == 0) return {};  // no record stored: an update of no row
    // An empty text means not given, so an update cannot clear a stored text.
    auto keepEmptied = [](std::string& stored, const std::string& given) {
        if (!given.empty()) stored = given;
    };
    // The five flags are copied whether set or not, since false is a real value for them. Sending
    // IsDisplayGlobalMessage as false with an empty GlobalMessage thus hides the message but keeps
    // its text. The caller has to fill in each flag, even those it does not mean to change.
    settings_.IsDisplayGlobalMessage = settings.IsDisplayGlobalMessage;
    settings_.IsAccessAllowed = settings.IsAccessAllowed;
    settings_.IsRegistrationAllowed = settings.IsRegistrationAllowed;
    settings_.IsEmailVerification = settings.IsEmailVerification;
    settings_.IsGlobalMessageExpirationDate = settings.IsGlobalMessageExpirationDate;
    keepEmptied(settings_.GlobalMessage, settings.GlobalMessage);
    keepEmptied(settings_.GlobalMessageType, settings.GlobalMessageType);
    keepEmptied(settings_.GlobalMessageTimeStamp, settings.GlobalMessageTimeStamp);
    if (!settings.GlobalMessageExpirationDate.IsZero()) {
        settings_.GlobalMessageExpirationDate = settings.GlobalMessageExpirationDate;
    }
    keepEmptied(settings_.GlobalMessageExpirationDateUnix, settings.GlobalMessageExpirationDateUnix);
    return {};
}

// ---------------------------------------------------------------------------------------------

void Projects::Put(const domain::project::Project& p) {
    std::lock_guard lock(mu_);
    // Stores the project without checking that its members' roles exist, so a test can set up a
    // state that Add would refuse.
    projects_.insert_or_assign(p.ID(), p);
}

// Replaces a stored project as a whole, apart from its image; fields left empty are emptied,
// unlike in Users::Add and Groups::Add. The roles are checked before anything is written, so a
// refused project leaves the stored one as it was.
Status Projects::Add(const domain::project::Project& p) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    // As the store: every membership needs a role the project has.
    for (const auto& [_, m] : p.UserMembers) {
        if (!p.Roles.contains(m.Role)) return fail(fmt::format("no role with the name {}", m.Role.String()));
    }
    auto stored = p;
    // An emptied image keeps the stored one.
    if (auto it = projects_.find(p.ID()); it != projects_.end() && stored.Image.empty())
        stored.Image = it->second.Image;
    projects_.insert_or_assign(p.ID(), std::move(stored));
    return {};
}

Status Projects::Delete(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Delete)) return std::unexpected(*e);
    // erase returns the number of entries removed, so 0 means that there was no such project.
    if (projects_.erase(id) == 0) return fail(fmt::format("no project with name \"{}\"", id.Project()));
    return {};
}

std::expected<bool, Error> Projects::Exists(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Exists)) return std::unexpected(*e);
    return projects_.contains(id);
}

std::expected<std::optional<domain::project::Project>, Error> Projects::Get(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    auto it = projects_.find(id);
    if (it == projects_.end()) return std::optional<domain::project::Project>{};
    // The placeholder is put into the returned copy alone; the stored project keeps its empty
    // image.
    return asRead(it->second);
}

// The shared body of the project lists. The operation is passed in so that take can fail each list
// separately. keep runs while mu_ is held, so it must not call back into this fake. The result is
// sorted by name because the map is ordered by project id and not by name.
template <class Keep>
Projects::List Projects::listWhere(Op op, Keep keep) {
    std::lock_guard lock(mu_);
    if (auto e = take(op)) return std::unexpected(*e);
    std::vector<domain::project::Project> out;
    for (const auto& [_, p] : projects_) {
        if (keep(p)) out.push_back(asRead(p));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
}

namespace {
// Having an entry in UserMembers is enough; the role in it plays no part. An owner counts as a
// member only with an entry of his own.
bool isMember(const domain::project::Project& p, const ActorID& actor) { return p.UserMembers.contains(actor); }
}  // namespace

Projects::List Projects::ListAll() {
    return listWhere(Op::ListAll, [](const auto&) { return true; });
}
// Public and internal projects are listed for any actor, private ones for members. Ownership is
// not looked at here, while ListPrivate goes by ownership and not by membership.
Projects::List Projects::ListForActor(const ActorID& actor) {
    return listWhere(Op::ListForActor, [&](const domain::project::Project& p) {
        return p.Visibility == domain::visibility::Public || p.Visibility == domain::visibility::Internal ||
               isMember(p, actor);
    });
}
Projects::List Projects::ListForMember(const ActorID& actor) {
    return listWhere(Op::ListForMember, [&](const domain::project::Project& p) { return isMember(p, actor); });
}
Projects::List Projects::ListForOwner(const ActorID& actor) {
    return listWhere(Op::ListForOwner, [&](const domain::project::Project& p) { return p.Owner == actor; });
}
Projects::List Projects::ListInternal() {
    return listWhere(Op::ListInternal,
                     [](const domain::project::Project& p) { return p.Visibility == domain::visibility::Internal; });
}
// Lists the private projects the actor owns. A private project he is merely a member of comes from
// ListForMember or ListForActor.
Projects::List Projects::ListPrivate(const ActorID& actor) {
    return listWhere(Op::ListPrivate, [&](const domain::project::Project& p) {
        return p.Visibility == domain::visibility::Private && p.Owner == actor;
    });
}
Projects::List Projects::ListPublic() {
    return listWhere(Op::ListPublic,
                     [](const domain::project::Project& p) { return p.Visibility == domain::visibility::Public; });
}

// ---------------------------------------------------------------------------------------------

void Cases::Put(const test::Case& c) {
    std::lock_guard lock(mu_);
    // The index operator creates an empty case with Id 0 when the key is new, which the next line
    // uses to tell a new case from a stored one.
    auto& stored = cases_[keyOf(c.ID(), true)];
    // The row id is chosen in this order: the one already stored, the one the case carries, the
    // next free one. It is kept in a variable because the assignment below overwrites stored.Id
    // with the caller's value.
    const std::int64_t id = stored.Id != 0 ? stored.Id : (c.Id != 0 ? c.Id : nextID_++);
    stored = c;
    stored.Id = id;
    // Keeps the counter above each id in use. With nextID_ at 1, putting a case with Id 7 moves it
    // to 8, so the next new case cannot get 7 again. An id taken from the counter itself changes
    // nothing more here.
    nextID_ = std::max(nextID_, id + 1);
}

Status Cases::Add(const test::Case& c) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    const TestID key = keyOf(c.ID(), true);
    auto it = cases_.find(key);
    // As the store: a case of that name keeps its row id and the versions stored, and gets those
    // beyond them; a new case gets a row id of its own whatever Id it carries.
    test::Case stored = c;
    stored.Id = it != cases_.end() ? it->second.Id : nextID_++;
    if (it != cases_.end()) {
        const auto& old = it->second.TestCaseVersions;
        // Refused before anything is written, so the stored case stays whole. An update has to
        // carry the full list of versions, old ones included.
        if (c.TestCaseVersions.size() < old.size()) {
            return fail(fmt::format("test case \"{}\" carries {} versions, fewer than the {} stored", c.Name,
                                    c.TestCaseVersions.size(), old.size()));
        }
        // With 3 versions given and 2 stored, fresh is 1: place 0 holds the new version, and
        // places 1 and 2 are overwritten with the two stored ones. Edits to old versions are
        // dropped this way, while the name, the labels and the other fields of the case come from
        // the caller.
        const std::size_t fresh = c.TestCaseVersions.size() - old.size();  // newest first
        for (std::size_t i = 0; i < old.size(); ++i) stored.TestCaseVersions[fresh + i] = old[i];
    }
    // Points each version at the stored key, with the case flag set, whatever the caller filled
    // in. Put does not do this.
    for (auto& v : stored.TestCaseVersions) v.Case = key;
    cases_.insert_or_assign(key, std::move(stored));
    return {};
}

Status Cases::Delete(const test::Case& c) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Delete)) return std::unexpected(*e);
    auto it = cases_.find(keyOf(c.ID(), true));
    if (it == cases_.end()) return fail(fmt::format("no test case with name \"{}\"", c.Name));
    // The name is free again; the protocols of the case stay with the protocol store.
    cases_.erase(it);
    return {};
}

std::expected<bool, Error> Cases::Exists(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Exists)) return std::unexpected(*e);
    // True even for a case without versions, which Get and List leave out.
    return cases_.contains(keyOf(id, true));
}

std::expected<std::optional<test::Case>, Error> Cases::Get(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    auto it = cases_.find(keyOf(id, true));
    // A case without versions reads as absent, so callers of Get can rely on at least one version
    // in a case they receive.
    if (it == cases_.end() || it->second.TestCaseVersions.empty()) return std::optional<test::Case>{};
    return it->second;
}

std::expected<std::vector<test::Case>, Error> Cases::List(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::List)) return std::unexpected(*e);
    std::vector<test::Case> out;
    for (const auto& [key, c] : cases_) {
        if (ProjectID(key) == id && !c.TestCaseVersions.empty()) out.push_back(c);
    }
    // The name alone decides the order, as the cases listed here belong to one project.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
}

// Works on the result of List, which does the locking and the error check; an error set for List
// is the one that shows up here. The order is that of List.
std::expected<std::vector<CaseSummary>, Error> Cases::ListCaseSummaries(const ProjectID& id, SummaryParts parts) {
    auto all = List(id);
    if (!all) return std::unexpected(all.error());
    std::vector<CaseSummary> out;
    for (const auto& c : *all) {
        out.push_back(Summarize(c));
        // Empties the part the caller said it does not need, so that a test notices code that asks
        // for a reduced summary and then reads the dropped part.
        if (parts == SummaryParts::WithoutSUTVersions) out.back().Versions = test::SUTVersions::Make();
        if (parts == SummaryParts::WithoutLabels) out.back().Labels = decltype(out.back().Labels)();
    }
    return out;
}

std::expected<std::vector<test::Case>, Error> Cases::ListWholeCases(const ProjectID& id) { return List(id); }

// Returns the cases in the order of the names asked for. Unknown names are skipped, so the result
// can be shorter than the list of names, and places in the two lists need not match. The lock is
// taken once per name, so a change by another thread can fall between two of them.
std::expected<std::vector<test::Case>, Error> Cases::GetCasesByName(const ProjectID& project,
                                                                    const std::vector<std::string>& names) {
    std::vector<test::Case> out;
    for (const auto& name : names) {
        auto c = Get(domain::id::NewTestID(project, name, true));
        if (!c) return std::unexpected(c.error());
        if (*c) out.push_back(std::move(**c));
    }
    return out;
}

std::expected<std::optional<CaseOutline>, Error> Cases::GetCaseOutline(const TestID& id) {
    auto c = Get(id);
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::optional<CaseOutline>{};
    return std::optional<CaseOutline>(OutlineCase(**c));
}

// Searches by version number and not by place. The newest version comes first, so in a case with
// versions 3, 2 and 1 the version 1 is at place 2. An unknown case and an unknown number both give
// an empty result.
std::expected<std::optional<test::CaseVersion>, Error> Cases::GetCaseVersion(const test::Case& outlined,
                                                                             int versionNr) {
    auto c = Get(outlined.ID());
    if (!c) return std::unexpected(c.error());
    if (*c) {
        for (const auto& v : (*c)->TestCaseVersions) {
            if (v.VersionNr == versionNr) return std::optional<test::CaseVersion>(v);
        }
    }
    return std::optional<test::CaseVersion>{};
}

// The case from Get is a copy, so its contents can be moved into the encoder. An unknown case
// gives a null pointer inside a success, which the caller has to test for.
std::expected<std::shared_ptr<const std::string>, Error> Cases::GetCaseJSON(const TestID& id) {
    auto c = Get(id);
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::shared_ptr<const std::string>{};
    return std::make_shared<const std::string>(test::MarshalCase(std::move(**c)));
}

Status Cases::Rename(const TestID& oldID, const TestID& newID) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Rename)) return std::unexpected(*e);
    // Checked before the case is taken out of the map, so a refused move leaves it in place.
    if (ProjectID(oldID) != ProjectID(newID)) {
        return fail("unsupported operation: test cases currently can not be moved between projects");
    }
    // extract takes the entry out without copying the case. The key has to change with the name,
    // and a key cannot be changed while the entry is in the map.
    auto node = cases_.extract(keyOf(oldID, true));
    if (node.empty()) return fail(fmt::format("no test case with name \"{}\"", oldID.Test()));
    node.mapped().Name = newID.Test();
    // The versions name their case, so they have to follow the new name; otherwise they would
    // point at a test that no longer exists.
    for (auto& v : node.mapped().TestCaseVersions) v.Case = keyOf(newID, true);
    // The row id moves along with the case, so look-ups by row still find it. A case already
    // stored under the new name is replaced. Protocols kept by the Protocols fake are not touched
    // and go on naming the old test.
    cases_.insert_or_assign(keyOf(newID, true), std::move(node.mapped()));
    return {};
}

// Turns a row id into the current name, so it still finds a case after a rename. A row of another
// project gives an empty result, as an unknown row does. It has no operation of its own and asks
// take for Op::Get.
std::expected<std::optional<std::string>, Error> Cases::NameOfRow(const ProjectID& project, std::int64_t row) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    for (const auto& [id, c] : cases_)
        if (c.Id == row && ProjectID(id) == project) return std::optional<std::string>(c.Name);
    return std::optional<std::string>{};
}

// ---------------------------------------------------------------------------------------------

void Sequences::Put(const test::Sequence& s) {
    std::lock_guard lock(mu_);
    auto& stored = sequences_[keyOf(s.ID(), false)];
    // Same choice as in Cases::Put: the stored id, then the one carried, then the next free one.
    // Sequences count their ids separately from cases, so the same number can occur in both fakes.
    const std::int64_t id = stored.Id != 0 ? stored.Id : (s.Id != 0 ? s.Id : nextID_++);
    stored = s;
    stored.Id = id;
    nextID_ = std::max(nextID_, id + 1);
}

Status Sequences::Add(const test::Sequence& s) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    const TestID key = keyOf(s.ID(), false);
    auto it = sequences_.find(key);
    // As the store: a sequence of that name keeps its row id and the versions stored, and gets
    // those beyond them; a new one gets the Id it carries when no sequence holds it, else one of
    // its own.
    test::Sequence stored = s;
    if (it != sequences_.end()) {
        stored.Id = it->second.Id;
        const auto& old = it->second.SequenceVersions;
        // The same rule as for cases: an update carries the full history, and a shorter list is
        // refused before anything changes.
        if (s.SequenceVersions.size() < old.size()) {
            return fail(fmt::format("test sequence \"{}\" carries {} versions, fewer than the {} stored", s.Name,
                                    s.SequenceVersions.size(), old.size()));
        }
        // With 4 versions given and 3 stored, fresh is 1, and the places 1 to 3 take the stored
        // versions back.
        const std::size_t fresh = s.SequenceVersions.size() - old.size();  // newest first
        for (std::size_t i = 0; i < old.size(); ++i) stored.SequenceVersions[fresh + i] = old[i];
    } else {
        // With nextID_ at 3, a new sequence carrying the unused Id 10 keeps it and nextID_ becomes
        // 11. Another new sequence that also carries 10 finds it taken and gets 11, which moves
        // the counter to 12. An Id of 0 means that none was given.
        const bool taken = s.Id == 0 || std::any_of(sequences_.begin(), sequences_.end(),
                                                    [&](const auto& kv) { return kv.second.Id == s.Id; });
        stored.Id = taken ? nextID_++ : s.Id;
        nextID_ = std::max(nextID_, stored.Id + 1);
    }
    // As with cases, the versions are pointed at the stored key, here with the case flag cleared.
    for (auto& v : stored.SequenceVersions) v.Testsequence = key;
    sequences_.insert_or_assign(key, std::move(stored));
    return {};
}

Status Sequences::Delete(const test::Sequence& s) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Delete)) return std::unexpected(*e);
    // Looks up and removes in one step; 0 means that no sequence of that name was stored.
    if (sequences_.erase(keyOf(s.ID(), false)) == 0) {
        return fail(fmt::format("no test sequence with name \"{}\"", s.Name));
    }
    return {};
}

std::expected<bool, Error> Sequences::Exists(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Exists)) return std::unexpected(*e);
    return sequences_.contains(keyOf(id, false));
}

// Unlike Cases::Get, this also returns a sequence without versions, so the caller has to check for
// one before it takes the newest.
std::expected<std::optional<test::Sequence>, Error> Sequences::Get(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    auto it = sequences_.find(keyOf(id, false));
    if (it == sequences_.end()) return std::optional<test::Sequence>{};
    return it->second;
}

std::expected<std::vector<test::Sequence>, Error> Sequences::List(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::List)) return std::unexpected(*e);
    std::vector<test::Sequence> out;
    for (const auto& [key, s] : sequences_) {
        if (ProjectID(key) == id) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
}

Status Sequences::Rename(const TestID& oldID, const TestID& newID) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Rename)) return std::unexpected(*e);
    // Checked first, so that a refused move does not take the sequence out of the map.
    if (ProjectID(oldID) != ProjectID(newID)) {
        return fail("unsupported operation: test sequences currently can not be moved between projects");
    }
    auto node = sequences_.extract(keyOf(oldID, false));
    if (node.empty()) return fail(fmt::format("no test sequence with name \"{}\"", oldID.Test()));
    node.mapped().Name = newID.Test();
    // Each version is pointed at the new name, as in Cases::Rename.
    for (auto& v : node.mapped().SequenceVersions) v.Testsequence = keyOf(newID, false);
    sequences_.insert_or_assign(keyOf(newID, false), std::move(node.mapped()));
    return {};
}

// Finds the sequence by its row id, which a rename leaves unchanged. As in Cases::NameOfRow, the
// project has to match and an error set for Get applies.
std::expected<std::optional<std::string>, Error> Sequences::NameOfRow(const ProjectID& project, std::int64_t row) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    for (const auto& [id, sequence] : sequences_)
        if (sequence.Id == row && ProjectID(id) == project) return std::optional<std::string>(sequence.Name);
    return std::optional<std::string>{};
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* kCastError = "Error while casting test to case or sequence or testId for Id generation";

// What a comment needs to know of its test. The id alone does not identify it, because cases and
// sequences are numbered separately: a case and a sequence can both have id 1, and isCase tells
// them apart.
struct TestKey {
    std::int64_t id;
    bool isCase;
    int newestVersion;
};

// Reads the row id and the newest version number, which is that of the first version in the list.
// A test without versions gets 0, which InsertComment refuses. Empty when the object holds neither
// a case nor a sequence.
std::optional<TestKey> testKeyOf(const TestObject& t) {
    if (const auto* c = t.Case()) {
        return TestKey{c->Id, true, c->TestCaseVersions.empty() ? 0 : c->TestCaseVersions.front().VersionNr};
    }
    if (const auto* s = t.Sequence()) {
        return TestKey{s->Id, false, s->SequenceVersions.empty() ? 0 : s->SequenceVersions.front().VersionNr};
    }
    return std::nullopt;
}

}  // namespace

void Comments::fill(domain::comment::Comment& c, const domain::project::Project* project) {
    // Called with mu_ held; the user fake has its own lock.
    auto author = std::make_shared<domain::user::User>();
    if (users_) {
        // A failed look-up and an unknown user both leave the author as an empty user; the error
        // is not passed on, so the comment itself still reaches the caller.
        if (auto u = users_->Get(ActorID(c.AuthorId)); u && *u) *author = **u;
    } else {
        author->Name = c.AuthorId;
    }
    c.Author = author;
    domain::user::User named;
    // The role is looked up by the author's name from the comment, not by the record found above,
    // so an author unknown to the user fake can still have a role in the project.
    named.Name = c.AuthorId;
    c.AuthorRole = domain::project::GetRole(project, &named);
}

Status Comments::DeleteCommentsForTest(TestObject test) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::DeleteCommentsForTest)) return std::unexpected(*e);
    auto key = testKeyOf(test);
    if (!key) return fail(kCastError);
    // The entries in projectOf_ stay behind. They have no effect, because GetComment also needs
    // the comment itself and ids are not given out twice.
    std::erase_if(comments_,
                  [&](const auto& kv) { return kv.second.TestId == key->id && kv.second.IsCase == key->isCase; });
    return {};
}

std::expected<domain::comment::Comment, Error> Comments::GetComment(std::int64_t commentId,
                                                                    const domain::project::Project* project) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetComment)) return std::unexpected(*e);
    auto it = comments_.find(commentId);
    auto of = projectOf_.find(commentId);
    // An unknown comment, a comment of another project and a call without a project get the same
    // answer: a success with an empty comment that carries just the id asked for. Callers tell it
    // from a real one by its empty fields, not by an error.
    if (it == comments_.end() || !project || of == projectOf_.end() || of->second != project->ID()) {
        domain::comment::Comment none;
        none.Id = commentId;
        return none;
    }
    domain::comment::Comment c = it->second;
    fill(c, project);
    return c;
}

std::expected<std::vector<domain::comment::Comment>, Error> Comments::GetCommentsForTest(TestObject test,
                                                                                         const CommentReader* reader) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetCommentsForTest)) return std::unexpected(*e);
    auto key = testKeyOf(test);
    if (!key) return fail(kCastError);
    std::vector<domain::comment::Comment> out;
    for (const auto& [_, stored] : comments_) {
        if (stored.TestId != key->id || stored.IsCase != key->isCase) continue;
        domain::comment::Comment c = stored;
        // Without a reader the comments come back as stored, with no author, role or requester.
        // With one, the author and the role are looked up afresh for each comment, so a changed
        // user or membership shows at once.
        if (reader) {
            fill(c, reader->Project);
            c.Requester = reader->User;
        }
        out.push_back(std::move(c));
    }
    return out;
}

Status Comments::InsertComment(domain::comment::Comment& comment, TestObject test, const domain::user::User& user) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::InsertComment)) return std::unexpected(*e);
    auto key = testKeyOf(test);
    if (!key) return fail("Error while casting test to case or sequence for Id generation");
    // A comment records the version it was written for, so a test that has none cannot take one.
    if (key->newestVersion == 0) {
        return fail(key->isCase ? "cannot comment on a test case without versions"
                                : "cannot comment on a test sequence without versions");
    }
    // The id, the test, the author and the dates are written into the caller's comment, which so
    // matches the stored one afterwards. Values the caller had set in these fields are
    // overwritten.
    comment.Id = nextID_++;
    comment.TestId = key->id;
    comment.IsCase = key->isCase;
    comment.TestVersionNr = key->newestVersion;
    comment.AuthorId = user.Name;
    comment.CreatedAt = platform::timeutil::Now();
    comment.UpdatedAt = comment.CreatedAt;
    // The stored copy drops the three pointers, which are filled in at reading time. Keeping them
    // would bring back the author as he was when the comment was written.
    domain::comment::Comment stored = comment;
    stored.Author = nullptr;
    stored.AuthorRole = nullptr;
    stored.Requester = nullptr;
    comments_.insert_or_assign(comment.Id, std::move(stored));
    // GetComment needs the project to refuse a comment asked for through another one. One of the
    // two pointers is set here, since testKeyOf found a case or a sequence above.
    projectOf_.insert_or_assign(comment.Id, test.Case() ? test.Case()->Project : test.Sequence()->Project);
    return {};
}

Status Comments::UpdateComment(domain::comment::Comment& comment) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::UpdateComment)) return std::unexpected(*e);
    // Set on the caller's comment even when no such comment is stored.
    comment.UpdatedAt = platform::timeutil::Now();
    auto it = comments_.find(comment.Id);
    if (it == comments_.end()) return {};  // as an update of no row
    auto& stored = it->second;
    if (!comment.Text.empty()) stored.Text = comment.Text;
    if (!comment.AuthorId.empty()) stored.AuthorId = comment.AuthorId;
    if (comment.TestId != 0) stored.TestId = comment.TestId;
    if (comment.TestVersionNr != 0) stored.TestVersionNr = comment.TestVersionNr;
    // The two flags are copied even when false, unlike the fields above, where empty or 0 means
    // unchanged. A caller has to send the right IsCase along, because it is half of what ties the
    // comment to its test; a wrong one would attach the comment to another test.
    stored.IsCase = comment.IsCase;
    stored.IsEdit = comment.IsEdit;
    stored.UpdatedAt = comment.UpdatedAt;
    return {};
}

// ---------------------------------------------------------------------------------------------

Status Protocols::AddCaseProtocol(const test::CaseExecutionProtocol& protocol, const test::CaseVersion&) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::AddCaseProtocol)) return std::unexpected(*e);
    // These five vectors run in parallel: entry i of each describes the case protocol cases_[i],
    // so adding a protocol has to extend them all. Here 0 means not linked to a sequence protocol,
    // and 0 as case row means that the row is unknown. Entries are not removed later, so the place
    // plus 1 serves as a lasting row number. The protocol number is kept as given.
    cases_.push_back(protocol);
    linkedTo_.push_back(0);
    ofDeleted_.push_back(false);
    caseRowOf_.push_back(0);
    markOf_.emplace_back();
    return {};
}

namespace {

// The next number under the protocol's test (by name, as the fake knows tests), under the lock.
template <class List>
std::int32_t nextNumberOf(const List& list, const TestVersionID& id, bool isCase) {
    // Starting from 0 gives the first protocol of a test number 1. The count runs over the
    // versions of a test together, because keyOf leaves the version out: with numbers 1, 2 and 5
    // stored the next is 6, and gaps are not filled.
    std::int32_t highest = 0;
    for (const auto& p : list) {
        if (keyOf(p.TestVersion, isCase) == keyOf(id, isCase)) highest = std::max<std::int32_t>(highest, p.ProtocolNr);
    }
    return highest + 1;
}

}  // namespace

std::expected<RunSaved, Error> Protocols::AddCaseProtocolOfRun(std::int64_t caseRow,
                                                               const test::CaseExecutionProtocol& protocol,
                                                               const RunMark& run) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::AddCaseProtocol)) return std::unexpected(*e);
    // The work is in a method of its own so that AddSequenceProtocolOfRun can use it while it
    // already holds mu_.
    return addCaseOfRun(caseRow, protocol, run);
}

// Saves one case protocol of a run at most once. Expects mu_ to be held and does not ask take, so
// an error set for saving case protocols does not strike when a sequence protocol brings its last
// case along.
std::expected<RunSaved, Error> Protocols::addCaseOfRun(std::int64_t caseRow,
                                                       const test::CaseExecutionProtocol& protocol,
                                                       const RunMark& run) {
    // A run is recognised by its token, and protocols saved outside a run have none. An empty
    // token would make them look like parts of this run.
    if (run.token.empty())
        return std::unexpected(test::InvalidSequenceProtocol("names no run.", "refused by the fake protocol store"));
    // A repeated request is found by token and position. For the same case it gets the row, number
    // and result saved the first time, with again set, and what it carries now is ignored. For
    // another case row it is answered with 409, because that position of the run is already used.
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (markOf_[i].token != run.token || markOf_[i].position != run.position) continue;
        if (caseRowOf_[i] != caseRow)
            return std::unexpected(Error::Answer(409, "Saved already", "This run was saved already.",
                                                 "refused by the fake protocol store",
                                                 std::source_location::current()));
        return RunSaved{.row = static_cast<std::int64_t>(i + 1),
                        .number = cases_[i].ProtocolNr,
                        .result = cases_[i].Result,
                        .again = true};
    }
    // Comes after the search for a repeat, so repeating a request that was saved before still
    // succeeds when the case has been deleted in the meantime.
    if (caseRow <= 0 || deletedCaseRows_.contains(caseRow))
        return std::unexpected(test::DeletedDuringRun(protocol.TestVersion.Test(), true));
    test::CaseExecutionProtocol stored = protocol;
    // Replaces whatever number the protocol carries with the next one of its test.
    stored.ProtocolNr = nextNumberOf(cases_, protocol.TestVersion, true);
    cases_.push_back(stored);
    linkedTo_.push_back(0);
    ofDeleted_.push_back(false);
    caseRowOf_.push_back(caseRow);
    markOf_.push_back(run);
    // The size after the push is the row of the new entry: the first protocol, at place 0, has row
    // 1.
    return RunSaved{.row = static_cast<std::int64_t>(cases_.size()),
                    .number = stored.ProtocolNr,
                    .result = stored.Result,
                    .again = false};
}

std::expected<SequenceRunSaved, Error> Protocols::AddSequenceProtocolOfRun(
    std::int64_t sequenceRow, const test::SequenceExecutionProtocol& protocol,
    const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& caseProtocolRows,
    const std::string& runToken, const test::CaseExecutionProtocol* lastCase) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::AddSequenceProtocol)) return std::unexpected(*e);
    if (runToken.empty())
        return std::unexpected(test::InvalidSequenceProtocol("names no run.", "refused by the fake protocol store"));
    // A run has one sequence protocol at most. A repeat gets the saved one back, before the checks
    // below could refuse it because its case protocols are linked by now. The rows of the linked
    // case protocols are collected again from linkedTo_.
    for (std::size_t s = 0; s < sequences_.size(); ++s) {
        if (sequenceTokens_[s] != runToken) continue;
        SequenceRunSaved again{.sequence = {.row = static_cast<std::int64_t>(s + 1),
                                            .number = sequences_[s].ProtocolNr,
                                            .result = sequences_[s].Result,
                                            .again = true},
                               .caseProtocolRows = {}};
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            if (linkedTo_[i] == static_cast<int>(s + 1))
                again.caseProtocolRows.push_back(static_cast<std::int64_t>(i + 1));
        }
        return again;
    }
    if (sequenceRow <= 0 || deletedSequenceRows_.contains(sequenceRow))
        return std::unexpected(test::DeletedDuringRun(protocol.TestVersion.Test(), false));
    // There is one case row per listed case protocol and one more for the last case when it comes
    // along. Two listed protocols plus a last case need 3 case rows.
    if (caseRows.size() != caseProtocolRows.size() + (lastCase ? 1 : 0))
        return fail("one case row per listed case protocol");
    // Gives a name for the error messages. The protocol can list fewer cases than there are rows,
    // so the place is checked first and an empty name returned beyond the end.
    auto nameAt = [&](std::size_t i) {
        return i < protocol.CaseExecutionProtocols.size() ? protocol.CaseExecutionProtocols[i].Test() : std::string();
    };
    // Checks each listed protocol before anything is written, so a refusal at any position leaves
    // the fake as it was.
    for (std::size_t i = 0; i < caseProtocolRows.size(); ++i) {
        const std::int64_t row = caseProtocolRows[i];
        if (row < 1 || row > static_cast<std::int64_t>(cases_.size()))
            return std::unexpected(test::DeletedDuringRun(nameAt(i), true, true));
        // Rows count from 1 and the vectors from 0.
        const auto idx = static_cast<std::size_t>(row - 1);
        if (caseRowOf_[idx] != caseRows[i] || ProjectID(cases_[idx].TestVersion) != ProjectID(protocol.TestVersion))
            return std::unexpected(test::InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that is not one of the test case at that position.",
                            i + 1),
                "refused by the fake protocol store"));
        // The mark must be the one this run set when it saved the protocol. Positions count from
        // 1, so the protocol at place 0 needs position 1; one recorded by another run, or at
        // another place in this run, is refused.
        if (markOf_[idx].token != runToken || markOf_[idx].position != static_cast<std::int64_t>(i + 1))
            return std::unexpected(test::InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that this run did not record.", i + 1),
                "refused by the fake protocol store"));
        if (deletedCaseRows_.contains(caseRows[i]))
            return std::unexpected(test::DeletedDuringRun(nameAt(i), true, true));
        // Searches the entries before place i alone. find returns the end of that range when there
        // is no hit, so any other result means that the row was listed earlier.
        const bool twice =
            std::find(caseProtocolRows.begin(), caseProtocolRows.begin() + static_cast<std::ptrdiff_t>(i), row) !=
            caseProtocolRows.begin() + static_cast<std::ptrdiff_t>(i);
        // The rows have to rise, as the protocols of a run are saved in the order of its cases.
        // Rows 4, 6, 5 are refused at position 3, because 5 is below 6.
        if (linkedTo_[idx] != 0 || twice || (i > 0 && row <= caseProtocolRows[i - 1]))
            return std::unexpected(test::InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that cannot be linked.", i + 1),
                "refused by the fake protocol store"));
    }
    std::vector<std::int64_t> linked = caseProtocolRows;
    if (lastCase) {
        // Stored with the sequence protocol or not at all: nothing of it stays on a refusal.
        if (deletedCaseRows_.contains(caseRows.back()))
            return std::unexpected(test::DeletedDuringRun(lastCase->TestVersion.Test(), true, true));
        // The last case takes the position after the listed ones, which is the number of case
        // rows: with two listed it is 3. This is the first step that changes anything, and no
        // check that could refuse the run follows it. If the same case was saved before under this
        // mark, its existing row is used.
        auto last = addCaseOfRun(caseRows.back(), *lastCase,
                                 RunMark{.token = runToken, .position = static_cast<std::int64_t>(caseRows.size())});
        if (!last) return std::unexpected(last.error());
        linked.push_back(last->row);
    }
    test::SequenceExecutionProtocol stored = protocol;
    stored.ProtocolNr = nextNumberOf(sequences_, protocol.TestVersion, false);
    stored.CaseExecutionProtocols.clear();
    // The ids are taken from the stored protocols and not from the caller's list, because saving
    // may have given them other numbers.
    for (std::int64_t row : linked) stored.CaseExecutionProtocols.push_back(cases_[row - 1].ID());
    sequences_.push_back(std::move(stored));
    sequenceTokens_.push_back(runToken);
    // Comes after the push, so the size is the 1-based place of the new sequence protocol. That
    // leaves 0 free to mean not linked.
    for (std::int64_t row : linked) linkedTo_[row - 1] = static_cast<int>(sequences_.size());
    return SequenceRunSaved{.sequence = {.row = static_cast<std::int64_t>(sequences_.size()),
                                         .number = sequences_.back().ProtocolNr,
                                         .result = sequences_.back().Result,
                                         .again = false},
                            .caseProtocolRows = std::move(linked)};
}

// Returns the protocols in the order of the rows, repeats included. A single unknown row fails the
// whole call, so a result has the same length as the request.
std::expected<std::vector<test::CaseExecutionProtocol>, Error> Protocols::GetCaseExecutionProtocolsByRow(
    const std::vector<std::int64_t>& rows) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetCaseExecutionProtocolsByRow)) return std::unexpected(*e);
    std::vector<test::CaseExecutionProtocol> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t row = rows[i];
        if (row < 1 || row > static_cast<std::int64_t>(cases_.size()))
            return std::unexpected(
                test::InvalidSequenceProtocol(fmt::format("lists at position {} a protocol that is not stored.", i + 1),
                                              "refused by the fake protocol store"));
        out.push_back(cases_[static_cast<std::size_t>(row - 1)]);
    }
    return out;
}

void Protocols::CaseRowDeleted(std::int64_t caseRow) {
    std::lock_guard lock(mu_);
    // Affects saving alone: runs that still name this row are refused from now on. Protocols
    // already stored are marked by CaseDeleted, so a test that plays the deletion of a case needs
    // both calls.
    deletedCaseRows_.insert(caseRow);
}

void Protocols::SequenceRowDeleted(std::int64_t sequenceRow) {
    std::lock_guard lock(mu_);
    // AddSequenceProtocolOfRun refuses this row from now on; sequence protocols already saved stay
    // listed.
    deletedSequenceRows_.insert(sequenceRow);
}

// Returns 0 for an unknown protocol and also for one saved by AddCaseProtocol, which does not
// learn the row.
std::int64_t Protocols::CaseRowOf(const ProtocolID& id) const {
    std::lock_guard lock(mu_);
    const auto at = findCase(id);
    return at < 0 ? 0 : caseRowOf_[static_cast<std::size_t>(at)];
}

// Marks the protocols stored at this moment. Those saved later under the same name belong to a new
// case and stay unmarked, which is how the two are told apart although protocols know their test
// by name.
void Protocols::CaseDeleted(const TestID& id) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (keyOf(cases_[i].TestVersion, true) == keyOf(id, true)) ofDeleted_[i] = true;
    }
}

// Includes the protocols of deleted cases and reports the mark with each, so the caller can decide
// how to show them.
std::expected<std::vector<ProjectCaseProtocol>, Error> Protocols::ListProjectCaseProtocols(const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::ListProjectCaseProtocols)) return std::unexpected(*e);
    std::vector<ProjectCaseProtocol> out;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (ProjectID(cases_[i].TestVersion) == id) out.push_back({cases_[i], ofDeleted_[i]});
    }
    return out;
}

std::expected<std::vector<LinkedCaseProtocol>, Error> Protocols::GetLinkedCaseProtocols(const ProtocolID& id,
                                                                                        LinkedParts parts) {
    std::vector<LinkedCaseProtocol> out;
    std::shared_ptr<Cases> cases;
    {
        // The lock covers the protocol data alone. It is released before the Cases fake is asked,
        // which has a lock of its own, so the two are not held together.
        std::lock_guard lock(mu_);
        if (auto e = take(Op::GetLinkedCaseProtocols)) return std::unexpected(*e);
        int position = 0;
        // Finds the 1-based place of the sequence protocol, the form linkedTo_ uses. A position of
        // 0 means not found yet, which both ends the loop at the first hit and marks the failure
        // after it.
        for (std::size_t i = 0; i < sequences_.size() && position == 0; ++i) {
            const auto& p = sequences_[i];
            if (keyOf(p.TestVersion, false) == keyOf(id, false) && p.TestVersion.TestVersion() == id.TestVersion() &&
                p.ProtocolNr == id.Protocol)
                position = static_cast<int>(i + 1);
        }
        if (position == 0) return fail(fmt::format("no sequence protocol {}", id.String()));
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            if (linkedTo_[i] == position) out.push_back({.Protocol = cases_[i], .CaseDeleted = ofDeleted_[i]});
        }
        // Copies the shared pointer under the lock, so the fake stays alive for the loop below
        // even if CasesFrom sets another one meanwhile.
        cases = caseSource_;
    }
    if (parts != LinkedParts::WithCases || !cases) return out;
    for (auto& linked : out) {
        // The name of a deleted case may be in use by a new one, so looking it up could attach the
        // wrong case.
        if (linked.CaseDeleted) continue;
        auto c = cases->Get(linked.Protocol.TestVersion);
        if (!c) return std::unexpected(c.error());
        // Stays empty when the Cases fake has no such case; this is not an error.
        linked.Case = std::move(*c);
    }
    return out;
}

// Adds to each sequence protocol that passes keep the deletion marks of its linked case protocols,
// in the order those were saved. The marks are read at the time of the call, so a case deleted
// after the run shows as deleted. The callers hold mu_.
template <class Keep>
std::vector<MarkedSequenceProtocol> Protocols::marked(Keep keep) const {
    std::vector<MarkedSequenceProtocol> out;
    for (std::size_t i = 0; i < sequences_.size(); ++i) {
        if (!keep(sequences_[i])) continue;
        MarkedSequenceProtocol m{.Protocol = sequences_[i], .CaseDeleted = {}};
        for (std::size_t c = 0; c < cases_.size(); ++c) {
            if (linkedTo_[c] == static_cast<int>(i + 1)) m.CaseDeleted.push_back(ofDeleted_[c]);
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::expected<std::vector<MarkedSequenceProtocol>, Error> Protocols::ListMarkedSequenceProtocols(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::ListMarkedSequenceProtocols)) return std::unexpected(*e);
    // Matches by name, so the protocols of each version of the sequence are included.
    return marked([&](const auto& p) { return keyOf(p.TestVersion, false) == keyOf(id, false); });
}

std::expected<std::vector<MarkedSequenceProtocol>, Error> Protocols::ListMarkedProjectSequenceProtocols(
    const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::ListMarkedProjectSequenceProtocols)) return std::unexpected(*e);
    return marked([&](const auto& p) { return ProjectID(p.TestVersion) == id; });
}

void Protocols::CasesFrom(std::shared_ptr<Cases> cases) {
    std::lock_guard lock(mu_);
    // Optional: without a source GetLinkedCaseProtocols returns the protocols without their cases,
    // even when the cases are asked for.
    caseSource_ = std::move(cases);
}

// Finds the place of a case protocol by test name, test version and protocol number, with -1 for
// none. The callers hold mu_ and have to test the sign before they use the result as an index.
std::ptrdiff_t Protocols::findCase(const ProtocolID& id) const {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        const auto& p = cases_[i];
        if (keyOf(p.TestVersion, true) == keyOf(id, true) && p.TestVersion.TestVersion() == id.TestVersion() &&
            p.ProtocolNr == id.Protocol) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

Status Protocols::AddSequenceProtocol(const test::SequenceExecutionProtocol& protocol, const test::SequenceVersion&) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::AddSequenceProtocol)) return std::unexpected(*e);
    // As the store: the listed case protocols of the sequence's project are linked, up to the
    // first one of a case the fake holds no protocol of (the fake knows the cases by their
    // protocols only); the sequence protocol lists those linked, in the order they were saved.
    std::vector<std::size_t> link;
    for (std::size_t i = 0; i < protocol.CaseExecutionProtocols.size(); ++i) {
        const ProtocolID& listed = protocol.CaseExecutionProtocols[i];
        const bool caseKnown = std::any_of(cases_.begin(), cases_.end(), [&](const auto& p) {
            return keyOf(p.TestVersion, true) == keyOf(listed, true);
        });
        // Ends the list here, while the next check skips a single entry. Take a list of A1, B9,
        // C1, A2, where case B has protocols but no number 9, and nothing is stored for case C: A1
        // is linked, B9 is passed over, C1 stops the loop, and A2 is not looked at.
        if (!caseKnown) break;
        const auto at = findCase(listed);
        if (at < 0 || ProjectID(listed) != ProjectID(protocol.TestVersion)) continue;
        const auto idx = static_cast<std::size_t>(at);
        const bool twice = std::find(link.begin(), link.end(), idx) != link.end();
        // Returns before anything is written, as the links are only collected so far. twice covers
        // a repeat within this list, which linkedTo_ cannot show yet.
        if (linkedTo_[idx] != 0 || twice) {
            return std::unexpected(test::InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that {}.", i + 1,
                            twice ? "it lists before" : "belongs to another sequence protocol"),
                "refused by the fake protocol store"));
        }
        link.push_back(idx);
    }
    // Places grow in the order of saving, so sorting them gives that order whatever order the
    // caller listed them in.
    std::sort(link.begin(), link.end());
    test::SequenceExecutionProtocol stored = protocol;
    stored.CaseExecutionProtocols.clear();
    for (std::size_t idx : link) stored.CaseExecutionProtocols.push_back(cases_[idx].ID());
    sequences_.push_back(std::move(stored));
    // An empty entry keeps sequenceTokens_ in step with sequences_. Without it the tokens of later
    // runs would be read against the wrong protocols.
    sequenceTokens_.emplace_back();
    for (std::size_t idx : link) linkedTo_[idx] = static_cast<int>(sequences_.size());
    return {};
}

// Returns the 1-based place of the sequence protocol this one is linked to. A 0 stands both for a
// protocol without a link and for an unknown one.
int Protocols::LinkOf(const ProtocolID& id) const {
    std::lock_guard lock(mu_);
    const auto at = findCase(id);
    return at < 0 ? 0 : linkedTo_[static_cast<std::size_t>(at)];
}

std::expected<test::CaseExecutionProtocol, Error> Protocols::GetCaseExecutionProtocol(const ProtocolID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetCaseExecutionProtocol)) return std::unexpected(*e);
    if (const auto at = findCase(id); at >= 0) return cases_[static_cast<std::size_t>(at)];
    // An unknown protocol is an error here, not an empty result as in the look-ups for tests and
    // projects.
    return fail(fmt::format("no case protocol {}", id.String()));
}

std::expected<std::vector<test::CaseExecutionProtocol>, Error> Protocols::GetCaseExecutionProtocols(const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetCaseExecutionProtocols)) return std::unexpected(*e);
    std::vector<test::CaseExecutionProtocol> out;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        // Leaves out the protocols of a deleted case, so a new case of the same name starts with
        // an empty list. GetCaseExecutionProtocolsForProject keeps them.
        if (!ofDeleted_[i] && keyOf(cases_[i].TestVersion, true) == keyOf(id, true)) out.push_back(cases_[i]);
    }
    return out;
}

std::expected<std::vector<test::CaseExecutionProtocol>, Error> Protocols::GetCaseExecutionProtocolsForProject(
    const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetCaseExecutionProtocolsForProject)) return std::unexpected(*e);
    std::vector<test::CaseExecutionProtocol> out;
    for (const auto& p : cases_) {
        if (ProjectID(p.TestVersion) == id) out.push_back(p);
    }
    return out;
}

std::expected<test::SequenceExecutionProtocol, Error> Protocols::GetSequenceExecutionProtocol(const ProtocolID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetSequenceExecutionProtocol)) return std::unexpected(*e);
    for (const auto& p : sequences_) {
        if (keyOf(p.TestVersion, false) == keyOf(id, false) && p.TestVersion.TestVersion() == id.TestVersion() &&
            p.ProtocolNr == id.Protocol) {
            return p;
        }
    }
    return fail(fmt::format("no sequence protocol {}", id.String()));
}

std::expected<std::vector<test::SequenceExecutionProtocol>, Error> Protocols::GetSequenceExecutionProtocols(
    const TestID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetSequenceExecutionProtocols)) return std::unexpected(*e);
    std::vector<test::SequenceExecutionProtocol> out;
    for (const auto& p : sequences_) {
        if (keyOf(p.TestVersion, false) == keyOf(id, false)) out.push_back(p);
    }
    return out;
}

std::expected<std::vector<test::SequenceExecutionProtocol>, Error> Protocols::GetSequenceExecutionProtocolsForProject(
    const ProjectID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetSequenceExecutionProtocolsForProject)) return std::unexpected(*e);
    std::vector<test::SequenceExecutionProtocol> out;
    for (const auto& p : sequences_) {
        if (ProjectID(p.TestVersion) == id) out.push_back(p);
    }
    return out;
}

std::expected<std::vector<test::Sequence>, Error> Sequences::ListWholeSequences(const ProjectID& id) {
    return List(id);
}

// Works like Cases::ListCaseSummaries: List does the locking, and an error set for it is passed
// on. Sequences without versions are summarised too, because List does not leave them out.
std::expected<std::vector<SequenceSummary>, Error> Sequences::ListSequenceSummaries(const ProjectID& id,
                                                                                    SummaryParts parts) {
    auto all = List(id);
    if (!all) return std::unexpected(all.error());
    std::vector<SequenceSummary> out;
    for (const auto& s : *all) {
        out.push_back(Summarize(s));
        if (parts == SummaryParts::WithoutSUTVersions) out.back().Versions = test::SUTVersions::Make();
        if (parts == SummaryParts::WithoutLabels) out.back().Labels = decltype(out.back().Labels)();
    }
    return out;
}

std::expected<std::vector<SequenceOutline>, Error> Sequences::ListSequenceOutlines(const ProjectID& id) {
    auto all = List(id);
    if (!all) return std::unexpected(all.error());
    std::vector<SequenceOutline> out;
    for (const auto& s : *all) out.push_back(OutlineSequence(s));
    return out;
}

// Selects from the project's full list, which includes protocols of deleted cases. It asks take
// for no operation of its own; an error set for GetCaseExecutionProtocolsForProject shows up here.
std::expected<std::vector<test::CaseExecutionProtocol>, Error> Protocols::LatestCaseProtocols(const ProjectID& id) {
    auto all = GetCaseExecutionProtocolsForProject(id);
    if (!all) return std::unexpected(all.error());
    return LatestOf(*all);
}

std::expected<std::vector<test::SequenceExecutionProtocol>, Error> Protocols::LatestSequenceProtocols(
    const ProjectID& id) {
    auto all = GetSequenceExecutionProtocolsForProject(id);
    if (!all) return std::unexpected(all.error());
    return LatestOf(*all);
}

// Goes by test and number without the version, as the numbers given out for runs count over the
// versions of a case together. Protocols of a deleted case are not found, because the list it
// searches leaves them out.
std::expected<test::CaseExecutionProtocol, Error> Protocols::GetCaseProtocolByNumber(const test::Case& outlined,
                                                                                     int protocolNr) {
    auto all = GetCaseExecutionProtocols(outlined.ID());
    if (!all) return std::unexpected(all.error());
    for (const auto& p : *all) {
        if (p.ProtocolNr == protocolNr) return p;
    }
    return fail(fmt::format("no case protocol with number {} for test case \"{}\"", protocolNr, outlined.Name));
}

std::expected<std::vector<ProtocolID>, Error> Protocols::GetTestVersionProtocols(const TestVersionID& id) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::GetTestVersionProtocols)) return std::unexpected(*e);
    std::vector<ProtocolID> out;
    auto collect = [&](const auto& list, bool isCase) {
        for (const auto& p : list) {
            if (keyOf(p.TestVersion, isCase) == keyOf(id, isCase)) out.emplace_back(id, p.ProtocolNr);
        }
    };
    // A case and a sequence may have the same name, so here the case flag of the id decides which
    // list is searched.
    if (id.IsCase()) {
        collect(cases_, true);
    } else {
        collect(sequences_, false);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

void Tasks::KnownUser(const std::string& name) {
    std::lock_guard lock(mu_);
    // Makes the name known to this fake, which does not ask the Users fake. Until then Add refuses
    // lists for it and Get returns an empty optional.
    users_.insert(name);
}

Status Tasks::Add(const task::List& list) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Add)) return std::unexpected(*e);
    if (!users_.contains(list.Username)) return fail(fmt::format("no user with name \"{}\"", list.Username));
    auto items = lists_[list.Username];  // saved only when every item passes
    for (const auto& item : list.Tasks) {
        auto it = items.find(item.Index);
        if (it == items.end()) {
            items.emplace(item.Index, item);
            continue;
        }
        const task::Item& stored = it->second;
        // Compares what identifies a task and leaves out Done, the one field an update may change.
        // The times are compared in their stored form, so a task that was read back and sent again
        // still counts as the same.
        const bool same = stored.Author == item.Author && stored.ProjectID == item.ProjectID &&
                          stored.Type == item.Type && stored.Reference == item.Reference &&
                          storedTime(stored.Deadline) == storedTime(item.Deadline) &&
                          storedTime(stored.CreationDate) == storedTime(item.CreationDate);
        // Protects a saved task from being overwritten by another one that was given the same
        // index. If index 3 holds one task and the list brings index 3 with another reference, the
        // call fails, and the new items before it in the list are not saved either.
        if (!same) {
            return fail(fmt::format("the task with index {} of the list of \"{}\" is another task than the one saved",
                                    item.Index, list.Username));
        }
        it->second.Done = item.Done;
    }
    lists_[list.Username] = std::move(items);
    return {};
}

// A known user without tasks gets an empty list, an unknown one an empty optional.
std::expected<std::optional<task::List>, Error> Tasks::Get(std::string_view username) {
    std::lock_guard lock(mu_);
    if (auto e = take(Op::Get)) return std::unexpected(*e);
    if (!users_.contains(username)) return std::optional<task::List>{};
    task::List list = task::NewList(std::string(username));
    if (auto it = lists_.find(username); it != lists_.end()) {
        // Walks the map backwards, so the task with the highest index comes first.
        for (auto item = it->second.rbegin(); item != it->second.rend(); ++item) {
            list.Tasks.push_back(item->second);
            // The fake holds no projects: every item shows the placeholder, as for a project
            // without an image of its own.
            list.Tasks.back().ProjectImage = std::string(storeuploads::kPlaceholderImage);
        }
    }
    return list;
}

}  // namespace qrv::store::fakes
