/*
 * Checks the sample records through Samples(): the request context without values, the links
 * between the records, and the JSON text of the sequence. The first test also builds a small
 * context of its own, since the shared one is empty and cannot show that a look-up finds
 * something. The JSON is checked by searching for fragments, so the order of the fields within a
 * fragment counts.
 */
#include "store/dummydata/samples.h"

#include <gtest/gtest.h>

#include "store/dummydata/dummydata.h"
#include "domain/visibility/visibility.h"

namespace qrv::store::dummydata {
namespace {

TEST(SampleRecords, ContextHasNoValuesAndNeverEnds) {
    const SampleRecords& s = Samples();
    EXPECT_EQ(&s, &Samples());
    for (const char* key : {"user", "project", ""}) EXPECT_EQ(s.context.Value(http::ContextKey(key)), nullptr) << key;
    EXPECT_EQ(s.context.Done(), nullptr);
    // A Status that converts to true stands for success, so this means that the context reports no
    // error.
    EXPECT_TRUE(s.context.Err());
    EXPECT_FALSE(s.context.Deadline().second);
    EXPECT_TRUE(s.context.Deadline().first.IsZero());
    // The braces open the context, then its vector, then one pair of key and value. This works
    // because testContext has no constructor of its own.
    testContext filled{{{http::ContextKey("k"), std::any(3)}}};
    ASSERT_NE(filled.Value(http::ContextKey("k")), nullptr);
    EXPECT_EQ(std::any_cast<int>(*filled.Value(http::ContextKey("k"))), 3);
}

TEST(SampleRecords, Records) {
    const SampleRecords& s = Samples();
    EXPECT_EQ(s.DummyUser->Name, "acc_name");
    EXPECT_TRUE(s.DummyUser->RegistrationDate.IsZero());
    EXPECT_EQ(s.DummyProject->Visibility, domain::visibility::Public);
    EXPECT_EQ(s.internalProject->Visibility, domain::visibility::Internal);
    EXPECT_EQ(s.privateProject->Visibility, domain::visibility::Private);
    EXPECT_EQ(s.DummyProject->Name, kSearchEngine);
    // the projects share the roles, not their maps of versions
    EXPECT_EQ(s.DummyProject->Roles.at("Tester"), s.privateProject->Roles.at("Tester"));
    // Different pointers for the same browser name: each project got its records from its own
    // call.
    EXPECT_NE(s.DummyProject->Versions.at("Chrome"), s.internalProject->Versions.at("Chrome"));
    EXPECT_TRUE(s.DummyRoles.at("Owner")->Permissions.EditPermissions);
    EXPECT_FALSE(s.DummyRoles.at("Manager")->Permissions.EditMembers);
    EXPECT_EQ(s.secondTestCase.TestCaseVersions[0].VersionNr, 0);
    EXPECT_EQ(s.DummyTestCase->TestCaseVersions[0].Steps.size(), 3u);
    // both protocols name an empty test with version 1
    EXPECT_EQ(s.caseProtocol.TestVersion, domain::id::NewTestVersionID(domain::id::TestID{}, 1));
    EXPECT_EQ(s.sequenceProtocol.TestVersion, domain::id::NewTestVersionID(domain::id::TestID{}, 1));
    EXPECT_EQ(s.caseProtocol.Result, domain::test::Fail);
    EXPECT_EQ(s.sequenceProtocol.CaseExecutionProtocols.size(), 2u);
    EXPECT_TRUE(s.NoParams.empty());
    EXPECT_EQ(s.ErrTest.Text(), "error was injected by a test to check reaction");
}

TEST(SampleRecords, SequenceJSON) {
    const std::string& json = Samples().DummyTestSequenceJSON;
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n');
    EXPECT_NE(json.find("\"Message\":\"-\",\"IsMinor\":false,\"Description\":\"-\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"Name\":\"test-sequence-1\""), std::string::npos);
    // The sequence lists the same case twice, so the fragment must occur twice. Each search starts
    // one character after the last hit; starting at the hit itself would find it again without
    // end.
    std::size_t cases = 0;
    for (auto at = json.find("\"Name\":\"Test Case 1\",\"Project\":{\"ActorID\":\"default\"}"); at != std::string::npos;
         at = json.find("\"Name\":\"Test Case 1\",\"Project\":{\"ActorID\":\"default\"}", at + 1))
        ++cases;
    EXPECT_EQ(cases, 2u) << json;
    // The sequence version has a real date, so this text comes from a record whose date was left
    // unset.
    EXPECT_NE(json.find("\"CreationDate\":\"0001-01-01T00:00:00Z\""), std::string::npos);
}

}  // namespace
}  // namespace qrv::store::dummydata
