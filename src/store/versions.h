// The SUT versions of a project and their variants: saved by difference matched by name (a
// version or variant that keeps its name keeps its row id) and read back as the project's map.
// Everything here runs on the caller's session, inside its transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/project/project.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "store/engine.h"

namespace qrv::store {

namespace json = qrv::platform::json;

// A row of "project_versions".
struct sutVersionRow {
    std::int64_t ID = 0;
    std::int64_t ProjectID = 0;
    std::string Name;
    static sql::Mapping<sutVersionRow> SqlMapping();
};

// A row of "project_variants".
struct sutVariantRow {
    std::int64_t ID = 0;
    std::int64_t VersionID = 0;
    std::string Name;
    static sql::Mapping<sutVariantRow> SqlMapping();
};

// A project's SUT versions by name, as the project keeps them.
using SUTVersions = json::Map<std::string, std::shared_ptr<domain::project::Version>>;

// Makes the stored versions of the project equal to the map: stored versions whose name is no
// key are deleted, every entry is written under the name its Version carries, with its
// variants saved by difference. A null entry is saved as a version without variants. Rows that
// stay are not written again; the statements are a handful whatever the number of versions.
sql::Status saveSUTVersions(sql::Session& s, std::int64_t projectRowID, const SUTVersions& versions);

// The project's versions with their variants (each version's variants in row-id order).
std::expected<SUTVersions, sql::Error> listSUTVersions(sql::Session& s, std::int64_t projectRowID);
// The versions of every project whose row id the SELECT `projectIDs` (with its arguments) gives,
// each as listSUTVersions gives it, by project row id, in one statement; a project without
// versions has no entry.
std::expected<std::unordered_map<std::int64_t, SUTVersions>, sql::Error> listSUTVersionsOf(
    sql::Session& s, std::string_view projectIDs, const std::vector<sql::Value>& args);

// The row id of the project's version of exactly that name (the empty name too); none fails with
// "no version with name %#v".
std::expected<std::int64_t, sql::Error> lookupSUTVersionRowID(sql::Session& s, std::int64_t projectRowID,
                                                              const std::string& name);

// The distinct row ids of the version's variants whose name is one of the names; unknown names
// are skipped, no names give none.
std::expected<std::vector<std::int64_t>, sql::Error> lookupSUTVariantRowIDs(sql::Session& s, std::int64_t versionRowID,
                                                                            const std::vector<std::string>& names);

// The list differences of the variant save: a copy of s1 from which each row of s2 removes the
// first remaining row of the same name; and the rows of s1 whose name occurs in s2.
std::vector<sutVariantRow> variantRowSetMinus(const std::vector<sutVariantRow>& s1,
                                              const std::vector<sutVariantRow>& s2);
std::vector<sutVariantRow> variantRowCutset(const std::vector<sutVariantRow>& s1, const std::vector<sutVariantRow>& s2);

}  // namespace qrv::store
