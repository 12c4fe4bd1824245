/*
 * Saves projects to SQL tables and reads them back as whole domain objects. A save runs in one
 * transaction that inserts or updates the project's row and then stores its versions, labels,
 * roles and members under that row's id. A single project is read through a cache and put together
 * part by part, while the listings share one bulk reader that differs only in the condition it is
 * given. The free functions work on a session opened by their caller, so several of them can join
 * one transaction. Errors stay sql::Error inside the session callbacks and become domain errors
 * where a store method returns.
 */
#include "store/projects_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The names pair with the columns of the selects in this file, OwnerID with owner_id for
    // example, so a new field needs a place here and in the select of getProjectRow.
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
    // With an unknown owner the inner select yields NULL, and owner_id = NULL is never true, so no
    // row comes back. Should several rows match, the lowest id wins. The arguments follow the
    // order of the placeholders: owner, then project.
    auto st = s.Select(rows,
                       "SELECT id, owner_id, name, description, image, visibility, creation_date FROM projects "
                       "WHERE owner_id = (SELECT id FROM owners WHERE name = ? ORDER BY id LIMIT 1) AND name = ? "
                       "ORDER BY id LIMIT 1",
                       id.Owner(), id.Project());
    if (!st) return std::unexpected(st.error());
    if (!rows.empty()) return std::move(rows.front());
    // The id found here is not used. An unknown owner leaves as an error, while a known owner
    // without such a project gives an empty optional; callers depend on that difference.
    auto owner = lookupOwnerRowID(s, id.Owner());
    if (!owner) return std::unexpected(owner.error());
    return std::optional<projectRow>{};
}

// Keeps the three outcomes of getProjectRow: an error, an empty optional for a missing project, or
// the id. Add takes the empty one as the sign to insert.
std::expected<std::optional<std::int64_t>, sql::Error> getProjectRowID(sql::Session& s, const ProjectID& id) {
    auto row = getProjectRow(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return (*row)->ID;
}

// For callers that need the project to exist: the empty optional becomes an error here, so a
// returned id belongs to a stored row.
std::expected<std::int64_t, sql::Error> lookupProjectRowID(sql::Session& s, const ProjectID& id) {
    auto rowID = getProjectRowID(s, id);
    if (!rowID) return std::unexpected(rowID.error());
    if (!*rowID) return std::unexpected(sql::Error(fmt::format("no project with name {}", QuoteName(id.Project()))));
    return **rowID;
}

std::expected<std::optional<projectRow>, sql::Error> getProjectRowByID(sql::Session& s, std::int64_t id) {
    projectRow row;
    // The ID set here is the key that Get searches by; the other fields are filled from the row it
    // finds.
    row.ID = id;
    auto found = s.Table("projects").Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<projectRow>{};
    return row;
}

// ---------------------------------------------------------------------------------------------
// Assembling and sorting

std::expected<project::Project, sql::Error> buildProject(sql::Session& s, const projectRow& row) {
    // Owner stays unset, because the row holds only the owner's id and not the name. The caller
    // has to fill it in, as projectsSQL::Get does.
    project::Project p;
    p.Name = row.Name;
    p.Description = row.Description;
    p.Visibility = row.Visibility;
    p.CreationDate = row.CreationDate;
    p.Image = storeuploads::GetProjectImagePath(row.Image);
    // Versions, labels, and roles with members are read in turn through the session that gave the
    // row. The first failure ends the build, so a half-filled project is never returned.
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

// Byte order puts capitals first: "Zoo" comes before "app", as Z is 90 and a is 97. readProjects
// needs the sort to be stable, since it hands over rows already ordered by owner name.
void sortProjects(std::vector<project::Project>& projects) {
    // std::string compares its bytes as unsigned char; projects of one name keep their order.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const project::Project& a, const project::Project& b) { return a.Name < b.Name; });
}

namespace {

using ProjectList = std::vector<project::Project>;

Error toError(const sql::Error& e) { return ToError(e); }

// Which projects a listing gives: a condition on the table "projects" named p, with its
// arguments.
struct projectChoice {
    // readProjects puts this text into two statements, one with owners joined and one without, so
    // it may name columns of p but not of o. It must not be empty, as it directly follows WHERE.
    std::string where;
    // One value for each placeholder in where, in the same order. They are bound again for every
    // statement that contains the condition.
    std::vector<sql::Value> args;
};

projectChoice withVisibility(visibility::Visibility vis) {
    // The enum is bound as its integer value, so the numbers of the enumerators must agree with
    // those already stored in the column.
    return {.where = "p.visibility = ?", .args = sql::Values(static_cast<std::int64_t>(vis))};
}

// A listed project's row with the name of its owner.
struct listedProjectRow {
    std::int64_t ID = 0;
    std::int64_t OwnerID = 0;
    std::string Name;
    std::string Description;
    std::string Image;
    visibility::Visibility Visibility{};
    platform::timeutil::Time CreationDate;
    // Not a column of projects: it is filled from the alias owner_name in the select of
    // readProjects. This mapping therefore suits reading that select and not writing to the table.
    std::string OwnerName;
    static sql::Mapping<listedProjectRow> SqlMapping() {
        using R = listedProjectRow;
        return sql::Mapping<R>("projects")
            .Field("ID", &R::ID)
            .Field("OwnerID", &R::OwnerID)
            .Field("Name", &R::Name)
            .Field("Description", &R::Description)
            .Field("Image", &R::Image)
            .Field("Visibility", &R::Visibility)
            .Field("CreationDate", &R::CreationDate)
            .Field("OwnerName", &R::OwnerName);
    }
};

// The chosen projects, each whole and named with its owner, sorted by name (projects of one
// name by their owners' names). Five statements however many projects there are: the rows, and
// their versions, labels, roles and memberships each for all of them at once.
std::expected<ProjectList, sql::Error> readProjects(sql::Session& s, const projectChoice& choice) {
    std::vector<listedProjectRow> rows;
    // The inner join leaves out a project whose owner row does not exist. Ordering by owner name
    // here decides how projects of one name end up, because the later sort by name keeps their
    // order.
    auto st = s.Select(rows,
                       fmt::format("SELECT p.id, p.owner_id, p.name, p.description, p.image, p.visibility, "
                                   "p.creation_date, o.name AS owner_name FROM projects p "
                                   "JOIN owners o ON o.id = p.owner_id WHERE {} ORDER BY o.name, p.id",
                                   choice.where),
                       choice.args);
    if (!st) return std::unexpected(st.error());
    ProjectList out;
    // With no project chosen there is nothing to attach, so the statements for the parts are
    // skipped.
    if (rows.empty()) return out;
    // The chosen ids are passed on as a select rather than as a list of numbers, so the
    // statement's length and its number of arguments do not grow with the projects. It has to use
    // the same condition and arguments as the select above, or parts would be missing for some
    // rows.
    const std::string ids = fmt::format("SELECT p.id FROM projects p WHERE {}", choice.where);
    auto versions = listSUTVersionsOf(s, ids, choice.args);
    if (!versions) return std::unexpected(versions.error());
    auto parts = listProjectPartsOf(s, ids, choice.args);
    if (!parts) return std::unexpected(parts.error());
    out.reserve(rows.size());
    for (auto& row : rows) {
        project::Project p;
        p.Name = std::move(row.Name);
        p.Description = std::move(row.Description);
        p.Visibility = row.Visibility;
        p.CreationDate = row.CreationDate;
        p.Image = storeuploads::GetProjectImagePath(row.Image);
        p.Owner = ActorID(std::move(row.OwnerName));
        // Both maps are keyed by project row id, and a project without versions may have no entry.
        // It then gets the container from Make() instead of a default-constructed one.
        if (auto v = versions->find(row.ID); v != versions->end()) {
            p.Versions = std::move(v->second);
        } else {
            p.Versions = SUTVersions::Make();
        }
        if (auto found = parts->find(row.ID); found != parts->end()) {
            p.Labels = std::move(found->second.Labels);
            p.Roles = std::move(found->second.Roles);
            p.UserMembers = std::move(found->second.Members);
        } else {
            // Labels need no line here: without an entry they stay as the new project was
            // constructed.
            p.Roles = ProjectRoles::Make();
            p.UserMembers = ProjectMembers::Make();
        }
        out.push_back(std::move(p));
    }
    // Example: rows arrive as alice/web, bob/app, bob/web and leave as bob/app, alice/web,
    // bob/web. The two named web keep alice before bob.
    sortProjects(out);
    return out;
}

Projects::List listProjects(const sql::Engine& e, const projectChoice& choice) {
    // One Read covers the rows and all their parts, so they come from the same session.
    auto r = e.Read([&](sql::Session& s) { return readProjects(s, choice); });
    if (!r) return std::unexpected(toError(r.error()));
    return std::move(*r);
}

// A listing of the projects of one owner or member: the owner's row id is looked up first (an
// unknown name fails with "no owner with name %#v"; a user's owner row id is its user row id),
// then `choose` makes the choice from it.
template <class F>
Projects::List listProjectsOf(const sql::Engine& e, const ActorID& actor, F&& choose) {
    // Finding the owner and reading the projects share one session, so the id is used where it was
    // found. If the name resolves to 7, ListForOwner's choice becomes "p.owner_id = ?" with the
    // argument 7.
    auto r = e.Read([&](sql::Session& s) -> std::expected<ProjectList, sql::Error> {
        auto ownerID = lookupOwnerRowID(s, actor.Actor());
        if (!ownerID) return std::unexpected(ownerID.error());
        return readProjects(s, choose(*ownerID));
    });
    if (!r) return std::unexpected(toError(r.error()));
    return std::move(*r);
}

// Takes one argument, the user's row id. IN only tests whether a membership exists, so a project
// is listed once even if several membership rows match, which a join would not ensure.
constexpr std::string_view kMemberOf = "p.id IN (SELECT project_id FROM project_membership_user WHERE user_id = ?)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

domain::errs::Status projectsSQL::Add(const project::Project& p) {
    // Saves a new project or overwrites the stored one with the same owner and name. The owner
    // must already exist; otherwise the callback ends before anything is written.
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
        // The owner was found just above, so an empty result means a new project.
        auto stored = getProjectRowID(s, ProjectID(p.Owner, p.Name));
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            row.ID = **stored;
            // NonEmpty skips empty fields, which is why the description needs a statement of its
            // own below. Saving a stored project with both description and image empty clears the
            // description and leaves the image as it was.
            if (auto st = s.UpdateOne("projects", row, sql::UpdateMode::NonEmpty); !st) return st;
            // An emptied description is saved too (an emptied image keeps the stored one).
            if (p.Description.empty()) {
                auto cleared = s.Exec("UPDATE projects SET description = ? WHERE id = ?", std::string(), row.ID);
                if (!cleared) return std::unexpected(cleared.error());
            }
        } else if (auto st = s.Insert("projects", row); !st) {
            return st;
        }
        // By now row.ID is the real id, either the one found or the one Insert wrote back. The
        // parts are stored under it, so they cannot be saved before the row.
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
        // Deleting a project that does not exist is an error, not a silent success.
        if (!*row) return std::unexpected(sql::Error(fmt::format("no project with name {}", QuoteName(id.Project()))));
        // Deletes by the id read in the same transaction, so exactly the row that was looked up
        // goes, even if another had the same name.
        auto n = s.Table("projects").Where("id = ?", (*row)->ID).DeleteRows();
        if (!n) return std::unexpected(n.error());
        return {};
    });
    if (!r) return std::unexpected(toError(r.error()));
    return {};
}

std::expected<bool, domain::errs::Error> projectsSQL::Exists(const ProjectID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<bool, sql::Error> {
        // A missing project gives false, but an unknown owner is an error, as getProjectRow
        // reports it. This asks the database directly and not the cache.
        auto rowID = getProjectRowID(s, id);
        if (!rowID) return std::unexpected(rowID.error());
        return rowID->has_value();
    });
    if (!r) return std::unexpected(toError(r.error()));
    return *r;
}

project::Project DetachedProject::operator()(const project::Project& p) const {
    // Versions are held through shared pointers, so a plain copy still points at the same objects
    // as p. Detaching is done on the copy, and p itself is not changed. A new field that holds
    // pointers would need the same step.
    project::Project out = p;
    DetachValues(out.Versions);
    DetachValues(out.Roles);
    return out;
}

std::expected<std::optional<project::Project>, domain::errs::Error> projectsSQL::Get(const ProjectID& id) {
    const std::string key = ProjectKey(id);
    // Loads the project from the database when the cache asks for it. A missing project is a
    // successful, empty result, while an unknown owner is an error.
    auto read = [&]() -> std::expected<std::optional<project::Project>, domain::errs::Error> {
        auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<project::Project>, sql::Error> {
            auto row = getProjectRow(s, id);
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::optional<project::Project>{};
            auto p = buildProject(s, **row);
            if (!p) return std::unexpected(p.error());
            // buildProject leaves the owner unset; the id names it, and the row was matched by
            // exactly that name.
            p->Owner = ActorID(id.Owner());
            // Kept as stored: whether the file is still there is asked at every read.
            p->Image = (*row)->Image;
            return std::optional<project::Project>(std::move(*p));
        });
        if (!r) return std::unexpected(toError(r.error()));
        return std::move(*r);
    };
    // Tells the cache how much an entry weighs, in rows and bytes. With 2 members, 3 roles, the
    // name "web", the description "about web" and no image, it starts from 5 rows and 3 + 9 = 12
    // bytes; labels and versions are then added to both counts. A large new field should be
    // counted here too.
    auto weigh = [](const project::Project& p) {
        std::size_t rows = p.UserMembers.size() + p.Roles.size();
        std::size_t bytes = p.Name.size() + p.Description.size() + p.Image.size();
        AddLabels(p.Labels, rows, bytes);
        AddSUTVersions(p.Versions, rows, bytes);
        return Weight(rows, bytes);
    };
    auto got = byID_.Get(e, key, read, weigh);
    // Turns the stored image value into a path on each call, whether the project came from the
    // cache or the database. Errors and missing projects have no image and pass through unchanged.
    if (got && *got) (*got)->Image = storeuploads::GetProjectImagePath((*got)->Image);
    return got;
}

// The condition 1 is true for every row; it is there because the statement always has a WHERE.
Projects::List projectsSQL::ListAll() { return listProjects(e, {.where = "1", .args = {}}); }

Projects::List projectsSQL::ListPublic() { return listProjects(e, withVisibility(visibility::Public)); }

Projects::List projectsSQL::ListInternal() { return listProjects(e, withVisibility(visibility::Internal)); }

// Lists the owner's projects whatever their visibility. A known owner without projects gets an
// empty list, an unknown one an error.
Projects::List projectsSQL::ListForOwner(const ActorID& actor) {
    return listProjectsOf(e, actor, [](std::int64_t owner) {
        return projectChoice{.where = "p.owner_id = ?", .args = sql::Values(owner)};
    });
}

Projects::List projectsSQL::ListPrivate(const ActorID& actor) {
    return listProjectsOf(e, actor, [](std::int64_t owner) {
        // The arguments must stay in the order of the placeholders, owner before visibility. Both
        // are integers, so a swap would go unnoticed and select the wrong rows.
        return projectChoice{.where = "p.owner_id = ? AND p.visibility = ?",
                             .args = sql::Values(owner, static_cast<std::int64_t>(visibility::Private))};
    });
}

Projects::List projectsSQL::ListForMember(const ActorID& actor) {
    return listProjectsOf(e, actor, [](std::int64_t owner) {
        // The owner row id can stand in for user_id because a user has the same id in both tables.
        return projectChoice{.where = std::string(kMemberOf), .args = sql::Values(owner)};
    });
}

// Every public and internal project and every project the actor is a member of, each once.
Projects::List projectsSQL::ListForActor(const ActorID& actor) {
    return listProjectsOf(e, actor, [](std::int64_t owner) {
        // The two visibilities fill the first placeholders, and the actor's id fills the one
        // inside kMemberOf. A private project is chosen only through a membership row, as
        // ownership is not tested here. The parentheses keep the OR together should another
        // condition be joined with AND.
        return projectChoice{.where = fmt::format("(p.visibility IN (?, ?) OR {})", kMemberOf),
                             .args = sql::Values(static_cast<std::int64_t>(visibility::Public),
                                                 static_cast<std::int64_t>(visibility::Internal), owner)};
    });
}

}  // namespace qrv::store
