/*
 * Renders the show page for a sequence of two versions and searches the resulting text. The
 * fixture sends each request through ShowSequence and Answer, so refusals come back as responses
 * just like pages. The tests cover the choice of version, the information recomputed for the page,
 * and sequences that have no versions or no common SUT version.
 */
#include "web/handler/shared/sequencepage.h"

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::shared {
namespace {

using namespace casetest;

// "Smoke run" with version 1 (Login) and version 2 (Login, Logout), comments aside.
test::Sequence makeSequence(const project::Project& p, const std::string& name = "Smoke run") {
    // The last argument is the case's duration in minutes; 1 and 2 differ, so the total of 3 can
    // only come from adding both.
    test::Case login = MakeCase(p, "Login", 1);
    test::Case logout = MakeCase(p, "Logout <b>", 2);
    // Both cases list "1.0", which makes it the version common to the sequence.
    login.TestCaseVersions.front().Versions["1.0"] = p.Versions.at("1.0");
    logout.TestCaseVersions.front().Versions["1.0"] = p.Versions.at("1.0");
    auto s = test::NewTestSequence(name, "first **run**", {{.Content = "a user exists"}}, {}, {login}, p.ID());
    auto v2 = test::NewTestSequenceVersion(2, false, "with logout", "second run", {}, {login, logout}, s->ID());
    // Inserted at the front because the newest version comes first; appended, it would be shown as
    // the oldest.
    s->SequenceVersions.insert(s->SequenceVersions.begin(), *v2);
    return *s;
}

class SequencePage : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
    }
    // The sequence is handed over directly, so its name in the target finds nothing; the query
    // decides the version and whether a fragment is sent.
    http::ResponseRecorder show(std::string_view target, const test::Sequence& ts,
                                ShownVersion shown = ShownVersion::Requested) {
        auto r = MakeRequest("GET", target, "", MakeUser("owner"), project);
        http::ResponseRecorder w;
        // Turns a returned error into a response, so a refusal can be checked by its code and
        // body.
        Answer(ShowSequence(*project, ts, {}, w, r, shown), w, r);
        return w;
    }
    std::shared_ptr<project::Project> project;
};

TEST_F(SequencePage, ShowsTheChosenVersionWithItsCasesAndInformation) {
    const test::Sequence ts = makeSequence(*project);
    // No version is named, so the newest one, number 2, has to appear.
    auto w = show("/owner/Shop/testsequences/Smoke%20run/", ts);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    const std::string& page = w.Body();
    EXPECT_TRUE(Contains(page, "Version 2 of 2"));
    EXPECT_TRUE(Contains(page, "second run"));
    EXPECT_TRUE(Contains(page, R"(data-sequence-case="Login")"));
    EXPECT_TRUE(Contains(page, "Logout &lt;b&gt;")) << "names are escaped";
    EXPECT_FALSE(Contains(page, "Logout <b>"));
    // Recomputed for the page: 1 + 2 minutes, and the SUT version both cases list.
    EXPECT_TRUE(Contains(page, "0 h 3 min"));
    EXPECT_TRUE(Contains(page, "<strong>1.0</strong>"));
    EXPECT_TRUE(Contains(page, "<html")) << "a full page";

    // Version 1 differs in all that is checked: its description is rendered from Markdown, and it
    // alone has the precondition.
    auto first = show("/owner/Shop/testsequences/Smoke%20run/?version=1&fragment=true", ts);
    ASSERT_EQ(first.Code(), 200) << first.Body();
    EXPECT_TRUE(Contains(first.Body(), "Version 1 of 2"));
    EXPECT_TRUE(Contains(first.Body(), "first <strong>run</strong>"));
    EXPECT_TRUE(Contains(first.Body(), "a user exists"));
    EXPECT_FALSE(Contains(first.Body(), "<html")) << "a fragment";

    // The same target as before, so only the argument can account for version 2 being shown.
    auto newest = show("/owner/Shop/testsequences/Smoke%20run/?version=1&fragment=true", ts, ShownVersion::Newest);
    EXPECT_TRUE(Contains(newest.Body(), "Version 2 of 2"));
}

TEST_F(SequencePage, VersionOutsideTheSequenceIsRefused) {
    const test::Sequence ts = makeSequence(*project);
    // One below and one above the range 1 to 2, a word, a negative number, and a decimal that is
    // refused although its value would be in range.
    for (const char* v : {"0", "3", "x", "-1", "2.0"}) {
        auto w = show(std::string("/owner/Shop/testsequences/Smoke%20run/?version=") + v, ts);
        EXPECT_EQ(w.Code(), 400) << v;
        EXPECT_TRUE(Contains(w.Body(), "Invalid test sequence version.")) << v;
    }
    test::Sequence none = ts;
    none.SequenceVersions.clear();
    EXPECT_EQ(show("/owner/Shop/testsequences/Smoke%20run/", none).Code(), 400);
    // Newest skips the request's version only if there is one to show; here it has to end in the
    // same 400 as the ordinary lookup.
    EXPECT_EQ(show("/owner/Shop/testsequences/Smoke%20run/", none, ShownVersion::Newest).Code(), 400);
}

TEST_F(SequencePage, SequenceWhoseCasesShareNoSUTVersion) {
    test::Sequence ts = makeSequence(*project);
    // Works on a copy of the second case and puts it back changed. Login still lists "1.0" but
    // this case now lists nothing, so no version is common to both.
    test::Case second = *ts.SequenceVersions.front().Cases[1];
    second.TestCaseVersions.front().Versions.clear();
    ts.SequenceVersions.front().Cases[1] = std::move(second);
    auto w = show("/owner/Shop/testsequences/Smoke%20run/?fragment=true", ts);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "none common to all its test cases"));
    // The durations are untouched, so the sum stays at 1 + 2 minutes.
    EXPECT_TRUE(Contains(w.Body(), "0 h 3 min"));
}

}  // namespace
}  // namespace qrv::web::handler::shared
