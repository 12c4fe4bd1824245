#include "domain/project/project.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::domain::project {

namespace text = qrv::platform::text;

namespace {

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
    static const std::map<RoleName, Role> roles = buildDefaultRoles();
    return roles;
}

const Permissions& displayPermissions() {
    static const Permissions p = [] {
        Permissions d;
        d.DisplayProject = true;
        return d;
    }();
    return p;
}

UserMembership UserMembership::UpdateRole(RoleName role) const {
    UserMembership m = *this;
    m.Role = std::move(role);
    return m;
}

UserMembership NewUserMembership(id::ActorID u, RoleName role) {
    return UserMembership{std::move(u), std::move(role), timeutil::NowRounded()};
}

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

void Project::AddMember(const id::ActorID& member, RoleName role) {
    UserMembers.insert_or_assign(member, NewUserMembership(member, std::move(role)));
}

void Project::RemoveMember(const user::User& member) { UserMembers.erase(id::ActorID(member.Name)); }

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

std::shared_ptr<Role> Project::GetRole(const user::User* u) const {
    if (u == nullptr) return nullptr;
    auto m = UserMembers.find(id::ActorID(u->Name));
    if (m == UserMembers.end()) return nullptr;
    auto r = Roles.find(m->second.Role);
    if (r == Roles.end()) return nullptr;
    return r->second;
}

Permissions Project::GetPermissions(const user::User* u) const {
    std::shared_ptr<Role> role = GetRole(u);
    switch (Visibility) {
        case visibility::Public:
            if (role) return role->Permissions;
            return displayPermissions();
        case visibility::Internal:
            if (u == nullptr) return {};
            if (role) return role->Permissions;
            return displayPermissions();
        case visibility::Private:
            if (role) return role->Permissions;
            return {};
    }
    return {};
}

std::expected<Label, errs::Error> Project::GetLabelByName(std::string_view labelName) const {
    if (Labels.empty()) return std::unexpected(errs::Error("openpgp: invalid argument: Project contains no labels"));
    for (const auto& l : Labels) {
        if (l.Name == labelName) return l;
    }
    return std::unexpected(errs::Error("openpgp: invalid argument: Label doesn't exist in project"));
}

bool MayManageOwnerRole(const Project& p, const user::User* u) { return p.IsOwner(u) || (u != nullptr && u->IsAdmin); }

bool IsOwner(const Project* p, const user::User* u) { return p != nullptr && p->IsOwner(u); }
std::shared_ptr<Role> GetRole(const Project* p, const user::User* u) { return p ? p->GetRole(u) : nullptr; }
Permissions GetPermissions(const Project* p, const user::User* u) { return p ? p->GetPermissions(u) : Permissions{}; }

// ---- The roles editor ----

namespace {

// The flags in the order of an existing role's row.
constexpr bool Permissions::* kExistingRow[kRoleRowFlags] = {
    &Permissions::Execute,        &Permissions::CreateCase,     &Permissions::EditCase,
    &Permissions::DeleteCase,     &Permissions::DuplicateCase,  &Permissions::AssignCase,
    &Permissions::CreateSequence, &Permissions::EditSequence,   &Permissions::DeleteSequence,
    &Permissions::DuplicateSequence, &Permissions::AssignSequence, &Permissions::EditMembers,
    &Permissions::EditProject,    &Permissions::DeleteProject,  &Permissions::EditPermissions,
    &Permissions::DisplayProject,
};

// The flag at a position of a row in the given layout.
bool Permissions::* flagAt(std::size_t position, RoleRow layout) {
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

Permissions PermissionsFromRow(const std::vector<bool>& row, RoleRow layout) {
    Permissions p;
    for (std::size_t i = 0; i < kRoleRowFlags && i < row.size(); ++i) p.*flagAt(i, layout) = row[i];
    return p;
}

std::vector<bool> RoleRowOf(const Permissions& p, RoleRow layout) {
    std::vector<bool> row(kRoleRowFlags);
    for (std::size_t i = 0; i < kRoleRowFlags; ++i) row[i] = p.*flagAt(i, layout);
    return row;
}

errs::Status CheckRoleRows(const std::vector<std::string>& names, const std::vector<std::vector<bool>>& rows) {
    if (rows.size() < names.size()) {
        return std::unexpected(errs::Error(fmt::format("{} role names but {} rows of flags", names.size(), rows.size())));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (rows[i].size() < kRoleRowFlags) {
            return std::unexpected(errs::Error(fmt::format("the row of the role {} has {} flags instead of {}",
                                                           text::Quote(names[i]), rows[i].size(), kRoleRowFlags)));
        }
    }
    return {};
}

errs::Status ApplyRoleRows(Project& p, const std::vector<std::string>& names,
                           const std::vector<std::vector<bool>>& rows) {
    if (auto checked = CheckRoleRows(names, rows); !checked) return checked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        RoleName name(names[i]);
        auto it = p.Roles.find(name);
        if (it != p.Roles.end() && it->second) {
            // A fresh record: a role record may be shared with another copy of the project.
            auto changed = std::make_shared<Role>(*it->second);
            changed->Permissions = PermissionsFromRow(rows[i], RoleRow::Existing);
            it->second = std::move(changed);
        } else {
            p.Roles.insert_or_assign(name, std::make_shared<Role>(Role{name, PermissionsFromRow(rows[i], RoleRow::New)}));
        }
    }
    return {};
}

// ---- JSON ----

namespace {

constexpr gojson::Record variantFields{"Variant", gojson::Field{"Name", &Variant::Name}};
constexpr gojson::Record versionFields{"Version", gojson::Field{"Name", &Version::Name},
                                       gojson::Field{"Variants", &Version::Variants}};
constexpr gojson::Record labelFields{"Label", gojson::Field{"Name", &Label::Name},
                                     gojson::Field{"Description", &Label::Description},
                                     gojson::Field{"Color", &Label::Color}};
// The groups are embedded, so their flags stand directly in the object.
constexpr gojson::Record permissionFields{
    "Permissions",
    gojson::Field{"DisplayProject", &Permissions::DisplayProject},
    gojson::Field{"Execute", &Permissions::Execute},
    gojson::Field{"CreateCase", &Permissions::CreateCase},
    gojson::Field{"EditCase", &Permissions::EditCase},
    gojson::Field{"DeleteCase", &Permissions::DeleteCase},
    gojson::Field{"DuplicateCase", &Permissions::DuplicateCase},
    gojson::Field{"AssignCase", &Permissions::AssignCase},
    gojson::Field{"CreateSequence", &Permissions::CreateSequence},
    gojson::Field{"EditSequence", &Permissions::EditSequence},
    gojson::Field{"DeleteSequence", &Permissions::DeleteSequence},
    gojson::Field{"DuplicateSequence", &Permissions::DuplicateSequence},
    gojson::Field{"AssignSequence", &Permissions::AssignSequence},
    gojson::Field{"EditMembers", &Permissions::EditMembers},
    gojson::Field{"EditProject", &Permissions::EditProject},
    gojson::Field{"DeleteProject", &Permissions::DeleteProject},
    gojson::Field{"EditPermissions", &Permissions::EditPermissions},
};
constexpr gojson::Record roleFields{"Role", gojson::Field{"Name", &Role::Name},
                                    gojson::Field{"Permissions", &Role::Permissions}};
constexpr gojson::Record membershipFields{"UserMembership", gojson::Field{"User", &UserMembership::User},
                                          gojson::Field{"Role", &UserMembership::Role},
                                          gojson::Field{"MemberSince", &UserMembership::MemberSince}};
constexpr gojson::Record projectFields{
    "Project",
    gojson::Field{"Name", &Project::Name},
    gojson::Field{"Description", &Project::Description},
    gojson::Field{"Image", &Project::Image},
    gojson::Field{"Visibility", &Project::Visibility},
    gojson::Field{"CreationDate", &Project::CreationDate},
    gojson::Field{"Owner", &Project::Owner},
    gojson::Field{"Versions", &Project::Versions},
    gojson::Field{"Labels", &Project::Labels},
    gojson::Field{"UserMembers", &Project::UserMembers},
    gojson::Field{"Roles", &Project::Roles},
};

}  // namespace

void WriteJSON(gojson::Writer& w, const Variant& v) { gojson::WriteRecord(w, v, variantFields); }
gojson::Status ReadJSON(const gojson::Value& j, Variant& v) { return gojson::ReadRecord(j, v, variantFields); }
void WriteJSON(gojson::Writer& w, const Version& v) { gojson::WriteRecord(w, v, versionFields); }
gojson::Status ReadJSON(const gojson::Value& j, Version& v) { return gojson::ReadRecord(j, v, versionFields); }
void WriteJSON(gojson::Writer& w, const Label& v) { gojson::WriteRecord(w, v, labelFields); }
gojson::Status ReadJSON(const gojson::Value& j, Label& v) { return gojson::ReadRecord(j, v, labelFields); }

void WriteJSON(gojson::Writer& w, const RoleName& v) { w.String(v.String()); }
gojson::Status ReadJSON(const gojson::Value& j, RoleName& v) {
    if (j.IsNull()) return {};
    if (!j.IsString()) return std::unexpected(gojson::TypeError(j, "project.RoleName"));
    v = RoleName(j.Text());
    return {};
}

void WriteJSON(gojson::Writer& w, const Permissions& v) { gojson::WriteRecord(w, v, permissionFields); }
gojson::Status ReadJSON(const gojson::Value& j, Permissions& v) { return gojson::ReadRecord(j, v, permissionFields); }
void WriteJSON(gojson::Writer& w, const Role& v) { gojson::WriteRecord(w, v, roleFields); }
gojson::Status ReadJSON(const gojson::Value& j, Role& v) { return gojson::ReadRecord(j, v, roleFields); }
void WriteJSON(gojson::Writer& w, const UserMembership& v) { gojson::WriteRecord(w, v, membershipFields); }
gojson::Status ReadJSON(const gojson::Value& j, UserMembership& v) { return gojson::ReadRecord(j, v, membershipFields); }
void WriteJSON(gojson::Writer& w, const Project& v) { gojson::WriteRecord(w, v, projectFields); }
gojson::Status ReadJSON(const gojson::Value& j, Project& v) { return gojson::ReadRecord(j, v, projectFields); }

}  // namespace qrv::domain::project
