/*
 * Runs the list handlers over store fakes and searches the recorded answers for pieces of HTML,
 * status codes and escaped text. ListTest prepares one project and five labelled cases; its
 * request() fills a request's context with visitor and project, and get() passes that request
 * through a handler. MembersTest adds a user store to the same setup, while the explore tests
 * build their requests themselves because their pages belong to no project. The template path has
 * to be set before a page is rendered, so the fixture and both explore tests begin with it.
 * filterCases, GetSelection, IsJSON and nonMembers are also called directly, without a page.
 */
#include "web/handler/list/lists.h"
#include "web/handler/list/protocols.h"

#include <gtest/gtest.h>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::list {
namespace {

namespace fakes = qrv::store::fakes;
namespace json = qrv::platform::json;
namespace test = qrv::domain::test;
using domain::project::Label;
using domain::project::Project;
using domain::user::User;

// QRV_SOURCE_DIR has to expand to a string literal, since it is joined to the path by literal
// concatenation.
std::string resources() { return QRV_SOURCE_DIR "/resources"; }

// The display name is built from u.Name because the parameter has been moved from by then. "alice"
// gets "Display alice", and a name with markup brings its markup into both fields.
User user(std::string name) {
    User u;
    u.Name = std::move(name);
    u.DisplayName = "Display " + u.Name;
    return u;
}

// Labels on cases are made without a color while those of the project have one. A color in a
// filter result therefore shows that the label was looked up in the project.
Label label(std::string name, std::string color = "") {
    return Label{.Name = std::move(name), .Description = "about", .Color = std::move(color)};
}

class ListTest : public ::testing::Test {
protected:
    // The project comes first because addCase reads its ID. Alice owns it, bob is a Tester and
    // carol stays outside, which the permission and member tests depend on.
    void SetUp() override {
        templates::SetBasePathSource(&resources);
        project = domain::project::NewProject("Shop", alice.ID(), "", domain::visibility::Public);
        project.Labels = {label("ui", "ff0000"), label("db", "007bff")};
        project.AddMember(alice.ID(), "Owner");
        project.AddMember(bob.ID(), "Tester");
        // LabelFilter expects these names in this order. "Upper UI" differs from "Only ui" by
        // letter case alone, and "None" can match no label.
        addCase("Both labels", {label("ui"), label("db")});
        addCase("Only ui", {label("ui")});
        addCase("Only db", {label("db")});
        addCase("Upper UI", {label("UI")});
        addCase("None", {});
    }

    // Each case goes to two places: the fake that CasesGet reads, and caseList, which filterCases
    // is given directly.
    void addCase(std::string name, json::List<Label> labels) {
        auto c = test::NewTestCase(name, "", {}, labels, {}, {}, project.ID());
        cases->Put(c);
        caseList.push_back(c);
    }

    // Builds a request as if authentication had already run; a null user stands for an anonymous
    // visitor. The project is copied here, so a test has to change its visibility or labels before
    // calling this, or the handler sees the old state.
    http::Request request(std::string target, const User* u) {
        auto r = http::NewRequest("GET", target);
        auto& ctx = context::Of(r);
        ctx.AuthRan = true;
        if (u) ctx.User = std::make_shared<User>(*u);
        ctx.Project = std::make_shared<Project>(project);
        return r;
    }

    template <class H>
    http::ResponseRecorder get(std::shared_ptr<H> handler, http::Request& r) {
        auto h = Serve(std::move(handler));
        return http::Serve(*h, r);
    }

    User alice = user("alice"), bob = user("bob"), carol = user("carol");
    Project project;
    std::shared_ptr<fakes::Cases> cases = std::make_shared<fakes::Cases>();
    std::vector<test::Case> caseList;
};

// Keeps the order of the cases, so comparing the names also checks that filtering does not reorder
// them.
std::vector<std::string> names(const std::vector<test::Case>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Name);
    return out;
}

// Filter text that is no JSON, such as ui or [ui, leaves the list whole, and so do null and an
// empty array. A case has to carry every label named: ["ui","db"] keeps "Both labels" alone. Names
// match by exact letter case. The labels returned follow the filter, repeats included, with
// description and color from the project; one the project lacks comes back with both blank, as
// "UI" does although a case carries it with a description.
TEST_F(ListTest, LabelFilter) {
    const std::vector<std::string> all{"Both labels", "Only ui", "Only db", "Upper UI", "None"};
    struct Case {
        std::string filter;
        std::vector<std::string> kept;
        std::vector<Label> labels;
    };
    // This table hides the fixture's member of the same name inside the test; the cases being
    // filtered come from caseList.
    const Case cases[] = {
        {"", all, {}},
        {"[]", all, {}},
        {"ui", all, {}},
        {"[ui", all, {}},
        {"null", all, {}},
        {"[   ]", all, {}},
        {R"(["ui"])", {"Both labels", "Only ui"}, {{"ui", "about", "ff0000"}}},
        {R"( ["ui", "db"] )", {"Both labels"}, {{"ui", "about", "ff0000"}, {"db", "about", "007bff"}}},
        {R"(["UI"])", {"Upper UI"}, {{"UI", "", ""}}},
        {R"(["missing"])", {}, {{"missing", "", ""}}},
        {R"(["ui","ui"])", {"Both labels", "Only ui"}, {{"ui", "about", "ff0000"}, {"ui", "about", "ff0000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto got = filterCases(c.filter, caseList, project);
        // Has to be an ASSERT, since the next lines dereference the result.
        ASSERT_TRUE(got);
        EXPECT_EQ(names(got->Tests), c.kept);
        EXPECT_EQ(got->Labels, c.labels);
    }
    // These texts are valid JSON of the wrong shape, which is an error, unlike text that is no
    // JSON at all. The quoted "ui" fails here while the bare ui above counts as no filter.
    for (const std::string bad : {R"({"ui":1})", "[1,2]", R"("ui")", "3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(filterCases(bad, caseList, project));
    }
}

TEST_F(ListTest, CaseListPageFiltersAndAnswersBadFilters) {
    // The filter decodes to ["ui"], so "Both labels" and "Only ui" stay and "Only db" goes.
    auto r = request("/alice/Shop/testcases/?fragment=true&filter=%5B%22ui%22%5D", &alice);
    auto w = get(std::make_shared<CasesGet>(cases), r);
    ASSERT_EQ(w.Code(), 200);
    const auto& body = w.Body();
    EXPECT_NE(body.find(R"(data-test-name="Both labels")"), std::string::npos);
    EXPECT_NE(body.find(R"(data-test-name="Only ui")"), std::string::npos);
    EXPECT_EQ(body.find(R"(data-test-name="Only db")"), std::string::npos);
    EXPECT_NE(body.find("data-filter-active"), std::string::npos);
    EXPECT_EQ(body.find("<html"), std::string::npos);  // the tab content alone

    // The filter decodes to {}, which is JSON but no list of names, and the whole page turns into
    // a 500 answer.
    auto bad = request("/alice/Shop/testcases/?filter=%7B%7D", &alice);
    auto wb = get(std::make_shared<CasesGet>(cases), bad);
    EXPECT_EQ(wb.Code(), 500);
    EXPECT_NE(wb.Body().find("Not yet recognized error!"), std::string::npos);
}

TEST_F(ListTest, HostileNamesAreShownAsText) {
    // The markup label goes to the project and to a case, and both have to be in place before
    // request() copies the project and the handler reads the store.
    project.Labels.push_back(label("<script>x()</script>", "ffc107"));
    cases->Put(test::NewTestCase("<img src=x onerror=alert(1)>", "", {}, {label("<script>x()</script>")}, {}, {},
                                 project.ID()));
    auto r = request("/alice/Shop/testcases/?fragment=true", &alice);
    auto w = get(std::make_shared<CasesGet>(cases), r);
    ASSERT_EQ(w.Code(), 200);
    // Looks for the raw forms first and then for the escaped ones: without the second half, a page
    // that left the names out would pass too.
    EXPECT_EQ(w.Body().find("<script>x()"), std::string::npos);
    EXPECT_EQ(w.Body().find("<img src=x"), std::string::npos);
    EXPECT_NE(w.Body().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(w.Body().find("&lt;script&gt;x()&lt;/script&gt;"), std::string::npos);
    // The case's address escapes the name too.
    EXPECT_NE(w.Body().find("/alice/Shop/testcases/%3Cimg%20src=x%20onerror=alert%281%29%3E/"), std::string::npos)
        << w.Body();
}

TEST_F(ListTest, CaseListNeedsProjectAndPermission) {
    // Carol is signed in but no member, so a private project answers her with 403.
    project.Visibility = domain::visibility::Private;
    auto r = request("/alice/Shop/testcases/", &carol);
    auto w = get(std::make_shared<CasesGet>(cases), r);
    EXPECT_EQ(w.Code(), 403);

    // This context has neither user nor project, only the mark that authentication ran. The answer
    // is a 500 with an empty body.
    auto none = http::NewRequest("GET", "/x");
    context::Of(none).AuthRan = true;
    auto wn = get(std::make_shared<CasesGet>(cases), none);
    EXPECT_EQ(wn.Code(), 500);
    EXPECT_EQ(wn.Body(), "");
}

// Both sequences contain the case "Both labels", which carries ui and db. "Checkout run" is still
// filtered out by ["db"], so the sequence's own labels decide and not those of its cases.
TEST_F(ListTest, SequenceListFiltersTheSameWay) {
    auto sequences = std::make_shared<fakes::Sequences>();
    // The first pair spells out its type because the list's element type is deduced from it; the
    // second is a bare braced list and takes that type over.
    for (auto [name, labels] :
         {std::pair<std::string, json::List<Label>>{"Checkout run", {label("ui")}}, {"Nightly", {label("db")}}}) {
        auto s = test::NewTestSequence(name, "", {}, labels, {caseList[0]}, project.ID());
        ASSERT_TRUE(s);
        sequences->Put(*s);
    }
    // No user is given; the project is public, so an anonymous visitor gets the page.
    auto r = request("/alice/Shop/testsequences/?filter=%5B%22db%22%5D", nullptr);
    auto w = get(std::make_shared<SequencesGet>(sequences), r);
    ASSERT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find(R"(data-test-name="Nightly")"), std::string::npos);
    EXPECT_EQ(w.Body().find(R"(data-test-name="Checkout run")"), std::string::npos);
    EXPECT_NE(w.Body().find("<html"), std::string::npos);  // the full page
}

// A selection counts only when both cookies are there and the type is exactly testcases or
// testsequences; otherwise the names are empty and the type falls back to testcases. The selected
// name fills both name fields whichever type is set, and it stays percent-encoded, as My%20case
// shows.
TEST(SelectionTest, Cookies) {
    struct Case {
        std::string cookie;
        Selection want;
    };
    const Case cases[] = {
        {"selected=Login; type=testsequences", {"Login", "Login", "testsequences"}},
        {"selected=Login; type=testcases", {"Login", "Login", "testcases"}},
        {"selected=My%20case; type=testcases", {"My%20case", "My%20case", "testcases"}},
        {"selected=Login; type=TestCases", {"", "", "testcases"}},
        {"selected=Login; type=protocols", {"", "", "testcases"}},
        {"type=testsequences", {"", "", "testcases"}},
        {"selected=Login", {"", "", "testcases"}},
        {"", {"", "", "testcases"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookie);
        std::vector<std::pair<std::string, std::string>> headers;
        // The empty row sends no Cookie header at all, rather than one with an empty value.
        if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
        auto r = http::NewRequest("GET", "/", "", headers);
        EXPECT_EQ(GetSelection(r), c.want);
    }
}

// The whole text has to be one JSON value. Space around it and bare scalars are accepted; empty
// text, a trailing comma, a second value and single quotes are not.
TEST(IsJSONTest, Values) {
    for (const char* good : {"[]", " {} ", "\"x\"", "1.5", "true", "null", "[\"a\",1]"})
        EXPECT_TRUE(IsJSON(good)) << good;
    for (const char* bad : {"", "ui", "[", "[1,]", "{} {}", "'x'"}) EXPECT_FALSE(IsJSON(bad)) << bad;
}

class MembersTest : public ListTest {
protected:
    // The override replaces the base version, which therefore has to be called by hand; without it
    // there would be no template path and no project members.
    void SetUp() override {
        ListTest::SetUp();
        for (const auto& u : {alice, bob, carol}) users->Put(u);
    }
    // The first two stores are null because listing the members needs the user store alone. A test
    // that reaches another action of MembersGet would have to supply them.
    http::ResponseRecorder members(const User* as) {
        auto r = request("/alice/Shop/members/?fragment=1", as);
        return get(std::make_shared<MembersGet>(nullptr, nullptr, users), r);
    }
    std::shared_ptr<fakes::Users> users = std::make_shared<fakes::Users>();
};

TEST_F(MembersTest, OwnerAndNonMembers) {
    auto owner = members(&alice);
    ASSERT_EQ(owner.Code(), 200);
    EXPECT_NE(owner.Body().find("you own this project"), std::string::npos);
    EXPECT_NE(owner.Body().find(R"(data-member="bob")"), std::string::npos);
    // carol is no member: offered in the add-member dialog, not listed as a member.
    EXPECT_NE(owner.Body().find(R"(value="carol" data-member-candidate)"), std::string::npos);
    // Bob and carol are checked in opposite ways: a member is listed and not offered as a
    // candidate, a non-member is offered and not listed.
    EXPECT_EQ(owner.Body().find(R"(data-member="carol")"), std::string::npos);
    EXPECT_EQ(owner.Body().find(R"(value="bob" data-member-candidate)"), std::string::npos);
    // The owner cannot be removed from the dialog.
    EXPECT_EQ(owner.Body().find(R"(data-remove-member="alice")"), std::string::npos);
    EXPECT_NE(owner.Body().find(R"(data-remove-member="bob")"), std::string::npos);

    // Bob is a member without the right to edit members, and null is an anonymous visitor. Both
    // may read the page of a public project, but neither gets the dialog. The vector's type is
    // written out because &bob and nullptr differ in type.
    for (const User* other : std::vector<const User*>{&bob, nullptr}) {
        auto w = members(other);
        ASSERT_EQ(w.Code(), 200);
        EXPECT_EQ(w.Body().find("you own this project"), std::string::npos);
        EXPECT_EQ(w.Body().find("add-member-dialog"), std::string::npos);  // no EditMembers
    }
}

TEST_F(MembersTest, UserStoreFailure) {
    // The failure is set for the next List call, so it has to stand directly before the request
    // that should meet it.
    users->FailNext(fakes::Users::Op::List, domain::errs::Error("gone"));
    EXPECT_EQ(members(&alice).Code(), 500);
    // Of the three users alice and bob are members, which leaves one, carol.
    EXPECT_EQ(nonMembers({alice, bob, carol}, project.UserMembers).size(), 1u);
}

// An anonymous visitor sees public projects only. Bob, signed in, also sees the internal project
// and the private one he belongs to. An administrator who is no member sees neither private
// project, so the admin flag opens nothing here.
TEST(ExploreTest, ProjectsByVisitor) {
    templates::SetBasePathSource(&resources);
    auto projects = std::make_shared<fakes::Projects>();
    const User admin = [] {
        auto u = user("admin");
        u.IsAdmin = true;
        return u;
    }();
    const User bob = user("bob");
    // Alice is the owner of each project. A null member adds nobody, which makes "Secret of alice"
    // private to everyone who visits in this test.
    auto add = [&](std::string name, domain::visibility::Visibility v, const User* member) {
        auto p = domain::project::NewProject(name, domain::id::ActorID("alice"), "", v);
        if (member) p.AddMember(member->ID(), "Tester");
        projects->Put(p);
    };
    add("Open <b>project</b>", domain::visibility::Public, nullptr);
    add("Team only", domain::visibility::Internal, nullptr);
    add("Secret of bob", domain::visibility::Private, &bob);
    add("Secret of alice", domain::visibility::Private, nullptr);

    // Sets no project in the context, only the authentication mark and, when given, the user.
    auto page = [&](const User* u, bool fragment) {
        auto r = http::NewRequest("GET", fragment ? "/explore/projects?fragment=true" : "/explore/projects");
        context::Of(r).AuthRan = true;
        if (u) context::Of(r).User = std::make_shared<User>(*u);
        auto h = Serve(std::make_shared<ProjectsGet>(projects));
        return http::Serve(*h, r);
    };
    auto anon = page(nullptr, true);
    ASSERT_EQ(anon.Code(), 200);
    EXPECT_NE(anon.Body().find("<html"), std::string::npos);  // no fragment form
    EXPECT_NE(anon.Body().find("Open &lt;b&gt;project&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(anon.Body().find("<b>project"), std::string::npos);
    EXPECT_EQ(anon.Body().find("Team only"), std::string::npos);
    // "Secret" begins both private names, so one search covers the two.
    EXPECT_EQ(anon.Body().find("Secret"), std::string::npos);

    auto member = page(&bob, false);
    EXPECT_NE(member.Body().find("Team only"), std::string::npos);
    EXPECT_NE(member.Body().find("Secret of bob"), std::string::npos);
    EXPECT_EQ(member.Body().find("Secret of alice"), std::string::npos);

    auto adminPage = page(&admin, false);
    EXPECT_EQ(adminPage.Body().find("Secret"), std::string::npos);

    // The failure is set on ListPublic, the call behind the anonymous visitor's page, so the
    // request after it has to come without a user.
    projects->FailNext(fakes::Projects::Op::ListPublic, domain::errs::Error("down"));
    EXPECT_EQ(page(nullptr, false).Code(), 500);
}

// User names and group descriptions come from people, so both pages have to print markup in them
// as text.
TEST(ExploreTest, UsersAndGroups) {
    templates::SetBasePathSource(&resources);
    auto users = std::make_shared<fakes::Users>();
    users->Put(user("<img src=x onerror=alert(1)>"));
    auto groups = std::make_shared<fakes::Groups>();
    groups->Put(domain::group::NewGroup("Testers \"united\"", "We <em>test</em>", domain::visibility::Public, nullptr));

    auto r = http::NewRequest("GET", "/explore/users");
    context::Of(r).AuthRan = true;
    // The wrapped handler is a temporary that lives until the end of this statement; the recorder
    // is returned by value and can be read afterwards.
    auto wu = http::Serve(*Serve(std::make_shared<UsersGet>(users)), r);
    ASSERT_EQ(wu.Code(), 200);
    EXPECT_EQ(wu.Body().find("<img src=x"), std::string::npos);
    EXPECT_NE(wu.Body().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

    auto rg = http::NewRequest("GET", "/explore/groups");
    context::Of(rg).AuthRan = true;
    auto wg = http::Serve(*Serve(std::make_shared<GroupsGet>(groups)), rg);
    ASSERT_EQ(wg.Code(), 200);
    EXPECT_NE(wg.Body().find("We &lt;em&gt;test&lt;/em&gt;"), std::string::npos);

    // The same fake answered the request before, so the 500 comes from the injected failure and
    // not from the group's data.
    groups->FailNext(fakes::Groups::Op::List, domain::errs::Error("down"));
    auto rf = http::NewRequest("GET", "/explore/groups");
    context::Of(rf).AuthRan = true;
    EXPECT_EQ(http::Serve(*Serve(std::make_shared<GroupsGet>(groups)), rf).Code(), 500);
}

}  // namespace
}  // namespace qrv::web::handler::list
