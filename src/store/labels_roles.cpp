#include "store/labels_roles.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/projects_sql.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace project = domain::project;

sql::Mapping<projectLabelRow> projectLabelRow::SqlMapping() {
    using R = projectLabelRow;
    return sql::Mapping<R>("project_labels")
        .Field("ID", &R::ID)
        .Field("ProjectID", &R::ProjectID)
        .Field("Name", &R::Name)
        .Field("Description", &R::Description)
        .Field("Color", &R::Color);
}

sql::Mapping<projectRoleRow> projectRoleRow::SqlMapping() {
    using R = projectRoleRow;
    return sql::Mapping<R>("project_roles")
        .Field("ID", &R::ID)
        .Field("ProjectID", &R::ProjectID)
        .Field("Name", &R::Name)
        .Field("DisplayProject", &R::DisplayProject)
        .Field("Execute", &R::Execute)
        .Field("CreateCase", &R::CreateCase)
        .Field("EditCase", &R::EditCase)
        .Field("DeleteCase", &R::DeleteCase)
        .Field("DuplicateCase", &R::DuplicateCase)
        .Field("AssignCase", &R::AssignCase)
        .Field("CreateSequence", &R::CreateSequence)
        .Field("EditSequence", &R::EditSequence)
        .Field("DeleteSequence", &R::DeleteSequence)
        .Field("DuplicateSequence", &R::DuplicateSequence)
        .Field("AssignSequence", &R::AssignSequence)
        .Field("EditMembers", &R::EditMembers)
        .Field("EditProject", &R::EditProject)
        .Field("DeleteProject", &R::DeleteProject)
        .Field("EditPermissions", &R::EditPermissions);
}

sql::Mapping<projectUserMemberShipRow> projectUserMemberShipRow::SqlMapping() {
    using R = projectUserMemberShipRow;
    return sql::Mapping<R>("project_membership_user")
        .Field("ID", &R::ID)
        .Field("ProjectID", &R::ProjectID)
        .Field("UserID", &R::UserID)
        .Field("RoleID", &R::RoleID)
        .Field("MemberSince", &R::MemberSince);
}

namespace {

projectRoleRow roleRowFrom(std::int64_t prID, const project::Role& r) {
    const project::Permissions& p = r.Permissions;
    projectRoleRow row;
    row.ProjectID = prID;
    row.Name = r.Name.String();
    row.DisplayProject = p.DisplayProject;
    row.Execute = p.Execute;
    row.CreateCase = p.CreateCase;
    row.EditCase = p.EditCase;
    row.DeleteCase = p.DeleteCase;
    row.DuplicateCase = p.DuplicateCase;
    row.AssignCase = p.AssignCase;
    row.CreateSequence = p.CreateSequence;
    row.EditSequence = p.EditSequence;
    row.DeleteSequence = p.DeleteSequence;
    row.DuplicateSequence = p.DuplicateSequence;
    row.AssignSequence = p.AssignSequence;
    row.EditMembers = p.EditMembers;
    row.EditProject = p.EditProject;
    row.DeleteProject = p.DeleteProject;
    row.EditPermissions = p.EditPermissions;
    return row;
}

project::Role roleFromRow(const projectRoleRow& row) {
    project::Role r;
    r.Name = project::RoleName(row.Name);
    project::Permissions& p = r.Permissions;
    p.DisplayProject = row.DisplayProject;
    p.Execute = row.Execute;
    p.CreateCase = row.CreateCase;
    p.EditCase = row.EditCase;
    p.DeleteCase = row.DeleteCase;
    p.DuplicateCase = row.DuplicateCase;
    p.AssignCase = row.AssignCase;
    p.CreateSequence = row.CreateSequence;
    p.EditSequence = row.EditSequence;
    p.DeleteSequence = row.DeleteSequence;
    p.DuplicateSequence = row.DuplicateSequence;
    p.AssignSequence = row.AssignSequence;
    p.EditMembers = row.EditMembers;
    p.EditProject = row.EditProject;
    p.DeleteProject = row.DeleteProject;
    p.EditPermissions = row.EditPermissions;
    return r;
}

template <class Row>
std::expected<std::vector<Row>, sql::Error> storedRowsByName(sql::Session& s, const char* table, std::int64_t prID) {
    std::vector<Row> rows;
    if (auto st = s.Table(table).Where("project_id = ?", prID).OrderBy("name").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

// What writing a given row over the stored one of its name changes: with the label's update
// only the non-empty texts are written, with the role's every column.
bool changes(const projectLabelRow& stored, const projectLabelRow& given) {
    return (!given.Description.empty() && given.Description != stored.Description) ||
           (!given.Color.empty() && given.Color != stored.Color);
}

bool changes(const projectRoleRow& stored, const projectRoleRow& given) {
    projectRoleRow written = given;
    written.ID = stored.ID;
    return !(written == stored);
}

// The difference save shared by labels and roles: delete the stored rows whose name is given no
// more, write a given row over the stored row of its name only when that changes it (the last
// of one name given wins), insert the given rows of new names in one statement. Its statements
// are as many as the rows it changes (and a few), its time linear in the rows.
template <class Row>
sql::Status saveByName(sql::Session& s, const char* table, std::int64_t prID, std::vector<Row> given,
                       sql::UpdateMode mode) {
    auto stored = storedRowsByName<Row>(s, table, prID);
    if (!stored) return std::unexpected(stored.error());

    std::unordered_map<std::string_view, Row*> byName;
    byName.reserve(given.size());
    for (auto& r : given) byName[r.Name] = &r;
    std::unordered_set<std::string_view> storedNames;
    storedNames.reserve(stored->size());
    std::vector<std::int64_t> gone;
    for (const auto& r : *stored) {
        storedNames.insert(r.Name);
        if (!byName.contains(r.Name)) gone.push_back(r.ID);
    }
    if (!gone.empty()) {
        if (auto n = s.Table(table).In("id", gone).DeleteRows(); !n) return std::unexpected(n.error());
    }

    for (const auto& old : *stored) {
        auto it = byName.find(old.Name);
        if (it == byName.end() || !changes(old, *it->second)) continue;
        it->second->ID = old.ID;
        if (auto st = s.UpdateOne(table, *it->second, mode); !st) return st;
    }

    std::vector<Row> added;
    for (auto& r : given) {
        if (!storedNames.contains(r.Name)) added.push_back(std::move(r));
    }
    if (added.empty()) return {};
    return s.InsertAll(table, added);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Labels

sql::Status saveProjectLabels(sql::Session& s, std::int64_t prID, const std::vector<project::Label>& labels) {
    std::vector<projectLabelRow> given;
    given.reserve(labels.size());
    for (const auto& l : labels) {
        given.push_back(projectLabelRow{
            .ID = 0, .ProjectID = prID, .Name = l.Name, .Description = l.Description, .Color = l.Color});
    }
    return saveByName(s, "project_labels", prID, std::move(given), sql::UpdateMode::NonEmpty);
}

std::expected<json::List<project::Label>, sql::Error> listProjectLabels(sql::Session& s, std::int64_t prID) {
    auto rows = storedRowsByName<projectLabelRow>(s, "project_labels", prID);
    if (!rows) return std::unexpected(rows.error());
    // No rows: the list stays unfilled (written as null), as a new project's is.
    json::List<project::Label> labels;
    labels.reserve(rows->size());
    for (auto& r : *rows) {
        labels.push_back(project::Label{
            .Name = std::move(r.Name), .Description = std::move(r.Description), .Color = std::move(r.Color)});
    }
    return labels;
}

std::expected<std::vector<std::int64_t>, sql::Error> lookupProjectLabelRowIDs(sql::Session& s, std::int64_t prID,
                                                                             const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<std::int64_t>{};
    return s.Table("project_labels").Where("project_id = ?", prID).In("name", names).Distinct().Pluck<std::int64_t>("id");
}

// ---------------------------------------------------------------------------------------------
// Roles

sql::Status saveProjectRoles(sql::Session& s, std::int64_t prID, const ProjectRoles& roles) {
    std::vector<projectRoleRow> given;
    given.reserve(roles.size());
    for (const auto& [name, role] : roles) {
        given.push_back(role ? roleRowFrom(prID, *role) : roleRowFrom(prID, project::Role{.Name = name, .Permissions = {}}));
    }
    return saveByName(s, "project_roles", prID, std::move(given), sql::UpdateMode::AllColumns);
}

std::expected<ProjectRoles, sql::Error> listProjectRoles(sql::Session& s, std::int64_t prID) {
    auto rows = storedRowsByName<projectRoleRow>(s, "project_roles", prID);
    if (!rows) return std::unexpected(rows.error());
    auto roles = ProjectRoles::Make();
    for (const auto& r : *rows) roles[project::RoleName(r.Name)] = std::make_shared<project::Role>(roleFromRow(r));
    return roles;
}

std::expected<std::optional<projectRoleRow>, sql::Error> getRoleRowByNameForProject(sql::Session& s,
                                                                                   const std::string& name,
                                                                                   std::int64_t prID) {
    // The name must match exactly: an empty role name must not pick some role of the project.
    projectRoleRow row;
    auto found = s.Table("project_roles").Where("name = ? AND project_id = ?", name, prID).First(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<projectRoleRow>{};
    return row;
}

std::expected<std::optional<project::Role>, sql::Error> getProjectRoleByID(sql::Session& s, std::int64_t id) {
    projectRoleRow row;
    row.ID = id;
    auto found = s.Table("project_roles").Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<project::Role>{};
    return roleFromRow(row);
}

// ---------------------------------------------------------------------------------------------
// Memberships

sql::Status saveProjectMembers(sql::Session& s, const projectRow& project, const ProjectMembers& members) {
    if (auto n = s.Table("project_membership_user").Where("project_id = ?", project.ID).DeleteRows(); !n) {
        return std::unexpected(n.error());
    }
    std::vector<projectUserMemberShipRow> rows;
    rows.reserve(members.size());
    for (const auto& [user, membership] : members) {
        auto role = getRoleRowByNameForProject(s, membership.Role.String(), project.ID);
        if (!role) return std::unexpected(role.error());
        if (!*role) return std::unexpected(sql::Error(fmt::format("no role with the name {}", membership.Role.String())));
        auto userID = lookupUserRowIDForUser(s, user.Actor());
        if (!userID) return std::unexpected(userID.error());
        rows.push_back(projectUserMemberShipRow{.ID = 0,
                                                .ProjectID = project.ID,
                                                .UserID = *userID,
                                                .RoleID = (*role)->ID,
                                                .MemberSince = membership.MemberSince});
    }
    if (rows.empty()) return {};
    return s.InsertAll("project_membership_user", rows);
}

namespace {

// The membership of a row; nullopt when its user or its role is gone.
std::expected<std::optional<project::UserMembership>, sql::Error> memberShipFromRow(
    sql::Session& s, const projectUserMemberShipRow& row) {
    auto user = getUserByID(s, row.UserID);
    if (!user) return std::unexpected(user.error());
    auto role = getProjectRoleByID(s, row.RoleID);
    if (!role) return std::unexpected(role.error());
    if (!*user || !*role) return std::optional<project::UserMembership>{};
    return project::UserMembership{
        .User = domain::id::ActorID((*user)->Name), .Role = (*role)->Name, .MemberSince = row.MemberSince};
}

}  // namespace

std::expected<ProjectMembers, sql::Error> listProjectMemberships(sql::Session& s, std::int64_t prID) {
    std::vector<projectUserMemberShipRow> rows;
    if (auto st = s.Table("project_membership_user").Where("project_id = ?", prID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    auto members = ProjectMembers::Make();
    for (const auto& r : rows) {
        auto m = memberShipFromRow(s, r);
        if (!m) return std::unexpected(m.error());
        if (!*m) continue;
        domain::id::ActorID key = (*m)->User;
        members[key] = std::move(**m);
    }
    return members;
}

std::expected<std::vector<projectUserMemberShipRow>, sql::Error> listUserMemberShipsForMember(sql::Session& s,
                                                                                              std::int64_t userRowID) {
    std::vector<projectUserMemberShipRow> rows;
    if (auto st = s.Table("project_membership_user").Where("user_id = ?", userRowID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

}  // namespace qrv::store
