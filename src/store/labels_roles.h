// A project's labels, roles and user memberships: labels and roles saved by difference matched
// by name (a label or role that keeps its name keeps its row id), memberships replaced whole
// with each member's date of joining taken from the record. Everything here runs on the
// caller's session, inside its transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/sqltime.h"

namespace qrv::store {

namespace json = qrv::platform::json;

// A row of "project_labels".
struct projectLabelRow {
    std::int64_t ID = 0;
    std::int64_t ProjectID = 0;
    std::string Name;
    std::string Description;
    std::string Color;
    static sql::Mapping<projectLabelRow> SqlMapping();
};

// A row of "project_roles": the name and the sixteen permission flags in their order.
struct projectRoleRow {
    std::int64_t ID = 0;
    std::int64_t ProjectID = 0;
    std::string Name;
    bool DisplayProject = false;
    bool Execute = false;
    bool CreateCase = false;
    bool EditCase = false;
    bool DeleteCase = false;
    bool DuplicateCase = false;
    bool AssignCase = false;
    bool CreateSequence = false;
    bool EditSequence = false;
    bool DeleteSequence = false;
    bool DuplicateSequence = false;
    bool AssignSequence = false;
    bool EditMembers = false;
    bool EditProject = false;
    bool DeleteProject = false;
    bool EditPermissions = false;
    static sql::Mapping<projectRoleRow> SqlMapping();
    friend bool operator==(const projectRoleRow&, const projectRoleRow&) = default;
};

// A row of "project_membership_user".
struct projectUserMemberShipRow {
    std::int64_t ID = 0;
    std::int64_t ProjectID = 0;
    std::int64_t UserID = 0;
    std::int64_t RoleID = 0;
    platform::timeutil::Time MemberSince;
    static sql::Mapping<projectUserMemberShipRow> SqlMapping();
};

struct projectRow;

using ProjectRoles = json::Map<domain::project::RoleName, std::shared_ptr<domain::project::Role>>;
using ProjectMembers = json::Map<domain::id::ActorID, domain::project::UserMembership>;

// Labels: stored rows whose name is no longer given are deleted, rows of a kept name are
// updated with the non-empty fields (an emptied description or colour keeps its stored value),
// new names are inserted in one statement.
sql::Status saveProjectLabels(sql::Session& s, std::int64_t prID, const std::vector<domain::project::Label>& labels);
// The project's labels, ascending by name.
std::expected<json::List<domain::project::Label>, sql::Error> listProjectLabels(sql::Session& s, std::int64_t prID);
// The distinct row ids of this project's labels with those names; unknown names give nothing.
std::expected<std::vector<std::int64_t>, sql::Error> lookupProjectLabelRowIDs(sql::Session& s, std::int64_t prID,
                                                                              const std::vector<std::string>& names);

// Roles: by difference as the labels, but a kept role is written with all its columns (a
// cleared flag is stored). A null entry counts as a role named like its key without flags.
sql::Status saveProjectRoles(sql::Session& s, std::int64_t prID, const ProjectRoles& roles);
// The project's roles by name.
std::expected<ProjectRoles, sql::Error> listProjectRoles(sql::Session& s, std::int64_t prID);

// Makes the project's memberships those of the map, by difference matched by user: each member's
// role must be a role of the project (saved before), else "no role with the name %v"; MemberSince
// is written from the record. A membership that stays as it is is not written again.
sql::Status saveProjectMembers(sql::Session& s, const projectRow& project, const ProjectMembers& members);
// The project's memberships by user name; rows whose user or role is gone are left out.
std::expected<ProjectMembers, sql::Error> listProjectMemberships(sql::Session& s, std::int64_t prID);
// The project's roles and memberships as the two reads above give them, the role rows read once
// for both.
struct RolesAndMembers {
    ProjectRoles Roles;
    ProjectMembers Members;
};
std::expected<RolesAndMembers, sql::Error> listProjectRolesAndMembers(sql::Session& s, std::int64_t prID);
// The labels, roles and memberships of every project whose row id the SELECT `projectIDs` (with
// its arguments) gives, each as the reads of one project above give them, by project row id, in
// three statements; a project with none of them has no entry.
struct ProjectParts {
    json::List<domain::project::Label> Labels;
    ProjectRoles Roles;
    ProjectMembers Members;
};
std::expected<std::unordered_map<std::int64_t, ProjectParts>, sql::Error> listProjectPartsOf(
    sql::Session& s, std::string_view projectIDs, const std::vector<sql::Value>& args);
// Every membership row of the user (of all projects), in row-id order.
std::expected<std::vector<projectUserMemberShipRow>, sql::Error> listUserMemberShipsForMember(sql::Session& s,
                                                                                              std::int64_t userRowID);

}  // namespace qrv::store
