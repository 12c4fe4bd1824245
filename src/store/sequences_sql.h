// The SQL side of the sequence store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/sql/sql.h"
#include "store/cases_sql.h"
#include "store/comments.h"
#include "store/engine.h"
#include "store/pagecache.h"
#include "store/sequences.h"

namespace qrv::store {

// A row of "test_sequences".
struct sequenceRow {
    std::int64_t Id = 0;
    std::int64_t ProjectID = 0;
    std::string Name;
    static sql::Mapping<sequenceRow> SqlMapping();
};

// A row of "test_sequence_labels".
struct sequenceLabelRow {
    std::int64_t ID = 0;
    std::int64_t TestSequence = 0;
    std::int64_t Label = 0;
    static sql::Mapping<sequenceLabelRow> SqlMapping();
};

// The rows a project's sequence summaries are made of (made in the page reads).
struct SequenceRows;

class sequencesSQL : public Sequences {
public:
    // The comment store removes the comments of a deleted sequence after its commit.
    sequencesSQL(sql::Engine e, std::shared_ptr<Comments> comments) : e(std::move(e)), comments(std::move(comments)) {}
    domain::errs::Status Add(const domain::test::Sequence& s) override;
    domain::errs::Status Delete(const domain::test::Sequence& s) override;
    std::expected<bool, domain::errs::Error> Exists(const domain::id::TestID& id) override;
    std::expected<std::optional<std::string>, domain::errs::Error> NameOfRow(const domain::id::ProjectID& project,
                                                                             std::int64_t row) override;
    std::expected<std::optional<domain::test::Sequence>, domain::errs::Error> Get(
        const domain::id::TestID& id) override;
    std::expected<std::optional<domain::test::Sequence>, domain::errs::Error> GetShown(
        const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::Sequence>, domain::errs::Error> List(
        const domain::id::ProjectID& id) override;
    domain::errs::Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override;

    std::expected<std::vector<SequenceSummary>, domain::errs::Error> ListSequenceSummaries(
        const domain::id::ProjectID& project, SummaryParts parts = SummaryParts::All) override;
    std::expected<std::vector<SequenceSummary>, domain::errs::Error> ListSequenceSummariesOf(
        const domain::id::ProjectID& project, const std::vector<CaseSummary>& cases) override;
    std::expected<std::vector<domain::test::Sequence>, domain::errs::Error> ListWholeSequences(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<SequenceOutline>, domain::errs::Error> ListSequenceOutlines(
        const domain::id::ProjectID& project) override;

private:
    sql::Engine e;
    std::shared_ptr<Comments> comments;
    // The summaries of a project's sequences, by project and parts.
    ReadCache<std::vector<SequenceSummary>, DetachedSummaries> summaries_{kSummaryCacheBudget};
    // The rows the dashboard's sequences are made of, by project.
    ReadCache<SequenceRows> matrixRows_{kSummaryCacheBudget};
};

// Look-ups for the other stores, on the caller's session. A missing owner or project fails with
// the project store's errors; a missing row is nullopt.
std::expected<std::optional<sequenceRow>, sql::Error> getSequenceRowByTestID(sql::Session& s,
                                                                             const domain::id::TestID& id);
std::expected<std::optional<std::int64_t>, sql::Error> getSequenceRowID(sql::Session& s, const domain::id::TestID& id);
// The row with that id (0 finds nothing).
std::expected<std::optional<sequenceRow>, sql::Error> getSequenceRowByID(sql::Session& s, std::int64_t id);
// The sequence of the row under the asked project, with its labels and versions (also none).
std::expected<domain::test::Sequence, sql::Error> buildSequence(sql::Session& s, const domain::id::ProjectID& project,
                                                                const sequenceRow& row,
                                                                CaseVersionsRead read = CaseVersionsRead::Every);
// The sequences of the rows, in their order, as buildSequence gives each, in a number of
// statements that does not grow with them: `ids` is SQL selecting the rows' ids, with its
// parameters.
std::expected<std::vector<domain::test::Sequence>, sql::Error> buildSequences(
    sql::Session& s, const domain::id::ProjectID& project, const std::vector<sequenceRow>& rows, const std::string& ids,
    const std::vector<sql::Value>& args, CaseVersionsRead read = CaseVersionsRead::Every);

// By name in byte order (not stable).
void sortSequences(std::vector<domain::test::Sequence>& sequences);

}  // namespace qrv::store
