// The test sequence store: one row per sequence (its project and name) with its label links,
// and its versions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "store/ports.h"

namespace qrv::store {

// Test sequences. Every operation but Exists is one transaction of its own; failures inside one
// come back in the aggregated form. The case flag of a TestID plays no part.
class Sequences : public domain::id::TestExistenceChecker,
                  public TestSequenceAdder,
                  public TestSequenceUpdater,
                  public TestSequenceDeleter,
                  public TestSequenceGetter,
                  public TestSequenceLister,
                  public SequenceSummaryLister,
                  public WholeSequenceLister,
                  public SequenceOutlineLister,
                  public TestRowNamer {
public:
    ~Sequences() override = default;
    // Stores the sequence: its row (a stored one of the name is updated; a new one is inserted
    // with the sequence's own non-zero Id, else a generated one), its label links replaced, and
    // the versions beyond those stored. Any failure stores nothing.
    domain::errs::Status Add(const domain::test::Sequence& s) override = 0;
    // Deletes the sequence's row (its label links, versions and protocols go with it), then,
    // after the commit, its comments. A sequence not stored fails with "no test sequence with
    // name %#v".
    domain::errs::Status Delete(const domain::test::Sequence& s) override = 0;
    // Whether the project has a sequence of that name, with or without versions. Runs without a
    // transaction.
    std::expected<bool, domain::errs::Error> Exists(const domain::id::TestID& id) override = 0;
    // The sequence with its labels and versions (newest first), also without versions; nullopt
    // when the project has none of that name.
    std::expected<std::optional<domain::test::Sequence>, domain::errs::Error> Get(
        const domain::id::TestID& id) override = 0;
    // Every sequence of the project, by name in byte order.
    std::expected<std::vector<domain::test::Sequence>, domain::errs::Error> List(
        const domain::id::ProjectID& id) override = 0;
    // Gives the sequence a new name within its project ("unsupported operation: test sequences
    // currently can not be moved between projects" otherwise). The new name is not looked up.
    domain::errs::Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override = 0;
};

}  // namespace qrv::store
