// The test case store: one row per case (its project and name) with its label links, and its
// versions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/test.h"
#include "store/ports.h"

namespace qrv::store {

// Test cases. Every operation is one transaction of its own; failures inside one come back in
// the aggregated form ("1 error occurred:\n\t* …\n\n"). The case flag of a TestID plays no part.
class Cases : public domain::id::TestExistenceChecker,
              public TestCaseAdder,
              public TestCaseUpdater,
              public TestCaseDeleter,
              public TestCaseGetter,
              public TestCaseLister,
              public CaseSummaryLister,
              public CaseOutlineReader,
              public CaseJSONReader,
              public WholeCaseLister,
              public CasesByNameReader,
              public TestRowNamer {
public:
    ~Cases() override = default;
    // Stores the case under its project and name: the row (a stored one is taken over whatever
    // Id the case carries; a deleted case of that name is not, a new row is made beside it),
    // its label links replaced by the project labels of its label names,
    // and the versions beyond those stored. A case with fewer versions than are stored, or a
    // new version naming a SUT version the project lacks, fails and stores nothing.
    domain::errs::Status Add(const domain::test::Case& c) override = 0;
    // Deletes the case's versions and marks its row deleted; the row, its label links and its
    // protocols stay, but its name is free for a new case, which starts its own history. After
    // the commit its comments are removed; their failure is the result while the versions stay
    // deleted. No case of that name fails with "no test case with name %#v" (so does a second
    // delete of the same case).
    domain::errs::Status Delete(const domain::test::Case& c) override = 0;
    // Whether the project has a case of that name that is not deleted.
    std::expected<bool, domain::errs::Error> Exists(const domain::id::TestID& id) override = 0;
    // The case with its labels and versions (newest first); nullopt for no row or no versions.
    std::expected<std::optional<domain::test::Case>, domain::errs::Error> Get(const domain::id::TestID& id) override =
        0;
    // The project's cases that have versions, by name in byte order.
    std::expected<std::vector<domain::test::Case>, domain::errs::Error> List(const domain::id::ProjectID& id) override =
        0;
    // Gives the case row a new name within its project ("unsupported operation: test cases
    // currently can not be moved between projects" otherwise). The new name is not looked up
    // among the live cases; a case is refused with DeletedCaseHoldsName when it holds a protocol
    // of a number that a deleted case of the new name keeps, so that a name and number never name
    // two protocols.
    domain::errs::Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override = 0;
};

// The 400 "Invalid name" answer of a rename onto a name whose deleted test case keeps protocols.
domain::errs::Error DeletedCaseHoldsName(const std::string& name,
                                         std::source_location where = std::source_location::current());

}  // namespace qrv::store
