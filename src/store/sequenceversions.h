// The versions of test sequences, written once and never changed: each with its preconditions,
// the test cases at its positions in execution order and its testers. Listed cases are read in
// their current state. Everything here runs on the caller's session, inside its transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/cases_sql.h"
#include "store/sqltime.h"

namespace qrv::store {

namespace json = qrv::platform::json;

struct sequenceRow;

// A row of "test_sequence_versions".
struct sequenceVersionRow {
    std::int64_t ID = 0;
    std::int64_t TestSequenceID = 0;
    int VersionNr = 0;
    std::string Description;
    std::string Message;
    bool IsMinor = false;
    platform::timeutil::Time CreationDate;
    static sql::Mapping<sequenceVersionRow> SqlMapping();
};

// A row of "test_sequence_version_test_cases": the case at a position (from 0).
struct sequenceVersionCaseRow {
    std::int64_t Id = 0;
    std::int64_t TestSequenceVersion = 0;
    std::int64_t TestCase = 0;
    int CaseIndex = 0;
    static sql::Mapping<sequenceVersionCaseRow> SqlMapping();
};

// A row of "test_sequence_version_testers".
struct sequenceVersionTesterRow {
    std::int64_t ID = 0;
    std::int64_t TestSequenceVersion = 0;
    std::int64_t UserID = 0;
    static sql::Mapping<sequenceVersionTesterRow> SqlMapping();
};

// Appends the versions of the list (newest first) beyond the count stored for the sequence. A
// listed case that is not stored fails with "no test case with name %#v"; a list shorter than
// the stored count is refused.
sql::Status saveSequenceVersions(sql::Session& s, const sequenceRow& row,
                                 const std::vector<domain::test::SequenceVersion>& versions);
// The versions of the sequences that `sequences` (SQL selecting sequence row ids, with its
// parameters) selects, by sequence row id, each list newest first: with their preconditions, the
// cases that still have versions in position order (read whole under the project), testers and
// computed info, in eleven statements however many there are. Their Testsequence is left for
// the caller to set; a sequence without versions is absent.
// Every listed case is built once, each position and version listing it sharing that copy; `read`
// tells which of its versions are read whole.
std::expected<std::map<std::int64_t, json::List<domain::test::SequenceVersion>>, sql::Error> buildSequenceVersions(
    sql::Session& s, const domain::id::ProjectID& project, const std::string& sequences,
    const std::vector<sql::Value>& args, CaseVersionsRead read = CaseVersionsRead::Every);

}  // namespace qrv::store
