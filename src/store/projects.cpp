#include "store/projects_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "store/labels_roles.h"
#include "store/pagecache.h"
#include "store/storeuploads/storeuploads.h"
#include "store/users_sql.h"
#include "store/versions.h"

namespace qrv::store {

namespace project = domain::project;
namespace visibility = domain::visibility;
using domain::id::ActorID;
using domain::id::ProjectID;

sql::Mapping<projectRow> projectRow::SqlMapping() {
    using R = projectRow;
    return sql::Mapping<R>("projects")
        .Field("ID", &R::ID)
        .Field("OwnerID", &R::OwnerID)
        .Field("Name", &R::Name)
        .Field("Description", &R::Description)
        .Field("Image", &R::Image)
        .Field("Visibility", &R::Visibility)
        .Field("CreationDate", &R::CreationDate);
}

// ---------------------------------------------------------------------------------------------
// Look-ups

std::expected<std::optional<projectRow>, sql::Error> getProjectRow(sql::Session& s, const ProjectID& id) {
    // Owner and name both match exactly: an empty name finds no project rather than any
    // project of the owner. Every project page asks this, so a project found costs one
    // statement; only when none is found is the owner looked at, to tell a missing owner.
    std::vector<projectRow> rows;
    auto st = s.Select(rows,
                       "SELECT id, owner_id, name, description, image, visibility, creation_date FROM projects "
                       "WHERE owner_id = (SELECT id FROM owners WHERE name = ? ORDER BY id LIMIT 1) AND name = ? "
                       "ORDER BY id LIMIT 1",
                       id.Owner(), id.Project());
    if (!st) return std::unexpected(st.error());
    if (!rows.empty()) return std::move(rows.front());
    auto owner = lookupOwnerRowID(s, id.Owner());
    if (!owner) return std::unexpected(owner.error());
    return std::optional<projectRow>{};
}

std::expected<std::optional<std::int64_t>, sql::Error> getProjectRowID(sql::Session& s, const ProjectID& id) {
    auto row = getProjectRow(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return (*row)->ID;
}

std::expected<std::int64_t, sql::Error> lookupProjectRowID(sql::Session& s, const ProjectID& id) {
    auto rowID = getProjectRowID(s, id);
    if (!rowID) return std::unexpected(rowID.error());
    if (!*rowID) return std::unexpected(sql::Error(fmt::format("no project with name {}", QuoteName(id.Project()))));
    return **rowID;
}

std::expected<std::optional<projectRow>, sql::Error> getProjectRowByID(sql::Session& s, std::int64_t id) {
    projectRow row;
    row.ID = id;
    auto found = s.Table("projects").Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<projectRow>{};
    return row;
}

// ---------------------------------------------------------------------------------------------
// Assembling and sorting

std::expected<project::Project, sql::Error> buildProject(sql::Session& s, const projectRow& row) {
    project::Project p;
    p.Name = row.Name;
    p.Description = row.Description;
    p.Visibility = row.Visibility;
    p.CreationDate = row.CreationDate;
    p.Image = storeuploads::GetProjectImagePath(row.Image);
    auto versions = listSUTVersions(s, row.ID);
    if (!versions) return std::unexpected(versions.error());
    p.Versions = std::move(*versions);
    auto labels = listProjectLabels(s, row.ID);
    if (!labels) return std::unexpected(labels.error());
    p.Labels = std::move(*labels);
    auto rolesAndMembers = listProjectRolesAndMembers(s, row.ID);
    if (!rolesAndMembers) return std::unexpected(rolesAndMembers.error());
    p.UserMembers = std::move(rolesAndMembers->Members);
    p.Roles = std::move(rolesAndMembers->Roles);
    return p;
}

void sortProjects(std::vector<project::Project>& projects) {
    // std::string compares its bytes as unsigned char.
    std::sort(projects.begin(), projects.end(),
              [](const project::Project& a, const project::Project& b) { return a.Name < b.Name; });
}

namespace {

using Rows = std::vector<projectRow>;
using ProjectList = std::vector<project::Project>;

Error toError(const sql::Error& e) { return ToError(e); }

// Each listed project is assembled whole and named with the owner of its row.
std::expected<ProjectList, sql::Error> buildProjects(sql::Session& s, const Rows& rows) {
    ProjectList out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto p = buildProject(s, row);
        if (!p) return std::unexpected(p.error());
        auto owner = getOwnerRowByID(s, row.OwnerID);
        if (!owner) return std::unexpected(owner.error());
        p->Owner = ActorID(std::move(*owner));
        out.push_back(std::move(*p));
    }
    sortProjects(out);
    return out;
}

sql::Status appendOwnerRows(sql::Session& s, std::int64_t ownerID, std::optional<visibility::Visibility> vis,
                            Rows& out) {
    Rows rows;
    auto q = s.Table("projects").Where("owner_id = ?", ownerID);
    if (vis) q.Where("visibility = ?", static_cast<std::int64_t>(*vis));
    if (auto st = q.OrderBy("id").Find(rows); !st) return st;
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return {};
}

// Rows of every owner, owner by owner in ascending order of their names.
std::expected<Rows, sql::Error> rowsOfEveryOwner(sql::Session& s, std::optional<visibility::Visibility> vis) {
    auto owners = listOwnerRows(s);
    if (!owners) return std::unexpected(owners.error());
    Rows out;
    for (const auto& o : *owners) {
        if (auto st = appendOwnerRows(s, o.ID, vis, out); !st) return std::unexpected(st.error());
    }
    return out;
}

std::expected<Rows, sql::Error> rowsOfOwner(sql::Session& s, const ActorID& actor,
                                            std::optional<visibility::Visibility> vis) {
    auto ownerID = lookupOwnerRowID(s, actor.Actor());
    if (!ownerID) return std::unexpected(ownerID.error());
    Rows out;
    if (auto st = appendOwnerRows(s, *ownerID, vis, out); !st) return std::unexpected(st.error());
    return out;
}

// The projects of the memberships of the owner row id (a user's owner row id is its user row id).
std::expected<Rows, sql::Error> rowsOfMember(sql::Session& s, std::int64_t ownerID) {
    auto memberships = listUserMemberShipsForMember(s, ownerID);
    if (!memberships) return std::unexpected(memberships.error());
    Rows out;
    for (const auto& m : *memberships) {
        auto row = getProjectRowByID(s, m.ProjectID);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(sql::Error(fmt::format("no project with the id {}", m.ProjectID)));
        out.push_back(std::move(**row));
    }
    return out;
}

// The first row of each id stays.
Rows removeDuplicatesFromProjectRows(Rows rows) {
    std::set<std::int64_t> seen;
    Rows out;
    for (auto& r : rows) {
        if (seen.insert(r.ID).second) out.push_back(std::move(r));
    }
    return out;
}

template <class F>
Projects::List listProjects(const sql::Engine& e, F&& collect) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<ProjectList, sql::Error> {
        auto rows = collect(s);
        if (!rows) return std::unexpected(rows.error());
        return buildProjects(s, *rows);
    });
    if (!r) return std::unexpected(toError(r.error()));
    return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

domain::errs::Status projectsSQL::Add(const project::Project& p) {
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto ownerID = lookupOwnerRowID(s, p.Owner.Actor());
        if (!ownerID) return std::unexpected(ownerID.error());
        projectRow row{.ID = 0,
                       .OwnerID = *ownerID,
                       .Name = p.Name,
                       .Description = p.Description,
                       .Image = p.Image,
                       .Visibility = p.Visibility,
                       .CreationDate = p.CreationDate};
        auto stored = getProjectRowID(s, ProjectID(p.Owner, p.Name));
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            row.ID = **stored;
            if (auto st = s.UpdateOne("projects", row, sql::UpdateMode::NonEmpty); !st) return st;
            // An emptied description is saved too (an emptied image keeps the stored one).
            if (p.Description.empty()) {
                auto cleared = s.Exec("UPDATE projects SET description = ? WHERE id = ?", std::string(), row.ID);
                if (!cleared) return std::unexpected(cleared.error());
            }
        } else if (auto st = s.Insert("projects", row); !st) {
            return st;
        }
        if (auto st = saveSUTVersions(s, row.ID, p.Versions); !st) return st;
        if (auto st = saveProjectLabels(s, row.ID, p.Labels); !st) return st;
        if (auto st = saveProjectRoles(s, row.ID, p.Roles); !st) return st;
        return saveProjectMembers(s, row, p.UserMembers);
    });
    if (!r) return std::unexpected(toError(r.error()));
    return {};
}

domain::errs::Status projectsSQL::Delete(const ProjectID& id) {
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto row = getProjectRow(s, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(sql::Error(fmt::format("no project with name {}", QuoteName(id.Project()))));
        auto n = s.Table("projects").Where("id = ?", (*row)->ID).DeleteRows();
        if (!n) return std::unexpected(n.error());
        return {};
    });
    if (!r) return std::unexpected(toError(r.error()));
    return {};
}

std::expected<bool, domain::errs::Error> projectsSQL::Exists(const ProjectID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<bool, sql::Error> {
        auto rowID = getProjectRowID(s, id);
        if (!rowID) return std::unexpected(rowID.error());
        return rowID->has_value();
    });
    if (!r) return std::unexpected(toError(r.error()));
    return *r;
}

project::Project DetachedProject::operator()(const project::Project& p) const {
    project::Project out = p;
    DetachValues(out.Versions);
    DetachValues(out.Roles);
    return out;
}

std::expected<std::optional<project::Project>, domain::errs::Error> projectsSQL::Get(const ProjectID& id) {
    const std::string key = ProjectKey(id);
    auto read = [&]() -> std::expected<std::optional<project::Project>, domain::errs::Error> {
        auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<project::Project>, sql::Error> {
            auto row = getProjectRow(s, id);
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::optional<project::Project>{};
            auto p = buildProject(s, **row);
            if (!p) return std::unexpected(p.error());
            p->Owner = ActorID(id.Owner());
            // Kept as stored: whether the file is still there is asked at every read.
            p->Image = (*row)->Image;
            return std::optional<project::Project>(std::move(*p));
        });
        if (!r) return std::unexpected(toError(r.error()));
        return std::move(*r);
    };
    auto weigh = [](const project::Project& p) {
        std::size_t rows = p.UserMembers.size() + p.Roles.size();
        std::size_t bytes = p.Name.size() + p.Description.size() + p.Image.size();
        AddLabels(p.Labels, rows, bytes);
        AddSUTVersions(p.Versions, rows, bytes);
        return Weight(rows, bytes);
    };
    auto got = byID_.Get(e, key, read, weigh);
    if (got && *got) (*got)->Image = storeuploads::GetProjectImagePath((*got)->Image);
    return got;
}

Projects::List projectsSQL::ListAll() {
    return listProjects(e, [](sql::Session& s) { return rowsOfEveryOwner(s, std::nullopt); });
}

Projects::List projectsSQL::ListPublic() {
    return listProjects(e, [](sql::Session& s) { return rowsOfEveryOwner(s, visibility::Public); });
}

Projects::List projectsSQL::ListInternal() {
    return listProjects(e, [](sql::Session& s) { return rowsOfEveryOwner(s, visibility::Internal); });
}

Projects::List projectsSQL::ListForOwner(const ActorID& actor) {
    return listProjects(e, [&](sql::Session& s) { return rowsOfOwner(s, actor, std::nullopt); });
}

Projects::List projectsSQL::ListPrivate(const ActorID& actor) {
    return listProjects(e, [&](sql::Session& s) { return rowsOfOwner(s, actor, visibility::Private); });
}

Projects::List projectsSQL::ListForMember(const ActorID& actor) {
    return listProjects(e, [&](sql::Session& s) -> std::expected<Rows, sql::Error> {
        auto ownerID = lookupOwnerRowID(s, actor.Actor());
        if (!ownerID) return std::unexpected(ownerID.error());
        return rowsOfMember(s, *ownerID);
    });
}

Projects::List projectsSQL::ListForActor(const ActorID& actor) {
    return listProjects(e, [&](sql::Session& s) -> std::expected<Rows, sql::Error> {
        auto ownerID = lookupOwnerRowID(s, actor.Actor());
        if (!ownerID) return std::unexpected(ownerID.error());
        auto rows = rowsOfEveryOwner(s, visibility::Public);
        if (!rows) return std::unexpected(rows.error());
        auto internal = rowsOfEveryOwner(s, visibility::Internal);
        if (!internal) return std::unexpected(internal.error());
        auto member = rowsOfMember(s, *ownerID);
        if (!member) return std::unexpected(member.error());
        rows->insert(rows->end(), internal->begin(), internal->end());
        rows->insert(rows->end(), member->begin(), member->end());
        return removeDuplicatesFromProjectRows(std::move(*rows));
    });
}

}  // namespace qrv::store
