// The SQL side of the project store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/visibility/visibility.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/projects.h"
#include "store/readcache.h"
#include "store/sqltime.h"

namespace qrv::store {

// A copy of the project that shares no SUT version or role with the original.
struct DetachedProject {
    domain::project::Project operator()(const domain::project::Project& p) const;
};

// The weight of the projects kept in the project store's cache at most: a label, a SUT version, a
// variant, a member or a role counts one, and so does each KiB of their texts.
inline constexpr std::size_t kProjectCacheBudget = 64 * 1024;

// A row of "projects".
struct projectRow {
    std::int64_t ID = 0;
    std::int64_t OwnerID = 0;
    std::string Name;
    std::string Description;
    std::string Image;
    domain::visibility::Visibility Visibility{};
    platform::timeutil::Time CreationDate;
    static sql::Mapping<projectRow> SqlMapping();
};

class projectsSQL : public Projects {
public:
    explicit projectsSQL(sql::Engine e) : e(std::move(e)) {}
    domain::errs::Status Add(const domain::project::Project& p) override;
    domain::errs::Status Delete(const domain::id::ProjectID& id) override;
    std::expected<bool, domain::errs::Error> Exists(const domain::id::ProjectID& id) override;
    std::expected<std::optional<domain::project::Project>, domain::errs::Error> Get(
        const domain::id::ProjectID& id) override;
    List ListAll() override;
    List ListForActor(const domain::id::ActorID& actor) override;
    List ListForMember(const domain::id::ActorID& actor) override;
    List ListForOwner(const domain::id::ActorID& actor) override;
    List ListInternal() override;
    List ListPrivate(const domain::id::ActorID& actor) override;
    List ListPublic() override;

private:
    sql::Engine e;
    // Every request in a project reads it whole (roles, memberships, labels, SUT versions).
    ReadCache<domain::project::Project, DetachedProject> byID_{kProjectCacheBudget};
};

// Look-ups for the other stores; each runs on the caller's session, inside its transaction.

// The project's row; nullopt when the owner has no project of that name. A missing owner fails
// with "no owner with name %#v".
std::expected<std::optional<projectRow>, sql::Error> getProjectRow(sql::Session& s, const domain::id::ProjectID& id);
// The row id of getProjectRow; nullopt when there is no such project.
std::expected<std::optional<std::int64_t>, sql::Error> getProjectRowID(sql::Session& s,
                                                                       const domain::id::ProjectID& id);
// The row id; a missing project fails with "no project with name %#v" (the project name).
std::expected<std::int64_t, sql::Error> lookupProjectRowID(sql::Session& s, const domain::id::ProjectID& id);
// The row with that id; nullopt when there is none.
std::expected<std::optional<projectRow>, sql::Error> getProjectRowByID(sql::Session& s, std::int64_t id);

// The project assembled from its row: its texts, visibility and date, the image as
// storeuploads::GetProjectImagePath shows it, its SUT versions, labels, memberships and roles.
// The owner is left empty for the caller to set.
std::expected<domain::project::Project, sql::Error> buildProject(sql::Session& s, const projectRow& row);

// Sorts by name in byte order; projects of one name keep their order.
void sortProjects(std::vector<domain::project::Project>& projects);

}  // namespace qrv::store
