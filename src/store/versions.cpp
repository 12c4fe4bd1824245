#include "store/versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qrv::store {

namespace project = domain::project;

sql::Mapping<sutVersionRow> sutVersionRow::SqlMapping() {
    return sql::Mapping<sutVersionRow>("project_versions")
        .Field("ID", &sutVersionRow::ID)
        .Field("ProjectID", &sutVersionRow::ProjectID)
        .Field("Name", &sutVersionRow::Name);
}

sql::Mapping<sutVariantRow> sutVariantRow::SqlMapping() {
    return sql::Mapping<sutVariantRow>("project_variants")
        .Field("ID", &sutVariantRow::ID)
        .Field("VersionID", &sutVariantRow::VersionID)
        .Field("Name", &sutVariantRow::Name);
}

std::vector<sutVariantRow> variantRowSetMinus(const std::vector<sutVariantRow>& s1,
                                              const std::vector<sutVariantRow>& s2) {
    // Each row of s2 takes away the first remaining row of its name: as many rows of each name
    // as s2 holds, from the front.
    std::unordered_map<std::string_view, std::size_t> taken;
    taken.reserve(s2.size());
    for (const auto& r : s2) ++taken[r.Name];
    std::vector<sutVariantRow> out;
    out.reserve(s1.size());
    for (const auto& r : s1) {
        auto it = taken.find(r.Name);
        if (it != taken.end() && it->second > 0) {
            --it->second;
            continue;
        }
        out.push_back(r);
    }
    return out;
}

std::vector<sutVariantRow> variantRowCutset(const std::vector<sutVariantRow>& s1,
                                            const std::vector<sutVariantRow>& s2) {
    std::unordered_set<std::string_view> names;
    names.reserve(s2.size());
    for (const auto& r : s2) names.insert(r.Name);
    std::vector<sutVariantRow> out;
    for (const auto& r : s1) {
        if (names.contains(r.Name)) out.push_back(r);
    }
    return out;
}

namespace {

template <class Row>
void byRowID(std::vector<Row>& rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ID < b.ID; });
}

std::expected<std::vector<sutVersionRow>, sql::Error> listSUTVersionRows(sql::Session& s, std::int64_t projectRowID) {
    // Sorted here: the few rows of a project cost less to order than the statement's sorter,
    // which every project page would pay for.
    std::vector<sutVersionRow> rows;
    if (auto st = s.Table("project_versions").Where("project_id = ?", projectRowID).Find(rows); !st) {
        return std::unexpected(st.error());
    }
    byRowID(rows);
    return rows;
}

// The variants of all the project's versions in one statement, in row-id order.
std::expected<std::vector<sutVariantRow>, sql::Error> listProjectVariantRows(sql::Session& s,
                                                                             std::int64_t projectRowID) {
    std::vector<sutVariantRow> rows;
    auto st = s.Select(rows,
                       "SELECT id, version_id, name FROM project_variants WHERE version_id IN "
                       "(SELECT id FROM project_versions WHERE project_id = ?)",
                       projectRowID);
    if (!st) return std::unexpected(st.error());
    byRowID(rows);
    return rows;
}

// The project's version row of exactly that name: the empty name is a condition too.
std::expected<std::optional<sutVersionRow>, sql::Error> getSUTVersionRow(sql::Session& s, std::int64_t projectRowID,
                                                                         const std::string& name) {
    sutVersionRow row;
    auto found = s.Table("project_versions").Where("project_id = ? AND name = ?", projectRowID, name).First(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<sutVersionRow>{};
    return row;
}

sql::Status deleteByIDs(sql::Session& s, const char* table, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto n = s.Table(table).In("id", ids).DeleteRows();
    if (!n) return std::unexpected(n.error());
    return {};
}

// A version while the save works out what to write: its stored row (id 0 when it is new) and
// its variants as they stand after the entries met so far. A variant still to be inserted
// carries a negative id, -1 for the first one the save adds, -2 for the next, so that the
// inserts keep the order in which the entries asked for them.
struct versionDraft {
    sutVersionRow row;
    std::vector<sutVariantRow> variants;
};

// Applies one entry's variants to its version by difference matched by name: the rows of a name
// given no more go, the rows of new names are added. Rows of a name that stays keep their ids
// and their values; a stored row that both stays and goes (a name stored more often than
// given) cannot be written over, which fails the save as an update that changed no row.
sql::Status applyVariants(versionDraft& d, const json::List<project::Variant>* variants, std::int64_t& pending,
                          std::vector<std::int64_t>& deleted) {
    std::vector<sutVariantRow> given;
    if (variants) {
        given.reserve(variants->size());
        for (const auto& v : *variants) given.push_back(sutVariantRow{.ID = 0, .VersionID = d.row.ID, .Name = v.Name});
    }
    auto removed = variantRowSetMinus(d.variants, given);
    auto added = variantRowSetMinus(given, d.variants);
    std::unordered_set<std::int64_t> removedIDs;
    removedIDs.reserve(removed.size());
    for (const auto& r : removed) removedIDs.insert(r.ID);
    for (const auto& k : variantRowCutset(d.variants, given)) {
        if (removedIDs.contains(k.ID)) return std::unexpected(sql::AffectedRowsError(0));
    }
    for (const auto& r : removed) {
        if (r.ID > 0) deleted.push_back(r.ID);
    }
    std::erase_if(d.variants, [&](const sutVariantRow& r) { return removedIDs.contains(r.ID); });
    for (auto& a : added) {
        a.ID = -(++pending);
        d.variants.push_back(std::move(a));
    }
    return {};
}

}  // namespace

sql::Status saveSUTVersions(sql::Session& s, std::int64_t projectRowID, const SUTVersions& versions) {
    // Worked out in memory, then written with one statement of each kind: reading the versions
    // and their variants, deleting the versions and the variants that go, inserting the new
    // ones. Versions and variants that stay are not written again.
    auto stored = listSUTVersionRows(s, projectRowID);
    if (!stored) return std::unexpected(stored.error());
    std::vector<std::int64_t> gone;
    std::vector<versionDraft> drafts;
    std::unordered_map<std::string, std::size_t> byName;
    for (auto& r : *stored) {
        if (!versions.contains(r.Name)) {
            gone.push_back(r.ID);
            continue;
        }
        // A lookup by name finds the first row of a name.
        if (byName.try_emplace(r.Name, drafts.size()).second) drafts.push_back(versionDraft{.row = r, .variants = {}});
    }
    if (auto st = deleteByIDs(s, "project_versions", gone); !st) return st;

    if (!drafts.empty()) {
        auto variants = listProjectVariantRows(s, projectRowID);
        if (!variants) return std::unexpected(variants.error());
        std::unordered_map<std::int64_t, std::size_t> byID;
        byID.reserve(drafts.size());
        for (std::size_t i = 0; i < drafts.size(); ++i) byID.emplace(drafts[i].row.ID, i);
        for (auto& v : *variants) {
            if (auto it = byID.find(v.VersionID); it != byID.end()) drafts[it->second].variants.push_back(std::move(v));
        }
    }

    // Every entry is saved under the name its Version carries (a null entry under its key, as a
    // version without variants), in the order of the map: a later entry of the same name works
    // on what an earlier one left.
    std::int64_t pending = 0;
    std::vector<std::int64_t> deletedVariants;
    for (const auto& [key, version] : versions) {
        const std::string& name = version ? version->Name : key;
        auto [it, isNew] = byName.try_emplace(name, drafts.size());
        if (isNew) {
            drafts.push_back(
                versionDraft{.row = sutVersionRow{.ID = 0, .ProjectID = projectRowID, .Name = name}, .variants = {}});
        }
        const auto* variants = version ? &version->Variants : nullptr;
        if (auto st = applyVariants(drafts[it->second], variants, pending, deletedVariants); !st) return st;
    }
    if (auto st = deleteByIDs(s, "project_variants", deletedVariants); !st) return st;

    std::vector<sutVersionRow> newVersions;
    for (const auto& d : drafts) {
        if (d.row.ID == 0) newVersions.push_back(d.row);
    }
    if (!newVersions.empty()) {
        if (auto st = s.InsertAll("project_versions", newVersions); !st) return st;
        auto next = newVersions.begin();
        for (auto& d : drafts) {
            if (d.row.ID == 0) d.row.ID = (next++)->ID;
        }
    }

    std::vector<sutVariantRow> newVariants;
    for (const auto& d : drafts) {
        for (const auto& v : d.variants) {
            if (v.ID < 0) newVariants.push_back(sutVariantRow{.ID = v.ID, .VersionID = d.row.ID, .Name = v.Name});
        }
    }
    if (newVariants.empty()) return {};
    std::sort(newVariants.begin(), newVariants.end(),
              [](const sutVariantRow& a, const sutVariantRow& b) { return a.ID > b.ID; });
    for (auto& v : newVariants) v.ID = 0;
    return s.InsertAll("project_variants", newVariants);
}

namespace {

// A version of the project with one of its variants (none: variant id 0), as the read of all
// versions with their variants gives them.
struct versionVariantRow {
    std::int64_t ProjectID = 0;  // read only by the read of several projects
    std::int64_t VersionID = 0;
    std::string VersionName;
    std::int64_t VariantID = 0;
    std::string VariantName;
    static sql::Mapping<versionVariantRow> SqlMapping() {
        using R = versionVariantRow;
        return sql::Mapping<R>("project_versions")
            .Field("ProjectID", &R::ProjectID)
            .Field("VersionID", &R::VersionID)
            .Field("VersionName", &R::VersionName)
            .Field("VariantID", &R::VariantID)
            .Field("VariantName", &R::VariantName);
    }
};

bool byProjectVersionVariant(const versionVariantRow& a, const versionVariantRow& b) {
    if (a.ProjectID != b.ProjectID) return a.ProjectID < b.ProjectID;
    return a.VersionID != b.VersionID ? a.VersionID < b.VersionID : a.VariantID < b.VariantID;
}

// The versions of the rows [i, end) of one project, sorted by version and variant; i ends at end.
SUTVersions versionsOfRows(std::vector<versionVariantRow>& rows, std::size_t& i, std::size_t end) {
    auto versions = SUTVersions::Make();
    while (i < end) {
        auto v = std::make_shared<project::Version>();
        v->Name = rows[i].VersionName;
        v->Variants = json::List<project::Variant>::Make();
        const std::int64_t version = rows[i].VersionID;
        for (; i < end && rows[i].VersionID == version; ++i) {
            if (rows[i].VariantID != 0) v->Variants.push_back(project::Variant{std::move(rows[i].VariantName)});
        }
        // A later version of the same name takes the place of an earlier one.
        versions[v->Name] = std::move(v);
    }
    return versions;
}

}  // namespace

std::expected<SUTVersions, sql::Error> listSUTVersions(sql::Session& s, std::int64_t projectRowID) {
    // Every project page reads this: the versions and their variants in one statement, ordered
    // here (versions and variants by row id).
    std::vector<versionVariantRow> rows;
    auto st = s.Select(rows,
                       "SELECT pv.id AS version_id, pv.name AS version_name, COALESCE(v.id, 0) AS variant_id, "
                       "COALESCE(v.name, '') AS variant_name FROM project_versions pv "
                       "LEFT JOIN project_variants v ON v.version_id = pv.id WHERE pv.project_id = ?",
                       projectRowID);
    if (!st) return std::unexpected(st.error());
    std::sort(rows.begin(), rows.end(), byProjectVersionVariant);
    std::size_t i = 0;
    return versionsOfRows(rows, i, rows.size());
}

std::expected<std::unordered_map<std::int64_t, SUTVersions>, sql::Error> listSUTVersionsOf(
    sql::Session& s, std::string_view projectIDs, const std::vector<sql::Value>& args) {
    std::vector<versionVariantRow> rows;
    auto st = s.Select(rows,
                       fmt::format("SELECT pv.project_id AS project_id, pv.id AS version_id, pv.name AS version_name, "
                                   "COALESCE(v.id, 0) AS variant_id, COALESCE(v.name, '') AS variant_name "
                                   "FROM project_versions pv LEFT JOIN project_variants v ON v.version_id = pv.id "
                                   "WHERE pv.project_id IN ({})",
                                   projectIDs),
                       args);
    if (!st) return std::unexpected(st.error());
    std::sort(rows.begin(), rows.end(), byProjectVersionVariant);
    std::unordered_map<std::int64_t, SUTVersions> out;
    for (std::size_t i = 0; i < rows.size();) {
        const std::int64_t project = rows[i].ProjectID;
        std::size_t end = i;
        while (end < rows.size() && rows[end].ProjectID == project) ++end;
        out.emplace(project, versionsOfRows(rows, i, end));
    }
    return out;
}

std::expected<std::int64_t, sql::Error> lookupSUTVersionRowID(sql::Session& s, std::int64_t projectRowID,
                                                              const std::string& name) {
    auto row = getSUTVersionRow(s, projectRowID, name);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(sql::Error(fmt::format("no version with name {}", QuoteName(name))));
    return (*row)->ID;
}

std::expected<std::vector<std::int64_t>, sql::Error> lookupSUTVariantRowIDs(sql::Session& s, std::int64_t versionRowID,
                                                                            const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<std::int64_t>{};
    return s.Table("project_variants")
        .Where("version_id = ?", versionRowID)
        .In("name", names)
        .Distinct()
        .Pluck<std::int64_t>("id");
}

}  // namespace qrv::store
