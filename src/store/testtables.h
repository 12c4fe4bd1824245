// The row look-ups and writes that the case and sequence stores share: their rows
// ("test_cases", "test_sequences") have the same columns, and so have their label-link tables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/project/project.h"
#include "platform/sql/sql.h"
#include "store/engine.h"
#include "store/labels_roles.h"

namespace qrv::store {

// The row of the project with exactly that name (the empty name too); a zero project finds none.
template <class Row>
std::expected<std::optional<Row>, sql::Error> findTestRow(sql::Session& s, const char* table, std::int64_t projectRowID,
                                                          const std::string& name) {
    if (projectRowID == 0) return std::optional<Row>{};
    std::vector<Row> rows;
    if (auto st = s.Table(table).Where("project_id = ? AND name = ?", projectRowID, name).Limit(1).Find(rows); !st)
        return std::unexpected(st.error());
    if (rows.empty()) return std::optional<Row>{};
    return std::optional<Row>(std::move(rows.front()));
}

// The row with that id; nullopt when there is none.
template <class Row>
std::expected<std::optional<Row>, sql::Error> findTestRowByID(sql::Session& s, const char* table, std::int64_t id) {
    Row row{.Id = id};
    auto found = s.Table(table).Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Row>{};
    return std::optional<Row>(std::move(row));
}

// Writes both columns of the row of row.Id; a rename never empties the name by leaving it out.
template <class Row>
sql::Status updateTestRow(sql::Session& s, const char* table, const Row& row) {
    auto n = s.Exec(std::string("UPDATE ") + table + " SET project_id = ?, name = ? WHERE id = ?", row.ProjectID,
                    row.Name, row.Id);
    if (!n) return std::unexpected(n.error());
    if (*n != 1) return std::unexpected(sql::AffectedRowsError(*n));
    return {};
}

// Replaces the label links of the test row by links to the project labels of the labels' names.
template <class LinkRow>
sql::Status replaceTestLabels(sql::Session& s, const char* linkTable, const char* linkColumn,
                              std::int64_t LinkRow::*testField, std::int64_t testRowID, std::int64_t projectRowID,
                              const std::vector<domain::project::Label>& labels) {
    if (auto n = s.Table(linkTable).Where(std::string(linkColumn) + " = ?", testRowID).DeleteRows(); !n)
        return std::unexpected(n.error());
    std::vector<std::string> names;
    names.reserve(labels.size());
    for (const auto& l : labels) names.push_back(l.Name);
    auto ids = lookupProjectLabelRowIDs(s, projectRowID, names);
    if (!ids) return std::unexpected(ids.error());
    std::vector<LinkRow> links;
    links.reserve(ids->size());
    for (auto id : *ids) {
        LinkRow link{.ID = 0, .Label = id};
        link.*testField = testRowID;
        links.push_back(link);
    }
    return s.InsertAll(linkTable, links);
}

}  // namespace qrv::store
