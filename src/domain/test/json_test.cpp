/*
 * Checks the JSON form of test cases, sequences and their execution protocols against literal
 * text: key order, null against empty, escapes, number forms and refused input. The tests build
 * records directly or with the constructors, marshal them and compare the whole text or a part of
 * it; the protocol tests also read text back into records. Creation dates are set to fixed times
 * where the full text is compared, because the constructors would leave it changing with the
 * clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/test/protocol.h"
#include "domain/test/test.h"

namespace qrv::domain::test {
namespace {

const id::ProjectID kProject(id::ActorID("team"), "Shop");

TEST(TestJSON, CaseFieldsInOrderWithNullForNeverFilledLists) {
    Case c;
    c.Id = 3;
    c.ProjectID = 9;
    c.Name = "Login <now>";
    c.Project = kProject;
    CaseVersion v;
    v.VersionNr = 1;
    // 1 h 30 min is 5400 s, expected below as 5400000000000 ns.
    v.Duration = duration::NewDuration(1, 30, 0);
    v.Case = id::NewTestID(kProject, "Login", true);
    v.CreationDate = timeutil::Time::FromUnix(0);
    auto b = std::make_shared<project::Version>(project::Version{"b", json::List<project::Variant>{{"x"}}});
    auto a = std::make_shared<project::Version>(project::Version{"a", {}});
    // Given with b first but expected with a first: the map is written in key order, not in the
    // order of insertion.
    v.Versions = SUTVersions{{"b", b}, {"a", a}};
    v.Steps = json::List<Step>{Step{"do", "see", 1}};
    c.TestCaseVersions = json::List<CaseVersion>{v};

    // Labels, Preconditions and Tester were never filled and come out as null, while the filled
    // lists and the map come out in full. Version a shows the same for its Variants.
    EXPECT_EQ(json::Marshal(c),
              R"({"Id":3,"ProjectID":9,"Name":"Login \u003cnow\u003e","Project":{"ActorID":"team"},"Labels":null,)"
              R"("TestCaseVersions":[{"VersionNr":1,"Message":"","IsMinor":false,"Description":"",)"
              R"("Preconditions":null,"Versions":{"a":{"Name":"a","Variants":null},"b":{"Name":"b",)"
              R"("Variants":[{"Name":"x"}]}},"Duration":{"Duration":5400000000000},)"
              R"("Steps":[{"Action":"do","ExpectedResult":"see","Index":1}],)"
              R"("CreationDate":"1970-01-01T00:00:00Z","Case":{"ActorID":"team"},"Tester":null}]})");
}

TEST(TestJSON, ConstructorsFillListsAndMaps) {
    // The lists are passed empty and stay null in the text, but the constructor makes the Tester
    // map, which therefore shows as {}.
    CaseVersion v = NewTestCaseVersion(1, false, "m", "d", {}, {}, {}, id::NewTestID(kProject, "T", true));
    std::string s = json::Marshal(v);
    EXPECT_NE(s.find(R"("Steps":null)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("Tester":{})"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("Preconditions":null)"), std::string::npos) << s;
}

TEST(TestJSON, SequenceInfoAndSequence) {
    SequenceInfo info;
    // Without Make the map would be nil and come out as null instead of {}.
    info.Versions = SUTVersions::Make();
    info.DurationHours = 2;
    info.DurationMin = 5;
    EXPECT_EQ(json::Marshal(info), R"({"Versions":{},"DurationHours":2,"DurationMin":5})");

    auto s = NewTestSequence("Flow", "", {}, {}, {}, kProject);
    // A failed construction has to stop the test here, as s is dereferenced below.
    ASSERT_TRUE(s);
    // 60 seconds after the epoch, hence 00:01:00Z in the expected text.
    s->SequenceVersions[0].CreationDate = timeutil::Time::FromUnix(60);
    EXPECT_EQ(json::Marshal(*s),
              R"({"Id":0,"ProjectId":0,"Name":"Flow","Project":{"ActorID":"team"},"Labels":null,)"
              R"("SequenceVersions":[{"VersionNr":1,"Message":"Initial test sequence created","IsMinor":false,)"
              R"("Description":"","Preconditions":null,"CreationDate":"1970-01-01T00:01:00Z","Cases":null,)"
              R"("SequenceInfo":{"Versions":{},"DurationHours":0,"DurationMin":0},"Tester":{},)"
              R"("Testsequence":{"ActorID":"team"}}]})");
}

TEST(TestJSON, CaseProtocolFromExecutionPages) {
    // The form the page scripts send back: durations in their input form, results as numbers,
    // keys in any case.
    const char* in =
        R"({"TestVersion":{"Owner":"team","Project":"Shop","Test":"Login","isCase":"true","TestVersion":"2"},
        "ProtocolNr":0,"SUTVersion":"1.0","SUTVariant":"Linux","ExecutionDate":"2020-05-01T10:00:00+02:00",
        "username":"alice","IsAnonymous":false,
        "PreconditionResults":[{"Precondition":{"Id":5,"TestVersion":7,"Content":"logged in"},"Result":"yes"}],
        "StepProtocols":[{"NeededTime":{"minutes":2,"seconds":5},"ObservedBehavior":"ok","Result":1,"Comment":"","Visited":true}],
        "Result":3,"Comment":"broken","OtherNeededTime":{"hours":1},"Unknown":[1,2]})";
    CaseExecutionProtocol p;
    auto st = json::Unmarshal(in, p);
    ASSERT_TRUE(st) << st.error().Text();
    // The version number and isCase arrive as the texts "2" and "true" and must become a number
    // and a flag.
    EXPECT_EQ(p.TestVersion, id::NewTestVersionID(id::NewTestID(kProject, "Login", true), 2));
    EXPECT_EQ(p.UserName, "alice");
    EXPECT_EQ(p.SUTVariant, "Linux");
    // The zone is kept and not turned into UTC: +02:00 is 2 * 3600 = 7200 seconds.
    EXPECT_EQ(p.ExecutionDate.Offset(), 7200);
    ASSERT_EQ(p.PreconditionResults.size(), 1u);
    EXPECT_EQ(p.PreconditionResults[0], (PreconditionResult{Precondition{5, 7, "logged in"}, "yes"}));
    ASSERT_EQ(p.StepProtocols.size(), 1u);
    // Units left out count as zero: here the hours, below the minutes and seconds.
    EXPECT_EQ(p.StepProtocols[0].NeededTime, duration::NewDuration(0, 2, 5));
    EXPECT_EQ(p.StepProtocols[0].Result, Pass);
    EXPECT_TRUE(p.StepProtocols[0].Visited);
    EXPECT_EQ(p.Result, Fail);
    EXPECT_EQ(p.OtherNeededTime, duration::NewDuration(1, 0, 0));

    std::string out = json::Marshal(p);
    // Cuts the text before SUTVersion to compare its start. TestVersion now stands before isCase,
    // the reverse of the input: the written order is fixed and does not follow the text that was
    // read.
    EXPECT_EQ(out.substr(0, out.find(",\"SUTVersion\"")),
              R"({"TestVersion":{"Owner":"team","Project":"Shop","Test":"Login","TestVersion":"2","isCase":"true"},)"
              R"("ProtocolNr":0)");
    // The closing brace right after OtherNeededTime shows that the Unknown key was dropped. The
    // hour that came in as {"hours":1} leaves as 3600000000000 ns.
    EXPECT_NE(out.find(R"("Result":3,"Comment":"broken","OtherNeededTime":{"Duration":3600000000000}})"),
              std::string::npos)
        << out;
}

TEST(TestJSON, CaseProtocolRefusesBadValues) {
    // One record serves all the refusals, as only the status is checked and not what a failed read
    // leaves in it.
    CaseExecutionProtocol p;
    EXPECT_FALSE(json::Unmarshal(R"({"ExecutionDate":"yesterday"})", p));
    EXPECT_FALSE(json::Unmarshal(R"({"Result":"Pass"})", p));
    EXPECT_FALSE(json::Unmarshal(R"({"TestVersion":{"Owner":"o","isCase":"true"}})", p))
        << "a version identifier without its number";
    // Parts of a duration must be whole numbers, also deep inside a list of steps.
    EXPECT_FALSE(json::Unmarshal(R"({"StepProtocols":[{"NeededTime":{"hours":1.5}}]})", p));
    // The byte FF cannot occur in UTF-8 text.
    EXPECT_FALSE(json::Unmarshal("{\"Comment\":\"\xff\"}", p)) << "invalid UTF-8";
}

TEST(TestJSON, SequenceProtocolRoundTripsItsCaseProtocols) {
    SequenceExecutionProtocol s;
    s.TestVersion = id::NewTestVersionID(id::NewTestID(kProject, "Flow", false), 1);
    s.Result = PartiallySuccessful;
    // An entry is a test version with a protocol number, here 8, and not the case protocol itself.
    s.CaseExecutionProtocols.emplace_back(id::NewTestVersionID(id::NewTestID(kProject, "Login", true), 2), 8);
    s.ExecutionDate = timeutil::Time::FromUnix(1'600'000'000);
    std::string out = json::Marshal(s);
    EXPECT_EQ(out.substr(0, out.find(",\"SUTVersion\"")),
              R"({"TestVersion":{"Owner":"team","Project":"Shop","Test":"Flow","TestVersion":"1","isCase":"false"},)"
              R"("ProtocolNr":0,"Result":2)");

    SequenceExecutionProtocol back;
    auto st = json::Unmarshal(out, back);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(back.CaseExecutionProtocols, s.CaseExecutionProtocols);
    EXPECT_EQ(back.Result, PartiallySuccessful);
    EXPECT_EQ(back.ExecutionDate, s.ExecutionDate);
    // A list that was never filled is written as null and has to come back nil, not merely empty.
    EXPECT_TRUE(back.PreconditionResults.IsNil());
}

// Written anywhere, a protocol saved anonymously names no tester; one with a tester keeps the name.
TEST(TestJSON, AnAnonymousProtocolIsWrittenWithoutItsTester) {
    CaseExecutionProtocol c;
    c.UserName = "Tess Tester";
    SequenceExecutionProtocol s;
    s.UserName = "Tess Tester";
    EXPECT_NE(json::Marshal(c).find(R"("UserName":"Tess Tester","IsAnonymous":false)"), std::string::npos);
    EXPECT_NE(json::Marshal(s).find(R"("UserName":"Tess Tester","IsAnonymous":false)"), std::string::npos);
    // The names stay set in both records, so the text can lack them only if the writers hide them.
    c.IsAnonymous = s.IsAnonymous = true;
    for (const std::string& out : {json::Marshal(c), json::Marshal(s)}) {
        EXPECT_NE(out.find(R"("UserName":"","IsAnonymous":true)"), std::string::npos) << out;
        // Searches the whole text, so the name may not turn up under another key either.
        EXPECT_EQ(out.find("Tess"), std::string::npos) << out;
    }
    // The writer clears the name in a copy; the record passed in still has it.
    EXPECT_EQ(c.UserName, "Tess Tester");
}

}  // namespace
}  // namespace qrv::domain::test
