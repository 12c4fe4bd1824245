#include "store/testrows.h"

#include <fmt/format.h>

#include "store/users.h"

namespace qrv::store::testrows {

namespace {

const char* testTable(bool isCase) { return isCase ? "test_cases" : "test_sequences"; }

std::expected<std::optional<Test>, sql::Error> firstTest(sql::Session& s, const std::string& query,
                                                         const std::vector<sql::Value>& args) {
    auto rows = s.RowsValues(query, args);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Test>{};
    const sql::Row& r = rows->front();
    Test t;
    auto id = r.Get<std::int64_t>(0);
    auto project = r.Get<std::int64_t>(1);
    auto name = r.Get<std::string>(2);
    if (!id) return std::unexpected(id.error());
    if (!project) return std::unexpected(project.error());
    if (!name) return std::unexpected(name.error());
    t.id = *id;
    t.projectRowID = *project;
    t.name = std::move(*name);
    return std::optional<Test>(std::move(t));
}

}  // namespace

std::expected<std::optional<std::int64_t>, sql::Error> ProjectRowID(sql::Session& s,
                                                                   const domain::id::ProjectID& id) {
    auto owner = lookupOwnerRowID(s, id.Owner());
    if (!owner) return std::unexpected(owner.error());
    auto rows = s.Rows("SELECT id FROM projects WHERE owner_id = ? AND name = ? ORDER BY id LIMIT 1", *owner,
                       id.Project());
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<std::int64_t>{};
    auto rowID = rows->front().Get<std::int64_t>(0);
    if (!rowID) return std::unexpected(rowID.error());
    return std::optional<std::int64_t>(*rowID);
}

std::expected<std::int64_t, sql::Error> RequireProjectRowID(sql::Session& s, const domain::id::ProjectID& id) {
    auto rowID = ProjectRowID(s, id);
    if (!rowID) return std::unexpected(rowID.error());
    if (!*rowID) return sql::Fail(fmt::format("no project with name {}", QuoteName(id.Project())));
    return **rowID;
}

std::expected<std::optional<Project>, sql::Error> ProjectByID(sql::Session& s, std::int64_t id) {
    if (id == 0) return std::optional<Project>{};
    auto rows = s.Rows("SELECT id, owner_id, name, image FROM projects WHERE id = ?", id);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Project>{};
    const sql::Row& r = rows->front();
    auto rowID = r.Get<std::int64_t>(0);
    auto owner = r.Get<std::int64_t>(1);
    auto name = r.Get<std::string>(2);
    auto image = r.Get<std::optional<std::string>>(3);
    if (!rowID) return std::unexpected(rowID.error());
    if (!owner) return std::unexpected(owner.error());
    if (!name) return std::unexpected(name.error());
    if (!image) return std::unexpected(image.error());
    return std::optional<Project>(Project{*rowID, *owner, std::move(*name), image->value_or("")});
}

std::expected<std::optional<Test>, sql::Error> TestByID(sql::Session& s, const domain::id::TestID& id, bool isCase) {
    auto project = RequireProjectRowID(s, id);
    if (!project) return std::unexpected(project.error());
    return firstTest(s,
                     fmt::format("SELECT id, project_id, name FROM {} WHERE project_id = ? AND name = ? "
                                 "ORDER BY id LIMIT 1",
                                 testTable(isCase)),
                     sql::Values(*project, id.Test()));
}

std::expected<std::optional<Test>, sql::Error> TestByRowID(sql::Session& s, std::int64_t rowID, bool isCase) {
    if (rowID == 0) return std::optional<Test>{};
    return firstTest(s, fmt::format("SELECT id, project_id, name FROM {} WHERE id = ?", testTable(isCase)),
                     sql::Values(rowID));
}

sql::Error MissingTest(const std::string& name, bool isCase) {
    return sql::Error(fmt::format("no test {} with name {}", isCase ? "case" : "sequence", QuoteName(name)));
}

}  // namespace qrv::store::testrows
