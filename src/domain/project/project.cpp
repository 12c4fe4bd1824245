/*
 * Creates projects, manages their members and roles, and decides what a user may do in them. A
 * permission query goes from the user's name to the membership, from its role name to the role
 * record, and the project's visibility settles what remains for someone without a role. The roles
 * editor exchanges permissions as rows of flags whose order depends on the layout, and the JSON
 * part maps the same structures through tables of member pointers. Role records are held by shared
 * pointer, so edits replace a record instead of changing it in place.
 */
#include "domain/project/project.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::domain::project {

namespace text = qrv::platform::text;

namespace {

// Sets all sixteen flags that the roles editor and the JSON table know. A new flag has to be added
// in all three places.
Permissions allPermissions() {
    Permissions p;
    p.DisplayProject = true;
    p.Execute = true;
    p.CreateCase = p.EditCase = p.DeleteCase = p.DuplicateCase = p.AssignCase = true;
    p.CreateSequence = p.EditSequence = p.DeleteSequence = p.DuplicateSequence = p.AssignSequence = true;
    p.EditMembers = true;
    p.EditProject = p.DeleteProject = p.EditPermissions = true;
    return p;
}

// EditProject, DeleteProject and EditPermissions are not granted, so a manager works on content
// and members but not on the project itself.
Permissions managerPermissions() {
    Permissions p;
    p.DisplayProject = true;
    p.Execute = true;
    p.CreateCase = p.EditCase = p.DeleteCase = p.DuplicateCase = p.AssignCase = true;
    p.CreateSequence = p.EditSequence = p.DeleteSequence = p.AssignSequence = true;
    p.EditMembers = true;
    return p;
}

Permissions testerPermissions() {
    Permissions p;
    p.DisplayProject = true;
    p.Execute = true;
    return p;
}

// The name is stored twice, as the key and inside the record. Memberships find a role through the
// key, so the two should stay equal.
std::map<RoleName, Role> buildDefaultRoles() {
    std::map<RoleName, Role> roles;
    roles.emplace("Owner", Role{"Owner", allPermissions()});
    roles.emplace("Supervisor", Role{"Supervisor", allPermissions()});
    roles.emplace("Manager", Role{"Manager", managerPermissions()});
    roles.emplace("Tester", Role{"Tester", testerPermissions()});
    return roles;
}

}  // namespace

const std::map<RoleName, Role>& defaultRoles() {
    // Built on the first call and then shared; the language guarantees that concurrent first calls
    // build it once.
    static const std::map<RoleName, Role> roles = buildDefaultRoles();
    return roles;
}

// The fallback for people who may see a project but hold no role in it.
const Permissions& displayPermissions() {
    static const Permissions p = [] {
        Permissions d;
        d.DisplayProject = true;
        return d;
    }();
    return p;
}

// Works on a copy and leaves this membership untouched, so the caller has to store the result.
// User and MemberSince carry over, which keeps the joining date through a change of role.
UserMembership UserMembership::UpdateRole(RoleName role) const {
    UserMembership m = *this;
    m.Role = std::move(role);
    return m;
}

UserMembership NewUserMembership(id::ActorID u, RoleName role) {
    return UserMembership{std::move(u), std::move(role), timeutil::NowRounded()};
}

// Trims the texts, so "  Shop " becomes "Shop", but does not apply the name rules or look for an
// existing project. The owner is recorded without being made a member. Since GetPermissions looks
// at memberships and not at Owner, the owner's rights depend on a membership added separately.
Project NewProject(std::string_view name, id::ActorID owner, std::string_view description,
                   visibility::Visibility visibility) {
    Project p;
    p.Name = text::TrimSpace(name);
    p.Description = text::TrimSpace(description);
    p.Visibility = visibility;
    p.CreationDate = timeutil::NowRounded();
    p.Owner = std::move(owner);
    p.Versions = decltype(p.Versions)::Make();
    p.UserMembers = decltype(p.UserMembers)::Make();
    p.Roles = decltype(p.Roles)::Make();
    // fresh copies, so that changing one project's roles touches no other project
    for (const auto& [roleName, role] : defaultRoles()) p.Roles.emplace(roleName, std::make_shared<Role>(role));
    return p;
}

// Adding someone who is already a member replaces the membership and restarts MemberSince.
// UpdateMember changes the role without losing the date.
void Project::AddMember(const id::ActorID& member, RoleName role) {
    UserMembers.insert_or_assign(member, NewUserMembership(member, std::move(role)));
}

void Project::RemoveMember(const user::User& member) { UserMembers.erase(id::ActorID(member.Name)); }

// A user who is not yet a member is added with the role. The role name is not checked against
// Roles; with an unknown one GetRole finds nothing and the user is treated as having no role.
void Project::UpdateMember(const user::User& member, RoleName role) {
    id::ActorID key(member.Name);
    auto it = UserMembers.find(key);
    if (it == UserMembers.end()) {
        UserMembers.insert_or_assign(key, NewUserMembership(key, std::move(role)));
        return;
    }
    it->second = it->second.UpdateRole(std::move(role));
}

bool Project::IsOwner(const user::User* u) const { return u != nullptr && Owner.Actor() == u->Name; }

// Null has three causes: no user, no membership, or a membership whose role name is not in Roles.
// Otherwise the result is the project's own record, so changing it through the pointer changes the
// rights of everybody with that role.
std::shared_ptr<Role> Project::GetRole(const user::User* u) const {
    if (u == nullptr) return nullptr;
    auto m = UserMembers.find(id::ActorID(u->Name));
    if (m == UserMembers.end()) return nullptr;
    auto r = Roles.find(m->second.Role);
    if (r == Roles.end()) return nullptr;
    return r->second;
}

// A role decides whenever there is one; visibility matters for the rest. A signed-in user without
// a role may display a Public or Internal project and gets nothing in a Private one. IsAdmin plays
// no part here.
Permissions Project::GetPermissions(const user::User* u) const {
    std::shared_ptr<Role> role = GetRole(u);
    switch (Visibility) {
        case visibility::Public:
            if (role) return role->Permissions;
            return displayPermissions();
        case visibility::Internal:
            // The one difference from Public: visitors who are not signed in get nothing.
            if (u == nullptr) return {};
            if (role) return role->Permissions;
            return displayPermissions();
        case visibility::Private:
            if (role) return role->Permissions;
            return {};
    }
    // Reached if Visibility holds none of the three values; nothing is granted then.
    return {};
}

// The comparison is exact, including case, and the first match is returned as a copy, so editing
// it does not alter the project. A project without labels gets a message of its own.
std::expected<Label, errs::Error> Project::GetLabelByName(std::string_view labelName) const {
    if (Labels.empty()) return std::unexpected(errs::Error("openpgp: invalid argument: Project contains no labels"));
    for (const auto& l : Labels) {
        if (l.Name == labelName) return l;
    }
    return std::unexpected(errs::Error("openpgp: invalid argument: Label doesn't exist in project"));
}

// Administrators pass even when they are not the owner. A null user fails both halves, because
// IsOwner accepts null.
bool MayManageOwnerRole(const Project& p, const user::User* u) { return p.IsOwner(u) || (u != nullptr && u->IsAdmin); }

// These three forms accept a null project and then answer with the least: not the owner, no role,
// no permissions.
bool IsOwner(const Project* p, const user::User* u) { return p != nullptr && p->IsOwner(u); }
std::shared_ptr<Role> GetRole(const Project* p, const user::User* u) { return p ? p->GetRole(u) : nullptr; }
Permissions GetPermissions(const Project* p, const user::User* u) { return p ? p->GetPermissions(u) : Permissions{}; }

// ---- The roles editor ----

namespace {

// The flags in the order of an existing role's row.
constexpr bool Permissions::*kExistingRow[kRoleRowFlags] = {
    &Permissions::Execute,           &Permissions::CreateCase,     &Permissions::EditCase,
    &Permissions::DeleteCase,        &Permissions::DuplicateCase,  &Permissions::AssignCase,
    &Permissions::CreateSequence,    &Permissions::EditSequence,   &Permissions::DeleteSequence,
    &Permissions::DuplicateSequence, &Permissions::AssignSequence, &Permissions::EditMembers,
    &Permissions::EditProject,       &Permissions::DeleteProject,  &Permissions::EditPermissions,
    &Permissions::DisplayProject,
};

// The flag at a position of a row in the given layout.
bool Permissions::*flagAt(std::size_t position, RoleRow layout) {
    // A new role's row has Assign before Duplicate, an existing role's row the reverse. Position 4
    // therefore means AssignCase in a new row and DuplicateCase in an existing one; 9 and 10 swap
    // in the same way for sequences. The position must be below kRoleRowFlags, which both callers
    // ensure through their loops.
    if (layout == RoleRow::New) {
        switch (position) {
            case 4: return kExistingRow[5];
            case 5: return kExistingRow[4];
            case 9: return kExistingRow[10];
            case 10: return kExistingRow[9];
            default: break;
        }
    }
    return kExistingRow[position];
}

}  // namespace

// A short row leaves the remaining flags at their defaults, and surplus entries are ignored.
// Callers that need complete rows run CheckRoleRows first.
Permissions PermissionsFromRow(const std::vector<bool>& row, RoleRow layout) {
    Permissions p;
    for (std::size_t i = 0; i < kRoleRowFlags && i < row.size(); ++i) p.*flagAt(i, layout) = row[i];
    return p;
}

// The inverse of PermissionsFromRow, provided that both use the same layout. Reading a row back in
// the other one would swap Duplicate and Assign.
std::vector<bool> RoleRowOf(const Permissions& p, RoleRow layout) {
    std::vector<bool> row(kRoleRowFlags);
    for (std::size_t i = 0; i < kRoleRowFlags; ++i) row[i] = p.*flagAt(i, layout);
    return row;
}

// Names and rows belong together by index. Too few rows or flags is an error, a surplus of either
// is tolerated: three names with two rows fail, two names with three rows pass.
errs::Status CheckRoleRows(const std::vector<std::string>& names, const std::vector<std::vector<bool>>& rows) {
    if (rows.size() < names.size()) {
        return std::unexpected(
            errs::Error(fmt::format("{} role names but {} rows of flags", names.size(), rows.size())));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (rows[i].size() < kRoleRowFlags) {
            return std::unexpected(errs::Error(fmt::format("the row of the role {} has {} flags instead of {}",
                                                           text::Quote(names[i]), rows[i].size(), kRoleRowFlags)));
        }
    }
    return {};
}

// Roles that are not named stay as they are. If a name occurs twice the later row takes effect,
// and it is read in the existing layout because the role is present by then.
errs::Status ApplyRoleRows(Project& p, const std::vector<std::string>& names,
                           const std::vector<std::vector<bool>>& rows) {
    // All rows are checked before the first change, so malformed input leaves the project
    // untouched.
    if (auto checked = CheckRoleRows(names, rows); !checked) return checked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        RoleName name(names[i]);
        auto it = p.Roles.find(name);
        // An entry that holds a null record counts as new and is overwritten in the other branch.
        if (it != p.Roles.end() && it->second) {
            // A fresh record: a role record may be shared with another copy of the project.
            auto changed = std::make_shared<Role>(*it->second);
            changed->Permissions = PermissionsFromRow(rows[i], RoleRow::Existing);
            // Only this project's pointer moves to the new record. Anyone still holding the old
            // one, for instance from GetRole, keeps the earlier permissions.
            it->second = std::move(changed);
        } else {
            p.Roles.insert_or_assign(name,
                                     std::make_shared<Role>(Role{name, PermissionsFromRow(rows[i], RoleRow::New)}));
        }
    }
    return {};
}

// ---- JSON ----

namespace {

// Each table pairs a JSON name with a member and serves both writing and reading, so the two
// directions cannot drift apart. A member left out of its table is neither written nor read.
constexpr json::Record variantFields{"Variant", json::Field{"Name", &Variant::Name}};
constexpr json::Record versionFields{"Version", json::Field{"Name", &Version::Name},
                                     json::Field{"Variants", &Version::Variants}};
constexpr json::Record labelFields{"Label", json::Field{"Name", &Label::Name},
                                   json::Field{"Description", &Label::Description},
                                   json::Field{"Color", &Label::Color}};
// The groups are embedded, so their flags stand directly in the object.
constexpr json::Record permissionFields{
    "Permissions",
    json::Field{"DisplayProject", &Permissions::DisplayProject},
    json::Field{"Execute", &Permissions::Execute},
    json::Field{"CreateCase", &Permissions::CreateCase},
    json::Field{"EditCase", &Permissions::EditCase},
    json::Field{"DeleteCase", &Permissions::DeleteCase},
    json::Field{"DuplicateCase", &Permissions::DuplicateCase},
    json::Field{"AssignCase", &Permissions::AssignCase},
    json::Field{"CreateSequence", &Permissions::CreateSequence},
    json::Field{"EditSequence", &Permissions::EditSequence},
    json::Field{"DeleteSequence", &Permissions::DeleteSequence},
    json::Field{"DuplicateSequence", &Permissions::DuplicateSequence},
    json::Field{"AssignSequence", &Permissions::AssignSequence},
    json::Field{"EditMembers", &Permissions::EditMembers},
    json::Field{"EditProject", &Permissions::EditProject},
    json::Field{"DeleteProject", &Permissions::DeleteProject},
    json::Field{"EditPermissions", &Permissions::EditPermissions},
};
constexpr json::Record roleFields{"Role", json::Field{"Name", &Role::Name},
                                  json::Field{"Permissions", &Role::Permissions}};
constexpr json::Record membershipFields{"UserMembership", json::Field{"User", &UserMembership::User},
                                        json::Field{"Role", &UserMembership::Role},
                                        json::Field{"MemberSince", &UserMembership::MemberSince}};
constexpr json::Record projectFields{
    "Project",
    json::Field{"Name", &Project::Name},
    json::Field{"Description", &Project::Description},
    json::Field{"Image", &Project::Image},
    json::Field{"Visibility", &Project::Visibility},
    json::Field{"CreationDate", &Project::CreationDate},
    json::Field{"Owner", &Project::Owner},
    json::Field{"Versions", &Project::Versions},
    json::Field{"Labels", &Project::Labels},
    json::Field{"UserMembers", &Project::UserMembers},
    json::Field{"Roles", &Project::Roles},
};

}  // namespace

// The functions from here on hand the work to the record helpers and the tables above. Role names
// are the exception, being a single text rather than an object.
void WriteJSON(json::Writer& w, const Variant& v) { json::WriteRecord(w, v, variantFields); }
json::Status ReadJSON(const json::Value& j, Variant& v) { return json::ReadRecord(j, v, variantFields); }
void WriteJSON(json::Writer& w, const Version& v) { json::WriteRecord(w, v, versionFields); }
json::Status ReadJSON(const json::Value& j, Version& v) { return json::ReadRecord(j, v, versionFields); }
void WriteJSON(json::Writer& w, const Label& v) { json::WriteRecord(w, v, labelFields); }
json::Status ReadJSON(const json::Value& j, Label& v) { return json::ReadRecord(j, v, labelFields); }

void WriteJSON(json::Writer& w, const RoleName& v) { w.String(v.String()); }
json::Status ReadJSON(const json::Value& j, RoleName& v) {
    // A JSON null succeeds and leaves the role name as it was; any other value that is not a text
    // is a type error.
    if (j.IsNull()) return {};
    if (!j.IsString()) return std::unexpected(json::TypeError(j, "project.RoleName"));
    // The text is taken as it stands, without checking that a role of that name exists.
    v = RoleName(j.Text());
    return {};
}

void WriteJSON(json::Writer& w, const Permissions& v) { json::WriteRecord(w, v, permissionFields); }
json::Status ReadJSON(const json::Value& j, Permissions& v) { return json::ReadRecord(j, v, permissionFields); }
void WriteJSON(json::Writer& w, const Role& v) { json::WriteRecord(w, v, roleFields); }
json::Status ReadJSON(const json::Value& j, Role& v) { return json::ReadRecord(j, v, roleFields); }
void WriteJSON(json::Writer& w, const UserMembership& v) { json::WriteRecord(w, v, membershipFields); }
json::Status ReadJSON(const json::Value& j, UserMembership& v) { return json::ReadRecord(j, v, membershipFields); }
void WriteJSON(json::Writer& w, const Project& v) { json::WriteRecord(w, v, projectFields); }
json::Status ReadJSON(const json::Value& j, Project& v) { return json::ReadRecord(j, v, projectFields); }

}  // namespace qrv::domain::project
