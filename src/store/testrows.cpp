/*
 * Answers look-ups of projects and tests by calling the row functions of the project, case and
 * sequence stores, then copying the few fields needed into the shared structs. Errors pass through
 * unchanged, and a row that is not found stays an empty optional, so callers can tell the two
 * apart. The isCase flag alone picks the table.
 */
#include "store/testrows.h"

#include <fmt/format.h>

#include "store/cases_sql.h"
#include "store/projects_sql.h"
#include "store/sequences_sql.h"

namespace qrv::store::testrows {

namespace {

// Works for case and sequence rows alike, as both have Id, ProjectID and Name. The name is moved
// out, so the row passed in is used up.
template <class Row>
std::expected<std::optional<Test>, sql::Error> toTest(std::expected<std::optional<Row>, sql::Error>&& row) {
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Test>{};
    return std::optional<Test>(Test{(*row)->Id, (*row)->ProjectID, std::move((*row)->Name)});
}

}  // namespace

std::expected<std::optional<std::int64_t>, sql::Error> ProjectRowID(sql::Session& s, const domain::id::ProjectID& id) {
    return getProjectRowID(s, id);
}

std::expected<std::int64_t, sql::Error> RequireProjectRowID(sql::Session& s, const domain::id::ProjectID& id) {
    return lookupProjectRowID(s, id);
}

std::expected<std::optional<Project>, sql::Error> ProjectByID(sql::Session& s, std::int64_t id) {
    // An id of 0 stands for no row and is answered without a query.
    if (id == 0) return std::optional<Project>{};
    auto row = getProjectRowByID(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Project>{};
    return std::optional<Project>(
        Project{(*row)->ID, (*row)->OwnerID, std::move((*row)->Name), std::move((*row)->Image)});
}

std::expected<std::optional<Test>, sql::Error> TestByID(sql::Session& s, const domain::id::TestID& id, bool isCase) {
    if (isCase) return toTest(getCaseRowByTestID(s, id));
    return toTest(getSequenceRowByTestID(s, id));
}

std::expected<std::optional<Test>, sql::Error> TestByRowID(sql::Session& s, std::int64_t rowID, bool isCase) {
    // As in ProjectByID, 0 is answered before a table is even chosen.
    if (rowID == 0) return std::optional<Test>{};
    if (isCase) return toTest(getCaseRowByID(s, rowID));
    return toTest(getSequenceRowByID(s, rowID));
}

sql::Error MissingTest(const std::string& name, bool isCase) {
    return sql::Error(fmt::format("no test {} with name {}", isCase ? "case" : "sequence", QuoteName(name)));
}

}  // namespace qrv::store::testrows
