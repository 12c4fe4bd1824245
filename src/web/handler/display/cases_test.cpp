/*
 * Requests the pages of a test case with the real templates and searches the printed HTML for what
 * must or must not be there. The fixture holds a project and a case with three versions, and
 * show() and page() put these objects into the request's context. A test can therefore change tc
 * or the project and see the effect in the next request. The history page is different: it reads
 * the case again from the fake store, which was filled in SetUp.
 */
#include "web/handler/display/cases.h"

#include <functional>

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::display {
namespace {

using namespace casetest;

// Created anew for every test, so changes to the project, the case or the comments end with the
// test that made them.
class CasePages : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        tc = std::make_shared<test::Case>(MakeCase(*project, "Checkout", 3));
        // The steps' view is kept per stored version, so the id counts beyond a single request;
        // the test of kept steps sets another one for itself.
        tc->Id = 7;
        comments = std::make_shared<store::fakes::Comments>();
        cases = std::make_shared<store::fakes::Cases>();
        cases->Put(*tc);
    }

    // Requests the show page, as an anonymous visitor unless a user is given. A new handler is
    // made for each call, so the comment store is the only thing here that calls share.
    http::ResponseRecorder show(std::string_view target, std::shared_ptr<domain::user::User> user = nullptr) {
        auto r = MakeRequest("GET", target, "", std::move(user), project, tc);
        http::ResponseRecorder w;
        ShowCaseGet handler(comments);
        Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    // Does the same for the other page handlers, which are passed by value. withCase is false for
    // the page of a new case, where the context has no case yet.
    template <class Page>
    http::ResponseRecorder page(Page pageFn, std::string_view target, std::shared_ptr<domain::user::User> user,
                                bool withCase = true) {
        auto r = MakeRequest("GET", target, "", std::move(user), project, withCase ? tc : nullptr);
        http::ResponseRecorder w;
        Answer(pageFn.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<test::Case> tc;
    std::shared_ptr<store::fakes::Comments> comments;
    std::shared_ptr<store::fakes::Cases> cases;  // holds tc, for the pages that read it again
};

TEST_F(CasePages, VersionValuesOfTheShowAndEditPages) {
    struct Row {
        const char* query;
        int code;
        int shown;  // the version number on the page when 200
    };
    // An absent or empty value means the newest version. A plus sign and leading zeros are
    // accepted: "%2B2" is "+2", escaped because a bare plus in a query means a blank. Zero,
    // negative and fractional numbers, text, and 4, one more than the case has, are refused.
    const Row showRows[] = {
        {"", 200, 3},
        {"?version=", 200, 3},
        {"?version=1", 200, 1},
        {"?version=%2B2", 200, 2},
        {"?version=002", 200, 2},
        {"?version=3", 200, 3},
        {"?version=0", 400, 0},
        {"?version=-3", 400, 0},
        {"?version=x", 400, 0},
        {"?version=2.0", 400, 0},
        {"?version=4", 400, 0},
    };
    for (const auto& row : showRows) {
        SCOPED_TRACE(row.query);
        auto w = show(std::string("/owner/Shop/testcases/Checkout/") + row.query);
        // ASSERT leaves the test at the first wrong status, since the text checks below depend on
        // which kind of page came back.
        ASSERT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 200) {
            EXPECT_TRUE(Contains(w.Body(), "Version " + std::to_string(row.shown) + " of 3")) << w.Body();
        } else {
            EXPECT_TRUE(Contains(w.Body(), "Invalid testcase version.")) << w.Body();
        }
    }

    // The edit page accepts only the newest version, whether it is named or left out; 2 and 1
    // exist but are refused.
    const Row editRows[] = {{"", 200, 3}, {"?version=3", 200, 3}, {"?version=2", 400, 0}, {"?version=1", 400, 0}};
    for (const auto& row : editRows) {
        SCOPED_TRACE(std::string("edit ") + row.query);
        auto w = page(EditCaseGet{}, std::string("/owner/Shop/testcases/Checkout/edit") + row.query, MakeUser("owner"));
        ASSERT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 200) {
            EXPECT_TRUE(Contains(w.Body(), "Editing version 3.")) << w.Body();
        }
    }
}

TEST_F(CasePages, DurationIsSplitIntoWholeHoursMinutesAndSeconds) {
    // The first entry is the newest version, the one shown when no version is asked for. 25 hours
    // must stay 25 and not turn into a day and an hour.
    tc->TestCaseVersions.front().Duration = domain::duration::NewDuration(25, 7, 30);
    auto w = show("/owner/Shop/testcases/Checkout/?fragment=true");
    ASSERT_EQ(w.Code(), 200);
    EXPECT_TRUE(Contains(w.Body(), "25 h 7 min 30 s")) << w.Body();

    tc->TestCaseVersions.front().Duration = domain::duration::Duration();
    w = show("/owner/Shop/testcases/Checkout/?fragment=true");
    // The angle brackets pin the whole text of the element, so a zero duration shows hours and
    // minutes but no seconds.
    EXPECT_TRUE(Contains(w.Body(), ">0 h 0 min<")) << w.Body();

    tc->TestCaseVersions.front().Duration = domain::duration::NewDuration(25, 10, 0);
    auto edit = page(EditCaseGet{}, "/owner/Shop/testcases/Checkout/edit?fragment=true", MakeUser("owner"));
    // The form gets the hours as a number of their own, again 25 and not reduced to a day's range.
    EXPECT_TRUE(
        Contains(edit.Body(),
                 R"(id="inputHours" name="inputHours" type="number" min="0" step="1" inputmode="numeric" value="25")"))
        << edit.Body();
}

TEST_F(CasePages, FragmentOrFullPage) {
    // "true", "1", "T" and "TRUE" ask for a fragment; an empty value, an unknown word and an
    // absent value give the full page.
    const std::pair<const char*, bool> rows[] = {{"?fragment=true", true},
                                                 {"?fragment=1", true},
                                                 {"?fragment=T", true},
                                                 {"?fragment=TRUE", true},
                                                 {"?fragment=", false},
                                                 {"?fragment=yes", false},
                                                 {"", false}};
    for (const auto& [query, fragment] : rows) {
        SCOPED_TRACE(query);
        auto w = show(std::string("/owner/Shop/testcases/Checkout/") + query);
        ASSERT_EQ(w.Code(), 200);
        // A fragment leaves out the document frame and the project's tabs, but still holds the
        // case itself.
        EXPECT_EQ(Contains(w.Body(), "<!DOCTYPE html>"), !fragment);
        EXPECT_EQ(Contains(w.Body(), "data-project-tabs"), !fragment);
        EXPECT_TRUE(Contains(w.Body(), "data-case-show"));
    }
}

TEST_F(CasePages, PermissionsOfThePages) {
    struct Row {
        const char* who;  // "" for anonymous
        domain::visibility::Visibility vis;
        int show, history, create, edit;
    };
    // Anyone may read a public project, but only members a private one. Tess is a member whose
    // role allows reading and neither creating nor editing, so her rows are the same for both
    // visibilities.
    const Row rows[] = {
        {"", domain::visibility::Public, 200, 200, 403, 403},
        {"tess", domain::visibility::Public, 200, 200, 403, 403},
        {"owner", domain::visibility::Public, 200, 200, 200, 200},
        {"", domain::visibility::Private, 403, 403, 403, 403},
        {"stranger", domain::visibility::Private, 403, 403, 403, 403},
        {"tess", domain::visibility::Private, 200, 200, 403, 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.who) + " on visibility " + std::to_string(static_cast<int>(row.vis)));
        // The request carries this same project object, so the new visibility holds for the four
        // requests below.
        project->Visibility = row.vis;
        // Tests the first character: an empty name gives a null user, which stands for an
        // anonymous visitor.
        auto user = *row.who ? MakeUser(row.who) : nullptr;
        EXPECT_EQ(show("/owner/Shop/testcases/Checkout/", user).Code(), row.show);
        EXPECT_EQ(page(HistoryCaseGet{cases}, "/owner/Shop/testcases/Checkout/history", user).Code(), row.history);
        EXPECT_EQ(page(CreateCaseGet{}, "/owner/Shop/testcases/new", user, false).Code(), row.create);
        EXPECT_EQ(page(EditCaseGet{}, "/owner/Shop/testcases/Checkout/edit", user).Code(), row.edit);
    }
}

TEST_F(CasePages, MissingEntitiesAre500WithAnEmptyBody) {
    // The project is there but the case is not. The handler stops at the missing entity, before
    // permissions, so the answer is 500 and not 403.
    auto r = MakeRequest("GET", "/owner/Shop/testcases/Checkout/", "", nullptr, project, nullptr);
    http::ResponseRecorder w;
    ShowCaseGet handler(comments);
    Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "");

    // Here the user would have the right to create a case, but there is no project to check it
    // against.
    auto noProject = MakeRequest("GET", "/owner/Shop/testcases/new", "", MakeUser("owner"), nullptr);
    http::ResponseRecorder w2;
    Answer(CreateCaseGet{}.Serve(w2, noProject, GetContextEntities(noProject)), w2, noProject);
    EXPECT_EQ(w2.Code(), 500);
    EXPECT_EQ(w2.Body(), "");
}

TEST_F(CasePages, HostileNamesAndMarkdownShowAsText) {
    // The markup is spread over the texts that the page prints in different ways: the name as
    // plain text, the description and steps as Markdown, and the label's colour, whose quote tries
    // to end an attribute.
    tc->Name = "<script>alert('name')</script>";
    auto& v = tc->TestCaseVersions.front();
    v.Description = "**bold** <script>alert('desc')</script> [x](javascript:alert(1)) <img src=x onerror=alert(2)>";
    v.Message = "<b onmouseover=alert(3)>msg</b>";
    v.Preconditions = {test::Precondition{.Content = "<iframe src=\"//evil\"></iframe>logged in"}};
    v.Steps = {test::Step{"click <script>alert('step')</script>", "`code` and <svg onload=alert(4)>", 1}};
    tc->Labels = {project::Label{.Name = "<i>l</i>", .Color = "\" onclick=\"alert(5)"}};

    // The path's "x" is only a placeholder, as the case comes from the context. The full page and
    // the fragment are both checked because the full page prints more around the case.
    for (const char* target : {"/owner/Shop/testcases/x/", "/owner/Shop/testcases/x/?fragment=true"}) {
        SCOPED_TRACE(target);
        auto w = show(target, MakeUser("owner"));
        ASSERT_EQ(w.Code(), 200) << w.Body();
        const std::string& body = w.Body();
        EXPECT_FALSE(Contains(body, "<script>alert")) << body;
        // The bare word must be absent, so it is not enough for the tag to be escaped; the checks
        // with a leading bracket only forbid a real tag.
        EXPECT_FALSE(Contains(body, "onerror")) << body;
        EXPECT_FALSE(Contains(body, "onload")) << body;
        EXPECT_FALSE(Contains(body, "<b onmouseover")) << body;
        EXPECT_FALSE(Contains(body, "onclick=\"alert")) << body;
        EXPECT_FALSE(Contains(body, "javascript:")) << body;
        EXPECT_FALSE(Contains(body, "<iframe")) << body;
        // Markdown itself must still work: the bold text and the code span are rendered while the
        // tags around them are not.
        EXPECT_TRUE(Contains(body, "<strong>bold</strong>")) << body;
        EXPECT_TRUE(Contains(body, "<code>code</code>")) << body;
        EXPECT_TRUE(Contains(body, "&lt;script&gt;alert(&#39;name&#39;)&lt;/script&gt;")) << body;
    }

    // The edit page prints the same texts into form fields and attributes, so it needs its own
    // check.
    auto edit = page(EditCaseGet{}, "/owner/Shop/testcases/x/edit?fragment=true", MakeUser("owner"));
    ASSERT_EQ(edit.Code(), 200) << edit.Body();
    EXPECT_FALSE(Contains(edit.Body(), "<script>alert")) << edit.Body();
    EXPECT_FALSE(Contains(edit.Body(), "<svg")) << edit.Body();
}

TEST_F(CasePages, CommentsOfTheCase) {
    auto w = show("/owner/Shop/testcases/Checkout/?fragment=true");
    EXPECT_TRUE(Contains(w.Body(), "No comments yet.")) << w.Body();

    domain::comment::Comment c;
    c.Text = "Looks *fine* <script>alert(1)</script>";
    // Stored with tess as the author, which decides below who is offered the edit button.
    ASSERT_TRUE(comments->InsertComment(c, *tc, *MakeUser("tess")));
    w = show("/owner/Shop/testcases/Checkout/?fragment=true");
    EXPECT_TRUE(Contains(w.Body(), "Looks <em>fine</em>")) << w.Body();
    EXPECT_FALSE(Contains(w.Body(), "<script>alert")) << w.Body();

    // A printed comment is kept between pages, apart for its author and other readers, and a
    // change to its text or its author's name is shown at once.
    const auto tess = MakeUser("tess");
    struct Look {
        const char* name;
        std::shared_ptr<domain::user::User> reader;
        bool editable;
    };
    // The order matters. The author comes first, so that a view kept for her would show up with
    // the edit button for the next readers; she comes again last to catch the reverse.
    const Look looks[] = {{"author", tess, true},
                          {"anonymous", nullptr, false},
                          {"another member", MakeUser("owner"), false},
                          {"author again", tess, true}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        w = show("/owner/Shop/testcases/Checkout/?fragment=true", look.reader);
        EXPECT_TRUE(Contains(w.Body(), "Looks <em>fine</em>")) << w.Body();
        // The blank after the attribute's name makes only the whole name match, not a longer one
        // that begins the same way.
        EXPECT_EQ(Contains(w.Body(), "data-comment-edit "), look.editable) << w.Body();
    }
    auto stored = comments->GetCommentsForTest(*tc, nullptr);
    ASSERT_TRUE(stored && stored->size() == 1);
    // Changes a copy of the stored comment, so that the update carries the identity the store gave
    // it.
    auto changed = stored->front();
    changed.Text = "Now *changed*";
    ASSERT_TRUE(comments->UpdateComment(changed));
    w = show("/owner/Shop/testcases/Checkout/?fragment=true", tess);
    EXPECT_TRUE(Contains(w.Body(), "Now <em>changed</em>")) << w.Body();
    // The old text must be gone as well, otherwise a kept view would still be in use.
    EXPECT_FALSE(Contains(w.Body(), "Looks <em>fine</em>")) << w.Body();
    // Another author: the edit button goes with the authorship.
    auto moved = changed;
    moved.AuthorId = "owner";
    ASSERT_TRUE(comments->UpdateComment(moved));
    EXPECT_FALSE(Contains(show("/owner/Shop/testcases/Checkout/?fragment=true", tess).Body(), "data-comment-edit "));
    EXPECT_TRUE(Contains(show("/owner/Shop/testcases/Checkout/?fragment=true", MakeUser("owner")).Body(),
                         "data-comment-edit "));

    // The failure applies to the next read of the comments only. The handler passes the store's
    // error on, and Answer prints the general message for it.
    comments->FailNext(store::fakes::Comments::Op::GetCommentsForTest, domain::errs::Error("comment table gone"));
    w = show("/owner/Shop/testcases/Checkout/?fragment=true");
    EXPECT_EQ(w.Code(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Not yet recognized error!")) << w.Body();
}

// The assignment dialog offers the members who may execute, and nobody else: the server would
// refuse the others.
TEST_F(CasePages, TheAssignmentDialogOffersTheMembersWhoMayExecute) {
    // A role that may see the project but not execute tests, so its holder has to be missing from
    // the dialog.
    project::Permissions viewing;
    viewing.DisplayProject = true;
    project->Roles.emplace("Viewer", std::make_shared<project::Role>(project::Role{"Viewer", viewing}));
    project->AddMember(domain::id::ActorID("vic"), project::RoleName("Viewer"));
    // A membership whose role cannot be found grants nothing, and the page must still print.
    project->AddMember(domain::id::ActorID("ghost"), project::RoleName("Gone"));  // a role the project lacks
    const std::string body = show("/owner/Shop/testcases/Checkout/", MakeUser("owner")).Body();
    ASSERT_TRUE(Contains(body, "data-tester-assignment")) << body;
    EXPECT_TRUE(Contains(body, R"(name="tester" value="owner")")) << body;
    EXPECT_TRUE(Contains(body, R"(name="tester" value="tess")")) << body;
    EXPECT_FALSE(Contains(body, R"(value="vic")")) << body;
    EXPECT_FALSE(Contains(body, R"(value="ghost")")) << body;
    EXPECT_TRUE(Contains(body, "data-assign-submit")) << body;

    // Members, but none who may execute: the dialog says so and offers nothing to send.
    for (auto& [name, role] : project->Roles) {
        // The role is copied and the map's pointer replaced, so that other holders of the old role
        // object do not see the change. The binding is a reference; without it the map would stay
        // as it was.
        auto changed = std::make_shared<project::Role>(*role);
        changed->Permissions.Execute = false;
        role = std::move(changed);
    }
    const std::string none = show("/owner/Shop/testcases/Checkout/", MakeUser("owner")).Body();
    EXPECT_FALSE(Contains(none, R"(name="tester")")) << none;
    EXPECT_FALSE(Contains(none, "data-assign-submit")) << none;
    EXPECT_TRUE(Contains(none, "No member of the project has a role that may execute tests")) << none;
}

// The steps' view is kept per stored version, and shown again only while everything it shows is
// the same: any text, a text moved from one field to the next, another step or step number.
TEST_F(CasePages, KeptStepsOnlyWhileTheVersionsTextsAreTheSame) {
    tc->Id = 4242;  // a key no other test keeps a view under
    // A reference into tc, so each change below is seen by the next request.
    auto& v = tc->TestCaseVersions.front();
    v.Steps = {test::Step{"alpha beta", "gamma", 1}};
    struct Change {
        const char* what;
        std::function<void(test::CaseVersion&)> apply;
        const char* shown;
    };
    // The changes build on each other, because they are applied to the same version in turn. In
    // the second row 10 and 5 characters become 5 and 10, with the same 15 in the same order. The
    // last row changes nothing and must show the same steps again.
    const Change changes[] = {
        {"as first shown", [](test::CaseVersion&) {}, "<p>gamma</p>"},
        // The two texts run on as before ("alpha betagamma"): only their lengths tell them apart.
        {"a word moved to the next field",
         [](test::CaseVersion& x) {
             x.Steps[0].Action = "alpha";
             x.Steps[0].ExpectedResult = " betagamma";
         },
         "<p>betagamma</p>"},
        {"another result", [](test::CaseVersion& x) { x.Steps[0].ExpectedResult = "delta"; }, "<p>delta</p>"},
        {"another step number", [](test::CaseVersion& x) { x.Steps[0].Index = 2; }, "<p>delta</p>"},
        {"one more step",
         [](test::CaseVersion& x) {
             x.Steps.push_back(test::Step{"epsilon", "zeta", 3});
         },
         "<p>zeta</p>"},
        {"the same again", [](test::CaseVersion&) {}, "<p>zeta</p>"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(v);
        auto w = show("/owner/Shop/testcases/Checkout/");
        ASSERT_EQ(w.Code(), 200) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), c.shown)) << w.Body();
        // "betagamma" may appear in its own row only; in a later row it would come from an
        // outdated view. The string_view makes this a comparison of texts and not of pointers.
        EXPECT_EQ(Contains(w.Body(), "<p>betagamma</p>"), std::string_view(c.what) == "a word moved to the next field");
    }
}

TEST_F(CasePages, HistoryListsEveryVersionNewestFirst) {
    auto w = page(HistoryCaseGet{cases}, "/owner/Shop/testcases/Checkout/history?fragment=true", nullptr);
    ASSERT_EQ(w.Code(), 200);
    const auto& body = w.Body();
    // Positions in the page stand for the order of the list. Only v1 is checked against npos: npos
    // is the largest value, so once v1 is found, v3 < v2 < v1 proves that the other two were found
    // too.
    auto v3 = body.find("?version=3"), v2 = body.find("?version=2"), v1 = body.find("?version=1");
    ASSERT_NE(v1, std::string::npos) << body;
    EXPECT_LT(v3, v2);
    EXPECT_LT(v2, v1);
    EXPECT_TRUE(Contains(body, "change 3"));
}

TEST_F(CasePages, EditorPagesOfferTheProjectsVersionsAndKeepTheCasesChoice) {
    // Without a case in the context; the choices offered come from the project alone.
    auto created = page(CreateCaseGet{}, "/owner/Shop/testcases/new", MakeUser("owner"), false);
    ASSERT_EQ(created.Code(), 200) << created.Body();
    EXPECT_TRUE(Contains(created.Body(), R"(data-sut-variant="Windows")"));
    EXPECT_TRUE(Contains(created.Body(), R"(data-label="smoke")"));
    EXPECT_TRUE(Contains(created.Body(), R"(id="teststep-edit")"));
    EXPECT_TRUE(Contains(created.Body(), R"(data-submit-url="/owner/Shop/testcases/save")"));

    auto& v = tc->TestCaseVersions.front();
    // The version is set to apply to "1.0" with the variant "Windows" only, so the form must tick
    // that one and leave "Linux" open.
    v.Versions["1.0"] = std::make_shared<project::Version>(project::Version{.Name = "1.0", .Variants = {{"Windows"}}});
    auto edit = page(EditCaseGet{}, "/owner/Shop/testcases/Checkout/edit", MakeUser("owner"));
    ASSERT_EQ(edit.Code(), 200) << edit.Body();
    EXPECT_TRUE(Contains(edit.Body(), R"(data-sut-variant="Windows" checked)")) << edit.Body();
    EXPECT_FALSE(Contains(edit.Body(), R"(data-sut-variant="Linux" checked)"));
    // The steps travel to the editor in data attributes; "do 3" is the step of version 3, the one
    // being edited.
    EXPECT_TRUE(Contains(edit.Body(), R"(data-step data-step-action="do 3" data-step-expected="see")")) << edit.Body();
    // An existing case is sent to its own update address, while the form for a new case above goes
    // to the project's save address.
    EXPECT_TRUE(Contains(edit.Body(), R"(data-submit-url="/owner/Shop/testcases/Checkout/update")"));
}

}  // namespace
}  // namespace qrv::web::handler::display
