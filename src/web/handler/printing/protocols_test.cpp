/*
 * Runs the download and print handlers against fake stores and checks the status, the headers and
 * the PDF read back from the body. The Downloads fixture stores one case with its protocols, and
 * SequenceDownloads builds a sequence on top of it. The helper post puts the loaded project, case
 * and sequence straight into the request's context, so the paths in these tests do not decide
 * which entities a handler sees. Tests steer the handlers through the shared fixture objects, by
 * changing the project's visibility, making a store fail or deleting a case, and such changes last
 * until they are undone.
 */
#include "web/handler/printing/protocols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pdf/readback_test.h"
#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/casefixture_test.h"

namespace qrv::web::handler::printing {
namespace {

namespace test = domain::test;
namespace id = domain::id;
namespace readback = platform::pdf::readback;
using casetest::MakeCase;
using casetest::MakeProject;
using ::testing::HasSubstr;
using ::testing::Not;

test::CaseExecutionProtocol caseProtocol(const test::Case& c, int version, int nr, std::string comment) {
    test::CaseExecutionProtocol p;
    p.TestVersion = id::NewTestVersionID(c.ID(), version);
    p.ProtocolNr = nr;
    p.Result = test::Pass;
    p.UserName = "tess";
    p.Comment = std::move(comment);
    // Versions stand newest first, so version n is at size - n: of two versions, 2 is at index 0
    // and 1 at index 1. The version must exist in the case, or the index falls outside the list.
    const auto& steps = c.TestCaseVersions[c.TestCaseVersions.size() - static_cast<std::size_t>(version)].Steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        test::StepExecutionProtocol s;
        s.Result = test::Pass;
        // Numbered from 1 like the printed steps, so a test can tell which result landed where.
        s.ObservedBehavior = "observed " + std::to_string(i + 1);
        p.StepProtocols.push_back(s);
    }
    return p;
}

// What a download answered: the status, the headers that matter and the file read back.
struct Download {
    int code = 0;
    std::string type, disposition, body;
    // Filled only for status 200; for a refusal it stays empty and body holds the answer.
    readback::File file;
};

// The project "owner/Shop" with the case "Login, Logout" of two versions and its protocols 3
// (version 1), 5 (version 2) and 9 (of a version 3 the case does not have).
class Downloads : public ::testing::Test {
protected:
    Downloads() {
        casetest::UseRealTemplates();
        // The default initializers of the members have run before this body, so project and both
        // stores can be used here, although they are declared further down.
        testCase = std::make_shared<test::Case>(MakeCase(*project, "Login, Logout", 2));
        cases->Put(*testCase);
        for (const auto& p : {caseProtocol(*testCase, 1, 3, "first"), caseProtocol(*testCase, 2, 5, "*second*")})
            (void)protocols->AddCaseProtocol(p, {});
        // Built for version 2, because caseProtocol looks up the steps of the version and there is
        // no third. Only afterwards is the id changed to version 3, which makes a protocol whose
        // version the case lacks.
        auto gone = caseProtocol(*testCase, 2, 9, "");
        gone.TestVersion = id::NewTestVersionID(testCase->ID(), 3);
        (void)protocols->AddCaseProtocol(gone, {});
    }

    Download post(const std::shared_ptr<Handler>& h, std::string target, std::string body,
                  std::shared_ptr<test::Sequence> sequence = nullptr, bool withCase = true) {
        auto r =
            http::NewRequest("POST", target, std::move(body), {{"Content-Type", "application/x-www-form-urlencoded"}});
        // The context belongs to this request and has to be filled before it is served, since the
        // handler takes its entities from there.
        auto& rc = context::Of(r);
        rc.AuthRan = true;
        rc.User = user;
        rc.Project = project;
        // Without a case the handler meets a request for which none was loaded.
        if (withCase) rc.Case = testCase;
        rc.Sequence = std::move(sequence);
        auto w = http::Serve(*Serve(h), r);
        Download d{
            w.Code(), w.ResultHeader().Get("Content-Type"), w.ResultHeader().Get("Content-Disposition"), w.Body(), {}};
        // Only a successful answer is a PDF; the body of a refusal is not and must not be given to
        // the reader.
        if (d.code == 200) {
            d.file = readback::Read(d.body);
            EXPECT_TRUE(d.file.checkOk) << d.file.check;
            for (int p = 1; p <= d.file.pages; ++p)
                EXPECT_THAT(d.file.pageTexts[p - 1], HasSubstr("Page " + std::to_string(p)));
        }
        return d;
    }

    std::shared_ptr<domain::project::Project> project = MakeProject();
    std::shared_ptr<domain::user::User> user;  // anonymous: the project is public
    std::shared_ptr<test::Case> testCase;
    std::shared_ptr<store::fakes::Cases> cases = std::make_shared<store::fakes::Cases>();
    std::shared_ptr<store::fakes::Protocols> protocols = std::make_shared<store::fakes::Protocols>();
};

TEST_F(Downloads, CaseProtocolChosenByNumberAndVersion) {
    struct Row {
        std::string target, body;
        int code;
        std::string disposition;  // for 200
        std::string inText;       // for 200: a line of the chosen protocol; else in the body
    };
    const std::string path = "/owner/Shop/protocols/testcases/Login%2C%20Logout/1/pdf";
    // Leading zeros and a sign are accepted: "03" is 3 and "%2B1" decodes to "+1", and the file
    // name shows the plain numbers. Well-formed numbers that name no protocol give 400, also when
    // number and version both exist but not together, as 5 with version 1. Values that are no
    // 32-bit number give 500, among them 2147483648, one above the largest, and a 5 followed by a
    // zero byte.
    const std::vector<Row> rows = {
        {path, "protocolNr=5&testVersion=2", 200, "attachment; filename=\"Shop-Login Logout-2-5.pdf\"",
         "Comment: second"},
        {path, "protocolNr=03&testVersion=%2B1", 200, "attachment; filename=\"Shop-Login Logout-1-3.pdf\"",
         "Comment: first"},
        // The body before the query.
        {path + "?protocolNr=3&testVersion=1", "protocolNr=5&testVersion=2", 200,
         "attachment; filename=\"Shop-Login Logout-2-5.pdf\"", "ProtocolNr: 5"},
        {path + "?protocolNr=3&testVersion=1", "", 200, "attachment; filename=\"Shop-Login Logout-1-3.pdf\"",
         "ProtocolNr: 3"},
        {path, "", 400, "", "Protocol not found"},
        {path, "protocolNr=5&testVersion=1", 400, "", "We couldn't find the requested protocol"},
        {path, "protocolNr=5", 400, "", "Protocol not found"},
        {path, "protocolNr=-5&testVersion=-2", 400, "", "Protocol not found"},
        // Stored for a version the case does not have.
        {path, "protocolNr=9&testVersion=3", 400, "", "Protocol not found"},
        {path, "protocolNr=abc&testVersion=2", 500, "", "Not yet recognized error!"},
        {path, "protocolNr=5&testVersion=2x", 500, "", "Not yet recognized error!"},
        {path, "protocolNr=2147483648&testVersion=2", 500, "", "Not yet recognized error!"},
        {path, "protocolNr=5%00&testVersion=2", 500, "", "Not yet recognized error!"},
    };
    const auto h = std::make_shared<ProtocolCasePdf>(protocols);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target + " " + row.body);
        const auto d = post(h, row.target, row.body);
        // Fatal, because the checks below read the answer in different ways for 200 and for
        // refusals. The body is cut to keep the message short.
        ASSERT_EQ(d.code, row.code) << d.body.substr(0, 400);
        if (row.code != 200) {
            EXPECT_THAT(d.body, HasSubstr(row.inText));
            // A refusal must not carry the attachment header, or the browser would save the error
            // as a file.
            EXPECT_EQ(d.disposition, "");
            continue;
        }
        EXPECT_EQ(d.type, "application/pdf");
        EXPECT_EQ(d.disposition, row.disposition);
        // With the newline, the line has to end there, so "ProtocolNr: 5" does not match a longer
        // number that begins with 5.
        EXPECT_THAT(d.file.text, HasSubstr(row.inText + "\n"));
        EXPECT_THAT(d.file.text, HasSubstr("Login, Logout, Version: "));
    }
}

TEST_F(Downloads, RefusalsSendNoDocument) {
    const std::string path = "/owner/Shop/protocols/testcases/x/1/pdf";
    const auto h = std::make_shared<ProtocolCasePdf>(protocols);
    // No test case loaded.
    auto d = post(h, path, "protocolNr=5&testVersion=2", nullptr, false);
    // Serve returns the error of the entities before it checks permissions or asks the store.
    EXPECT_EQ(d.code, 500);
    EXPECT_EQ(d.body, "");
    // A private project and an anonymous visitor.
    project->Visibility = domain::visibility::Private;
    // The project is shared by pointer, so the change holds for the next request. The numbers are
    // those of a stored protocol, so only the permission can be the reason for the refusal.
    EXPECT_EQ(post(h, path, "protocolNr=5&testVersion=2").code, 403);
    // Has to be undone before the next step, which would otherwise end with 403 and never reach
    // the failing store.
    project->Visibility = domain::visibility::Public;
    // The store fails.
    protocols->FailNext(store::fakes::Protocols::Op::GetCaseExecutionProtocols, domain::errs::Error("disk gone"));
    d = post(h, path, "protocolNr=5&testVersion=2");
    EXPECT_EQ(d.code, 500);
    EXPECT_THAT(d.type, Not(HasSubstr("pdf")));
}

// The file name: project, test, version and number, commas dropped, then quoted and cleaned for
// the header.
TEST_F(Downloads, FileNamesOfOddTestNames) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Login, Logout", "attachment; filename=\"Shop-Login Logout-1-1.pdf\""},
        {"Say \"hi\" \\ bye", "attachment; filename=\"Shop-Say _hi_ _ bye-1-1.pdf\""},
        {"two\r\nlines", "attachment; filename=\"Shop-two  lines-1-1.pdf\""},
        {"Gr\u00fc\u00dfe, \u65e5\u672c",
         "attachment; filename=\"Shop-Gr__e __-1-1.pdf\"; "
         "filename*=UTF-8''Shop-Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC-1-1.pdf"},
    };
    for (const auto& [name, disposition] : rows) {
        SCOPED_TRACE(name);
        // Replaces the case of the fixture, which post loads into the next request. The path below
        // stays the same for every name, as the handler takes the name from the loaded case.
        testCase = std::make_shared<test::Case>(MakeCase(*project, name, 1));
        (void)protocols->AddCaseProtocol(caseProtocol(*testCase, 1, 1, ""), {});
        const auto d = post(std::make_shared<ProtocolCasePdf>(protocols), "/owner/Shop/protocols/testcases/x/1/pdf",
                            "protocolNr=1&testVersion=1");
        ASSERT_EQ(d.code, 200) << d.body.substr(0, 300);
        EXPECT_EQ(d.disposition, disposition);
    }
}

// A sequence of two cases, run as a sequence protocol listing three case protocols (the first
// case twice).
class SequenceDownloads : public Downloads {
protected:
    // The constructor of Downloads has run by now, so the project, the first case and both stores
    // are ready.
    SequenceDownloads() {
        other = MakeCase(*project, "Checkout \"fast\"", 1);
        cases->Put(other);
        sequence = std::make_shared<test::Sequence>();
        sequence->Name = "Buy, then pay";
        sequence->Project = project->ID();
        test::SequenceVersion v;
        v.VersionNr = 1;
        v.Description = "Buy *something* &amp; pay";
        sequence->SequenceVersions = {v};
        // The numbers 20 to 22 are apart from those the base fixture stored for the same case. The
        // first case stands at both ends, so the tests can tell printing in listed order from
        // grouping by case.
        listed = {caseProtocol(*testCase, 2, 20, "run one"), caseProtocol(other, 1, 21, "run two"),
                  caseProtocol(*testCase, 2, 22, "run three")};
        q.TestVersion = id::NewTestVersionID(id::NewTestID(project->ID(), sequence->Name, false), 1);
        q.ProtocolNr = 4;
        q.UserName = "tess";
        // Each protocol is stored under the same id that is entered in the sequence protocol; this
        // link is what the download follows. The sequence protocol itself is stored last, when its
        // list is complete.
        for (const auto& p : listed) {
            (void)protocols->AddCaseProtocol(p, {});
            q.CaseExecutionProtocols.push_back(p.ID());
        }
        (void)protocols->AddSequenceProtocol(q, {});
    }

    // Ties the fake protocols to the fixture's cases on every call, so that a linked read finds
    // the cases. One fake plays both stores the handler needs.
    std::shared_ptr<Handler> handler() {
        protocols->CasesFrom(cases);
        return std::make_shared<ProtocolSequencePdf>(protocols, protocols);
    }
    const std::string path = "/owner/Shop/protocols/testsequences/Buy%2C%20then%20pay/4/pdf";

    test::Case other;
    std::shared_ptr<test::Sequence> sequence;
    std::vector<test::CaseExecutionProtocol> listed;
    test::SequenceExecutionProtocol q;
};

// The order of the pages must be that of the list in the sequence protocol, and a case that was
// run twice is printed twice.
TEST_F(SequenceDownloads, HeadThenEachCaseProtocolOnAPageOfItsOwn) {
    const auto d = post(handler(), path, "protocolNr=4&testVersion=1", sequence);
    ASSERT_EQ(d.code, 200) << d.body.substr(0, 400);
    EXPECT_EQ(d.disposition, "attachment; filename=\"Shop-Buy then pay-1-4.pdf\"");
    // The head and three case protocols. Fatal, because the pages are indexed below.
    ASSERT_EQ(d.file.pages, 4);
    EXPECT_THAT(d.file.pageTexts[0], HasSubstr("Buy, then pay, Version: 1\n"));
    EXPECT_THAT(d.file.pageTexts[0], HasSubstr("Buy *something* &amp; pay\n")) << "a description is printed as stored";
    const char* heads[] = {"Login, Logout, Version: 2", "Checkout \"fast\", Version: 1", "Login, Logout, Version: 2"};
    const char* comments[] = {"Comment: run one", "Comment: run two", "Comment: run three"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(d.file.pageTexts[i + 1], HasSubstr(std::string(heads[i]) + "\n"));
        EXPECT_THAT(d.file.pageTexts[i + 1], HasSubstr(std::string(comments[i]) + "\n"));
    }
    // The case protocols and their cases are read at once, by their links.
    EXPECT_EQ(protocols->Calls(store::fakes::Protocols::Op::GetLinkedCaseProtocols), 1);
}

// A listed case protocol whose case was deleted (and perhaps made again under its name) is
// printed from what it recorded, never with the steps or description of another case.
TEST_F(SequenceDownloads, ADeletedCasesProtocolIsPrintedFromWhatItRecorded) {
    // The two fakes keep their own state: the case is removed from one, and the other has to be
    // told, so that it reports the protocols as those of a deleted case.
    ASSERT_TRUE(cases->Delete(*testCase));
    protocols->CaseDeleted(testCase->ID());
    // The order matters: the second round builds on the first, with the case still deleted and a
    // new one added under the same name.
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "made again" : "deleted");
        if (madeAgain) {
            test::Case again = test::NewTestCase(testCase->Name, "the new case", {}, {}, {},
                                                 domain::duration::NewDuration(0, 1, 0), project->ID());
            again.TestCaseVersions.front().Steps = {test::Step{"NEW step", "NEW expectation", 1}};
            // The new case gets a version 2 as well, at the front because the newest stands first.
            // A lookup by name and version would thus succeed and print the "NEW" texts, which is
            // what the checks below rule out.
            auto v2 = again.TestCaseVersions.front();
            v2.VersionNr = 2;
            v2.Description = "the new case, again";
            again.TestCaseVersions.insert(again.TestCaseVersions.begin(), v2);
            ASSERT_TRUE(cases->Add(again));
        }
        const auto d = post(handler(), path, "protocolNr=4&testVersion=1", sequence);
        ASSERT_EQ(d.code, 200) << d.body.substr(0, 400);
        ASSERT_EQ(d.file.pages, 4);
        // Page 0 is the head and page 2 the other case; pages 1 and 3 hold the two runs of the
        // deleted one.
        for (int page : {1, 3}) {
            const std::string& text = d.file.pageTexts[page];
            EXPECT_THAT(text, HasSubstr("Login, Logout, Version: 2\n"));
            EXPECT_THAT(text, HasSubstr(page == 1 ? "Comment: run one\n" : "Comment: run three\n"));
            EXPECT_THAT(text, HasSubstr("This test case was deleted; its description and steps are no longer stored."));
            EXPECT_THAT(text, HasSubstr("Actual: observed 1\n"));
            EXPECT_THAT(text, HasSubstr("Actual: observed 2\n"));
            EXPECT_THAT(text, Not(HasSubstr("NEW")));
            EXPECT_THAT(text, Not(HasSubstr("the new case")));
            // The whole label is missing, not just its text, unlike in a protocol whose case is
            // there but lacks the step.
            EXPECT_THAT(text, Not(HasSubstr("Expected:")));
            EXPECT_THAT(text, Not(HasSubstr("do 1")));
        }
        // The case that stays is printed with its own version.
        EXPECT_THAT(d.file.pageTexts[2], HasSubstr("Checkout \"fast\", Version: 1\n"));
        EXPECT_THAT(d.file.pageTexts[2], HasSubstr("Expected: see 1\n"));
        // The notice belongs to the deleted case alone and must not spread to its neighbour in the
        // same document.
        EXPECT_THAT(d.file.pageTexts[2], Not(HasSubstr("deleted")));
    }
}

TEST_F(SequenceDownloads, AMissingCaseProtocolOrCaseSendsNoDocument) {
    // The sequence has one version, so 2 is out of range; in the next request the absent version
    // counts as 0. Both are refused before the linked protocols are read.
    EXPECT_EQ(post(handler(), path, "protocolNr=4&testVersion=2", sequence).code, 400);
    EXPECT_EQ(post(handler(), path, "protocolNr=4", sequence).code, 400);

    protocols->FailNext(store::fakes::Protocols::Op::GetLinkedCaseProtocols, domain::errs::Error("gone"));
    auto d = post(handler(), path, "protocolNr=4&testVersion=1", sequence);
    EXPECT_EQ(d.code, 500);
    EXPECT_THAT(d.body, HasSubstr("Not yet recognized error!"));

    // The handler holds no store of cases, so this failure reaches it through the linked read.
    cases->FailNext(store::fakes::Cases::Op::Get, domain::errs::Error("gone"));
    EXPECT_EQ(post(handler(), path, "protocolNr=4&testVersion=1", sequence).code, 500);

    // The second case is no longer stored: nothing of the first one goes out either.
    auto without = std::make_shared<store::fakes::Cases>();
    // Only the first case is stored here, and the second is not marked as deleted either. That is
    // neither of the two outcomes the handler can print, so it gives up the whole document.
    without->Put(*testCase);
    protocols->CasesFrom(without);
    // Made directly, because handler() would tie the protocols to the full set of cases again.
    d = post(std::make_shared<ProtocolSequencePdf>(protocols, protocols), path, "protocolNr=4&testVersion=1", sequence);
    EXPECT_EQ(d.code, 500);
    EXPECT_THAT(d.type, Not(HasSubstr("pdf")));
}

TEST_F(Downloads, PrintViewsHandTheSelectionToTheirScript) {
    struct Row {
        std::shared_ptr<Handler> h;
        std::string cookie;
        std::vector<std::string> inBody;
    };
    // A selection counts only on the page of its own kind: with a sequence selected, the page for
    // cases gets an empty data-selected, and so does a page without a cookie. The percent-encoded
    // name reaches the attribute as it stands in the cookie, and markup in it is escaped.
    const std::vector<Row> rows = {
        {std::make_shared<CaseProtocolsGet>(),
         "selected=Login%2C%20Logout; type=testcases",
         {"data-kind=\"testcases\"", "data-selected=\"Login%2C%20Logout\""}},
        {std::make_shared<CaseProtocolsGet>(),
         "selected=Buy; type=testsequences",
         {"data-kind=\"testcases\"", "data-selected=\"\""}},
        {std::make_shared<SequenceProtocolsGet>(),
         "selected=Buy; type=testsequences",
         {"data-kind=\"testsequences\"", "data-selected=\"Buy\""}},
        {std::make_shared<SequenceProtocolsGet>(), "", {"data-kind=\"testsequences\"", "data-selected=\"\""}},
        {std::make_shared<CaseProtocolsGet>(),
         "selected=<b>x</b>; type=testcases",
         {"data-selected=\"&lt;b&gt;x&lt;/b&gt;\""}},
    };
    for (const auto& row : rows) {
        // Each row runs twice, as a fragment and as a full page; the selection must be there in
        // both.
        for (const std::string fragment : {"?fragment=true", ""}) {
            SCOPED_TRACE(row.cookie + fragment);
            // The path is the one for cases in every row, also for the sequence page, since the
            // handler object is served directly and decides the kind.
            auto r = http::NewRequest("GET", "/owner/Shop/protocols/testcases/print" + fragment, "",
                                      {{"Cookie", row.cookie}});
            auto& rc = context::Of(r);
            rc.AuthRan = true;
            rc.Project = project;
            auto w = http::Serve(*Serve(row.h), r);
            ASSERT_EQ(w.Code(), 200) << w.Body();
            for (const auto& want : row.inBody) EXPECT_THAT(w.Body(), HasSubstr(want));
            // Only the full page may contain the html element; a fragment is meant to be placed
            // into a page that has one.
            EXPECT_EQ(casetest::Contains(w.Body(), "<html"), fragment.empty());
        }
    }
    // The print view checks the same permission as the downloads: once the project is private, a
    // request without a user is refused.
    project->Visibility = domain::visibility::Private;
    auto r = http::NewRequest("GET", "/owner/Shop/protocols/testcases/print");
    context::Of(r).Project = project;
    EXPECT_EQ(http::Serve(*Serve(std::make_shared<CaseProtocolsGet>()), r).Code(), 403);
}

}  // namespace
}  // namespace qrv::web::handler::printing
