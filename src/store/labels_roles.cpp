/*
 * Reads and saves a project's labels, roles and memberships. A save takes the whole wanted state,
 * compares it with the stored rows and writes the difference; labels and roles are matched by
 * name, memberships by user. Memberships point to roles by row id, so roles have to be saved
 * before the members that use them, and a role that keeps its name keeps its row id. Reads turn
 * rows back into domain objects, for one project or for several at once. The functions work in the
 * caller's session, open no transaction of their own and stop at the first error, so earlier
 * writes of a failed save are the caller's to undo.
 */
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

// Fields are listed by member name, while the statements below use the column form, such as
// project_id for ProjectID.
sql::Mapping<projectLabelRow> projectLabelRow::SqlMapping() {
    using R = projectLabelRow;
    return sql::Mapping<R>("project_labels")
        .Field("ID", &R::ID)
        .Field("ProjectID", &R::ProjectID)
        .Field("Name", &R::Name)
        .Field("Description", &R::Description)
        .Field("Color", &R::Color);
}

// A permission has to appear in four places to survive a save and a read: the row type, this list,
// roleRowFrom and roleFromRow.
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

// The row id is not set here; saveByName fills it in when the role is written over a stored row.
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

// The reverse of roleRowFrom for the name and the permissions; the row's own id and project id are
// dropped, so code that needs them must keep the row.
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

// The table is named apart from the row type, so the two must be passed as a matching pair. The
// order by name is also the order in which listProjectLabels returns its labels.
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
    // A given row does not know its id yet, so the stored id is copied in first; otherwise no two
    // rows would compare equal and each role would be written on every save.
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

    // The keys are views of the names inside given and the values point to its rows, so given must
    // not grow or give its names away while this map is in use. The rows are moved out only in the
    // last loop, after the last look-up.
    std::unordered_map<std::string_view, Row*> byName;
    byName.reserve(given.size());
    // A later row of the same name replaces the pointer, so it is the one written over a stored
    // row.
    for (auto& r : given) byName[r.Name] = &r;
    // These views refer to the stored rows, which stay untouched to the end, so they remain valid
    // while the given rows are moved out.
    std::unordered_set<std::string_view> storedNames;
    storedNames.reserve(stored->size());
    std::vector<std::int64_t> gone;
    // With a and b stored and b and c given, a is collected for deletion here, b is compared in
    // the next loop and c is inserted at the end.
    for (const auto& r : *stored) {
        storedNames.insert(r.Name);
        if (!byName.contains(r.Name)) gone.push_back(r.ID);
    }
    if (!gone.empty()) {
        if (auto n = s.Table(table).In("id", gone).DeleteRows(); !n) return std::unexpected(n.error());
    }

    for (const auto& old : *stored) {
        auto it = byName.find(old.Name);
        // The first test skips the rows deleted just above, the second those that already hold
        // what would be written.
        if (it == byName.end() || !changes(old, *it->second)) continue;
        // The stored id directs the update to the old row, and keeping it lets memberships that
        // refer to a role by id stay valid.
        it->second->ID = old.ID;
        // The mode has to agree with the changes() overload of the row type: a difference that the
        // mode would not write must not count as one.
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
        // The id 0 is a placeholder: saveByName replaces it for a label already stored, and new
        // labels have no id before the insert.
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

// A name without a label is passed over in silence, so the result may be shorter than names, and
// its order does not follow theirs. Callers cannot pair names and ids by position.
std::expected<std::vector<std::int64_t>, sql::Error> lookupProjectLabelRowIDs(sql::Session& s, std::int64_t prID,
                                                                              const std::vector<std::string>& names) {
    // Without names there is nothing to look for, and the statement is spared.
    if (names.empty()) return std::vector<std::int64_t>{};
    return s.Table("project_labels")
        .Where("project_id = ?", prID)
        .In("name", names)
        .Distinct()
        .Pluck<std::int64_t>("id");
}

// ---------------------------------------------------------------------------------------------
// Roles

sql::Status saveProjectRoles(sql::Session& s, std::int64_t prID, const ProjectRoles& roles) {
    std::vector<projectRoleRow> given;
    given.reserve(roles.size());
    for (const auto& [name, role] : roles) {
        // A null role is stored under its map key with default permissions. For a role that is
        // present, the name comes from the role itself and not from the key.
        given.push_back(role ? roleRowFrom(prID, *role)
                             : roleRowFrom(prID, project::Role{.Name = name, .Permissions = {}}));
    }
    // All columns are written so that a permission taken back, now false, reaches the table as
    // well.
    return saveByName(s, "project_roles", prID, std::move(given), sql::UpdateMode::AllColumns);
}

std::expected<ProjectRoles, sql::Error> listProjectRoles(sql::Session& s, std::int64_t prID) {
    auto rows = storedRowsByName<projectRoleRow>(s, "project_roles", prID);
    if (!rows) return std::unexpected(rows.error());
    auto roles = ProjectRoles::Make();
    // The map holds one role per name; were two rows to share a name, the later one read would
    // stay.
    for (const auto& r : *rows) roles[project::RoleName(r.Name)] = std::make_shared<project::Role>(roleFromRow(r));
    return roles;
}

// ---------------------------------------------------------------------------------------------
// Memberships

namespace {

// The project's role rows in row-id order: a look-up by name finds the first row of a name.
std::expected<std::vector<projectRoleRow>, sql::Error> roleRowsByID(sql::Session& s, std::int64_t prID) {
    std::vector<projectRoleRow> rows;
    if (auto st = s.Table("project_roles").Where("project_id = ?", prID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

// Row-id order matters to saveProjectMembers, which keeps the earliest row when a user has
// several.
std::expected<std::vector<projectUserMemberShipRow>, sql::Error> memberRowsOf(sql::Session& s, std::int64_t prID) {
    std::vector<projectUserMemberShipRow> rows;
    if (auto st = s.Table("project_membership_user").Where("project_id = ?", prID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

// The row ids of the users of those names, in one statement (an empty name names no user).
std::expected<std::unordered_map<std::string, std::int64_t>, sql::Error> userRowIDsByName(
    sql::Session& s, const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::int64_t> ids;
    std::vector<std::string> asked;
    for (const auto& n : names) {
        if (!n.empty()) asked.push_back(n);
    }
    // Returns before the query when no usable name is left.
    if (asked.empty()) return ids;
    std::vector<userRow> rows;
    // Names without a user are simply missing from the result; the caller decides what that means.
    if (auto st = s.Table("users").In("name", asked).Find(rows); !st) return std::unexpected(st.error());
    ids.reserve(rows.size());
    for (auto& r : rows) ids.emplace(std::move(r.Name), r.ID);
    return ids;
}

// Covers only the columns a save can change, since the caller has already matched the two rows by
// user. A given time of 10:00:00.2 is thus no change to a stored 10:00:00.
bool sameMembership(const projectUserMemberShipRow& a, const projectUserMemberShipRow& b) {
    // Compared as stored: the table keeps the time to the second.
    return a.RoleID == b.RoleID && sql::ToValue(a.MemberSince) == sql::ToValue(b.MemberSince);
}

}  // namespace

// The project's roles must already be stored, because each membership is resolved to a role row
// id. The look-ups and the check for unknown roles come before the first write, so an unknown role
// name leaves the stored memberships as they were.
sql::Status saveProjectMembers(sql::Session& s, const projectRow& project, const ProjectMembers& members) {
    // The roles, the users and the stored memberships are read once each; a stored membership of
    // a user that stays is written only when its role or date changes, the others are deleted
    // and the new ones inserted with one statement each.
    auto roles = roleRowsByID(s, project.ID);
    if (!roles) return std::unexpected(roles.error());
    std::unordered_map<std::string_view, std::int64_t> roleIDs;
    roleIDs.reserve(roles->size());
    // try_emplace keeps the first entry, and as the rows come by ascending id, a name held by two
    // rows leads to the lower id.
    for (const auto& r : *roles) roleIDs.try_emplace(r.Name, r.ID);
    std::vector<std::string> names;
    names.reserve(members.size());
    for (const auto& [user, _] : members) names.push_back(user.Actor());
    auto userIDs = userRowIDsByName(s, names);
    if (!userIDs) return std::unexpected(userIDs.error());

    std::vector<projectUserMemberShipRow> given;
    given.reserve(members.size());
    for (const auto& [user, membership] : members) {
        auto role = roleIDs.find(membership.Role.String());
        if (role == roleIDs.end()) {
            return std::unexpected(sql::Error(fmt::format("no role with the name {}", membership.Role.String())));
        }
        // A user that is not stored gets the id 0, which the schema refuses.
        auto userID = userIDs->find(user.Actor());
        given.push_back(projectUserMemberShipRow{.ID = 0,
                                                 .ProjectID = project.ID,
                                                 .UserID = userID == userIDs->end() ? 0 : userID->second,
                                                 .RoleID = role->second,
                                                 .MemberSince = membership.MemberSince});
    }

    auto stored = memberRowsOf(s, project.ID);
    if (!stored) return std::unexpected(stored.error());
    // For each user, the positions of that user's stored rows, used as a stack: the matching below
    // takes one from the back for each given membership.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> storedOfUser;
    storedOfUser.reserve(stored->size());
    // Runs from the last row to the first, so that the earliest ends up at the back. For a user
    // with rows at 0 and 2 the list is {2, 0} and 0 is taken first. The test comes before the
    // decrement, so the unsigned index ends correctly and an empty list runs no round.
    for (std::size_t i = stored->size(); i-- > 0;) storedOfUser[(*stored)[i].UserID].push_back(i);
    std::vector<bool> kept(stored->size(), false);
    std::vector<projectUserMemberShipRow> added;
    for (auto& g : given) {
        auto it = storedOfUser.find(g.UserID);
        // No stored row is left for this user, so the membership is new. This is also the way of
        // an unknown user's id 0, which then fails at the insert.
        if (it == storedOfUser.end() || it->second.empty()) {
            added.push_back(std::move(g));
            continue;
        }
        const std::size_t at = it->second.back();  // the first stored row of the user not yet taken
        it->second.pop_back();
        // Marked before the comparison, so that an unchanged row, which is not written, is not
        // deleted either.
        kept[at] = true;
        if (sameMembership((*stored)[at], g)) continue;
        // The update needs the id of the stored row; the given one still carries 0.
        g.ID = (*stored)[at].ID;
        if (auto st = s.UpdateOne("project_membership_user", g, sql::UpdateMode::AllColumns); !st) return st;
    }
    std::vector<std::int64_t> gone;
    // What was not matched goes: the rows of users no longer given, and further rows of a user who
    // is given only once.
    for (std::size_t i = 0; i < stored->size(); ++i) {
        if (!kept[i]) gone.push_back((*stored)[i].ID);
    }
    if (!gone.empty()) {
        if (auto n = s.Table("project_membership_user").In("id", gone).DeleteRows(); !n) {
            return std::unexpected(n.error());
        }
    }
    if (added.empty()) return {};
    return s.InsertAll("project_membership_user", added);
}

namespace {

// The membership of a row; nullopt when its user or its role is gone.
std::optional<project::UserMembership> memberShipFromRow(
    const projectUserMemberShipRow& row, const std::unordered_map<std::int64_t, std::string>& userNames,
    const std::unordered_map<std::int64_t, const projectRoleRow*>& roles) {
    auto user = userNames.find(row.UserID);
    auto role = roles.find(row.RoleID);
    // Tested before either iterator is dereferenced; the callers skip such a row instead of
    // failing the whole read.
    if (user == userNames.end() || role == roles.end()) return std::nullopt;
    return project::UserMembership{.User = domain::id::ActorID(user->second),
                                   .Role = project::RoleName(role->second->Name),
                                   .MemberSince = row.MemberSince};
}

}  // namespace

namespace {

// A membership row together with its user's name, filled by the joined selects below. It serves
// reading only, since the name is no column of the membership table.
struct memberWithUserRow {
    std::int64_t ID = 0;
    std::int64_t ProjectID = 0;  // read only by the read of several projects
    std::int64_t UserID = 0;
    std::int64_t RoleID = 0;
    platform::timeutil::Time MemberSince;
    std::string UserName;
    static sql::Mapping<memberWithUserRow> SqlMapping() {
        using R = memberWithUserRow;
        return sql::Mapping<R>("project_membership_user")
            .Field("ID", &R::ID)
            .Field("ProjectID", &R::ProjectID)
            .Field("UserID", &R::UserID)
            .Field("RoleID", &R::RoleID)
            .Field("MemberSince", &R::MemberSince)
            .Field("UserName", &R::UserName);
    }
};

// The memberships of the project; the role rows of the project already read (known, may be
// null) are used, the others are read.
std::expected<ProjectMembers, sql::Error> memberships(sql::Session& s, std::int64_t prID,
                                                      const std::vector<projectRoleRow>* known) {
    // The memberships with their users' names in one statement (a membership whose user is
    // gone is left out), in row-id order; the roles in one more when they are not known.
    std::vector<memberWithUserRow> joined;
    // project_id is not selected here, so ProjectID stays 0 in these rows; prID takes its place
    // when they are copied below.
    auto read = s.Select(joined,
                         "SELECT m.id, m.user_id, m.role_id, m.member_since, u.name AS user_name "
                         "FROM project_membership_user m JOIN users u ON u.id = m.user_id WHERE m.project_id = ?",
                         prID);
    if (!read) return std::unexpected(read.error());
    auto members = ProjectMembers::Make();
    if (joined.empty()) return members;
    // The order decides which membership remains if a user has two rows: the later assignment to
    // the map replaces the earlier, so the one with the higher id stays.
    std::sort(joined.begin(), joined.end(),
              [](const memberWithUserRow& a, const memberWithUserRow& b) { return a.ID < b.ID; });
    std::vector<projectUserMemberShipRow> rowsRead;
    rowsRead.reserve(joined.size());
    std::unordered_map<std::int64_t, std::string> userNames;
    userNames.reserve(joined.size());
    for (auto& j : joined) {
        rowsRead.push_back(
            {.ID = j.ID, .ProjectID = prID, .UserID = j.UserID, .RoleID = j.RoleID, .MemberSince = j.MemberSince});
        userNames.try_emplace(j.UserID, std::move(j.UserName));
    }
    const auto* rows = &rowsRead;
    // Points into the caller's role rows and into roleRows below, so neither may change while the
    // map is in use.
    std::unordered_map<std::int64_t, const projectRoleRow*> roles;
    roles.reserve(rows->size());
    if (known != nullptr) {
        for (const auto& r : *known) roles.emplace(r.ID, &r);
    }
    std::vector<std::int64_t> roleIDs;
    roleIDs.reserve(rows->size());
    for (const auto& r : *rows) {
        // Looks only for roles not known yet. When the caller passed the project's roles and each
        // membership uses one of them, the list stays empty and the second statement is spared. An
        // id may be listed twice, which does no harm in an IN condition.
        if (!roles.contains(r.RoleID)) roleIDs.push_back(r.RoleID);
    }
    std::vector<projectRoleRow> roleRows;
    if (!roleIDs.empty()) {
        if (auto st = s.Table("project_roles").In("id", roleIDs).Find(roleRows); !st)
            return std::unexpected(st.error());
    }
    // Pointers are taken only after roleRows is filled, as a growing vector could move its rows.
    for (const auto& r : roleRows) roles.emplace(r.ID, &r);
    for (const auto& r : *rows) {
        auto m = memberShipFromRow(r, userNames, roles);
        if (!m) continue;
        // The key is copied out first, because the membership that holds it is moved on the next
        // line.
        domain::id::ActorID key = m->User;
        members[key] = std::move(*m);
    }
    return members;
}

}  // namespace

std::expected<ProjectMembers, sql::Error> listProjectMemberships(sql::Session& s, std::int64_t prID) {
    // Without known roles, memberships reads the ones it needs by their ids.
    return memberships(s, prID, nullptr);
}

std::expected<RolesAndMembers, sql::Error> listProjectRolesAndMembers(sql::Session& s, std::int64_t prID) {
    auto rows = storedRowsByName<projectRoleRow>(s, "project_roles", prID);
    if (!rows) return std::unexpected(rows.error());
    // The role rows serve twice, for resolving the memberships and for the role map below, which
    // saves reading them again. They are passed by pointer and outlive the call.
    auto members = memberships(s, prID, &*rows);
    if (!members) return std::unexpected(members.error());
    RolesAndMembers out{.Roles = ProjectRoles::Make(), .Members = std::move(*members)};
    for (const auto& r : *rows) out.Roles[project::RoleName(r.Name)] = std::make_shared<project::Role>(roleFromRow(r));
    return out;
}

// projectIDs is SQL text placed inside IN (...) and args holds the values for its placeholders;
// the pair is used unchanged in three statements. A project for which no label, role or membership
// is found has no entry in the result, so the caller must take a missing id as a project without
// parts.
std::expected<std::unordered_map<std::int64_t, ProjectParts>, sql::Error> listProjectPartsOf(
    sql::Session& s, std::string_view projectIDs, const std::vector<sql::Value>& args) {
    std::unordered_map<std::int64_t, ProjectParts> out;
    // Finds the parts of a project or creates them on first use, with the role and member maps
    // made the way the reads of one project make them.
    auto partsOf = [&](std::int64_t project) -> ProjectParts& {
        auto [it, isNew] = out.try_emplace(project);
        if (isNew) {
            it->second.Roles = ProjectRoles::Make();
            it->second.Members = ProjectMembers::Make();
        }
        return it->second;
    };
    // Ordered as the reads of one project order them, the project's rows staying in that order.
    std::vector<projectLabelRow> labels;
    auto st = s.Select(
        labels, fmt::format("SELECT * FROM project_labels WHERE project_id IN ({}) ORDER BY name", projectIDs), args);
    if (!st) return std::unexpected(st.error());
    for (auto& r : labels) {
        partsOf(r.ProjectID)
            .Labels.push_back(project::Label{
                .Name = std::move(r.Name), .Description = std::move(r.Description), .Color = std::move(r.Color)});
    }
    std::vector<projectRoleRow> roleRows;
    st = s.Select(roleRows,
                  fmt::format("SELECT * FROM project_roles WHERE project_id IN ({}) ORDER BY name", projectIDs), args);
    if (!st) return std::unexpected(st.error());
    std::unordered_map<std::int64_t, const projectRoleRow*> roles;
    roles.reserve(roleRows.size());
    for (const auto& r : roleRows) {
        // The map keeps pointers to the rows, needed to resolve memberships by role id, while the
        // result gets role objects of its own and does not depend on the rows after the return.
        roles.emplace(r.ID, &r);
        partsOf(r.ProjectID).Roles[project::RoleName(r.Name)] = std::make_shared<project::Role>(roleFromRow(r));
    }
    // The memberships with their users' names (a membership whose user is gone is left out), in
    // row-id order; a role of another project that one names is read in one more statement.
    std::vector<memberWithUserRow> joined;
    st = s.Select(joined,
                  fmt::format("SELECT m.id, m.project_id, m.user_id, m.role_id, m.member_since, u.name AS user_name "
                              "FROM project_membership_user m JOIN users u ON u.id = m.user_id "
                              "WHERE m.project_id IN ({}) ORDER BY m.id",
                              projectIDs),
                  args);
    if (!st) return std::unexpected(st.error());
    std::vector<std::int64_t> otherRoles;
    // A role id not among the roles just read belongs to none of the asked projects, so it is
    // looked up by id alone.
    for (const auto& j : joined) {
        if (!roles.contains(j.RoleID)) otherRoles.push_back(j.RoleID);
    }
    std::vector<projectRoleRow> otherRoleRows;
    if (!otherRoles.empty()) {
        if (auto found = s.Table("project_roles").In("id", otherRoles).Find(otherRoleRows); !found)
            return std::unexpected(found.error());
    }
    for (const auto& r : otherRoleRows) roles.emplace(r.ID, &r);
    std::unordered_map<std::int64_t, std::string> userNames;
    for (auto& j : joined) {
        // A user in several projects comes once per membership, each row with its own copy of the
        // name, so overwriting the entry changes nothing. It has to happen before
        // memberShipFromRow, which looks the name up.
        userNames.insert_or_assign(j.UserID, std::move(j.UserName));
        const projectUserMemberShipRow row{
            .ID = j.ID, .ProjectID = j.ProjectID, .UserID = j.UserID, .RoleID = j.RoleID, .MemberSince = j.MemberSince};
        auto m = memberShipFromRow(row, userNames, roles);
        if (!m) continue;
        domain::id::ActorID key = m->User;
        // Reached only by a membership that could be resolved, so one whose role is gone creates
        // no entry for its project. As in the read of one project, the higher row id wins for a
        // user with two rows.
        partsOf(j.ProjectID).Members[key] = std::move(*m);
    }
    return out;
}

// Returns the bare rows of one user across all projects, with project and role still as row ids;
// nothing is joined or resolved here, and a user without memberships gives an empty list.
std::expected<std::vector<projectUserMemberShipRow>, sql::Error> listUserMemberShipsForMember(sql::Session& s,
                                                                                              std::int64_t userRowID) {
    std::vector<projectUserMemberShipRow> rows;
    if (auto st = s.Table("project_membership_user").Where("user_id = ?", userRowID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

}  // namespace qrv::store
