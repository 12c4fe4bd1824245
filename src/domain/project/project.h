// Projects with their SUT versions and variants, labels, memberships and roles, the four default
// roles, and the one access decision of the system, GetPermissions.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/user/user.h"
#include "domain/visibility/visibility.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::project {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

struct Variant {
    std::string Name;
    friend bool operator==(const Variant&, const Variant&) = default;
};

// A version of the system under test with its variants.
struct Version {
    std::string Name;
    json::List<Variant> Variants;
    friend bool operator==(const Version&, const Version&) = default;
};

struct Label {
    std::string Name;
    std::string Description;
    std::string Color;  // six hexadecimal digits without "#" when chosen from the palette; stored as sent
    friend bool operator==(const Label&, const Label&) = default;
};

// The name of a role; a text.
class RoleName {
public:
    RoleName() = default;
    RoleName(std::string name) : name_(std::move(name)) {}
    RoleName(const char* name) : name_(name) {}
    RoleName(std::string_view name) : name_(name) {}

    const std::string& String() const { return name_; }

    friend auto operator<=>(const RoleName&, const RoleName&) = default;
    friend bool operator==(const RoleName&, const RoleName&) = default;

private:
    std::string name_;
};

// The sixteen flags, in six groups embedded in this order, so that a Permissions value offers
// the flags directly and its JSON object lists them directly.
struct DisplayPermissions {
    bool DisplayProject = false;
    friend bool operator==(const DisplayPermissions&, const DisplayPermissions&) = default;
};
struct ExecutionPermissions {
    bool Execute = false;
    friend bool operator==(const ExecutionPermissions&, const ExecutionPermissions&) = default;
};
struct CasePermissions {
    bool CreateCase = false;
    bool EditCase = false;
    bool DeleteCase = false;
    bool DuplicateCase = false;
    bool AssignCase = false;
    friend bool operator==(const CasePermissions&, const CasePermissions&) = default;
};
struct SequencePermissions {
    bool CreateSequence = false;
    bool EditSequence = false;
    bool DeleteSequence = false;
    bool DuplicateSequence = false;
    bool AssignSequence = false;
    friend bool operator==(const SequencePermissions&, const SequencePermissions&) = default;
};
struct MemberPermissions {
    bool EditMembers = false;
    friend bool operator==(const MemberPermissions&, const MemberPermissions&) = default;
};
struct SettingsPermissions {
    bool EditProject = false;
    bool DeleteProject = false;
    bool EditPermissions = false;
    friend bool operator==(const SettingsPermissions&, const SettingsPermissions&) = default;
};
struct Permissions : DisplayPermissions,
                     ExecutionPermissions,
                     CasePermissions,
                     SequencePermissions,
                     MemberPermissions,
                     SettingsPermissions {
    friend bool operator==(const Permissions&, const Permissions&) = default;
};

// Every flag of the permissions, in the order they are declared.
inline std::array<bool, 16> FlagsOf(const Permissions& p) {
    static_assert(sizeof(Permissions) == 16, "a new flag belongs here too");
    return {p.DisplayProject, p.Execute,        p.CreateCase,        p.EditCase,
            p.DeleteCase,     p.DuplicateCase,  p.AssignCase,        p.CreateSequence,
            p.EditSequence,   p.DeleteSequence, p.DuplicateSequence, p.AssignSequence,
            p.EditMembers,    p.EditProject,    p.DeleteProject,     p.EditPermissions};
}

// A role: its name and its flags (a named part: JSON {"Name": …, "Permissions": {…}}).
struct Role {
    RoleName Name;
    project::Permissions Permissions;
    friend bool operator==(const Role&, const Role&) = default;
};

struct UserMembership {
    id::ActorID User;
    RoleName Role;
    timeutil::Time MemberSince;

    // A copy with the role replaced, user and member-since date kept.
    UserMembership UpdateRole(RoleName role) const;

    friend bool operator==(const UserMembership&, const UserMembership&) = default;
};

// The membership of that user with that role, member since now (UTC, whole seconds).
UserMembership NewUserMembership(id::ActorID u, RoleName role);

// A member that pages show must also be compared where web views keep a project's view.
struct Project {
    std::string Name;
    std::string Description;
    std::string Image;  // path of the project image; empty when there is none
    visibility::Visibility Visibility{};
    timeutil::Time CreationDate;
    id::ActorID Owner;
    // SUT versions by name; the versions are shared objects.
    json::Map<std::string, std::shared_ptr<Version>> Versions;
    json::List<Label> Labels;
    // Memberships by user name.
    json::Map<id::ActorID, UserMembership> UserMembers;
    // Roles by name; the roles are shared objects: changing one in place changes the project.
    json::Map<RoleName, std::shared_ptr<Role>> Roles;

    id::ProjectID ID() const { return id::ProjectID(Owner, Name); }
    const std::string& ItemName() const { return Name; }
    visibility::Visibility ItemVisibility() const { return Visibility; }

    // Adds or replaces the membership under the member's name (member since now). The role name
    // is not looked up among the roles.
    void AddMember(const id::ActorID& member, RoleName role);
    // Removes the membership under the user's name, if any.
    void RemoveMember(const user::User& member);
    // The membership under the user's name gets the new role and keeps user and member-since
    // date; a user without a membership becomes a member with that role, member since now.
    void UpdateMember(const user::User& member, RoleName role);

    // Whether the user (nullptr for none) is present and named like the owner.
    bool IsOwner(const user::User* u) const;
    // The project's role of the user's membership; nullptr for no user, no membership or a role
    // name the project does not define.
    std::shared_ptr<Role> GetRole(const user::User* u) const;
    // The flags the user (nullptr for an anonymous request) holds, as a copy.
    project::Permissions GetPermissions(const user::User* u) const;
    // The first label named exactly so; errors "openpgp: invalid argument: Project contains no
    // labels" and "openpgp: invalid argument: Label doesn't exist in project".
    std::expected<Label, errs::Error> GetLabelByName(std::string_view labelName) const;
};

// The role every new project gives its owner.
inline constexpr std::string_view kOwnerRole = "Owner";
// Whether the user may grant the role "Owner", change its flags or remove it: the project's
// owner or an administrator, so that no member can take the project from its owner.
bool MayManageOwnerRole(const Project& p, const user::User* u);

// For a project that may be missing: no project, no role and no flags.
bool IsOwner(const Project* p, const user::User* u);
std::shared_ptr<Role> GetRole(const Project* p, const user::User* u);
Permissions GetPermissions(const Project* p, const user::User* u);

// Name and description trimmed, owner and visibility unchanged, no image, creation date now
// (UTC, whole seconds), empty Versions and UserMembers, no labels (nil), and fresh copies of the
// four default roles. Adds no member.
Project NewProject(std::string_view name, id::ActorID owner, std::string_view description,
                   visibility::Visibility visibility);

// The four roles every new project starts with ("Owner", "Supervisor", "Manager", "Tester"),
// built once; NewProject copies them.
const std::map<RoleName, Role>& defaultRoles();
// The permission set with DisplayProject alone.
const Permissions& displayPermissions();

// How the roles editor lays out the sixteen flags of one row. For a role the project has,
// positions 0 to 14 are the flags from Execute on, in their order, and position 15 is
// DisplayProject; a new role reads positions 4 and 5 (AssignCase, DuplicateCase) and 9 and 10
// (AssignSequence, DuplicateSequence) the other way round.
enum class RoleRow { Existing, New };
inline constexpr std::size_t kRoleRowFlags = 16;
// The flags of a row of at least sixteen flags (further ones are ignored).
Permissions PermissionsFromRow(const std::vector<bool>& row, RoleRow layout);
// The row of the flags in that layout; PermissionsFromRow(RoleRowOf(p, l), l) == p.
std::vector<bool> RoleRowOf(const Permissions& p, RoleRow layout);

// The change of the roles editor: for each name in order, with the row at the same position, a
// role the project has takes the row's flags in its own layout, and any other name becomes a
// new role read in the new layout (so a new name given twice is read the second time as the
// role it has become). Roles not named stay as they are. A name without a row, or a row of
// fewer than sixteen flags, fails before anything is changed.
errs::Status ApplyRoleRows(Project& p, const std::vector<std::string>& names,
                           const std::vector<std::vector<bool>>& rows);
// The check ApplyRoleRows makes first: a row for every name, sixteen flags in each.
errs::Status CheckRoleRows(const std::vector<std::string>& names, const std::vector<std::vector<bool>>& rows);

// JSON forms (fields in declaration order; Permissions flattened to its sixteen flags).
void WriteJSON(json::Writer& w, const Variant& v);
json::Status ReadJSON(const json::Value& j, Variant& v);
void WriteJSON(json::Writer& w, const Version& v);
json::Status ReadJSON(const json::Value& j, Version& v);
void WriteJSON(json::Writer& w, const Label& v);
json::Status ReadJSON(const json::Value& j, Label& v);
void WriteJSON(json::Writer& w, const RoleName& v);
json::Status ReadJSON(const json::Value& j, RoleName& v);
void WriteJSON(json::Writer& w, const Permissions& v);
json::Status ReadJSON(const json::Value& j, Permissions& v);
void WriteJSON(json::Writer& w, const Role& v);
json::Status ReadJSON(const json::Value& j, Role& v);
void WriteJSON(json::Writer& w, const UserMembership& v);
json::Status ReadJSON(const json::Value& j, UserMembership& v);
void WriteJSON(json::Writer& w, const Project& v);
json::Status ReadJSON(const json::Value& j, Project& v);

inline std::string JSONKey(const RoleName& k) { return k.String(); }
inline json::Status ReadJSONKey(std::string_view text, RoleName& k) {
    k = RoleName(text);
    return {};
}

}  // namespace qrv::domain::project

template <>
struct std::hash<qrv::domain::project::RoleName> {
    std::size_t operator()(const qrv::domain::project::RoleName& r) const noexcept {
        return std::hash<std::string>{}(r.String());
    }
};
