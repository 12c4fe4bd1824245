/*
 * Stores the test sequences of a project in SQL and builds them again from their rows, labels and
 * versions. The public methods each open a transaction, a read or a plain run on the engine, work
 * through free functions that take the session, and turn SQL errors into domain errors at the end.
 * Writes find the sequence by project and name and settle its row first, because labels and
 * versions hang on the row id. Reads go the other way: rows are found first, then buildSequences
 * adds versions and labels. Comments lie in a store of their own, which Delete calls only after
 * its commit.
 */
#include "store/sequences_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "store/cases_sql.h"
#include "store/comments_sql.h"
#include "store/labels_roles.h"
#include "store/projects_sql.h"
#include "store/sequenceversions.h"
#include "store/store.h"
#include "store/testrows.h"
#include "store/testtables.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;
using domain::id::ProjectID;
using domain::id::TestID;

// Every call makes a new store object on the same engine. The comment store is passed in because
// Delete has to clear the comments of the sequence.
std::shared_ptr<Sequences> GetSequenceStore() { return std::make_shared<sequencesSQL>(engine, GetCommentStore()); }

sql::Mapping<sequenceRow> sequenceRow::SqlMapping() {
    return sql::Mapping<sequenceRow>("test_sequences")
        .Field("Id", &sequenceRow::Id)
        .Field("ProjectID", &sequenceRow::ProjectID)
        .Field("Name", &sequenceRow::Name);
}

sql::Mapping<sequenceLabelRow> sequenceLabelRow::SqlMapping() {
    return sql::Mapping<sequenceLabelRow>("test_sequence_labels")
        .Field("ID", &sequenceLabelRow::ID)
        .Field("TestSequence", &sequenceLabelRow::TestSequence)
        .Field("Label", &sequenceLabelRow::Label);
}

// Names are compared byte by byte, so "Zoo" comes before "alpha".
void sortSequences(std::vector<test::Sequence>& sequences) {
    std::sort(sequences.begin(), sequences.end(),
              [](const test::Sequence& a, const test::Sequence& b) { return a.Name < b.Name; });
}

namespace {

// The row of the project with exactly that name (the empty name too); a zero project finds none.
std::expected<std::optional<sequenceRow>, sql::Error> getSequenceRow(sql::Session& s, std::int64_t projectRowID,
                                                                     const std::string& name) {
    return findTestRow<sequenceRow>(s, "test_sequences", projectRowID, name);
}

sql::Status updateSequenceRow(sql::Session& s, const sequenceRow& row) {
    return updateTestRow(s, "test_sequences", row);
}

std::string noSequence(const std::string& name) {
    return fmt::format("no test sequence with name {}", QuoteName(name));
}

sql::Status saveSequenceLabels(sql::Session& s, const sequenceRow& row, const std::vector<project::Label>& labels) {
    return replaceTestLabels(s, "test_sequence_labels", "test_sequence", &sequenceLabelRow::TestSequence, row.Id,
                             row.ProjectID, labels);
}

// Project and name decide which row is written, not the Id in the value. If the name exists under
// row 9 while the value carries 5, row 9 is updated and 5 is ignored. It needs a transaction
// around it, since a failure after the first write would otherwise leave a row without its labels
// or versions.
sql::Status saveSequence(sql::Session& s, const test::Sequence& seq) {
    auto pr = lookupProjectRowID(s, seq.Project);
    if (!pr) return std::unexpected(pr.error());
    auto existing = getSequenceRow(s, *pr, seq.Name);
    if (!existing) return std::unexpected(existing.error());
    sequenceRow row{.Id = seq.Id, .ProjectID = *pr, .Name = seq.Name};
    if (*existing) {
        row.Id = (*existing)->Id;
        if (auto st = updateSequenceRow(s, row); !st) return st;
    } else {
        // A sequence read earlier whose row has gone since comes back under its own id; an id
        // that another row holds (a copy under a new name) is not taken over, the row gets a new one.
        if (row.Id != 0) {
            auto holder = getSequenceRowByID(s, row.Id);
            if (!holder) return std::unexpected(holder.error());
            // If row 5 is "A" and a value with Id 5 is saved as "B", "A" keeps row 5 and "B" goes
            // in with 0, to be given a new id.
            if (*holder) row.Id = 0;
        }
        // Labels and versions are written under row.Id next, so a row that goes in with 0 relies
        // on Insert to put the new id into it.
        if (auto st = s.Insert("test_sequences", row); !st) return st;
    }
    if (auto st = saveSequenceLabels(s, row, seq.Labels); !st) return st;
    return saveSequenceVersions(s, row, seq.SequenceVersions);
}

}  // namespace

// The result has two layers: an error means that the lookup failed, an empty optional that there
// is no such sequence. Callers have to test both before they use the row.
std::expected<std::optional<sequenceRow>, sql::Error> getSequenceRowByTestID(sql::Session& s, const TestID& id) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    return getSequenceRow(s, *pr, id.Test());
}

std::expected<std::optional<std::int64_t>, sql::Error> getSequenceRowID(sql::Session& s, const TestID& id) {
    auto row = getSequenceRowByTestID(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*row)->Id);
}

// Looks at the id alone and so finds rows of any project; a caller that needs a certain project
// has to compare ProjectID itself, as NameOfRow does.
std::expected<std::optional<sequenceRow>, sql::Error> getSequenceRowByID(sql::Session& s, std::int64_t id) {
    return findTestRowByID<sequenceRow>(s, "test_sequences", id);
}

// The ids text is the SQL that selects the sequences and args are its bound values; together they
// must cover the same sequences as rows, since versions and labels are matched by row id. All rows
// must belong to projectID, which is set on each result. The output keeps the order of rows, and
// no rows means no query.
std::expected<std::vector<test::Sequence>, sql::Error> buildSequences(sql::Session& s, const ProjectID& projectID,
                                                                      const std::vector<sequenceRow>& rows,
                                                                      const std::string& ids,
                                                                      const std::vector<sql::Value>& args,
                                                                      CaseVersionsRead read) {
    std::vector<test::Sequence> out;
    if (rows.empty()) return out;
    auto versions = buildSequenceVersions(s, projectID, ids, args, read);
    if (!versions) return std::unexpected(versions.error());
    auto labels = linkedLabels(s, test::TestKind::Sequence, ids, args);
    if (!labels) return std::unexpected(labels.error());
    out.reserve(rows.size());
    for (const auto& row : rows) {
        test::Sequence seq;
        seq.Id = row.Id;
        seq.ProjectId = row.ProjectID;
        seq.Name = row.Name;
        seq.Project = projectID;
        seq.SequenceVersions = json::List<test::SequenceVersion>::Make();
        // The versions are moved out of the map, so rows must not hold the same id twice. A
        // sequence without versions keeps the new list made above.
        if (auto it = versions->find(row.Id); it != versions->end()) seq.SequenceVersions = std::move(it->second);
        // Taken once the project and the name are set, then copied into each version so that it
        // points back to its sequence.
        const TestID id = seq.ID();
        for (auto& v : seq.SequenceVersions) v.Testsequence = id;
        seq.Labels = takeLabels(*labels, row.Id);
        out.push_back(std::move(seq));
    }
    return out;
}

// A single row gives exactly one sequence, so front() is valid once the build has succeeded.
std::expected<test::Sequence, sql::Error> buildSequence(sql::Session& s, const ProjectID& projectID,
                                                        const sequenceRow& row, CaseVersionsRead read) {
    auto built = buildSequences(s, projectID, {row}, "?", sql::Values(row.Id), read);
    if (!built) return std::unexpected(built.error());
    return std::move(built->front());
}

// Also overwrites: a sequence of that name in the project is updated, and its labels and versions
// are saved again.
domain::errs::Status sequencesSQL::Add(const test::Sequence& seq) {
    auto r = e.Transact([&](sql::Session& s) { return saveSequence(s, seq); });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

domain::errs::Status sequencesSQL::Delete(const test::Sequence& seq) {
    auto r = e.Transact([&](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
        auto pr = lookupProjectRowID(s, seq.Project);
        if (!pr) return std::unexpected(pr.error());
        // Read before the delete, because the row's id is needed afterwards to clear the comments.
        auto row = getSequenceRow(s, *pr, seq.Name);
        if (!row) return std::unexpected(row.error());
        // Only the sequence row is named here; its labels, versions and sequence protocols follow
        // through the delete rules of the schema.
        auto n = s.Table("test_sequences").Where("project_id = ? AND name = ?", *pr, seq.Name).DeleteRows();
        if (!n) return std::unexpected(n.error());
        // Anything but one deleted row is an error inside the transaction, so the comments are not
        // touched.
        if (*n != 1 || !*row) return sql::Fail(noSequence(seq.Name));
        return (*row)->Id;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    // After the commit, on a connection of its own: a failure here leaves the sequence deleted.
    // The comments are those of the row just deleted, whatever Id the value carries.
    test::Sequence deleted;
    deleted.Id = *r;
    return comments->DeleteCommentsForTest(deleted);
}

std::expected<bool, domain::errs::Error> sequencesSQL::Exists(const TestID& id) {
    // Two plain statements on the engine, no transaction.
    auto r = e.Run([&](sql::Session& s) -> std::expected<bool, sql::Error> {
        auto row = getSequenceRowByTestID(s, id);
        if (!row) return std::unexpected(row.error());
        return row->has_value();
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

std::expected<std::optional<std::string>, domain::errs::Error> sequencesSQL::NameOfRow(const ProjectID& project,
                                                                                       std::int64_t row) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<std::string>, sql::Error> {
        auto projectRow = testrows::ProjectRowID(s, project);
        if (!projectRow) return std::unexpected(projectRow.error());
        auto found = getSequenceRowByID(s, row);
        if (!found) return std::unexpected(found.error());
        // A row id says nothing about its project, so a sequence found under another project is
        // treated like a missing one: the result is empty, not an error.
        if (!*projectRow || !*found || (*found)->ProjectID != **projectRow) return std::optional<std::string>{};
        return std::optional<std::string>((*found)->Name);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

namespace {

// The common body of Get and GetShown, which differ only in the read mode passed on to
// buildSequenceVersions. Row, versions and labels are all read within one Read call.
std::expected<std::optional<test::Sequence>, domain::errs::Error> getSequence(sql::Engine& e, const TestID& id,
                                                                              CaseVersionsRead read) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<test::Sequence>, sql::Error> {
        auto row = getSequenceRowByTestID(s, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<test::Sequence>{};
        auto seq = buildSequence(s, id, **row, read);
        if (!seq) return std::unexpected(seq.error());
        return std::optional<test::Sequence>(std::move(*seq));
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

}  // namespace

std::expected<std::optional<test::Sequence>, domain::errs::Error> sequencesSQL::Get(const TestID& id) {
    return getSequence(e, id, CaseVersionsRead::Every);
}

std::expected<std::optional<test::Sequence>, domain::errs::Error> sequencesSQL::GetShown(const TestID& id) {
    return getSequence(e, id, CaseVersionsRead::NewestWhole);
}

std::expected<std::vector<test::Sequence>, domain::errs::Error> sequencesSQL::List(const ProjectID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::vector<test::Sequence>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        std::vector<sequenceRow> rows;
        if (auto st = s.Table("test_sequences").Where("project_id = ?", *pr).OrderBy("name").Find(rows); !st)
            return std::unexpected(st.error());
        std::vector<test::Sequence> out;
        out.reserve(rows.size());
        // Versions and labels are queried anew for each row, so the number of statements grows
        // with the number of sequences.
        for (const auto& row : rows) {
            auto seq = buildSequence(s, id, row);
            if (!seq) return std::unexpected(seq.error());
            out.push_back(std::move(*seq));
        }
        // The final order is the byte order of sortSequences, whatever collation the database used
        // for its own.
        sortSequences(out);
        return out;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

// Only the name may change; a different owner or project is refused before the database is
// touched.
domain::errs::Status sequencesSQL::Rename(const TestID& oldID, const TestID& newID) {
    if (oldID.Owner() != newID.Owner() || oldID.Project() != newID.Project()) {
        return std::unexpected(
            domain::errs::Error("unsupported operation: test sequences currently can not be moved between projects"));
    }
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto row = getSequenceRowByTestID(s, oldID);
        if (!row) return std::unexpected(row.error());
        if (!*row) return sql::Fail(noSequence(oldID.Test()));
        // The copy keeps Id and ProjectID, so labels and versions, which refer to the row id, stay
        // attached. A new name that another sequence of the project holds fails on the unique name
        // rule of the table.
        sequenceRow renamed = **row;
        renamed.Name = newID.Test();
        return updateSequenceRow(s, renamed);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

}  // namespace qrv::store
