/*
 * Tests how a project's SUT versions and their variants are saved and read back, then the row id
 * lookups and the two row list differences. Most tests start from one stored project, edit its
 * copy in memory, save the whole project again and compare both what is read back and the row ids
 * in the tables. An id that is the same before and after a save shows that the row was kept rather
 * than deleted and inserted again. One test counts statements instead, to show that the cost of a
 * save does not follow the number of versions.
 */
#include "store/versions.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/projectfixture_test.h"

namespace qrv::store {
namespace {

namespace project = domain::project;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stores a project with version 1.0 (variants a, b) and version 2.0 (variant x) before each test.
// Tests edit p, and the tables follow only at the next add(p). Inside this unnamed namespace the
// class name hides the map alias of the same name, so the tests reach the map through p.Versions.
class SUTVersions : public testing::ProjectStoreTest {
protected:
    project::Project p = makeProject("alice", "Shop");

    void SetUp() override {
        testing::ProjectStoreTest::SetUp();
        p.Versions["1.0"] = version("1.0", {"a", "b"});
        p.Versions["2.0"] = version("2.0", {"x"});
        add(p);
    }
    // Reads the project again from the store, so the result shows the saved rows and not p. The
    // names come in row-id order, which can differ from the order they were given in. A missing
    // version or a null entry is recorded as a failure, so an expected empty list cannot pass by
    // accident.
    std::vector<std::string> variantsOf(const std::string& v) {
        auto got = get("alice", "Shop");
        std::vector<std::string> out;
        if (!got.Versions.contains(v) || !got.Versions[v]) {
            ADD_FAILURE() << "no version " << v;
            return out;
        }
        for (const auto& var : got.Versions[v]->Variants) out.push_back(var.Name);
        return out;
    }
    // Asks by table and name only, not by version: once two versions have a variant of one name,
    // the ids of both come back.
    std::vector<std::int64_t> variantIDs(const std::string& name) { return idsNamed("project_variants", name); }
};

// Compares ids as well as names, because deleting all rows and inserting them again would give
// equal names under new ids.
TEST_F(SUTVersions, SavingTheSameMapTwiceChangesNoRow) {
    auto before = e.Run([](sql::Session& s) { return s.Rows("SELECT * FROM project_variants ORDER BY id"); });
    auto versionsBefore = e.Run([](sql::Session& s) { return s.Rows("SELECT * FROM project_versions ORDER BY id"); });
    add(p);
    auto after = e.Run([](sql::Session& s) { return s.Rows("SELECT * FROM project_variants ORDER BY id"); });
    auto versionsAfter = e.Run([](sql::Session& s) { return s.Rows("SELECT * FROM project_versions ORDER BY id"); });
    ASSERT_TRUE(before && after && versionsBefore && versionsAfter);
    // Equal sizes are asserted first, so the index below is valid in both results. Both are
    // ordered by id, so the rows pair up.
    ASSERT_EQ(before->size(), after->size());
    for (std::size_t i = 0; i < before->size(); ++i) {
        EXPECT_EQ((*before)[i].Get<std::int64_t>("id").value(), (*after)[i].Get<std::int64_t>("id").value());
        EXPECT_EQ((*before)[i].Get<std::string>("name").value(), (*after)[i].Get<std::string>("name").value());
    }
    ASSERT_EQ(versionsBefore->size(), versionsAfter->size());
    for (std::size_t i = 0; i < versionsBefore->size(); ++i) {
        EXPECT_EQ((*versionsBefore)[i].Get<std::int64_t>("id").value(),
                  (*versionsAfter)[i].Get<std::int64_t>("id").value());
    }
}

TEST_F(SUTVersions, VariantsAreSavedByDifference) {
    auto idA = variantIDs("a");
    auto idB = variantIDs("b");
    auto versionID = idsNamed("project_versions", "1.0");
    // a, b saved as b, c: a goes, b keeps its row, c is new.
    p.Versions["1.0"] = version("1.0", {"b", "c"});
    add(p);
    EXPECT_THAT(variantIDs("a"), IsEmpty());
    EXPECT_EQ(variantIDs("b"), idB);
    ASSERT_EQ(variantIDs("c").size(), 1u);
    // The new row's id lies above that of b, which is why reading in row-id order gives b before
    // c, here and after the reversed save below.
    EXPECT_GT(variantIDs("c")[0], idB[0]);
    EXPECT_THAT(variantsOf("1.0"), ElementsAre("b", "c"));
    EXPECT_EQ(idsNamed("project_versions", "1.0"), versionID);
    // Given as c, b the same rows stay and reading gives b, c.
    auto idC = variantIDs("c");
    p.Versions["1.0"] = version("1.0", {"c", "b"});
    add(p);
    EXPECT_EQ(variantIDs("b"), idB);
    EXPECT_EQ(variantIDs("c"), idC);
    EXPECT_THAT(variantsOf("1.0"), ElementsAre("b", "c"));
    // The two names had different rows at the start, so the id comparisons above could tell one
    // from the other.
    EXPECT_NE(idA, idB);
}

TEST_F(SUTVersions, RemovedVersionsGoWithTheirVariantsAndEmptyMapRemovesAll) {
    // Taken before the save, to show below that 2.0 keeps its row while its neighbours are deleted
    // and added.
    auto id2 = idsNamed("project_versions", "2.0");
    p.Versions.erase("1.0");
    // A version without variants still gets its own row and is read back as an entry.
    p.Versions["3.0"] = version("3.0", {});
    add(p);
    auto got = get("alice", "Shop");
    EXPECT_EQ(got.Versions.size(), 2u);
    EXPECT_TRUE(got.Versions.contains("2.0"));
    EXPECT_TRUE(got.Versions.contains("3.0"));
    EXPECT_EQ(idsNamed("project_versions", "2.0"), id2);
    EXPECT_THAT(variantIDs("a"), IsEmpty());  // the schema removes them with their version

    // An empty map is a full description too: no stored name is a key any more, so every version
    // goes.
    p.Versions.clear();
    add(p);
    EXPECT_TRUE(get("alice", "Shop").Versions.empty());
    EXPECT_EQ(count("project_versions"), 0);
    EXPECT_EQ(count("project_variants"), 0);
}

TEST_F(SUTVersions, KeyThatDiffersFromTheVersionName) {
    // The stored version named like the key stays; the entry is saved under its own name.
    p.Versions.erase("2.0");
    p.Versions["1.0"] = version("renamed", {"z"});
    add(p);
    auto got = get("alice", "Shop");
    // 1.0 survives because "1.0" is still a key, and its variants a, b stay because z was saved
    // under "renamed". 2.0 is no key now.
    ASSERT_TRUE(got.Versions.contains("1.0"));
    ASSERT_TRUE(got.Versions.contains("renamed"));
    EXPECT_THAT(variantsOf("1.0"), ElementsAre("a", "b"));
    EXPECT_THAT(variantsOf("renamed"), ElementsAre("z"));
}

TEST_F(SUTVersions, EntriesOfOneNameAreSavedOneAfterTheOther) {
    // Both keys stay, both entries carry the name "3.0": the later entry's variants are saved by
    // difference against what the earlier one left, so "p" never reaches the table.
    auto x = variantIDs("x");
    p.Versions["1.0"] = version("3.0", {"p", "x"});
    p.Versions["2.0"] = version("3.0", {"q", "x"});
    add(p);
    // The x of the earlier entry has a lower row id than the q that the later one adds, so x is
    // read first although q was given first.
    EXPECT_THAT(variantsOf("3.0"), ElementsAre("x", "q"));
    EXPECT_THAT(variantIDs("p"), IsEmpty());
    EXPECT_THAT(variantsOf("1.0"), ElementsAre("a", "b"));
    EXPECT_THAT(variantsOf("2.0"), ElementsAre("x"));
    // Two entries with one name share a single version row.
    EXPECT_EQ(idsNamed("project_versions", "3.0").size(), 1u);
    EXPECT_EQ(variantIDs("x").front(), x.front());  // 2.0's own "x" keeps its row
}

TEST_F(SUTVersions, DuplicateVariantNames) {
    // Given twice and stored once: a second row.
    p.Versions["2.0"] = version("2.0", {"x", "x"});
    // The difference takes away one row for each match: given {x, x} minus stored {x} leaves one x
    // to insert.
    add(p);
    EXPECT_EQ(variantIDs("x").size(), 2u);
    EXPECT_THAT(variantsOf("2.0"), ElementsAre("x", "x"));
    // Two are stored and two are given now, so nothing is left to insert or delete.
    add(p);
    EXPECT_EQ(variantIDs("x").size(), 2u);
    // Stored twice and given once: the second stored row is deleted before its update, which
    // then changes no row, and the whole save is undone.
    p.Versions["2.0"] = version("2.0", {"x"});
    p.Description = "not kept";
    // Called directly, because this save is expected to fail and its status is checked.
    auto st = projects.Add(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "1 error occurred:\n\t* invalid number of affected rows (0) when updating\n\n");
    // The description was changed in the same save, so its old text shows that the undo covers the
    // project's own row as well as the variants.
    EXPECT_EQ(variantIDs("x").size(), 2u);
    EXPECT_EQ(get("alice", "Shop").Description, "about Shop");
}

TEST_F(SUTVersions, EmptyNamesAreNamesToo) {
    p.Versions[""] = version("", {""});
    add(p);
    auto got = get("alice", "Shop");
    ASSERT_TRUE(got.Versions.contains(""));
    EXPECT_THAT(variantsOf(""), ElementsAre(""));
    // The second save has to match the stored version by its empty name; otherwise there would be
    // two rows.
    add(p);
    EXPECT_EQ(idsNamed("project_versions", "").size(), 1u);
}

// A save that changes one thing of a project runs as many statements with 1,000 SUT versions
// (and as many labels) as with 10: what stays as it is is neither written again nor read row by
// row.
TEST_F(SUTVersions, ASaveOfOneChangeDoesNotGrowWithTheVersions) {
    // One step of the measurement: apply edits the project in memory, check looks at the project
    // read back after the save, and what names the step in failure messages.
    struct Change {
        const char* what;
        std::function<void(project::Project&)> apply;
        std::function<void(const project::Project&)> check;
    };
    // Works on a project that was read already, so a check needs no further read.
    auto variantsOfIn = [](const project::Project& got, const std::string& v) {
        std::vector<std::string> out;
        auto it = got.Versions.find(v);
        if (it == got.Versions.end() || !it->second) return out;
        for (const auto& var : it->second->Variants) out.push_back(var.Name);
        return out;
    };
    // The steps are applied in this order to the same project, each on top of the earlier ones.
    // They touch different versions, the highest being v6, so a project needs at least seven; size
    // 10 gives v0 to v9.
    const std::vector<Change> changes = {
        {"nothing but the description", [](project::Project& q) { q.Description = "changed"; },
         [](const project::Project& got) { EXPECT_EQ(got.Description, "changed"); }},
        {"a variant added to one version", [](project::Project& q) { q.Versions["v3"]->Variants.push_back({"new"}); },
         [&](const project::Project& got) { EXPECT_THAT(variantsOfIn(got, "v3"), ElementsAre("a", "b", "new")); }},
        {"a variant removed from one version",
         [](project::Project& q) { q.Versions["v4"]->Variants.erase(q.Versions["v4"]->Variants.begin()); },
         [&](const project::Project& got) { EXPECT_THAT(variantsOfIn(got, "v4"), ElementsAre("b")); }},
        {"a version added",
         [](project::Project& q) {
             q.Versions["added"] = version("added", {"x", "y"});
         },
         [&](const project::Project& got) { EXPECT_THAT(variantsOfIn(got, "added"), ElementsAre("x", "y")); }},
        {"a version removed", [](project::Project& q) { q.Versions.erase("v5"); },
         [](const project::Project& got) { EXPECT_FALSE(got.Versions.contains("v5")); }},
        {"a version emptied by a null entry", [](project::Project& q) { q.Versions["v6"] = nullptr; },
         [&](const project::Project& got) { EXPECT_THAT(variantsOfIn(got, "v6"), IsEmpty()); }},
    };
    // Saves a project of the given size, then applies and saves each change in turn. Returns the
    // statement count of each save, in the order of changes.
    auto measure = [&](const std::string& name, int size) {
        auto q = makeProject("alice", name);
        for (int i = 0; i < size; ++i) {
            const std::string v = "v" + std::to_string(i);
            q.Versions[v] = version(v, {"a", "b"});
            q.Labels.push_back(project::Label{"label " + std::to_string(i), "text", "ff0000"});
        }
        add(q);
        std::vector<std::int64_t> counts;
        for (const auto& c : changes) {
            c.apply(q);
            // Created after the edit and read before the project is fetched again, so the count
            // covers the save alone.
            sql::StatementCounter counter;
            add(q);
            counts.push_back(counter.Statements());
            const auto got = get("alice", name);
            SCOPED_TRACE(c.what);
            c.check(got);
            // No step touches the labels, so all of them must still be there after each save.
            EXPECT_EQ(got.Labels.size(), static_cast<std::size_t>(size));
        }
        return counts;
    };
    const auto small = measure("Small", 10), large = measure("Large", 1000);
    ASSERT_EQ(small.size(), changes.size());
    ASSERT_EQ(large.size(), changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Equality and not an upper bound: one extra statement for the larger project already
        // fails.
        EXPECT_EQ(small[i], large[i]) << changes[i].what;
    }
}

TEST_F(SUTVersions, Lookups) {
    auto pr = projectRowID("alice", "Shop");
    // The checks inside use EXPECT and plain returns, because the ASSERT macros return void and do
    // not compile in a lambda that returns a value.
    auto r = e.Read([&](sql::Session& s) -> std::expected<void, sql::Error> {
        auto v1 = lookupSUTVersionRowID(s, pr, "1.0");
        EXPECT_TRUE(v1);
        if (!v1) return {};
        EXPECT_EQ(*v1, idsNamed("project_versions", "1.0").at(0));
        // The quote in the name shows that the error text gives the name quoted and escaped.
        auto missing = lookupSUTVersionRowID(s, pr, "9\"9");
        EXPECT_FALSE(missing);
        if (!missing) {
            EXPECT_EQ(missing.error().Text(), "no version with name \"9\\\"9\"");
        }
        EXPECT_FALSE(lookupSUTVersionRowID(s, pr, ""));  // no version has the empty name
        // The version name exists, but under another project row id, so the lookup must not find
        // it.
        EXPECT_FALSE(lookupSUTVersionRowID(s, pr + 1, "1.0"));

        // Four names give two ids: "nope" is skipped and the repeated "a" counts once.
        auto ids = lookupSUTVariantRowIDs(s, *v1, {"b", "a", "nope", "a"});
        EXPECT_TRUE(ids);
        if (ids) {
            std::vector<std::int64_t> want = {variantIDs("a").at(0), variantIDs("b").at(0)};
            // The ids are compared without regard to the order they came in. The row of a is older
            // than that of b, so the wanted list is ascending already.
            std::sort(ids->begin(), ids->end());
            EXPECT_EQ(*ids, want);
        }
        EXPECT_THAT(lookupSUTVariantRowIDs(s, *v1, {"x"}).value(), IsEmpty());  // another version's
        EXPECT_THAT(lookupSUTVariantRowIDs(s, *v1, {"nope"}).value(), IsEmpty());
        EXPECT_THAT(lookupSUTVariantRowIDs(s, *v1, {}).value(), IsEmpty());
        return {};
    });
    EXPECT_TRUE(r);
}

TEST(VariantRowLists, SetMinusAndCutset) {
    // Numbers the rows from 1, so that namesOf can show which of several rows with one name was
    // left, as in "a3".
    auto rows = [](std::vector<std::string> names) {
        std::vector<sutVariantRow> out;
        std::int64_t id = 1;
        for (auto& n : names) out.push_back(sutVariantRow{.ID = id++, .VersionID = 7, .Name = n});
        return out;
    };
    auto namesOf = [](const std::vector<sutVariantRow>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.Name + std::to_string(r.ID));
        return out;
    };
    // From a1, b2, a3 the single "a" removes only the first match, a1.
    EXPECT_THAT(namesOf(variantRowSetMinus(rows({"a", "b", "a"}), rows({"a"}))), ElementsAre("b2", "a3"));
    // The first "a" removes a1; the second "a" and "c" find nothing more and have no effect.
    EXPECT_THAT(namesOf(variantRowSetMinus(rows({"a", "b"}), rows({"a", "a", "c"}))), ElementsAre("b2"));
    // Here one "a" selects every row of that name, unlike the difference, where it uses up one
    // row.
    EXPECT_THAT(namesOf(variantRowCutset(rows({"a", "b", "a"}), rows({"a"}))), ElementsAre("a1", "a3"));
    EXPECT_THAT(namesOf(variantRowCutset(rows({"a", "b"}), rows({}))), IsEmpty());
}

// The long list is used in three ways: 1,200 rows are inserted, 1,200 names are looked up in one
// call, and 1,199 rows are deleted when only v5 is kept.
TEST_F(SUTVersions, ManyVariantsAreSavedAcrossTheParameterLimit) {
    std::vector<std::string> many;
    for (int i = 0; i < 1200; ++i) many.push_back("v" + std::to_string(i));
    p.Versions["big"] = version("big", many);
    add(p);
    EXPECT_EQ(variantsOf("big").size(), 1200u);
    auto pr = projectRowID("alice", "Shop");
    auto ids = e.Read([&](sql::Session& s) -> std::expected<std::vector<std::int64_t>, sql::Error> {
        auto v = lookupSUTVersionRowID(s, pr, "big");
        if (!v) return std::unexpected(v.error());
        return lookupSUTVariantRowIDs(s, *v, many);
    });
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(ids->size(), 1200u);
    p.Versions["big"] = version("big", {"v5"});
    add(p);
    EXPECT_THAT(variantsOf("big"), ElementsAre("v5"));
}

}  // namespace
}  // namespace qrv::store
