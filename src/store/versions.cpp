#include "store/versions.h"

#include <fmt/format.h>

#include <set>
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
    std::vector<sutVariantRow> out = s1;
    for (const auto& r : s2) {
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it->Name == r.Name) {
                out.erase(it);
                break;
            }
        }
    }
    return out;
}

std::vector<sutVariantRow> variantRowCutset(const std::vector<sutVariantRow>& s1,
                                            const std::vector<sutVariantRow>& s2) {
    std::set<std::string_view> names;
    for (const auto& r : s2) names.insert(r.Name);
    std::vector<sutVariantRow> out;
    for (const auto& r : s1) {
        if (names.contains(r.Name)) out.push_back(r);
    }
    return out;
}

namespace {

std::vector<std::int64_t> idsOf(const auto& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
}

std::expected<std::vector<sutVersionRow>, sql::Error> listSUTVersionRows(sql::Session& s, std::int64_t projectRowID) {
    std::vector<sutVersionRow> rows;
    if (auto st = s.Table("project_versions").Where("project_id = ?", projectRowID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

std::expected<std::vector<sutVariantRow>, sql::Error> listSUTVariantRows(sql::Session& s, std::int64_t versionRowID) {
    std::vector<sutVariantRow> rows;
    if (auto st = s.Table("project_variants").Where("version_id = ?", versionRowID).OrderBy("id").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    return rows;
}

std::expected<json::List<project::Variant>, sql::Error> listSUTVariants(sql::Session& s, std::int64_t versionRowID) {
    auto rows = listSUTVariantRows(s, versionRowID);
    if (!rows) return std::unexpected(rows.error());
    auto variants = json::List<project::Variant>::Make();
    variants.reserve(rows->size());
    for (auto& r : *rows) variants.push_back(project::Variant{std::move(r.Name)});
    return variants;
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

sql::Status insertSUTVersionRow(sql::Session& s, sutVersionRow& row) { return s.Insert("project_versions", row); }

sql::Status updateSUTVersionRow(sql::Session& s, const sutVersionRow& row) {
    return s.UpdateOne("project_versions", row, sql::UpdateMode::AllColumns);
}

sql::Status deleteByIDs(sql::Session& s, const char* table, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto n = s.Table(table).In("id", ids).DeleteRows();
    if (!n) return std::unexpected(n.error());
    return {};
}

sql::Status deleteSUTVersionRows(sql::Session& s, const std::vector<sutVersionRow>& rows) {
    return deleteByIDs(s, "project_versions", idsOf(rows));
}

sql::Status deleteSUTVariantRows(sql::Session& s, const std::vector<sutVariantRow>& rows) {
    return deleteByIDs(s, "project_variants", idsOf(rows));
}

sql::Status updateSUTVariantRows(sql::Session& s, const std::vector<sutVariantRow>& rows) {
    for (const auto& r : rows) {
        if (auto st = s.UpdateOne("project_variants", r, sql::UpdateMode::AllColumns); !st) return st;
    }
    return {};
}

sql::Status insertSUTVariantRows(sql::Session& s, std::vector<sutVariantRow>& rows) {
    if (rows.empty()) return {};
    return s.InsertAll("project_variants", rows);
}

sql::Status saveSUTVariants(sql::Session& s, std::int64_t versionRowID, const json::List<project::Variant>& variants) {
    auto stored = listSUTVariantRows(s, versionRowID);
    if (!stored) return std::unexpected(stored.error());
    std::vector<sutVariantRow> given;
    given.reserve(variants.size());
    for (const auto& v : variants) given.push_back(sutVariantRow{.ID = 0, .VersionID = versionRowID, .Name = v.Name});

    auto removed = variantRowSetMinus(*stored, given);
    auto kept = variantRowCutset(*stored, given);
    auto added = variantRowSetMinus(given, *stored);
    if (auto st = deleteSUTVariantRows(s, removed); !st) return st;
    if (auto st = updateSUTVariantRows(s, kept); !st) return st;
    return insertSUTVariantRows(s, added);
}

sql::Status saveSUTVersion(sql::Session& s, std::int64_t projectRowID, const project::Version& version) {
    auto stored = getSUTVersionRow(s, projectRowID, version.Name);
    if (!stored) return std::unexpected(stored.error());
    sutVersionRow row{.ID = 0, .ProjectID = projectRowID, .Name = version.Name};
    if (*stored) {
        row.ID = (*stored)->ID;
        if (auto st = updateSUTVersionRow(s, row); !st) return st;
    } else if (auto st = insertSUTVersionRow(s, row); !st) {
        return st;
    }
    return saveSUTVariants(s, row.ID, version.Variants);
}

}  // namespace

sql::Status saveSUTVersions(sql::Session& s, std::int64_t projectRowID, const SUTVersions& versions) {
    auto stored = listSUTVersionRows(s, projectRowID);
    if (!stored) return std::unexpected(stored.error());
    std::vector<sutVersionRow> gone;
    for (const auto& r : *stored) {
        if (!versions.contains(r.Name)) gone.push_back(r);
    }
    if (auto st = deleteSUTVersionRows(s, gone); !st) return st;
    for (const auto& [name, version] : versions) {
        if (!version) {
            if (auto st = saveSUTVersion(s, projectRowID, project::Version{.Name = name, .Variants = {}}); !st) return st;
            continue;
        }
        if (auto st = saveSUTVersion(s, projectRowID, *version); !st) return st;
    }
    return {};
}

std::expected<SUTVersions, sql::Error> listSUTVersions(sql::Session& s, std::int64_t projectRowID) {
    auto rows = listSUTVersionRows(s, projectRowID);
    if (!rows) return std::unexpected(rows.error());
    auto versions = SUTVersions::Make();
    for (auto& r : *rows) {
        auto variants = listSUTVariants(s, r.ID);
        if (!variants) return std::unexpected(variants.error());
        auto v = std::make_shared<project::Version>();
        v->Name = r.Name;
        v->Variants = std::move(*variants);
        versions[r.Name] = std::move(v);
    }
    return versions;
}

std::expected<std::int64_t, sql::Error> lookupSUTVersionRowID(sql::Session& s, std::int64_t projectRowID,
                                                             const std::string& name) {
    auto row = getSUTVersionRow(s, projectRowID, name);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(sql::Error(fmt::format("no version with name {}", QuoteName(name))));
    return (*row)->ID;
}

std::expected<std::vector<std::int64_t>, sql::Error> lookupSUTVariantRowIDs(sql::Session& s,
                                                                           std::int64_t versionRowID,
                                                                           const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<std::int64_t>{};
    return s.Table("project_variants")
        .Where("version_id = ?", versionRowID)
        .In("name", names)
        .Distinct()
        .Pluck<std::int64_t>("id");
}

}  // namespace qrv::store
