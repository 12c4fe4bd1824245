// The SQL side of the case store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/kind.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "store/cases.h"
#include "store/comments.h"
#include "store/engine.h"
#include "store/pagecache.h"
#include "store/readcache.h"
#include "store/sharedtexts.h"

namespace qrv::store {

namespace json = qrv::platform::json;

// A row of "test_cases". A deleted case keeps its row (its protocols refer to it) marked
// Deleted; its name is free for a new case, and look-ups by name find only rows not deleted.
struct caseRow {
    std::int64_t Id = 0;
    std::int64_t ProjectID = 0;
    std::string Name;
    bool Deleted = false;
    static sql::Mapping<caseRow> SqlMapping();
};

// A row of "test_case_labels".
struct caseLabelRow {
    std::int64_t ID = 0;
    std::int64_t TestCase = 0;
    std::int64_t Label = 0;
    static sql::Mapping<caseLabelRow> SqlMapping();
};

// A copy of the case version that shares no SUT version or tester with the original.
struct DetachedCaseVersion {
    domain::test::CaseVersion operator()(const domain::test::CaseVersion& v) const;
};

// The weight of the case versions kept in the case store's cache at most: one for every step,
// precondition, SUT version and tester, and one for each KiB of their texts.
inline constexpr std::size_t kCaseVersionCacheBudget = 32 * 1024;
// The bytes of the cases' JSON answers kept at most (each of at most half of it).
inline constexpr std::size_t kCaseJSONBudget = std::size_t{64} << 20;

class casesSQL : public Cases {
public:
    // The comment store removes the comments of a deleted case after its commit.
    casesSQL(sql::Engine e, std::shared_ptr<Comments> comments) : e(std::move(e)), comments(std::move(comments)) {}
    domain::errs::Status Add(const domain::test::Case& c) override;
    domain::errs::Status Delete(const domain::test::Case& c) override;
    std::expected<bool, domain::errs::Error> Exists(const domain::id::TestID& id) override;
    std::expected<std::optional<std::string>, domain::errs::Error> NameOfRow(const domain::id::ProjectID& project,
                                                                             std::int64_t row) override;
    std::expected<std::optional<domain::test::Case>, domain::errs::Error> Get(const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::Case>, domain::errs::Error> List(const domain::id::ProjectID& id) override;
    domain::errs::Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override;

    std::expected<std::vector<CaseSummary>, domain::errs::Error> ListCaseSummaries(
        const domain::id::ProjectID& project, SummaryParts parts = SummaryParts::All) override;
    std::expected<std::optional<CaseOutline>, domain::errs::Error> GetCaseOutline(
        const domain::id::TestID& id) override;
    std::expected<std::optional<domain::test::CaseVersion>, domain::errs::Error> GetCaseVersion(
        const domain::test::Case& outlined, int versionNr) override;
    std::expected<std::shared_ptr<const std::string>, domain::errs::Error> GetCaseJSON(
        const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::Case>, domain::errs::Error> ListWholeCases(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<domain::test::Case>, domain::errs::Error> GetCasesByName(
        const domain::id::ProjectID& project, const std::vector<std::string>& names) override;

private:
    sql::Engine e;
    std::shared_ptr<Comments> comments;
    // The shown version of a case page or protocol, by case row id and number.
    ReadCache<domain::test::CaseVersion, DetachedCaseVersion> versions_{kCaseVersionCacheBudget};
    // The summaries of a project's cases, by project and parts.
    ReadCache<std::vector<CaseSummary>, DetachedSummaries> summaries_{kSummaryCacheBudget};
    // The outline of a case page, by the id asked for.
    ReadCache<CaseOutline> outlines_{kSummaryCacheBudget};
    // The JSON answers of cases, by the id asked for.
    SharedTexts json_{kCaseJSONBudget};
};

// Look-ups for the other stores; each runs on the caller's session, inside its transaction. A
// missing owner or project fails with the project store's errors.

// The case row of the test's project and name; nullopt when there is none.
std::expected<std::optional<caseRow>, sql::Error> getCaseRowByTestID(sql::Session& s, const domain::id::TestID& id);
// Its row id; nullopt when there is none.
std::expected<std::optional<std::int64_t>, sql::Error> getCaseRowID(sql::Session& s, const domain::id::TestID& id);
// Its row id; none fails with "no test case with name %#v".
std::expected<std::int64_t, sql::Error> lookupCaseRowID(sql::Session& s, const domain::id::TestID& id);
// The row of the project with exactly that name that is not deleted; nullopt when there is none.
std::expected<std::optional<caseRow>, sql::Error> getCaseRow(sql::Session& s, std::int64_t projectRowID,
                                                             const std::string& name);
// The row with that id (0 finds nothing); nullopt when there is none.
std::expected<std::optional<caseRow>, sql::Error> getCaseRowByID(sql::Session& s, std::int64_t id);
// Every case row of the project that is not deleted, ascending by name.
std::expected<std::vector<caseRow>, sql::Error> listCaseRows(sql::Session& s, std::int64_t projectRowID);
// The case of the row under the asked project: its labels and versions (each version's Case set
// to the case's TestID); nullopt for a row without versions.
std::expected<std::optional<domain::test::Case>, sql::Error> buildCase(sql::Session& s,
                                                                       const domain::id::ProjectID& project,
                                                                       const caseRow& row);
// Which versions of a case are read whole: every one, or the newest alone, the older ones with
// their headers only (number, message, minor flag, description, duration, creation date).
enum class CaseVersionsRead { Every, NewestWhole };
// The cases of the rows, in their order, as buildCase gives each, in six statements however many
// there are: `ids` is SQL selecting the rows' ids, with its parameters.
std::expected<std::vector<std::optional<domain::test::Case>>, sql::Error> buildCases(
    sql::Session& s, const domain::id::ProjectID& project, const std::vector<caseRow>& rows, const std::string& ids,
    const std::vector<sql::Value>& args, CaseVersionsRead read = CaseVersionsRead::Every);

// By name in byte order (not stable).
void sortCases(std::vector<domain::test::Case>& cases);
void sortLabels(std::vector<domain::project::Label>& labels);

// The labels linked to the tests of the kind that `tests` (SQL selecting test row ids, with its
// parameters) selects, by test row id, in one statement; links to labels that are gone yield
// nothing. takeLabels moves one test's list out of the result, sorted by name (an empty one when
// it has none).
std::expected<std::map<std::int64_t, json::List<domain::project::Label>>, sql::Error> linkedLabels(
    sql::Session& s, domain::test::TestKind kind, const std::string& tests, const std::vector<sql::Value>& args);
json::List<domain::project::Label> takeLabels(std::map<std::int64_t, json::List<domain::project::Label>>& labels,
                                              std::int64_t test);

}  // namespace qrv::store
