/*
 * Runs the CasePut handler against in-memory fakes and checks its answers together with what the
 * store holds afterwards. A test builds a JSON body with Edit, changes the fields it is about, and
 * sends it through put() with a user and a loaded copy of the case; stored() then reads the result
 * back. The tests cover which edits add a version, what goes into it, renames, refusals, and edits
 * based on an outdated read. The last two tests send requests from several threads, where one save
 * may win and the others must get 409. SetUp stores a fresh one-version case, so call counts start
 * anew in each test.
 */
#include "web/handler/update/cases.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::update {
namespace {

using namespace casetest;

// The newest version the edits are compared with: description "desc", precondition "p1", SUT
// version 1.0 with Linux and Windows, 1 h 30 min 20 s, steps a→b and c→d.
test::Case baseCase(const project::Project& p) {
    // The 20 seconds have no field in the edit body, which sends hours and minutes only. The row
    // "nothing" below therefore also shows that seconds the form cannot express do not count as a
    // change.
    auto c = test::NewTestCase("Login", "desc", {test::Precondition{.Content = "p1"}}, {}, {},
                               domain::duration::NewDuration(1, 30, 20), p.ID());
    auto& v = c.TestCaseVersions.front();
    v.Versions["1.0"] = std::make_shared<project::Version>(
        project::Version{.Name = "1.0", .Variants = {project::Variant{"Linux"}, project::Variant{"Windows"}}});
    v.Steps = {test::Step{"a", "b", 1}, test::Step{"c", "d", 2}};
    v.Tester["tess"] = MakeUser("tess");
    return c;
}

// The edit body that repeats baseCase exactly; each field can be replaced.
struct Edit {
    // Each field holds raw JSON text, not a plain value, so strings carry their own quotes. That
    // lets a test put in null, a number too large for an integer or a wrong type without another
    // helper.
    std::string name = R"("Login")";
    std::string description = R"("desc")";
    std::string preconditions = R"(["p1"])";
    std::string sut = R"({"1.0": {"Name": "1.0", "Variants": [{"Name": "Linux"}, {"Name": "Windows"}]}})";
    std::string hours = "1", minutes = "30";
    std::string steps = R"([{"ID": 1, "Actual": "a", "Expected": "b"}, {"ID": 2, "Actual": "c", "Expected": "d"}])";
    std::string labels = "[]";
    std::string message = R"("")";
    std::string minor = "false";

    // Joins the fields without escaping or checking them, so a malformed field gives a malformed
    // body. The text ends with the brace that closes the outer object; tests that add a top-level
    // key cut off this last character and append their own ending.
    std::string JSON() const {
        return R"({"IsMinor": )" + minor + R"(, "InputCommitMessage": )" + message +
               R"(, "Data": {"InputTestCaseName": )" + name + R"(, "InputTestCaseDescription": )" + description +
               R"(, "InputTestCasePreconditions": )" + preconditions + R"(, "InputTestCaseLabels": )" + labels +
               R"(, "InputHours": )" + hours + R"(, "InputMinutes": )" + minutes + R"(, "InputTestCaseSUTVersions": )" +
               sut + R"(, "InputSteps": )" + steps + "}}";
    }
};

// Holds one project, one fake case store and one fake comment store for a test. A handler is built
// anew for each request, so the only state carried from one request to the next is in the fakes.
class CaseUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealTemplates();
        project = MakeProject();
        cases = std::make_shared<store::fakes::Cases>();
        // The same object under two types: the handler gets it as a CaseStore, while the tests use
        // cases for Put, Calls and FailNext.
        store = cases;
        comments = std::make_shared<store::fakes::Comments>();
        cases->Put(baseCase(*project));
    }

    // The case as the loader puts it into the request: read from the store.
    std::shared_ptr<test::Case> loaded(const std::string& name = "Login") {
        // Returns a separate Case object, so a test can keep an old read while the store moves on;
        // the stale-read tests depend on this. A missing case gives nullptr, but a failing read is
        // not checked for here.
        auto c = cases->Get(domain::id::NewTestID(project->ID(), name, true));
        return *c ? std::make_shared<test::Case>(**c) : nullptr;
    }

    // A null user makes the request anonymous. The getter is the reader handed to CasePut as its
    // last argument; without one the case store itself is used, and a test passes its own to
    // control the moment of a read.
    http::ResponseRecorder put(const std::string& body, std::shared_ptr<domain::user::User> user,
                               std::shared_ptr<test::Case> c,
                               std::shared_ptr<store::CaseOutlineReader> getter = nullptr) {
        // The address names Login in every request, even after a rename. Which case is edited is
        // decided by the object c put into the request.
        auto r = MakeRequest("PUT", "/owner/Shop/testcases/Login/update?fragment=true", body, std::move(user), project,
                             std::move(c));
        http::ResponseRecorder w;
        CasePut handler(store, store, comments, getter ? getter : store);
        Answer(handler.Serve(w, r, GetContextEntities(r)), w, r);
        return w;
    }
    http::ResponseRecorder put(const std::string& body) { return put(body, MakeUser("owner"), loaded()); }

    // Gives nullopt both for a missing case and for a failed read. Several checks below
    // dereference the result directly and so need the case to exist under that name.
    std::optional<test::Case> stored(const std::string& name = "Login") {
        auto c = cases->Get(domain::id::NewTestID(project->ID(), name, true));
        return c ? *c : std::nullopt;
    }

    std::shared_ptr<project::Project> project;
    std::shared_ptr<store::fakes::Cases> cases;
    std::shared_ptr<CaseStore> store;
    std::shared_ptr<store::fakes::Comments> comments;
};

// Applies one change per row to a body that otherwise repeats the stored case. Every row answers
// 201; what differs is whether a second version is stored.
TEST_F(CaseUpdate, WhichChangesMakeANewVersion) {
    struct Row {
        const char* what;
        std::function<void(Edit&)> change;
        bool newVersion;
    };
    const Row rows[] = {
        {"nothing", [](Edit&) {}, false},
        {"commit message", [](Edit& e) { e.message = R"("typo fixed")"; }, false},
        {"minor flag", [](Edit& e) { e.minor = "true"; }, false},
        {"labels", [](Edit& e) { e.labels = R"([{"Name": "smoke"}])"; }, false},
        {"step indexes",
         [](Edit& e) {
             // Both steps carry ID 7 where the stored ones have 1 and 2, yet no version is added:
             // texts and order count, the sent IDs do not.
             e.steps = R"([{"ID": 7, "Actual": "a", "Expected": "b"}, {"ID": 7, "Actual": "c", "Expected": "d"}])";
         },
         false},
        {"SUT versions in another key order",
         [](Edit& e) { e.sut = R"({"1.0": {"Variants": [{"Name": "Linux"}, {"Name": "Windows"}], "Name": "1.0"}})"; },
         false},
        {"description", [](Edit& e) { e.description = R"("other")"; }, true},
        {"description with blanks", [](Edit& e) { e.description = R"("  desc ")"; }, true},
        {"precondition text", [](Edit& e) { e.preconditions = R"(["p2"])"; }, true},
        {"precondition added", [](Edit& e) { e.preconditions = R"(["p1", "p2"])"; }, true},
        {"preconditions absent", [](Edit& e) { e.preconditions = "null"; }, true},
        {"variants swapped",
         [](Edit& e) { e.sut = R"({"1.0": {"Name": "1.0", "Variants": [{"Name": "Windows"}, {"Name": "Linux"}]}})"; },
         true},
        {"variant removed", [](Edit& e) { e.sut = R"({"1.0": {"Name": "1.0", "Variants": [{"Name": "Linux"}]}})"; },
         true},
        {"SUT version added",
         [](Edit& e) {
             e.sut =
                 R"({"1.0": {"Name": "1.0", "Variants": [{"Name": "Linux"}, {"Name": "Windows"}]}, "2.0": {"Name": "2.0"}})";
         },
         true},
        {"SUT version renamed inside",
         [](Edit& e) { e.sut = R"({"1.0": {"Name": "2.0", "Variants": [{"Name": "Linux"}, {"Name": "Windows"}]}})"; },
         true},
        {"90 minutes instead of 1 h 30",
         [](Edit& e) {
             // 0 h 90 min is the same length of time as 1 h 30 min, but it counts as a change
             // while the unchanged 1 and 30 do not. The comparison thus goes by the two fields,
             // not by the total.
             e.hours = "0";
             e.minutes = "90";
         },
         true},
        {"hours", [](Edit& e) { e.hours = "2"; }, true},
        {"steps swapped",
         [](Edit& e) {
             // The IDs stay 1 and 2 while the contents trade places, so a comparison that ignored
             // the order of the texts would miss this change.
             e.steps = R"([{"ID": 1, "Actual": "c", "Expected": "d"}, {"ID": 2, "Actual": "a", "Expected": "b"}])";
         },
         true},
        {"expected result",
         [](Edit& e) {
             // Differs from the stored step only in the capital B, which shows that the comparison
             // heeds upper and lower case.
             e.steps = R"([{"ID": 1, "Actual": "a", "Expected": "B"}, {"ID": 2, "Actual": "c", "Expected": "d"}])";
         },
         true},
        {"step removed", [](Edit& e) { e.steps = R"([{"ID": 1, "Actual": "a", "Expected": "b"}])"; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        cases->Put(baseCase(*project));  // back to one version
        // Taken after Put and before the request, so the difference below counts only what the
        // handler itself added, whatever earlier rows did.
        const int adds = cases->Calls(store::fakes::Cases::Op::Add);
        Edit e;
        row.change(e);
        auto w = put(e.JSON());
        ASSERT_EQ(w.Code(), 201) << w.Body();
        // The header is sent also when the name stays the same, so a client can read it after any
        // successful save.
        EXPECT_EQ(w.Header().Get("newName"), "Login");
        auto c = stored();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->TestCaseVersions.size(), row.newVersion ? 2u : 1u);
        EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), adds + (row.newVersion ? 1 : 0))
            << "an unchanged edit stores nothing";
        EXPECT_TRUE(Contains(w.Body(), row.newVersion ? "Version 2 of 2" : "Version 1 of 1")) << w.Body();
    }
}

// Starts from three versions to check the numbering and the order: the new one gets number 4 and
// goes to the front, while number 1 stays at the back.
TEST_F(CaseUpdate, TheNewVersion) {
    auto three = MakeCase(*project, "Login", 3);
    three.TestCaseVersions.front().Tester["tess"] = MakeUser("tess");
    // Replaces the Login case that SetUp stored, so that the request loads the one with three
    // versions.
    cases->Put(three);
    Edit e;
    // Blanks around the description and the message are cut before storing. The table above still
    // expects a new version for "  desc ", so the cut does not turn such an edit into an unchanged
    // one.
    e.description = R"("  new text  ")";
    e.message = R"("  reworded  ")";
    e.minor = "true";
    // Minutes above 59 are accepted and carried over: 0 h 90 min is stored as 1 h 30 min 0 s.
    e.hours = "0";
    e.minutes = "90";
    ASSERT_EQ(put(e.JSON()).Code(), 201);
    auto c = stored();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->TestCaseVersions.size(), 4u);
    const auto& v = c->TestCaseVersions.front();
    EXPECT_EQ(v.VersionNr, 4);
    EXPECT_EQ(c->TestCaseVersions.back().VersionNr, 1);
    EXPECT_EQ(v.Description, "new text");
    EXPECT_EQ(v.Message, "reworded");
    EXPECT_TRUE(v.IsMinor);
    EXPECT_EQ(v.Duration, domain::duration::NewDuration(1, 30, 0));
    EXPECT_TRUE(v.Tester.empty()) << "testers are not carried over";
    // Steps come from the body, not from the previous version.
    EXPECT_EQ(v.Steps, (std::vector<test::Step>{{"a", "b", 1}, {"c", "d", 2}}));
}

// Sends edits that differ from the stored case in the name alone, so a success must move the case
// without adding a version, and a refusal must leave it under Login.
TEST_F(CaseUpdate, RenameAnswers) {
    // Takes up the name that the row "Other case" tries to use.
    cases->Put(MakeCase(*project, "Other case", 1));
    struct Row {
        std::string name;
        int code;
        const char* header;  // newName, or the message of the refusal
    };
    // The header value is percent-encoded, so "Login test" comes back as "Login%20test". Unlike
    // the description, a name keeps its outer blanks: " Spaced " is stored with them and answered
    // as "%20Spaced%20". With three characters, "abc" is one short of the minimum of four.
    const Row rows[] = {
        {"Login test", 201, "Login%20test"},
        {" Spaced ", 201, "%20Spaced%20"},
        {"abc", 400, "The name should contain at least four characters."},
        {"Other case", 400, "The given name already exists."},
        {"Log/in", 400, "forbidden character '/'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cases->Put(baseCase(*project));
        Edit e;
        // Marshal adds the quotes and any escapes, since Edit expects raw JSON.
        e.name = json::Marshal(row.name);
        const int renames = cases->Calls(store::fakes::Cases::Op::Rename);
        auto w = put(e.JSON());
        ASSERT_EQ(w.Code(), row.code) << w.Body();
        if (row.code == 201) {
            EXPECT_EQ(w.Header().Get("newName"), row.header);
            auto c = stored(row.name);
            ASSERT_TRUE(c) << "stored under the name as sent";
            EXPECT_EQ(c->TestCaseVersions.size(), 1u) << "a rename adds no version";
            EXPECT_FALSE(stored("Login"));
            // Moves the case back by calling the store directly, so that the next row starts with
            // a single case named Login. The call is not held against the next row, which reads
            // its own count of renames first.
            cases->Rename(c->ID(), domain::id::NewTestID(project->ID(), "Login", true));
        } else {
            EXPECT_TRUE(Contains(w.Body(), row.header)) << w.Body();
            EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Rename), renames) << "nothing is renamed";
            EXPECT_TRUE(stored("Login"));
        }
    }
}

// The table holds edits refused before anything is written. After it, the store itself is made to
// fail, first on the rename and then on adding the version, to check what is left behind in each
// case.
TEST_F(CaseUpdate, RefusedEdits) {
    struct Row {
        const char* what;
        std::string body;
        std::shared_ptr<domain::user::User> user;
        int code;
        const char* message;
    };
    Edit negative;
    negative.hours = "-1";
    Edit huge;
    // Twenty digits, about 10^20, exceed even an unsigned 64-bit integer (about 1.8 * 10^19). The
    // answer must still be the 400 for a bad duration, not the 500 for a body that cannot be read.
    huge.hours = "99999999999999999999";
    Edit beyond;
    // The first whole hour past the signed 64-bit range in nanoseconds: 2562048 * 3.6 * 10^12 is
    // about 9.2233728 * 10^18, while the limit is about 9.2233720 * 10^18. The number itself fits
    // an integer easily, so only a check of the resulting duration catches it.
    beyond.hours = "2562048";
    // A SUT version the project lacks, with a rename that must not happen either.
    Edit unknown;
    unknown.name = R"("Renamed case")";
    // The entry for 9.9 has the value null, so the refusal must name the version by its key. The
    // removed Windows variant is a valid change that must not be stored either.
    unknown.sut = R"({"1.0": {"Name": "1.0", "Variants": [{"Name": "Linux"}]}, "9.9": null})";
    const Row rows[] = {
        {"anonymous", Edit{}.JSON(), nullptr, 403, "Unauthorized"},
        {"a tester lacks EditCase", Edit{}.JSON(), MakeUser("tess"), 403, "Unauthorized"},
        {"empty body", "", MakeUser("owner"), 500, "Not yet recognized error!"},
        {"minor flag as a text", R"({"IsMinor": "true", "Data": {"InputTestCaseName": "Login"}})", MakeUser("owner"),
         500, "Not yet recognized error!"},
        {"negative hours", negative.JSON(), MakeUser("owner"), 400, "Invalid Test Duration"},
        {"hours beyond any integer", huge.JSON(), MakeUser("owner"), 400, "Invalid Test Duration"},
        {"hours beyond the nanosecond range", beyond.JSON(), MakeUser("owner"), 400, "Invalid Test Duration"},
        {"unknown SUT version", unknown.JSON(), MakeUser("owner"), 400, R"(The project has no SUT version "9.9")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int adds = cases->Calls(store::fakes::Cases::Op::Add);
        auto w = put(row.body, row.user, loaded());
        EXPECT_EQ(w.Code(), row.code) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), row.message)) << w.Body();
        EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), adds) << "nothing is stored";
        // Dereferencing stored() needs the case to be still named Login, which holds because no
        // refused edit may rename it.
        EXPECT_EQ(stored()->TestCaseVersions.size(), 1u);
    }
    // An absolute count works here because the fakes are new for this test and no successful
    // rename has been sent yet.
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Rename), 0);

    Edit renamed;
    renamed.name = R"("Renamed case")";
    // A plain store error on renaming answers 500, in contrast to the refusal of a held name
    // further down, which is the client's 400.
    cases->FailNext(store::fakes::Cases::Op::Rename, domain::errs::Error("locked"));
    auto w = put(renamed.JSON());
    EXPECT_EQ(w.Code(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Unable to rename test case")) << w.Body();
    EXPECT_TRUE(stored("Login"));

    // A name whose deleted case keeps protocols is refused by the store: the client's 400, with
    // its message, and nothing of the edit is stored.
    Edit onto;
    onto.name = R"("Gone case")";
    // Without a second change the edit would add no version anyway, and the unchanged Add count
    // below would prove nothing.
    onto.description = R"("changed too")";
    cases->FailNext(store::fakes::Cases::Op::Rename, store::DeletedCaseHoldsName("Gone case"));
    const int adds = cases->Calls(store::fakes::Cases::Op::Add);
    w = put(onto.JSON());
    EXPECT_EQ(w.Code(), 400) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "A deleted test case's protocols hold the name \"Gone case\"; choose another name."))
        << w.Body();
    EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), adds);
    EXPECT_TRUE(stored("Login"));
    EXPECT_EQ(stored()->TestCaseVersions.size(), 1u);

    // Keeps the name, so that the failure meets the adding of the version and not a rename.
    Edit changed;
    changed.description = R"("changed")";
    cases->FailNext(store::fakes::Cases::Op::Add, domain::errs::Error("disk full"));
    w = put(changed.JSON());
    EXPECT_EQ(w.Code(), 500);
    // The apostrophe appears as &#39; because the message is escaped for HTML in the page.
    EXPECT_TRUE(Contains(w.Body(), "Couldn&#39;t execute your edit as requested.")) << w.Body();
    EXPECT_EQ(stored()->TestCaseVersions.size(), 1u);
}

TEST_F(CaseUpdate, AStaleReadIsRefusedWith409) {
    // Read before the first edit and kept, as if a second request had been loaded at that time. No
    // BaseVersionNr is sent in this test, so the conflict has to be found by comparing this copy
    // with the store.
    auto old = loaded();
    Edit first;
    first.description = R"("first edit")";
    ASSERT_EQ(put(first.JSON()).Code(), 201);

    // A page built from version 1 sends its edit after version 2 was stored.
    Edit second;
    second.description = R"("second edit")";
    auto w = put(second.JSON(), MakeUser("owner"), old);
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "The test case has changed")) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), "reload")) << w.Body();
    auto c = stored();
    ASSERT_EQ(c->TestCaseVersions.size(), 2u);
    EXPECT_EQ(c->TestCaseVersions.front().Description, "first edit");

    // The case was renamed meanwhile: gone under the name the request read.
    auto beforeRename = loaded();
    Edit rename;
    rename.name = R"("Login renamed")";
    // Repeats the description of the newest version, so that this edit is a rename and nothing
    // else.
    rename.description = R"("first edit")";
    ASSERT_EQ(put(rename.JSON(), MakeUser("owner"), loaded()).Code(), 201);
    // The old copy still carries the name Login, under which the store now has nothing. That is
    // answered as a conflict, and the check below makes sure the refused save did not create Login
    // again.
    EXPECT_EQ(put(second.JSON(), MakeUser("owner"), beforeRename).Code(), 409);
    EXPECT_FALSE(stored("Login"));
}

TEST_F(CaseUpdate, TheVersionThePageShowed) {
    // Drops the outer closing brace and adds BaseVersionNr beside Data, not inside it. Both
    // arguments are raw JSON, so base can be text, null or a list as well as a number.
    auto withBase = [](const std::string& base, const std::string& description) {
        Edit e;
        e.description = description;
        std::string body = e.JSON();
        return body.substr(0, body.size() - 1) + R"(, "BaseVersionNr": )" + base + "}";
    };
    // Not a positive integer: refused, nothing stored.
    for (const char* bad : {"0", "-1", "1.5", "1e0", "\"1\"", "null", "true", "[1]", "2147483648"}) {
        SCOPED_TRACE(bad);
        const int adds = cases->Calls(store::fakes::Cases::Op::Add);
        // This form of put() loads the case anew for each request, so the loaded copy is current
        // and only the sent BaseVersionNr can cause the refusal. The last value, 2147483648, is
        // one more than a signed 32-bit integer holds.
        auto w = put(withBase(bad, R"("changed")"));
        EXPECT_EQ(w.Code(), 400) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), "Invalid testcase version.")) << w.Body();
        EXPECT_EQ(cases->Calls(store::fakes::Cases::Op::Add), adds);
    }
    EXPECT_EQ(stored()->TestCaseVersions.size(), 1u);

    ASSERT_EQ(put(withBase("1", R"("first edit")")).Code(), 201);
    // A page of version 1 saves after version 2 was stored, its loader reading version 2: 409.
    // A version above the newest never was: 400, as for other invalid values.
    struct Case {
        const char* base;
        int status;
        const char* message;
    };
    // Version 2 is the newest here. 2147483647 is the largest signed 32-bit integer, just below
    // the value refused above, and must still fail for naming a version that does not exist.
    for (const Case c : {Case{"1", 409, "The test case has changed"}, Case{"3", 400, "Invalid testcase version."},
                         Case{"2147483647", 400, "Invalid testcase version."}}) {
        SCOPED_TRACE(c.base);
        auto w = put(withBase(c.base, R"("second edit")"));
        EXPECT_EQ(w.Code(), c.status) << w.Body();
        EXPECT_TRUE(Contains(w.Body(), c.message)) << w.Body();
    }
    EXPECT_EQ(stored()->TestCaseVersions.size(), 2u);
    EXPECT_EQ(stored()->TestCaseVersions.front().Description, "first edit");
    // The key in another case, as every key of the body.
    Edit e;
    e.description = R"("second edit")";
    std::string body = e.JSON();
    // Base 2 matches the newest version, so this save succeeds and makes version 3; a key that
    // went unrecognized would leave the number unchecked.
    ASSERT_EQ(put(body.substr(0, body.size() - 1) + R"(, "baseversionnr": 2})").Code(), 201);
    EXPECT_EQ(stored()->TestCaseVersions.size(), 3u);
}

TEST_F(CaseUpdate, TwentySavesFromOneLoadedVersion) {
    // Twenty editors opened version 1. Half of the requests are loaded before any save, half
    // only after the first save landed, so their loaders read version 2: only the version the
    // page sent tells those apart.
    constexpr int kSaves = 20;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates. The values are read only after all threads are joined.
    std::vector<int> codes(kSaves, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSaves; ++i) {
        std::shared_ptr<test::Case> early = i % 2 == 0 ? loaded() : nullptr;
        // i and early are captured by value because they change or end with each turn of the loop.
        // The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i, early] {
            auto c = early;
            if (!c) {
                // The deadline keeps the test from hanging when no save ever succeeds; the thread
                // then goes on and the counts at the end fail instead.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (stored()->TestCaseVersions.size() < 2 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                c = loaded();
            }
            Edit e;
            // Each thread sends a different description, so no request can pass as an unchanged
            // edit.
            e.description = "\"edit " + std::to_string(i) + "\"";
            std::string body = e.JSON();
            codes[i] = put(body.substr(0, body.size() - 1) + R"(, "BaseVersionNr": 1})", MakeUser("owner"), c).Code();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 201), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kSaves - 1);
    EXPECT_EQ(stored()->TestCaseVersions.size(), 2u) << "one version added, made from version 1";
}

// The re-read waits until both requests have arrived at it, so that without the lock both
// would read version 1 and both would answer 201 while only one version is added.
struct MeetingGetter final : store::CaseOutlineReader {
    MeetingGetter(std::shared_ptr<CaseStore> s, std::shared_ptr<Meeting> m)
        : store(std::move(s)), meeting(std::move(m)) {}
    // Only this read waits for the other request; GetCaseVersion passes straight on to the store.
    std::expected<std::optional<store::CaseOutline>, Error> GetCaseOutline(const domain::id::TestID& id) override {
        meeting->Arrive();
        return store->GetCaseOutline(id);
    }
    std::expected<std::optional<test::CaseVersion>, Error> GetCaseVersion(const test::Case& c, int nr) override {
        return store->GetCaseVersion(c, nr);
    }
    std::shared_ptr<CaseStore> store;
    std::shared_ptr<Meeting> meeting;
};

TEST_F(CaseUpdate, TwoUpdatesOfOneCaseAtOnce) {
    // Both requests share one getter and so one meeting for two.
    auto getter = std::make_shared<MeetingGetter>(store, std::make_shared<Meeting>(2));
    int codes[2] = {0, 0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        auto c = loaded();
        threads[i] = std::thread([&, i, c] {
            Edit e;
            e.description = "\"edit " + std::to_string(i) + "\"";
            codes[i] = put(e.JSON(), MakeUser("owner"), c, getter).Code();
        });
    }
    for (auto& t : threads) t.join();
    // Either thread may win, so the codes are compared without regard to order: {409, 201} gives
    // the minimum 201 and the maximum 409, just as {201, 409} does.
    EXPECT_EQ(std::min(codes[0], codes[1]), 201);
    EXPECT_EQ(std::max(codes[0], codes[1]), 409);
    auto c = stored();
    ASSERT_EQ(c->TestCaseVersions.size(), 2u);
    // The stored text must come from the request that was told 201, not merely from one of the
    // two.
    EXPECT_EQ(c->TestCaseVersions.front().Description, "edit " + std::to_string(codes[0] == 201 ? 0 : 1));
}

}  // namespace
}  // namespace qrv::web::handler::update
