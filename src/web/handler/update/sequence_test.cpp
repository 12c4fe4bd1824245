/*
 * Checks the change detection and the building of a new version for test sequences. Both tests
 * start from the same two-version sequence and from a form that matches its newest version, then
 * alter the form and look at the outcome. The first runs a table of edits through the comparison.
 * The second builds a version from a fake case store and then provokes a refused flag and a
 * failing store.
 */
#include "web/handler/update/sequence.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::update {
namespace {

using namespace casetest;

// A sequence whose newest version runs Login, Logout with the precondition "Server runs".
test::Sequence makeSequence(const project::Project& p) {
    // The first version differs from the second in description, preconditions and cases, so a
    // comparison with the wrong version would show up in the "Same" row.
    auto s = test::NewTestSequence("Smoke run", "old", {}, {}, {MakeCase(p, "Login", 1)}, p.ID());
    auto v2 = test::NewTestSequenceVersion(2, false, "", "all of it", {{.Content = "Server runs"}},
                                           {MakeCase(p, "Login", 1), MakeCase(p, "Logout", 1)}, s->ID());
    // Put in front because the newest version comes first. Appending it would leave the "old"
    // version at the head.
    s->SequenceVersions.insert(s->SequenceVersions.begin(), *v2);
    return *s;
}

// The baseline form: its content equals version 2 of makeSequence. Change the two together, or the
// rows expecting false will fail.
testSequenceEditInput sameAsNewest() {
    testSequenceEditInput in;
    in.TestSequenceInput.InputTestSequenceName = "Smoke run";
    in.TestSequenceInput.InputTestSequenceDescription = "all of it";
    in.TestSequenceInput.InputTestSequencePreconditions = {{.Content = "Server runs"}};
    in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout";
    in.IsMinor = "false";
    return in;
}

TEST(SequenceChange, ContentAgainstTheNewestVersion) {
    const auto p = MakeProject();
    const test::Sequence ts = makeSequence(*p);
    // The edit is applied to a matching form, and changed is the expected result of the
    // comparison.
    struct Row {
        const char* name;
        std::function<void(testSequenceEditInput&)> edit;
        bool changed;
    };
    const std::vector<Row> rows{
        {"Same", [](auto&) {}, false},
        {"OnlyNameMessageMinorAndLabels",
         [](auto& in) {
             // None of these fields belongs to the compared content. The unreadable flag also
             // shows that the comparison does not parse it.
             in.TestSequenceInput.InputTestSequenceName = "Other name";
             in.InputCommitMessage = "why";
             in.IsMinor = "not a flag";
             in.TestSequenceInput.InputTestSequenceLabels = {{.Name = "smoke"}};
         },
         false},
        {"Description", [](auto& in) { in.TestSequenceInput.InputTestSequenceDescription = "all of it "; }, true},
        {"PreconditionText", [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions[0].Content = "Server up"; }, true},
        {"PreconditionAdded",
         [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions.push_back({.Content = "more"}); }, true},
        {"PreconditionsGone", [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions.clear(); }, true},
        {"CasesSwapped", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Logout/Login"; }, true},
        {"CaseAdded", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout/Report"; }, true},
        {"CasesEmptied", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = ""; }, true},
        {"CaseNameNotTrimmed", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout "; }, true},
    };
    for (const Row& row : rows) {
        // Built anew for each row so that edits do not pile up.
        testSequenceEditInput in = sameAsNewest();
        row.edit(in);
        EXPECT_EQ(testSequenceMetaDataChanged(in, ts), row.changed) << row.name;
    }
    // No cases on either side are equal; nor are no preconditions.
    test::SequenceVersion empty;
    EXPECT_FALSE(testCasesChanged("", empty));
    EXPECT_TRUE(testCasesChanged("Login", empty));
}

TEST(SequenceChange, NewVersionOfTheForm) {
    UseRealTemplates();
    const auto p = MakeProject();
    auto cases = std::make_shared<store::fakes::Cases>();
    // The last argument feeds the duration checked below: Login counts 1 minute and Report 2. No
    // case called Missing is stored.
    cases->Put(MakeCase(*p, "Login", 1));
    cases->Put(MakeCase(*p, "Report", 2));
    CaseStore& store = *cases;
    auto r = http::NewRequest("PUT", "/owner/Shop/testsequences/Smoke%20run/update");
    const test::Sequence ts = makeSequence(*p);

    testSequenceEditInput in = sameAsNewest();
    in.TestSequenceInput.InputTestSequenceDescription = "  all of it, twice  ";
    // One unknown and one repeated name: Missing is dropped, Login is kept twice, and the result
    // is Login, Report, Login in that order.
    in.TestSequenceInput.InputTestSequenceTestCase = "Login/Missing/Report/Login";
    in.InputCommitMessage = "  more  ";
    // A short spelling that the flag parser accepts as true. "0" further down is its counterpart
    // for false.
    in.IsMinor = "T";
    auto next = createNewTestSequenceVersion(store, ts, in, r);
    ASSERT_TRUE(next) << next.error().Text();
    ASSERT_EQ(next->SequenceVersions.size(), 3u);
    const test::SequenceVersion& v = next->SequenceVersions.front();
    EXPECT_EQ(v.VersionNr, 3);
    EXPECT_TRUE(v.IsMinor);
    EXPECT_EQ(v.Message, "more");
    // The description and the message arrive with blanks around them and are stored trimmed, while
    // blanks inside stay.
    EXPECT_EQ(v.Description, "all of it, twice");
    ASSERT_EQ(v.Cases.size(), 3u);
    EXPECT_EQ(v.Cases[0].Name, "Login");
    EXPECT_EQ(v.Cases[1].Name, "Report");
    EXPECT_EQ(v.Cases[2].Name, "Login");
    EXPECT_EQ(v.SequenceInfo.DurationMin, 4) << "1 + 2 + 1 minutes";
    EXPECT_EQ(v.Testsequence, ts.ID());
    // Guards the pass by value: the new version must appear in the returned copy alone.
    EXPECT_EQ(ts.SequenceVersions.size(), 2u) << "the sequence itself is not changed";

    // None of these is an accepted boolean. "TRUE " fails because of its trailing blank, as the
    // flag is not trimmed.
    for (const char* minor : {"", "yes", "1.0", "TRUE "}) {
        in.IsMinor = minor;
        auto refused = createNewTestSequenceVersion(store, ts, in, r);
        ASSERT_FALSE(refused) << minor;
        ASSERT_NE(refused.error().Answer(), nullptr);
        EXPECT_EQ(refused.error().Answer()->StatusCode(), 400);
        // Accepts the apostrophe both escaped and plain, so the check does not depend on how the
        // page writes it.
        EXPECT_TRUE(Contains(refused.error().Answer()->Body(), "Can&#39;t determine if edit is minor.") ||
                    Contains(refused.error().Answer()->Body(), "Can't determine if edit is minor."))
            << refused.error().Answer()->Body();
    }

    // The flag must be readable again, or the call would be refused before it reaches the store.
    in.IsMinor = "0";
    cases->FailNext("Get", store::fakes::Error("database is locked"));
    auto failed = createNewTestSequenceVersion(store, ts, in, r);
    ASSERT_FALSE(failed);
    // A store error comes back without a prepared answer, unlike the refused flag above, which
    // carries its own 400.
    EXPECT_EQ(failed.error().Answer(), nullptr);
    EXPECT_TRUE(Contains(failed.error().Text(), "database is locked"));
}

}  // namespace
}  // namespace qrv::web::handler::update
