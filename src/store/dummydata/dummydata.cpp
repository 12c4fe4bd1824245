/*
 * Builds the example data set: users, roles, two projects with test cases and sequences, and
 * execution protocols. Build fills one DataSet in a fixed order, because later parts are made from
 * earlier ones: projects take users and roles, cases take their project's id, protocols and
 * sequences take finished cases by their position in the list. The small helpers turn short text
 * tables into domain objects, and dates are read from the clock while building. Get builds the set
 * at its first call and hands out the same one from then on.
 */
#include "store/dummydata/dummydata.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "domain/duration/duration.h"
#include "domain/visibility/visibility.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::store::dummydata {

using domain::project::Permissions;
using domain::test::SUTVersions;
namespace json = qrv::platform::json;

// Sets 2 general flags, 5 for cases, 5 for sequences and 4 for managing the project, 16 in all. A
// flag added to Permissions later keeps its default until it is also set here, and Build derives
// the Manager role from this result.
Permissions AllFlags() {
    Permissions p;
    p.DisplayProject = p.Execute = true;
    p.CreateCase = p.EditCase = p.DeleteCase = p.DuplicateCase = p.AssignCase = true;
    p.CreateSequence = p.EditSequence = p.DeleteSequence = p.DuplicateSequence = p.AssignSequence = true;
    p.EditMembers = p.EditProject = p.DeleteProject = p.EditPermissions = true;
    return p;
}

// Turns a table of names and variants into domain versions. Every call makes new Version objects,
// so two cases built from the same table do not share them. With setL the result has two entries,
// "Desktop" with three variants and "iOS" with two.
SUTVersions FreshVersions(const VersionSet& set) {
    SUTVersions out = SUTVersions::Make();
    for (const auto& [name, variants] : set) {
        auto v = std::make_shared<domain::project::Version>();
        v->Name = name;
        v->Variants = json::List<domain::project::Variant>::Make();
        for (const auto& variant : variants) v->Variants.push_back({variant});
        out.emplace(name, std::move(v));
    }
    return out;
}

namespace {

namespace timeutil = qrv::platform::timeutil;
using domain::id::ActorID;
using domain::project::Label;
using domain::project::Project;
using domain::project::Role;
using domain::project::RoleName;
using domain::project::UserMembership;
using domain::test::Case;
using domain::test::CaseExecutionProtocol;
using domain::test::Result;
using domain::test::Sequence;
using timeutil::Time;

// A std::string, so that it can be joined to literals with +. Inside this namespace the name hides
// qrv::store::engine, the database engine, which this code does not use.
const std::string engine(kSearchEngine);

// The dates of the data set: each reads the clock anew, as every value is built in turn.
Time startUTC() { return timeutil::Now(); }
// Rounded to the second without a change of zone; used for the first user, the protocols and the
// memberships outside the projects.
Time startUTCRounded() { return timeutil::RoundToSecond(timeutil::Now()); }
Time startLocal() { return timeutil::InLocal(timeutil::Now()); }
// Rounding comes before the change of zone; used for the other users, the project members and the
// second project's creation date.
Time startRounded() { return timeutil::InLocal(timeutil::RoundToSecond(timeutil::Now())); }

// ---- users and roles

domain::user::PasswordUser user(std::string display, std::string name, bool admin, std::string password,
                                Time registered) {
    domain::user::PasswordUser u;
    u.DisplayName = std::move(display);
    // name must be read here, before the next line moves it away; after the move its content is
    // unspecified.
    u.Email = name + "@quorvane.example";
    u.Name = std::move(name);
    u.IsAdmin = admin;
    u.RegistrationDate = registered;
    u.Password = std::move(password);
    return u;
}

std::shared_ptr<Role> role(RoleName name, Permissions p) { return std::make_shared<Role>(Role{std::move(name), p}); }

// ---- SUT versions

const VersionSet setE = {{"Desktop", {"v512", "v777", "v902", "v1018"}},
                         {"Android", {"0.8.0", "4.4.0", "4.4.1", "5.3.1"}},
                         {"iOS", {"0.22.0", "7.5.0.0", "7.5.2.0"}}};
// Only the Desktop row of setE; four of the first project's cases use it.
const VersionSet setD = {{"Desktop", {"v512", "v777", "v902", "v1018"}}};
const VersionSet setI = {{"Desktop", {"v512", "v777", "v902", "v1018"}},
                         {"Android", {"4.4.0", "4.4.1", "5.3.1"}},
                         {"iOS", {"7.5.0.0", "7.5.2.0"}}};
const VersionSet setL = {{"Desktop", {"v777", "v902", "v1018"}}, {"iOS", {"7.5.0.0", "7.5.2.0"}}};
const VersionSet setA = {{"Desktop", {"v1018"}}, {"Android", {"5.3.1"}}, {"iOS", {"7.5.2.0"}}};
// Has browsers where the other tables have platforms. Only version 1 of the recipe case uses it,
// so that case's two versions differ in their versions under test as well as in their text.
const VersionSet setB = {{"Chrome", {"v0.2", "v0.3.1", "v0.4.6", "v42.5.25"}},
                         {"Firefox", {"v0.1.11", "v0.2.49", "v0.4.0", "v0.4.6"}},
                         {"Microsoft Edge", {"v0.175", "v0.204", "v1000", "v1019"}}};
// The Mobile row differs from the Desktop row only in its middle variant, rc2 instead of rc1.
const VersionSet qrvSet = {{"Desktop", {"v0.9.0", "v1.0.0-rc1", "v1.0.0-rc4"}},
                           {"Mobile", {"v0.9.0", "v1.0.0-rc2", "v1.0.0-rc4"}}};

// ---- projects

void member(Project& p, const char* name, const char* roleName, Time since) {
    // The id is both the key and a field of the entry, so the two always come from the same name.
    // roleName is plain text; the callers pass names that step 2 of Build defines as roles.
    p.UserMembers.emplace(ActorID(name), UserMembership{ActorID(name), RoleName(roleName), since});
}

// Used in the first project's label list, in the first case's labels and, without the colour, in
// the second project's list.
const Label highPriority{"High Priority", "This test has a high priority", "ff0000"};
const Label lowPriority{"Low Priority", "This test has a low priority", "ff7b00"};

// ---- test cases

using Steps = std::vector<std::pair<std::string, std::string>>;

// One case in table form. The tables below fill it by position, so swapping name and description
// would still compile. In a step the first text is the action and the second what should happen.
struct caseText {
    std::string name;
    std::string description;
    std::vector<std::string> preconditions;
    Steps steps;
    int minutes;
};

// Builds one version of the case c. It reads c.Project and c.Name for the version's link to its
// case, so both must be set before the call; c itself is not changed, and the caller puts the
// version into c.TestCaseVersions.
domain::test::CaseVersion caseVersion(const Case& c, int nr, std::string message, bool minor, std::string description,
                                      const std::vector<std::string>& preconditions, const Steps& steps, int minutes,
                                      SUTVersions sut, Time created) {
    domain::test::CaseVersion v;
    v.VersionNr = nr;
    v.Message = std::move(message);
    v.IsMinor = minor;
    v.Description = std::move(description);
    v.Preconditions = json::List<domain::test::Precondition>::Make();
    for (const auto& content : preconditions) v.Preconditions.push_back({0, 0, content});
    v.Steps = json::List<domain::test::Step>::Make();
    int index = 0;
    // index is raised before it is used, so steps count from 1: the three steps of the first case
    // get 1, 2 and 3. The numbers follow the order of the table.
    for (const auto& [action, expected] : steps) v.Steps.push_back({action, expected, ++index});
    // true marks the id as one of a test case; sequenceVersion passes false for the same argument.
    v.Case = domain::id::NewTestID(c.Project, c.Name, true);
    v.Duration = domain::duration::NewDuration(0, minutes, 0);
    v.Versions = std::move(sut);
    v.CreationDate = created;
    return v;
}

// Builds a case with a single version, number 1. Name and Project are filled in first because
// caseVersion reads them from c. A case with more versions has to be put together by hand, as
// Build does for the recipe case.
Case testCase(const Project& p, const caseText& t, SUTVersions sut, Time created, json::List<Label> labels = {}) {
    Case c;
    c.Name = t.name;
    c.Project = p.ID();
    c.Labels = std::move(labels);
    c.TestCaseVersions = {caseVersion(c, 1, "Initial test case created", false, t.description, t.preconditions, t.steps,
                                      t.minutes, std::move(sut), created)};
    return c;
}

std::string pageOpen() { return engine + " is open in the browser."; }
// The four calls in Build name four different themes, so the precondition differs from case to
// case.
std::string pageOpenWithout(const char* theme) {
    return engine + " is open in the browser and the " + theme + " theme is not selected.";
}

// ---- protocols

struct stepResult {
    // The step lists in Build fill these by position: the result, what was seen, and a remark,
    // which may be empty.
    Result result;
    std::string observed;
    std::string comment;
};

// Builds one execution record of a case. The overall result comes from the caller and is not
// worked out from the steps, and the caller passes one step result for each step of the case. c
// needs at least one version, because the record refers to the last entry of its list.
CaseExecutionProtocol protocol(const Case& c, int nr, const char* variant, std::vector<stepResult> steps, Result result,
                               std::string comment, int otherMinutes) {
    CaseExecutionProtocol p;
    p.TestVersion = c.TestCaseVersions.back().ID();  // version 1 is the oldest, the last entry
    p.ProtocolNr = nr;
    p.SUTVersion = "Desktop";
    p.SUTVariant = variant;
    p.ExecutionDate = startUTCRounded();
    p.StepProtocols = json::List<domain::test::StepExecutionProtocol>::Make();
    for (auto& s : steps) {
        domain::test::StepExecutionProtocol step;
        // Every step counts as 5 minutes and otherMinutes comes on top: three steps with
        // otherMinutes 5 stand for 3 × 5 + 5 = 20 minutes.
        step.NeededTime = domain::duration::NewDuration(0, 5, 0);
        step.ObservedBehavior = std::move(s.observed);
        step.Result = s.result;
        step.Comment = std::move(s.comment);
        step.Visited = false;
        p.StepProtocols.push_back(std::move(step));
    }
    p.Result = result;
    p.Comment = std::move(comment);
    p.OtherNeededTime = domain::duration::NewDuration(0, otherMinutes, 0);
    return p;
}

// n step results of one kind without observed texts.
std::vector<stepResult> all(Result r, int n) { return std::vector<stepResult>(n, stepResult{r, "", ""}); }

// ---- sequences

Sequence sequence(const Project& p, std::string name) {
    Sequence s;
    s.Name = std::move(name);
    // SequenceVersions stays empty here: sequenceVersion needs the name and the project set above,
    // so the caller adds the versions afterwards.
    s.Project = p.ID();
    return s;
}

// Builds one version of the sequence s, which must already have its name and project. cases and
// sut are taken by value and moved in, and each version gets the same single precondition.
domain::test::SequenceVersion sequenceVersion(const Sequence& s, int nr, std::string message, std::string description,
                                              json::List<domain::test::ListedCase> cases, SUTVersions sut,
                                              int durationMin, Time created) {
    domain::test::SequenceVersion v;
    v.VersionNr = nr;
    v.Message = std::move(message);
    v.IsMinor = false;
    v.Description = std::move(description);
    v.Preconditions = {domain::test::Precondition{0, 0, pageOpen()}};
    v.Testsequence = domain::id::NewTestID(s.Project, s.Name, false);
    v.CreationDate = created;
    v.Cases = std::move(cases);
    v.SequenceInfo.Versions = std::move(sut);
    v.SequenceInfo.DurationHours = 0;
    // The hours are fixed at 0, so the minutes hold the whole estimate: 21 stands for 0 hours and
    // 21 minutes. The value comes from the caller and is not summed from the cases.
    v.SequenceInfo.DurationMin = durationMin;
    return v;
}

}  // namespace

// Fills the set in numbered steps whose order matters. Users, projects and cases are picked later
// by position, for example d.Users[2] as an owner or cs[12] as the first case of the second
// project, so putting an element in front of these changes who owns a project or which case a
// protocol belongs to.
DataSet Build() {
    DataSet d;

    // 1. The users.
    d.Users = {
        user("DeFault", "default", false, "quarnel", startUTCRounded()),
        user("admin", "admin", true, "tresk", startRounded()),
        user("Orvin Talesko", "orvintalesko", false, "quintovar", startRounded()),
        user("Perla Viken", "perlaviken", false, "halvek", startRounded()),
        user("Cato Rimbel", "catorimbel", false, "zud", startRounded()),
    };

    // 2. The roles, then the SUT versions of "Quorvane".
    Permissions manager = AllFlags();
    // A manager gets everything except these four flags: 16 - 4 = 12 remain. The tester below
    // starts from a default Permissions and has only two set.
    manager.EditMembers = manager.EditProject = manager.DeleteProject = manager.EditPermissions = false;
    Permissions tester;
    tester.DisplayProject = tester.Execute = true;
    d.Roles = decltype(d.Roles)::Make();
    // Each key repeats the role's own name; the memberships refer to roles by this text.
    d.Roles.emplace("Supervisor", role("Supervisor", AllFlags()));
    d.Roles.emplace("Manager", role("Manager", manager));
    d.Roles.emplace("Tester", role("Tester", tester));
    // Made once and used for the second project, its 17 cases and its sequences, while each case
    // of the first project calls FreshVersions for itself.
    d.qrvVariants = FreshVersions(qrvSet);

    // 3. The projects.
    Project search;
    search.Name = engine;
    search.Description = "Test the search engine " + engine;
    search.Visibility = domain::visibility::Public;
    search.Owner = d.Users[0].ID();
    search.Versions = FreshVersions(setE);
    search.Labels = {highPriority,
                     lowPriority,
                     {"Do Later", "This test are to be done later", "ffc107"},
                     {"Ignore", "Ignore these tests", "b10dff"},
                     {"Blue label", "This is a blue label", "007bff"}};
    search.Roles = d.Roles;
    member(search, "default", "Supervisor", startRounded());
    member(search, "admin", "Supervisor", startRounded());
    member(search, "orvintalesko", "Tester", startRounded());
    member(search, "perlaviken", "Manager", startRounded());

    Project qrv;
    qrv.Name = "Quorvane";
    qrv.Description = "Tests the web application \"Quorvane\".";
    qrv.Visibility = domain::visibility::Public;
    qrv.Owner = d.Users[2].ID();
    qrv.Versions = d.qrvVariants;
    qrv.Labels = {{highPriority.Name, highPriority.Description, ""}, {lowPriority.Name, lowPriority.Description, ""}};
    qrv.Roles = d.Roles;
    member(qrv, "default", "Supervisor", startRounded());
    member(qrv, "orvintalesko", "Tester", startRounded());
    qrv.CreationDate = startRounded();
    // Both projects are finished before they are copied into the set; a field assigned to search
    // or qrv after this line would not reach d.Projects.
    d.Projects = {search, qrv};
    // se and qp refer into d.Projects, which nothing extends after this point, so they stay valid
    // to the end of the function.
    const Project& se = d.Projects[0];
    const Project& qp = d.Projects[1];

    // 4. The test cases.
    auto dayAgo = [] { return timeutil::AddDate(startUTC(), 0, 0, -1); };
    // These are lambdas rather than stored times, so each case reads the clock when it is built
    // and gets its own creation date.
    auto twoDaysAgo = [] { return timeutil::AddDate(startUTC(), 0, 0, -2); };
    auto twoHoursAgo = [] { return startUTC().Add(std::chrono::hours(-2)); };
    auto localDayAgo = [] { return timeutil::AddDate(startLocal(), 0, 0, -1); };
    // Serves as the start of three case names and as the full name of a sequence in step 7.
    const std::string install = "Install " + engine;

    // The twelve cases of the first project come first and take positions 0 to 11; step 6 names
    // them by these numbers. This one is the only case that carries labels.
    d.Cases.push_back(testCase(se,
                               {"Change Theme",
                                "The colour theme of the result pages is changed through the side menu.",
                                {pageOpenWithout("dark")},
                                {{"Search for any keyword.", "A page of results is shown."},
                                 {"Open the side menu with the button in the top right corner.",
                                  "The side menu slides in and lists the themes."},
                                 {"Pick the dark theme.", "The page is shown in the dark theme at once."}},
                                5},
                               FreshVersions(setD), dayAgo(), {highPriority, lowPriority}));
    d.Cases.push_back(testCase(se,
                               {"Search for Websites",
                                "A keyword search for websites.",
                                {pageOpenWithout("light")},
                                {{"Type \"open source test tools\" into the search box and press Enter.",
                                  "Results matching the keywords are listed."},
                                 {"Open the first result.", "The website of the first result opens."}},
                                5},
                               FreshVersions(setE), dayAgo()));
    d.Cases.push_back(
        testCase(se,
                 {"Search for Images",
                  "An image search narrowed down by colour.",
                  {pageOpenWithout("contrast")},
                  {{"Search for \"lighthouse\" and open the images tab.", "Images of lighthouses are shown."},
                   {"Choose the colour filter \"Blue\".", "Only mostly blue images are shown."}},
                  5},
                 FreshVersions(setI), dayAgo()));
    // This case has a single step, so its protocols hold one step result and the overall result
    // repeats it.
    d.Cases.push_back(
        testCase(se,
                 {"Search for Definitions",
                  "A search for the definition of a word.",
                  {pageOpenWithout("sepia")},
                  {{"Search for \"define serendipity\".", "A definition box above the results explains the word."}},
                  3},
                 FreshVersions(setE), dayAgo()));
    d.Cases.push_back(testCase(se,
                               {"Change Language",
                                "The language of the interface is changed in the settings.",
                                {pageOpen(), "The language French is not selected."},
                                {{"Open the side menu.", "The side menu is shown."},
                                 {"Open \"All settings\".", "The settings page is shown."},
                                 {"Choose \"French\" as the interface language.", "The language list shows French."},
                                 {"Save the settings.", "The interface is shown in French."}},
                                7},
                               FreshVersions(setL), dayAgo()));
    // The only case dated two days back; with the cases dated one day and two hours back, the
    // first project's list shows three different ages.
    d.Cases.push_back(
        testCase(se,
                 {install + " for Chrome",
                  "The search engine is added to Chrome as an extension.",
                  {pageOpen()},
                  {{"Open the extension's page in the Chrome web store.", "The extension's page is shown."},
                   {"Click \"Add to Chrome\".", "Chrome asks whether to add the extension."},
                   {"Confirm with \"Add extension\".", "The extension's icon appears in the toolbar."},
                   {"Press Alt+Shift+S.", "The extension's search pop-up opens."}},
                  8},
                 FreshVersions(setD), twoDaysAgo()));
    d.Cases.push_back(testCase(se,
                               {"Change Font Size",
                                "The font size of the result pages is changed in the settings.",
                                {pageOpen(), "The font size \"Medium\" is selected."},
                                {{"Open the side menu.", "The side menu is shown."},
                                 {"Open \"All settings\".", "The settings page is shown."},
                                 {"Open the section \"Appearance\".", "The appearance settings are shown."},
                                 {"Choose the font size \"Large\".", "The preview text grows."},
                                 {"Save the settings.", "The result pages use the large font."}},
                                7},
                               FreshVersions(setE), dayAgo()));
    d.Cases.push_back(
        testCase(se,
                 {"Map",
                  "A place is searched and shown on a map with directions.",
                  {pageOpen()},
                  {{"Search for \"central station\".", "A map preview is shown above the results."},
                   {"Switch the map provider in the preview.", "The preview shows the other provider's map."},
                   {"Open the map.", "The map fills the page."},
                   {"Ask for directions from the current position.", "A route to the station is drawn."}},
                  5},
                 FreshVersions(setE), dayAgo()));
    // The first and the last step type the same text, before and after the setting is changed, so
    // the case shows that the switch makes the difference.
    d.Cases.push_back(testCase(se,
                               {"Enable Autosuggestion",
                                "Search suggestions are switched on in the settings.",
                                {pageOpen()},
                                {{"Type \"weath\" into the search box.", "No suggestions appear below the box."},
                                 {"Open the side menu.", "The side menu is shown."},
                                 {"Open \"All settings\".", "The settings page is shown."},
                                 {"Switch \"Search suggestions\" on.", "The switch shows on."},
                                 {"Save the settings and go back to the start page.", "The start page is shown."},
                                 {"Type \"weath\" into the search box.", "Suggestions such as \"weather\" appear."}},
                                6},
                               FreshVersions(setA), dayAgo()));
    {
        // "Search for Recipes": version 2 corrects the description of version 1.
        Case c;
        c.Name = "Search for Recipes";
        c.Project = se.ID();
        // Both versions use the same steps and the same date; they differ in number, message,
        // minor flag, description and versions under test.
        const Steps steps = {{"Search for \"pancake recipe\".", "Recipes for pancakes are listed with pictures."}};
        const Time created = dayAgo();
        // The newest version stands first. protocol relies on this order when it takes the last
        // entry as version 1.
        c.TestCaseVersions = {
            caseVersion(c, 2, "Correcting a spelling mistake", true, "A search for recipes", {pageOpen()}, steps, 3,
                        FreshVersions(setE), created),
            caseVersion(c, 1, "Initial test case created", false, "A search for receipts", {pageOpen()}, steps, 3,
                        FreshVersions(setB), created),
        };
        d.Cases.push_back(std::move(c));
    }
    d.Cases.push_back(testCase(se,
                               {install + " for Firefox",
                                "The search engine is added to Firefox as an add-on.",
                                {pageOpen()},
                                {{"Open the add-on's page on the Firefox add-on site.", "The add-on's page is shown."},
                                 {"Click \"Add to Firefox\".", "Firefox asks for the add-on's permissions."},
                                 {"Allow the permissions.", "Firefox reports that the add-on was added."},
                                 {"Close the report with \"Okay\".", "The add-on's icon appears in the toolbar."},
                                 {"Press Alt+Shift+S.", "The add-on's search pop-up opens."}},
                                3},
                               FreshVersions(setD), twoHoursAgo()));
    d.Cases.push_back(
        testCase(se,
                 {install + " for Microsoft Edge",
                  "The search engine becomes Microsoft Edge's search engine.",
                  {pageOpen()},
                  {{"Open Edge's settings for the address bar.", "The search engine settings are shown."},
                   {"Add " + engine + " and make it the default.", "It is listed as the default engine."},
                   {"Type a keyword into the address bar and press Enter.", "The results come from " + engine + "."}},
                  3},
                 FreshVersions(setD), twoHoursAgo()));

    // The 17 cases of the second project. They follow the twelve above, so entry i, counted from
    // 0, becomes cs[12 + i]: "Sign in" is cs[12] and "Print" is cs[28]. New entries belong at the
    // end, or the positions used in step 7 shift.
    const caseText quorvane[] = {
        {"Sign in",
         "Users sign in with their name and password.",
         {pageOpen()},
         {{"Click \"Sign in\" in the navigation bar.", "The sign-in dialog opens."},
          {"Enter the user name and password and confirm.", "The navigation bar shows the user's name."}},
         5},
        {"Sign out",
         "Signed-in users sign out.",
         {pageOpen()},
         {{"Open the user menu.", "The menu offers \"Sign out\"."},
          {"Click \"Sign out\".", "The navigation bar offers \"Sign in\" again."}},
         5},
        {"Registration",
         "Signed-in users register new accounts.",
         {pageOpen()},
         {{"Open the new-account page.", "The registration form is shown."},
          {"Fill in the form and register.", "The new account is listed among the users."}},
         5},
        {"Create a Project",
         "Signed-in users create projects.",
         {pageOpen()},
         {{"Open the new-project page.", "The project form is shown."},
          {"Enter a name and a description and create the project.", "The new project's dashboard is shown."}},
         5},
        {"Comment on a test case",
         "Members comment on test cases.",
         {pageOpen()},
         {{"Write a comment below a test case and send it.", "The comment is listed below the case."}},
         5},
        {"Comment on a test sequence",
         "Members comment on test sequences.",
         {pageOpen()},
         {{"Write a comment below a test sequence and send it.", "The comment is listed below the sequence."}},
         5},
        {"Create test case",
         "Test cases are created through the new-case page.",
         {pageOpen()},
         {{"Open the new-case page of a project.", "The case form is shown."},
          {"Fill in the form and save.", "The new case's page is shown."}},
         5},
        {"Add test steps",
         "Steps are added to a test case through the step dialog.",
         {pageOpen()},
         {{"Open the step dialog on the case form.", "The step dialog opens."},
          {"Enter an action and an expected result and add the step.", "The step is listed in the form."}},
         5},
        {"Edit a test case",
         "Test cases are changed through their edit page.",
         {pageOpen()},
         {{"Open the edit page of a case.", "The case form shows the newest version."},
          {"Change the description and save.", "A dialog asks for a commit message."},
          {"Enter a message and confirm.", "The case shows the new version."}},
         5},
        {"Execute a test case",
         "A test case is executed step by step.",
         {pageOpen()},
         {{"Start the execution of a case.", "The first step is shown."},
          {"Record a result for every step and finish.", "The protocol is listed among the protocols."}},
         5},
        {"Create test sequence",
         "Test sequences are created through the new-sequence page.",
         {pageOpen()},
         {{"Open the new-sequence page of a project.", "The sequence form is shown."},
          {"Fill in the form, choose cases and save.", "The new sequence's page is shown."}},
         5},
        {"Assign a test case",
         "Test cases are assigned to testers.",
         {pageOpen()},
         {{"Open the assign dialog of a case.", "The dialog lists the project's members."},
          {"Choose users and assign them.", "The users find the case among their tasks."}},
         5},
        {"Assign a test sequence",
         "Test sequences are assigned to testers.",
         {pageOpen()},
         {{"Open the assign dialog of a sequence.", "The dialog lists the project's members."},
          {"Choose users and assign them.", "The users find the sequence among their tasks."}},
         5},
        {"View protocols",
         "The protocols of a test are listed and shown.",
         {pageOpen()},
         {{"Choose a test in the protocol list.", "Its protocols are listed."},
          {"Open a protocol.", "The protocol's results are shown."}},
         5},
        {"time execution",
         "The timer of an execution is paused and continued.",
         {pageOpen()},
         {{"Start the execution of a case.", "The timer runs."},
          {"Pause the timer.", "The timer stops."},
          {"Continue the timer.", "The timer runs on from where it stopped."},
          {"Finish the execution.", "The protocol holds the time the timer showed."}},
         5},
        {"Versioning",
         "Older versions of a test are shown from its history.",
         {pageOpen()},
         {{"Open the history of a case.", "Every version is listed."},
          {"Open an older version.", "The case is shown as it was in that version."}},
         5},
        {"Print",
         "Tests are printed from their print view.",
         {pageOpen()},
         {{"Open the print view of a case.", "The printable page is shown."},
          {"Open the browser's print preview.", "The preview shows the case without navigation."},
          {"Print.", "The printout matches the preview."}},
         5},
    };
    for (const auto& t : quorvane) d.Cases.push_back(testCase(qp, t, d.qrvVariants, localDayAgo()));

    // 5. The memberships that belong to no project.
    d.UserMembers = decltype(d.UserMembers)::Make();
    // Only the first element spells out std::pair; the element type is deduced from it and the
    // others are converted. The deduction turns the literals into const char*, so names of
    // different lengths fit one type. The names and roles are those of the first project's
    // members, but the dates are not converted to local time.
    for (auto [name, roleName] : {std::pair{"default", "Supervisor"},
                                  {"admin", "Supervisor"},
                                  {"orvintalesko", "Tester"},
                                  {"perlaviken", "Manager"}})
        d.UserMembers.emplace(ActorID(name), UserMembership{ActorID(name), RoleName(roleName), startUTCRounded()});

    // 6. The case protocols.
    const auto& cs = d.Cases;
    // Names for the positions of step 4, in the order the cases were added. d.Cases does not grow
    // after this, so the references stay valid.
    const Case& theme = cs[0];
    const Case& websites = cs[1];
    const Case& images = cs[2];
    const Case& definitions = cs[3];
    const Case& language = cs[4];
    const Case& chrome = cs[5];
    const Case& fontSize = cs[6];
    const Case& map = cs[7];
    const Case& suggest = cs[8];
    const Case& recipes = cs[9];
    const Case& firefox = cs[10];
    const Case& edge = cs[11];
    using enum domain::test::Result;
    // Shared by the four protocols of the theme case, whose first two steps end alike each time;
    // only the third step decides the outcome.
    const stepResult searched{Pass, "The results for the keyword appeared at once.", ""};
    const stepResult menuOpened{Pass, "The side menu slid in from the right.", ""};
    const std::string fontComment = "The preview text stayed small; the setting only took effect after a reload.";
    auto& ps = d.Protocols;
    ps.push_back(
        protocol(theme, 1, "v1018",
                 {searched, menuOpened, {Fail, "The page stayed in the light theme after picking the dark one.", ""}},
                 Fail, "", 5));
    ps.push_back(protocol(theme, 2, "v1018",
                          {searched,
                           menuOpened,
                           {PartiallySuccessful, "Only the result list turned dark; the header stayed light.",
                            "The header turns dark after a reload."}},
                          PartiallySuccessful, "The theme is applied in two steps.", 5));
    // The one protocol with 2 other minutes instead of 5, so it adds up to 3 × 5 + 2 = 17 minutes.
    ps.push_back(
        protocol(theme, 3, "v1018", {searched, menuOpened, {Pass, "The page turned dark at once.", ""}}, Pass, "", 2));
    ps.push_back(
        protocol(theme, 4, "v1018", {searched, menuOpened, {Pass, "The page turned dark at once.", ""}}, Pass, "", 5));
    const stepResult listed{Pass, "Matching websites were listed.", ""};
    const stepResult opened{Pass, "The website of the first result opened.", ""};
    ps.push_back(protocol(websites, 1, "v1018", {listed, opened}, Pass, "", 5));
    ps.push_back(protocol(websites, 2, "v1018", {listed, opened}, Pass, "", 5));
    ps.push_back(protocol(websites, 3, "v1018", all(Pass, 2), Pass, "", 5));
    ps.push_back(protocol(language, 1, "v1018",
                          {{Pass, "", ""},
                           {Pass, "", ""},
                           {PartiallySuccessful, "", "French is offered only at the end of the list."},
                           {Pass, "", ""}},
                          PartiallySuccessful, "The language list is not sorted.", 5));
    ps.push_back(protocol(language, 2, "v1018", all(Pass, 4), Pass, "", 5));
    // The third step fails, so the fourth, saving the settings, is marked as not assessed. The
    // list still has four entries, one for each step.
    ps.push_back(
        protocol(language, 3, "v1018",
                 {{Pass, "", ""}, {Pass, "", ""}, {Fail, "The language list stayed empty.", ""}, {NotAssessed, "", ""}},
                 Fail, "", 5));
    ps.push_back(protocol(language, 4, "v1018", {{Pass, "", ""}, {Pass, "", ""}, {Pass, "", ""}, {NotAssessed, "", ""}},
                          Pass, "", 5));
    ps.push_back(protocol(fontSize, 1, "v1018", all(Pass, 5), Pass, "", 5));
    for (int nr : {2, 3}) {
        auto steps = all(Pass, 5);
        // Index 3 is the fourth step, choosing the large font; the other four stay passed, and the
        // overall result is set to Fail separately below.
        steps[3] = {Fail, "The preview text did not grow.", "The font size list reacts only to the keyboard."};
        ps.push_back(protocol(fontSize, nr, "v1018", steps, Fail, fontComment, 5));
    }
    ps.push_back(protocol(fontSize, 4, "v1018", all(Pass, 5), Pass, "", 5));
    // Protocol numbers start again at 1 for each case and are written out by hand, so a protocol
    // added here must take the next free one.
    for (auto [nr, variant] : {std::pair{1, "v1018"}, {2, "v1018"}, {3, "v1018"}, {4, "v1008"}})
        ps.push_back(protocol(suggest, nr, variant, all(Pass, 6), Pass, "", 5));
    // The first step fails in all three runs, so the colour filter of the second step is not
    // assessed.
    for (auto [nr, variant] : {std::pair{1, "v1001"}, {2, "v1018"}, {3, "v510"}})
        ps.push_back(protocol(
            images, nr, variant,
            {{Fail, "The images tab showed web results instead of images.", ""}, {NotAssessed, "", ""}}, Fail, "", 5));
    ps.push_back(protocol(firefox, 1, "v1018",
                          {{Pass, "The add-on's page opened.", ""},
                           {Pass, "Firefox asked for the permissions.", ""},
                           {Pass, "Firefox reported the add-on as added.", ""},
                           {Pass, "The icon appeared in the toolbar.", ""},
                           {Pass, "The search pop-up opened.", ""}},
                          Pass, "", 5));
    ps.push_back(protocol(chrome, 1, "v1018",
                          {{Pass, "The extension's page opened.", ""},
                           {Pass, "Chrome asked whether to add the extension.", ""},
                           {Pass, "The icon appeared in the toolbar.", ""},
                           {Pass, "The search pop-up opened.", ""}},
                          Pass, "", 5));
    ps.push_back(
        protocol(edge, 1, "v1018",
                 {{Pass, "The search engine settings opened.", ""},
                  {Fail, "The engine could be added but not made the default.", "The button stays greyed out."},
                  {PartiallySuccessful, "Searches from the address bar went to the former default.",
                   "Only after a restart of the browser were results shown from " + engine + "."}},
                 PartiallySuccessful, "Making the engine the default needs a restart of the browser.", 5));
    ps.push_back(protocol(definitions, 1, "v1018", {{PartiallySuccessful, "", ""}}, PartiallySuccessful, "", 5));
    ps.push_back(
        protocol(definitions, 2, "v1018", {{Fail, "No definition box was shown above the results.", ""}}, Fail, "", 5));
    ps.push_back(protocol(map, 1, "v1018", all(Pass, 4), Pass, "", 5));
    ps.push_back(protocol(map, 2, "v1018",
                          {{Pass, "", ""}, {Pass, "", ""}, {Fail, "The map stayed grey.", ""}, {NotAssessed, "", ""}},
                          Fail, "", 5));
    ps.push_back(protocol(map, 3, "v1018",
                          {{Pass, "", ""}, {Pass, "", ""}, {Pass, "", ""}, {Fail, "No route was drawn.", ""}}, Fail, "",
                          5));
    // The recipe case lists version 2 first, so protocol takes the second entry and both records
    // belong to version 1.
    ps.push_back(protocol(recipes, 1, "v1018", all(Pass, 1), Pass, "", 5));
    ps.push_back(protocol(recipes, 2, "v1018", {{Fail, "Results about receipts were listed instead of recipes.", ""}},
                          Fail, "", 5));

    // 7. The sequences, their cases copied from the finished case records.
    auto seAgo = [] { return timeutil::AddDate(startUTC(), -4, -2, -1); };
    // Counted from local time like the cases of the second project; the first project's sequences
    // use seAgo, which leaves the zone as it is.
    auto qrvAgo = [] { return timeutil::AddDate(startLocal(), -4, -2, -1); };
    // The first case of the second project, right after positions 0 to 11. Both sequences of that
    // project begin with it.
    const Case& signIn = cs[12];
    {
        Sequence s = sequence(se, "Searching");
        const std::string description = "This sequence tests the feature searching.";
        // Newest first, as with the cases: version 2 has five cases and puts the map between
        // definitions and recipes, version 1 has the four without it.
        s.SequenceVersions = {
            sequenceVersion(s, 2, "Add test case \"Map\"", description, {websites, images, definitions, map, recipes},
                            se.Versions, 0, seAgo()),
            sequenceVersion(s, 1, "Initial test sequence created", description,
                            {websites, images, definitions, recipes}, se.Versions, 0, seAgo()),
        };
        d.Sequences.push_back(std::move(s));
    }
    {
        Sequence s = sequence(se, "Settings");
        const std::string description = "This sequence tests the settings.";
        // Version 1 is empty, without cases and without versions under test; version 2 brings in
        // all four cases.
        s.SequenceVersions = {
            sequenceVersion(s, 2, "Add test Cases", description, {theme, language, fontSize, suggest}, se.Versions, 0,
                            seAgo()),
            sequenceVersion(s, 1, "Initial test sequence created", description, {}, {}, 0, seAgo()),
        };
        d.Sequences.push_back(std::move(s));
    }
    {
        Sequence s = sequence(se, install);
        s.SequenceVersions = {
            sequenceVersion(s, 1, "Initial test sequence created",
                            "This sequence tests the installation of " + engine + " on different browsers.",
                            {chrome, firefox, edge}, {}, 0, seAgo())};
        d.Sequences.push_back(std::move(s));
    }
    {
        Sequence s = sequence(qp, "Assign");
        s.SequenceVersions = {sequenceVersion(s, 1, "Initial test sequence created",
                                              "This sequence tests the assignment of test cases and test sequences.",
                                              {signIn, cs[25], cs[26]}, d.qrvVariants, 21, qrvAgo())};
        d.Sequences.push_back(std::move(s));
    }
    {
        Sequence s = sequence(qp, "Comment");
        // cs[16] and cs[17] are entries 4 and 5 of the second project's table, counted from 0, the
        // two cases about comments: 12 + 4 = 16.
        s.SequenceVersions = {
            sequenceVersion(s, 1, "Initial test sequence created",
                            "This sequence tests the ability to comment on test cases and test sequences.",
                            {signIn, cs[16], cs[17]}, d.qrvVariants, 21, qrvAgo())};
        d.Sequences.push_back(std::move(s));
    }
    return d;
}

// The set is built at the first call; C++ makes concurrent first calls wait for the one that
// builds, and the object lives until the program ends. All dates are therefore as old as that
// first call. The first call must not come from another file's static initialisers, because the
// tables and labels above may not be set up yet by then.
const DataSet& Get() {
    static const DataSet data = Build();
    return data;
}

}  // namespace qrv::store::dummydata
