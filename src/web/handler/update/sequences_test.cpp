/*
 * Checks how an edited test sequence is saved, on three levels: the comparison of a form with the
 * newest version, the building of the next version from a form, and the whole PUT handler over the
 * store fakes. makeSequence and sameAsNewest describe the same content, so a test sets just the
 * field it is about and a difference can be traced to it. The handler tests hand over an already
 * loaded sequence together with the encoded form, then read the store again to see what was saved.
 * Versions are kept newest first, so front() is the current one throughout.
 */
#include "web/handler/update/sequences.h"

#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::update {
namespace {

using namespace casetest;

// A sequence whose newest version runs Login, Logout with the precondition "Server runs".
test::Sequence makeSequence(const project::Project& p) {
    // Version 1 runs Login alone, so a comparison made with the oldest version instead of the
    // newest would report a change for a form that repeats version 2.
    auto s = test::NewTestSequence("Smoke run", "old", {}, {}, {MakeCase(p, "Login", 1)}, p.ID());
    auto v2 = test::NewTestSequenceVersion(2, false, "", "all of it", {{.Content = "Server runs"}},
                                           {MakeCase(p, "Login", 1), MakeCase(p, "Logout", 1)}, s->ID());
    // The new version goes to the front, because front() is read as the newest; appended at the
    // end it would leave version 1 as the current one.
    s->SequenceVersions.insert(s->SequenceVersions.begin(), *v2);
    return *s;
}

// Repeats version 2 of makeSequence field by field. The two have to be edited together, or the row
// "Same" fails. The cases travel as one string of names joined by "/".
testSequenceEditInput sameAsNewest() {
    testSequenceEditInput in;
    in.TestSequenceInput.InputTestSequenceName = "Smoke run";
    in.TestSequenceInput.InputTestSequenceDescription = "all of it";
    in.TestSequenceInput.InputTestSequencePreconditions = {{.Content = "Server runs"}};
    in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout";
    // The flag is still text at this point; it is parsed when a version is built, not when
    // contents are compared.
    in.IsMinor = "false";
    return in;
}

TEST(SequenceChange, ContentAgainstTheNewestVersion) {
    const auto p = MakeProject();
    const test::Sequence ts = makeSequence(*p);
    struct Row {
        const char* name;
        std::function<void(testSequenceEditInput&)> edit;
        bool changed;
    };
    // Description, preconditions and the order and spelling of the cases are content; name, commit
    // message, minor flag and labels are not. The comparison is exact: "all of it " with its
    // trailing space counts as a change, although building a version trims the description.
    const std::vector<Row> rows{
        {"Same", [](auto&) {}, false},
        {"OnlyNameMessageMinorAndLabels",
         [](auto& in) {
             // Four edits at once that still ask for no new version. The minor flag is no boolean
             // either, and that does not disturb the comparison.
             in.TestSequenceInput.InputTestSequenceName = "Other name";
             in.InputCommitMessage = "why";
             in.IsMinor = "not a flag";
             in.TestSequenceInput.InputTestSequenceLabels = {{.Name = "smoke"}};
         },
         false},
        {"Description", [](auto& in) { in.TestSequenceInput.InputTestSequenceDescription = "all of it "; }, true},
        {"PreconditionText",
         [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions[0].Content = "Server up"; }, true},
        {"PreconditionAdded",
         [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions.push_back({.Content = "more"}); }, true},
        {"PreconditionsGone", [](auto& in) { in.TestSequenceInput.InputTestSequencePreconditions.clear(); }, true},
        {"CasesSwapped", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Logout/Login"; }, true},
        {"CaseAdded", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout/Report"; }, true},
        {"CasesEmptied", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = ""; }, true},
        {"CaseNameNotTrimmed", [](auto& in) { in.TestSequenceInput.InputTestSequenceTestCase = "Login/Logout "; },
         true},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so that one row's edit cannot leak into the next.
        testSequenceEditInput in = sameAsNewest();
        row.edit(in);
        EXPECT_EQ(testSequenceMetaDataChanged(in, ts), row.changed) << row.name;
    }
    // No cases on either side are equal; nor are no preconditions.
    test::SequenceVersion empty;
    // The empty string has to read as no names at all, not as one case with an empty name, to
    // match a version without cases.
    EXPECT_FALSE(testCasesChanged("", empty));
    EXPECT_TRUE(testCasesChanged("Login", empty));
}

// Builds the version without the handler around it and covers three outcomes: a new version in
// front, a refused minor flag whose error carries a ready answer, and a store failure whose error
// carries none.
TEST(SequenceChange, NewVersionOfTheForm) {
    UseRealTemplates();
    const auto p = MakeProject();
    auto cases = std::make_shared<store::fakes::Cases>();
    // The last argument is the duration in minutes, which the sum checked below adds up. Neither
    // Logout nor Missing is put into this store.
    cases->Put(MakeCase(*p, "Login", 1));
    cases->Put(MakeCase(*p, "Report", 2));
    // The function gets the store through its interface, while `cases` stays at hand as the fake
    // on which a failure can be set up.
    CaseStore& store = *cases;
    auto r = http::NewRequest("PUT", "/owner/Shop/testsequences/Smoke%20run/update");
    const test::Sequence ts = makeSequence(*p);

    testSequenceEditInput in = sameAsNewest();
    in.TestSequenceInput.InputTestSequenceDescription = "  all of it, twice  ";
    // Missing is not in the store and is left out without an error. The others keep their order
    // and Login counts twice, which gives Login, Report, Login and 1 + 2 + 1 = 4 minutes.
    in.TestSequenceInput.InputTestSequenceTestCase = "Login/Missing/Report/Login";
    in.InputCommitMessage = "  more  ";
    // A short spelling of true is accepted, as "0" is for false further down.
    in.IsMinor = "T";
    auto next = createNewTestSequenceVersion(store, ts, in, r);
    ASSERT_TRUE(next) << next.error().Text();
    // The result is the whole sequence, with the new version ahead of the two it had: 1 + 2 = 3.
    ASSERT_EQ(next->SequenceVersions.size(), 3u);
    const test::SequenceVersion& v = next->SequenceVersions.front();
    EXPECT_EQ(v.VersionNr, 3);
    EXPECT_TRUE(v.IsMinor);
    EXPECT_EQ(v.Message, "more");
    EXPECT_EQ(v.Description, "all of it, twice");
    ASSERT_EQ(v.Cases.size(), 3u);
    EXPECT_EQ(v.Cases[0]->Name, "Login");
    EXPECT_EQ(v.Cases[1]->Name, "Report");
    EXPECT_EQ(v.Cases[2]->Name, "Login");
    EXPECT_EQ(v.SequenceInfo.DurationMin, 4) << "1 + 2 + 1 minutes";
    EXPECT_EQ(v.Testsequence, ts.ID());
    EXPECT_EQ(ts.SequenceVersions.size(), 2u) << "the sequence itself is not changed";

    // Neither "yes" nor "1.0" counts as a boolean, and "TRUE " is refused with its trailing space,
    // whereas the message and the description are trimmed. A refusal yields no sequence.
    for (const char* minor : {"", "yes", "1.0", "TRUE "}) {
        in.IsMinor = minor;
        auto refused = createNewTestSequenceVersion(store, ts, in, r);
        ASSERT_FALSE(refused) << minor;
        // An error with an Answer brings its own status and body for the client. The assertion
        // stops the test before the lines below would use a null pointer.
        ASSERT_NE(refused.error().Answer(), nullptr);
        EXPECT_EQ(refused.error().Answer()->StatusCode(), 400);
        // The apostrophe may arrive escaped for HTML or as it is; both pass.
        EXPECT_TRUE(Contains(refused.error().Answer()->Body(), "Can&#39;t determine if edit is minor.") ||
                    Contains(refused.error().Answer()->Body(), "Can't determine if edit is minor."))
            << refused.error().Answer()->Body();
    }

    // With a flag that parses again, the failure set up on the next line is what decides the
    // outcome: the first read of a case fails.
    in.IsMinor = "0";
    cases->FailNext(store::fakes::Cases::Op::Get, store::fakes::Error("database is locked"));
    auto failed = createNewTestSequenceVersion(store, ts, in, r);
    ASSERT_FALSE(failed);
    // A store error is passed on with its text and without an Answer, so a caller can tell it from
    // a refusal of the form.
    EXPECT_EQ(failed.error().Answer(), nullptr);
    EXPECT_TRUE(Contains(failed.error().Text(), "database is locked"));
}

// The handler over the fakes: the loaded sequence "Smoke run" of two versions, Login, Logout
// and Report to choose from, and the owner (who may edit) sending the edit page's form values.
class SequenceUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        for (const char* name : {"Login", "Logout"}) cases->Put(MakeCase(*p, name, 1));
        cases->Put(MakeCase(*p, "Report", 2));
        sequences->Put(makeSequence(*p));
        // A second sequence of one version, whose name is the taken one in the refused rename.
        sequences->Put(*test::NewTestSequence("Nightly", "", {}, {}, {}, p->ID()));
    }

    // The sequence as the loader reads it now.
    std::shared_ptr<test::Sequence> loaded(const std::string& name = "Smoke run") {
        auto got = sequences->Get(domain::id::NewTestID(p->ID(), name, false));
        // Two levels are checked: the read may have failed, or it may have succeeded with a null
        // pointer for a name that is not stored.
        EXPECT_TRUE(got && *got) << name;
        // The caller gets a copy of its own, so a sequence taken before another save still has the
        // older version in front afterwards.
        return std::make_shared<test::Sequence>(**got);
    }

    // The form the edit page sends: the newest version unchanged but for what `change` sets.
    http::ResponseRecorder put(http::Values change, std::shared_ptr<test::Sequence> seq,
                               std::shared_ptr<domain::user::User> user = MakeUser("owner")) {
        http::Values form;
        form.Set("inputTestSequenceName", "Smoke run");
        form.Set("inputTestSequenceDescription", "all of it");
        form.Set("inputTestSequencePreconditions", R"(["Server runs"])");
        form.Set("inputTestSequenceTestCase", "Login/Logout");
        form.Set("inputTestSequenceLabels", "[]");
        form.Set("isMinor", "false");
        // The number of the version the page was showing. It stays 2 unless a test sets it, so an
        // edit sent after version 3 exists has to say 3 or it is refused as stale.
        form.Set("BaseVersionNr", "2");
        for (const auto& [key, values] : change) {
            // A key without values takes the field out of the form; otherwise its first value
            // replaces the default.
            if (values.empty()) form.Del(key);
            else form.Set(key, values.front());
        }
        auto r = http::NewRequest("PUT", "/owner/Shop/testsequences/Smoke%20run/update?fragment=true", form.Encode(),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        // Fills in what the handler expects to find in the request: the signed-in user, the
        // project and the sequence. A null user is someone without the right to edit.
        auto& rc = context::Of(r);
        rc.AuthRan = true;
        rc.User = std::move(user);
        rc.Project = p;
        // The test chooses how old the loaded sequence is. An older copy plays the case of another
        // save landing between the loading and the handling.
        context::AddToContext(r, context::kTestSequenceKey, std::move(seq));
        // One fake fills three of the five arguments, so what the handler writes through one of
        // them is seen through the others.
        return http::Serve(*Serve(std::make_shared<SequencePut>(cases, sequences, sequences, comments, sequences)), r);
    }

    // Answers 0 for a sequence that is not found and for a failed read, without failing the test
    // as loaded() would. The rename test uses this to see that the old name is gone.
    std::size_t versionsOf(const std::string& name) {
        auto got = sequences->Get(domain::id::NewTestID(p->ID(), name, false));
        return got && *got ? (**got).SequenceVersions.size() : 0;
    }

    // GoogleTest makes a new fixture object for each test, so no test sees what another one saved.
    std::shared_ptr<project::Project> p = MakeProject();
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Sequences> sequences = std::make_shared<store::fakes::Sequences>();
    std::shared_ptr<store::fakes::Comments> comments = std::make_shared<store::fakes::Comments>();
};

// Three saves follow each other on one sequence, and each relies on what the one before has
// stored.
TEST_F(SequenceUpdate, ContentMakesVersionThreeAndANameAloneRenames) {
    http::Values more;
    more.Set("inputTestSequenceTestCase", "Login/Report/Logout");
    more.Set("inputCommitMessage", "with the report");
    auto w = put(more, loaded());
    ASSERT_EQ(w.Code(), 201) << w.Body();
    // The header is sent although the name has not changed.
    EXPECT_EQ(w.ResultHeader().Get("newName"), "Smoke run");
    EXPECT_TRUE(Contains(w.Body(), "Version 3 of 3")) << w.Body();
    ASSERT_EQ(versionsOf("Smoke run"), 3u);
    EXPECT_EQ(loaded()->SequenceVersions.front().Cases.size(), 3u);

    // The same form again (from the page of version 3) stores nothing new.
    more.Set("BaseVersionNr", "3");
    // The code is 201 here too, so the number of versions is what tells that nothing was added.
    EXPECT_EQ(put(more, loaded()).Code(), 201);
    EXPECT_EQ(versionsOf("Smoke run"), 3u);

    // A new name alone renames; the header carries it exactly as sent.
    http::Values rename = more;
    // The rest of the form already equals version 3, which leaves the name as the one difference.
    // Its brackets, ampersand and quotes would come back altered if the header were escaped.
    rename.Set("inputTestSequenceName", "Smoke <run> & \"more\"");
    auto renamed = put(rename, loaded());
    ASSERT_EQ(renamed.Code(), 201) << renamed.Body();
    EXPECT_EQ(renamed.ResultHeader().Get("newName"), "Smoke <run> & \"more\"");
    EXPECT_EQ(versionsOf("Smoke run"), 0u);
    EXPECT_EQ(versionsOf("Smoke <run> & \"more\""), 3u) << "a rename makes no version";
}

// All rows run against the same store, which holds version 3 after the first save, so each refusal
// has to leave it untouched for the rows after it.
TEST_F(SequenceUpdate, StaleAndRefusedEditsStoreNothing) {
    // Another save made version 3 after this request's loader read version 2.
    auto before = loaded();
    http::Values other;
    other.Set("inputTestSequenceDescription", "changed elsewhere");
    ASSERT_EQ(put(other, loaded()).Code(), 201);
    ASSERT_EQ(versionsOf("Smoke run"), 3u);

    struct Row {
        const char* name;
        http::Values change;
        bool fromBefore;  // the loader read the sequence before the other save
        int code;
        const char* says;
    };
    auto values = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
        http::Values v;
        for (const auto& [k, val] : kv) v.Set(k, val);
        return v;
    };
    // The newest stored version is 3 and the default base is 2, hence the 409 rows. In the first
    // row base 2 even matches the loaded sequence; the conflict shows against the store alone.
    // Bases "x", 0 and 4 name no stored version and give 400, and 4 does so with the older
    // sequence loaded too. Rows about other fields send base 3 to get past this check.
    const Row rows[] = {
        {"loader read the older version", values({{"inputTestSequenceDescription", "mine"}}), true, 409,
         "The test sequence has changed"},
        {"page showed the older version", values({{"inputTestSequenceDescription", "mine"}}), false, 409,
         "The test sequence has changed"},
        {"base version no number", values({{"BaseVersionNr", "x"}}), false, 400, "Invalid test sequence version."},
        {"base version zero", values({{"BaseVersionNr", "0"}}), false, 400, "Invalid test sequence version."},
        {"base version above the newest", values({{"inputTestSequenceDescription", "mine"}, {"BaseVersionNr", "4"}}),
         false, 400, "Invalid test sequence version."},
        {"base version above the newest, loader read the older one",
         values({{"inputTestSequenceDescription", "mine"}, {"BaseVersionNr", "4"}}), true, 400,
         "Invalid test sequence version."},
        {"rename onto another sequence", values({{"inputTestSequenceName", "Nightly"}, {"BaseVersionNr", "3"}}), false,
         400, ""},
        {"preconditions no JSON", values({{"inputTestSequencePreconditions", "[\"open"}, {"BaseVersionNr", "3"}}),
         false, 400, "Unable to read preconditions from request"},
        {"minor flag no boolean",
         values({{"inputTestSequenceDescription", "mine"}, {"isMinor", "perhaps"}, {"BaseVersionNr", "3"}}), false, 400,
         "determine if edit is minor."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = put(row.change, row.fromBefore ? before : loaded());
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), row.says)) << w.Body();
        EXPECT_EQ(versionsOf("Smoke run"), 3u);
        EXPECT_EQ(versionsOf("Nightly"), 1u);
        // The count alone would miss a version overwritten in place, so the text of the other save
        // is checked as well.
        EXPECT_EQ(loaded()->SequenceVersions.front().Description, "changed elsewhere");
    }

    // Without the edit right nothing is read or stored.
    EXPECT_EQ(put(values({{"inputTestSequenceDescription", "mine"}, {"BaseVersionNr", "3"}}), loaded(), nullptr).Code(),
              403);
    // The form was valid, with base 3 and a new description, so a save would have shown as a
    // fourth version.
    EXPECT_EQ(versionsOf("Smoke run"), 3u);
}

}  // namespace
}  // namespace qrv::web::handler::update
