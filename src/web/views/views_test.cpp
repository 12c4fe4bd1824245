/*
 * Checks the values that the view functions hand to page templates, by rendering small templates
 * over them and comparing the resulting text, escaping included. Most tests build a domain object,
 * pass it to a view function and send the resulting tmpl::Value through render; a few read fields
 * straight from the value with Get, which shows them before HTML escaping. Expected strings
 * therefore mix two encodings: percent escapes inside addresses, and HTML entities that appear
 * once a template executes. Some views are kept between calls, so two tests view changing or
 * repeated input again to catch a stale result.
 */
#include "web/views/views.h"

#include <functional>

#include <gtest/gtest.h>

namespace qrv::web::views {
namespace {

namespace timeutil = qrv::platform::timeutil;

// Parses and executes in one go. A failure is recorded with EXPECT, since the fatal ASSERT macros
// need a function returning void, and a failed execution yields an empty string, so the caller's
// own comparison normally fails as well.
std::string render(std::string_view text, const tmpl::Value& data) {
    auto t = tmpl::New("t");
    auto parsed = t.Parse(text);
    EXPECT_TRUE(parsed) << parsed.error().message;
    auto out = t.Execute(data);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : "";
}

TEST(Views, TimeFormsAreUTCWhateverTheOffset) {
    // 05:05:06 on 3 February 2018 one hour ahead of UTC.
    auto t = timeutil::Time::FromCivil({.Year = 2018, .Month = 2, .Day = 3, .Hour = 5, .Minute = 5, .Second = 6}, 3600);
    // The offset of 3600 seconds is taken off, so 05:05:06 local becomes 04:05:06. ISOTime is
    // called directly here and keeps its plain plus sign.
    EXPECT_EQ(ISOTime(t), "2018-02-03T04:05:06+0000");
    // The same instant through a template: the plus sign of the ISO form comes out as an HTML
    // entity, and a bare dot prints the same text as DateTime.
    EXPECT_EQ(render("{{.Date}}|{{.DateTime}}|{{.ISO}}|{{.}}|{{.IsZero}}", Time(t)),
              "2018-02-03|2018-02-03 04:05|2018-02-03T04:05:06&#43;0000|2018-02-03 04:05|false");
    // A default-constructed Time is the zero time, which pages can tell apart with IsZero.
    EXPECT_EQ(render("{{.IsZero}}", Time(timeutil::Time{})), "true");
}

TEST(Views, TimeFormsOfEveryYearRange) {
    struct Case {
        timeutil::Civil civil;
        const char* date;
        const char* dateTime;
        const char* iso;
    };
    // Years are padded with zeros to a width of four: 1 gives 0001. A longer year is not cut, so
    // 10000 keeps five digits, and a minus sign counts towards the width, so -5 gives -005.
    const Case cases[] = {
        {{.Year = 1, .Month = 1, .Day = 1}, "0001-01-01", "0001-01-01 00:00", "0001-01-01T00:00:00+0000"},
        {{.Year = 999, .Month = 12, .Day = 31, .Hour = 23, .Minute = 59, .Second = 59},
         "0999-12-31",
         "0999-12-31 23:59",
         "0999-12-31T23:59:59+0000"},
        {{.Year = 9999, .Month = 10, .Day = 9, .Hour = 8, .Minute = 7, .Second = 6},
         "9999-10-09",
         "9999-10-09 08:07",
         "9999-10-09T08:07:06+0000"},
        {{.Year = 10000, .Month = 1, .Day = 2, .Hour = 3, .Minute = 4, .Second = 5},
         "10000-01-02",
         "10000-01-02 03:04",
         "10000-01-02T03:04:05+0000"},
        {{.Year = -5, .Month = 1, .Day = 2, .Hour = 3, .Minute = 4, .Second = 5},
         "-005-01-02",
         "-005-01-02 03:04",
         "-005-01-02T03:04:05+0000"},
    };
    for (const auto& c : cases) {
        auto t = timeutil::Time::FromCivil(c.civil, 0);
        tmpl::Value v = Time(t);
        // As a page reads them (Date and DateTime are made when read).
        EXPECT_EQ(render("{{.Date}}|{{.DateTime}}", v), std::string(c.date) + "|" + c.dateTime);
        // Read with Get, not rendered, so the plus sign is compared unescaped and must match what
        // ISOTime returns below.
        EXPECT_EQ(v.Get("ISO").AsString(), c.iso);
        EXPECT_EQ(ISOTime(t), c.iso);
    }
}

TEST(Views, UserAndAbsentUser) {
    // The markup in the display name must come out as entities, while the space in the name must
    // become %20 in the address only.
    domain::user::User u{.DisplayName = "Ann <b>", .Name = "ann x", .Email = "a@example.org", .IsAdmin = true};
    EXPECT_EQ(render("{{.DisplayName}}|{{.Name}}|{{.Email}}|{{.IsAdmin}}|{{.Path}}", User(u)),
              "Ann &lt;b&gt;|ann x|a@example.org|true|/ann%20x/");
    // An absent user is a null value, not a user with empty fields.
    EXPECT_TRUE(User(nullptr).IsNull());
}

TEST(Views, ProjectCarriesItsPartsAndAddress) {
    // The slash in the owner is part of its name, so the address must carry it as %2F; left as it
    // is, it would split the owner into two path segments.
    auto p =
        domain::project::NewProject("Web Shop", domain::id::ActorID("team/1"), "desc", domain::visibility::Internal);
    p.Labels.push_back({.Name = "ui", .Description = "d", .Color = "ff0000"});
    p.Versions["1.0"] = std::make_shared<domain::project::Version>(
        domain::project::Version{.Name = "1.0", .Variants = {{.Name = "linux"}}});
    p.AddMember(domain::id::ActorID("ann"), "Owner");
    // Roles are looked up by name although the test adds none: Owner and Tester come with a new
    // project, and only Owner may edit it.
    EXPECT_EQ(render("{{.Name}}|{{.Owner}}|{{.VisibilityName}}|{{.Path}}|{{range .Labels}}{{.Name}}#{{.Color}}{{end}}|"
                     "{{range $k, $v := .Versions}}{{$k}}:{{range $v.Variants}}{{.Name}}{{end}}{{end}}|"
                     "{{(index .UserMembers \"ann\").Role}}|{{(index .Roles \"Owner\").Permissions.EditProject}}|"
                     "{{(index .Roles \"Tester\").Permissions.EditProject}}",
                     Project(p)),
              "Web Shop|team/1|internal|/team%2F1/Web%20Shop/|ui#ff0000|1.0:linux|Owner|true|false");
}

// A project's view is kept between its pages: whatever of it changes, the next view shows the
// change, also a change made in place to one of its shared versions or roles.
TEST(Views, ProjectViewFollowsEveryChange) {
    namespace project = domain::project;
    auto p = project::NewProject("Kept", domain::id::ActorID("ann"), "desc", domain::visibility::Private);
    p.Versions["1.0"] = std::make_shared<project::Version>(project::Version{.Name = "1.0"});
    p.AddMember(domain::id::ActorID("ann"), "Owner");
    // The bars between the fields let an expected fragment be anchored to its place, such as an
    // empty image between two bars.
    const std::string text =
        "{{.Name}}|{{.Description}}|{{.Image}}|{{.VisibilityName}}|{{.CreationDate.ISO}}|{{range .Labels}}{{.Name}}"
        "{{end}}|{{range $k, $v := .Versions}}{{$k}}:{{range $v.Variants}}{{.Name}}{{end}}{{end}}|{{range $k, $v := "
        ".UserMembers}}{{$k}}={{$v.Role}}{{end}}|{{(index .Roles \"Tester\").Permissions.EditProject}}";
    // The expected text is only a fragment of the output, chosen to include a neighbouring
    // separator or value so that it cannot match elsewhere by chance.
    struct Case {
        const char* name;
        std::function<void(project::Project&)> change;
        const char* want;
    };
    // The order matters, because the changes pile up on one project: the image case already
    // expects the description "new" from the case before it. The two "in place" cases write
    // through the pointers held in the maps, so the maps themselves keep the same keys and
    // pointers. The creation case uses 86400 seconds, one day after the epoch, hence 1970-01-02.
    const Case cases[] = {
        {"as made", [](project::Project&) {}, "Kept|desc||private|"},
        {"description", [](project::Project& q) { q.Description = "new"; }, "Kept|new||private|"},
        {"image", [](project::Project& q) { q.Image = "img.png"; }, "Kept|new|img.png|private|"},
        {"visibility", [](project::Project& q) { q.Visibility = domain::visibility::Public; }, "|public|"},
        {"creation", [](project::Project& q) { q.CreationDate = timeutil::Time::FromUnix(86400); }, "|1970-01-02T"},
        {"label", [](project::Project& q) { q.Labels.push_back({.Name = "ui"}); }, "0000|ui|"},
        {"variant in place", [](project::Project& q) { q.Versions["1.0"]->Variants.push_back({.Name = "mac"}); },
         "|1.0:mac|"},
        {"member", [](project::Project& q) { q.AddMember(domain::id::ActorID("bob"), "Tester"); },
         "|ann=Ownerbob=Tester|"},
        {"role in place",
         [](project::Project& q) { q.Roles.at(project::RoleName("Tester"))->Permissions.EditProject = true; }, "|true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(p);
        const auto shown = render(text, Project(p));
        EXPECT_NE(shown.find(c.want), std::string::npos) << shown;
        // Viewing the unchanged project a second time must give the same page, whether or not the
        // view was kept.
        EXPECT_EQ(render(text, Project(p)), shown);
    }
}

TEST(Views, PermissionsAndSettings) {
    domain::project::Permissions perms;
    perms.Execute = true;
    EXPECT_EQ(render("{{.DisplayProject}} {{.Execute}} {{.EditPermissions}}", Permissions(perms)), "false true false");
    // Views of flags are kept: each flag alone shows as itself, also after the others.
    bool domain::project::Permissions::*const flags[] = {
        &domain::project::Permissions::DisplayProject, &domain::project::Permissions::Execute,
        &domain::project::Permissions::CreateCase,     &domain::project::Permissions::EditSequence,
        &domain::project::Permissions::EditMembers,    &domain::project::Permissions::EditPermissions};
    // The first round shows each flag before the later ones have been seen; the second shows it
    // again after all six, so a kept view mixed up with another one would be noticed.
    for (int round = 0; round < 2; ++round) {
        for (auto flag : flags) {
            domain::project::Permissions one;
            one.*flag = true;
            // The expected text is put together by comparing member pointers, so exactly one of
            // the six words is "true", at the position of the flag that was set.
            EXPECT_EQ(render("{{.DisplayProject}}{{.Execute}}{{.CreateCase}}{{.EditSequence}}{{.EditMembers}}"
                             "{{.EditPermissions}}",
                             Permissions(one)),
                      std::string(flag == flags[0] ? "true" : "false") + (flag == flags[1] ? "true" : "false") +
                          (flag == flags[2] ? "true" : "false") + (flag == flags[3] ? "true" : "false") +
                          (flag == flags[4] ? "true" : "false") + (flag == flags[5] ? "true" : "false"));
        }
    }
    // No expiration date is set, so the date picker form shows the zero time, the first day of
    // year 1.
    domain::system::SystemSettings s{
        .IsDisplayGlobalMessage = true, .GlobalMessage = "<i>hi</i>", .GlobalMessageType = "info"};
    EXPECT_EQ(
        render(
            "{{.IsDisplayGlobalMessage}} {{.GlobalMessage}} {{.GlobalMessageType}} {{.GetExpirationDateForDatePicker}}",
            SystemSettings(s)),
        "true &lt;i&gt;hi&lt;/i&gt; info 01/01/0001");
}

}  // namespace
}  // namespace qrv::web::views

namespace qrv::web::views {
namespace {

namespace test = qrv::domain::test;

TEST(Views, CaseWithVersionsStepsAndAddress) {
    // The new case already holds one version, numbered 1, which receives the precondition and the
    // duration; the test only adds a step to it.
    auto c = test::NewTestCase("Log in <ok>", "Check **login**", {{.Content = "a user exists"}}, {{.Name = "ui"}}, {},
                               domain::duration::NewDuration(1, 2, 3),
                               domain::id::ProjectID(domain::id::ActorID("ann"), "Web Shop"));
    c.TestCaseVersions.front().Steps.push_back({.Action = "open", .ExpectedResult = "form", .Index = 1});
    // The name is written in two ways: as HTML entities where it is text, and percent-encoded in
    // the address. The duration of 1, 2, 3 prints as 1:02:03, and its minute part alone is 2.
    EXPECT_EQ(
        render("{{.Name}}|{{.Path}}|{{.VersionCount}}|{{.ID.Test}}|{{with index .TestCaseVersions 0}}{{.VersionNr}}"
               "|{{.Duration}}|{{.Duration.GetMinuteInHour}}|{{range .Steps}}{{.Index}}:{{.Action}}={{.ExpectedResult}}"
               "{{end}}|{{range .Preconditions}}{{.Content}}{{end}}{{end}}",
               Case(c)),
        "Log in &lt;ok&gt;|/ann/Web%20Shop/testcases/Log%20in%20%3Cok%3E/|1|Log in &lt;ok&gt;|1|1:02:03|2|1:open=form|"
        "a user exists");
}

TEST(Views, SequenceListsTheNewestVersionOfEachCaseOnly) {
    auto c = test::NewTestCase("Log in", "", {}, {}, {}, domain::duration::NewDuration(0, 1, 0),
                               domain::id::ProjectID(domain::id::ActorID("ann"), "Web Shop"));
    // Versions are stored newest first. The front one is renumbered to 3 and copies numbered 2 and
    // 1 are appended behind it, giving 3, 2, 1.
    c.TestCaseVersions.front().VersionNr = 3;
    for (int nr : {2, 1}) {
        auto older = c.TestCaseVersions.front();
        older.VersionNr = nr;
        c.TestCaseVersions.push_back(older);
    }
    test::SequenceVersion v;
    v.Cases.push_back(c);
    const tmpl::Value view = SequenceVersion(v);
    const tmpl::Value& listed = view.Get("Cases").AsList().at(0);
    // This check is fatal because the next line calls front on the list, which is undefined for an
    // empty one.
    ASSERT_EQ(listed.Get("TestCaseVersions").AsList().size(), 1U);
    EXPECT_EQ(listed.Get("TestCaseVersions").AsList().front().Get("VersionNr").AsInt(), 3);
    // The count still tells of all three versions, although only the newest is listed.
    EXPECT_EQ(listed.Get("VersionCount").AsInt(), 3);
}

TEST(Views, ProtocolResultsReadWithoutColour) {
    test::CaseExecutionProtocol p{.ProtocolNr = 3, .SUTVersion = "1.0", .Result = test::Fail};
    p.StepProtocols.push_back({.NeededTime = domain::duration::Duration(std::chrono::seconds(90)),
                               .ObservedBehavior = "crash",
                               .Result = test::Pass,
                               .Visited = true});
    // The protocol's time is the sum of its steps and this remainder: 90 + 30 seconds gives
    // 0:02:00, while the step keeps its own 0:01:30.
    p.OtherNeededTime = domain::duration::Duration(std::chrono::seconds(30));
    EXPECT_EQ(render("{{.ProtocolNr}} {{.Result.Name}} {{.Result.Symbol}} {{.Result.Label}} {{.NeededTime}} "
                     "{{range .StepProtocols}}{{.Result.Name}}/{{.ObservedBehavior}}/{{.NeededTime}}{{end}}",
                     CaseProtocol(p)),
              "3 Fail ✗ Failed 0:02:00 Pass/crash/0:01:30");
    // Each result value from 0 to 5 needs both a symbol and a label, so that a page never has to
    // rely on colour alone.
    for (int r = 0; r <= 5; ++r) {
        EXPECT_FALSE(Result(static_cast<test::Result>(r)).Get("Symbol").AsString().empty());
        EXPECT_FALSE(Result(static_cast<test::Result>(r)).Get("Label").AsString().empty());
    }
}

TEST(Views, SequenceProtocolAddressAndCaseSummary) {
    // In an address an unescaped # would start the fragment and a ? the query, cutting off the
    // rest of the path, so both must be encoded.
    const domain::id::TestID smoke(domain::id::ProjectID(domain::id::ActorID("ann"), "Web Shop"), "Smoke #1?", false);
    test::SequenceExecutionProtocol p{
        .TestVersion = domain::id::NewTestVersionID(smoke, 2), .ProtocolNr = 7, .Result = test::PartiallySuccessful};
    // The address ends with the protocol number 7; the test version 2 does not appear in it.
    EXPECT_EQ(render("{{.Path}} {{.ProtocolNr}} {{.Result.Label}}", SequenceProtocolEntry(p)),
              "/ann/Web%20Shop/protocols/testsequences/Smoke%20%231%3F/7 7 Partially successful");

    // The protocol is given no name here; the summary takes it as a separate argument. The time is
    // again a sum, 60 + 5 seconds, shown as 0:01:05.
    test::CaseExecutionProtocol c{.Result = test::Pass, .Comment = "fine"};
    c.StepProtocols.push_back({.NeededTime = domain::duration::Duration(std::chrono::seconds(60))});
    c.OtherNeededTime = domain::duration::Duration(std::chrono::seconds(5));
    EXPECT_EQ(render("{{.Name}}|{{.Result.Name}}|{{.Comment}}|{{.NeededTime}}", CaseSummary("Login", c)),
              "Login|Pass|fine|0:01:05");
}

TEST(Views, TaskItemsLinkTheirTestAndProject) {
    domain::task::List list = domain::task::NewList("tina");
    list.AddItem(domain::id::ActorID("anna"), domain::id::ProjectID(domain::id::ActorID("an na"), "Shop #1"),
                 domain::task::AssignedTester, domain::task::TestSequenceReference, "Smoke/run", {});
    // An item without project or test: its two paths are empty, which leaves three spaces in a row
    // in the expected text.
    list.AddItem(domain::id::ActorID("anna"), domain::id::ProjectID(), domain::task::AssignedTester,
                 domain::task::TestCaseReference, "", {});
    // The slashes of an image path separate directories and stay, unlike the slash in the test
    // name "Smoke/run", which becomes %2F. A leading slash is added, and an item with no image
    // gets the placeholder.
    list.Tasks[0].ProjectImage = "data/projects/an na/Shop #1/a b.png";
    // A finished item stays in Tasks and is also listed under Done, where it keeps its index 1
    // from the full list.
    list.Tasks[1].Done = true;
    EXPECT_EQ(render("{{range .Tasks}}{{.Index}} {{.TestPath}} {{.ProjectPath}} {{.ImagePath}} {{.Reference.IsCase}} "
                     "{{.HasDeadline}};{{end}}{{.OpenCount}}/{{.DoneCount}} {{range .Done}}{{.Index}}{{end}}",
                     TaskList(list)),
              "0 /an%20na/Shop%20%231/testsequences/Smoke%2Frun/ /an%20na/Shop%20%231/ "
              "/data/projects/an%20na/Shop%20%231/a%20b.png false false;"
              "1   /static/img/placeholder.svg true false;1/1 1");
}

}  // namespace
}  // namespace qrv::web::views
