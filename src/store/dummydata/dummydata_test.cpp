/*
 * Checks the built demo data set as a whole: its counts, which records are shared by pointer and
 * which are separate, the order of versions, and what protocols and sequences refer to. The tests
 * read one record through Get() and change nothing, so they can run in any order. Two helpers make
 * it easy to compare: caseNamed finds a case over both projects, and namesOf reduces a sequence
 * version to its case names. A changed entry in the demo data usually has to be followed by a
 * changed figure here.
 */
#include "store/dummydata/dummydata.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace qrv::store::dummydata {
namespace {

using domain::id::ActorID;
using domain::test::Case;
using testing::ElementsAre;

// Searches the cases of both projects and returns the first of that name, so a name used here
// should occur once in the set. The reference points into d, which therefore has to outlive it, as
// the record behind Get() does. An unknown name throws, so a misspelling ends the test instead of
// comparing the wrong case.
const Case& caseNamed(const DataSet& d, const std::string& name) {
    for (const auto& c : d.Cases)
        if (c.Name == name) return c;
    throw std::runtime_error("no demo case " + name);
}

// Keeps order and repeats, so that ElementsAre checks the order in which a sequence lists its
// cases and not just which ones it lists.
std::vector<std::string> namesOf(const domain::test::SequenceVersion& v) {
    std::vector<std::string> names;
    for (const auto& c : v.Cases) names.push_back(c->Name);
    return names;
}

TEST(DemoData, HoldsItsCounts) {
    const DataSet& d = Get();
    // Compares addresses: the second call must hand out the same object, not an equal one built
    // again.
    EXPECT_EQ(&d, &Get());
    std::vector<std::string> users;
    for (const auto& u : d.Users) users.push_back(u.Name);
    EXPECT_THAT(users, ElementsAre("default", "admin", "orvintalesko", "perlaviken", "catorimbel"));
    EXPECT_EQ(d.Roles.size(), 3u);
    ASSERT_EQ(d.Projects.size(), 2u);
    EXPECT_EQ(d.Cases.size(), 29u);
    EXPECT_EQ(d.Sequences.size(), 5u);
    EXPECT_EQ(d.Protocols.size(), 32u);
    EXPECT_EQ(d.UserMembers.size(), 4u);

    int ofSearch = 0;
    // The comparison adds 1 for a match and 0 otherwise. With 12 of the 29 cases counted here, 17
    // are left for the second project.
    for (const auto& c : d.Cases) ofSearch += c.Project == d.Projects[0].ID();
    EXPECT_EQ(ofSearch, 12);
    // Sets drop duplicates, so a size of 5 after five insertions proves that no two users share a
    // mail address or a password.
    std::set<std::string> mails, passwords;
    for (const auto& u : d.Users) {
        mails.insert(u.Email);
        passwords.insert(u.Password);
        EXPECT_FALSE(u.RegistrationDate.IsZero());
        // the JSON form of a user never carries its password
        EXPECT_EQ(platform::json::Marshal(static_cast<const domain::user::User&>(u)).find(u.Password),
                  std::string::npos);
    }
    EXPECT_EQ(mails.size(), 5u);
    EXPECT_EQ(passwords.size(), 5u);
    EXPECT_TRUE(d.Users[1].IsAdmin);
    EXPECT_FALSE(d.Users[0].IsAdmin);
}

TEST(DemoData, RolesHaveNoOwnerAndAreSharedByBothProjects) {
    const DataSet& d = Get();
    EXPECT_FALSE(d.Roles.contains("Owner"));
    const auto& supervisor = d.Roles.at("Supervisor")->Permissions;
    const auto& manager = d.Roles.at("Manager")->Permissions;
    const auto& tester = d.Roles.at("Tester")->Permissions;
    EXPECT_TRUE(supervisor.EditPermissions && supervisor.DeleteProject && supervisor.AssignSequence);
    EXPECT_TRUE(manager.AssignSequence && manager.DeleteCase && manager.Execute);
    EXPECT_FALSE(manager.EditMembers || manager.EditProject || manager.DeleteProject || manager.EditPermissions);
    // A fresh Permissions has its flags off. Comparing the whole record with two of them set also
    // catches a flag granted to the tester by mistake, which checks of single flags would miss.
    domain::project::Permissions displayAndExecute;
    displayAndExecute.DisplayProject = displayAndExecute.Execute = true;
    EXPECT_EQ(tester, displayAndExecute);
    for (const auto& p : d.Projects) {
        ASSERT_EQ(p.Roles.size(), 3u);
        // Compares pointers: a copy of a role with the same flags would fail here. The at() call
        // also throws for a role name the data set does not have.
        for (const auto& [name, r] : p.Roles) EXPECT_EQ(r, d.Roles.at(name)) << p.Name << " " << name.String();
    }
}

TEST(DemoData, Projects) {
    const DataSet& d = Get();
    const auto& search = d.Projects[0];
    const auto& qrv = d.Projects[1];
    EXPECT_EQ(search.Name, kSearchEngine);
    EXPECT_EQ(search.Owner, ActorID("default"));
    EXPECT_TRUE(search.CreationDate.IsZero());
    EXPECT_EQ(search.Labels.size(), 5u);
    EXPECT_EQ(search.UserMembers.at(ActorID("perlaviken")).Role, "Manager");

    EXPECT_EQ(qrv.Name, "Quorvane");
    EXPECT_EQ(qrv.Description, "Tests the web application \"Quorvane\".");
    EXPECT_FALSE(qrv.CreationDate.IsZero());
    // its owner is a member with the role "Tester"
    EXPECT_EQ(qrv.Owner, ActorID("orvintalesko"));
    EXPECT_EQ(qrv.UserMembers.at(ActorID("orvintalesko")).Role, "Tester");
    ASSERT_EQ(qrv.Labels.size(), 2u);
    EXPECT_EQ(qrv.Labels[0].Color, "");

    // "Quorvane" and its tests hold the very version records of qrvVariants; the search-engine
    // project's cases hold records of their own
    for (const auto& [name, v] : qrv.Versions) EXPECT_EQ(v, d.qrvVariants.at(name));
    // Again pointers are compared. A case built from copied version records would hold equal texts
    // and still fail.
    EXPECT_EQ(caseNamed(d, "Print").Newest()->Versions.at("Desktop"), d.qrvVariants.at("Desktop"));
    EXPECT_NE(caseNamed(d, "Map").Newest()->Versions.at("Desktop"), search.Versions.at("Desktop"));
    // A sequence of the search-engine project does share the project's own records, unlike the
    // cases of that project.
    EXPECT_EQ(d.Sequences[0].Newest()->SequenceInfo.Versions.at("iOS"), search.Versions.at("iOS"));
}

TEST(DemoData, Cases) {
    const DataSet& d = Get();
    for (const auto& c : d.Cases) {
        ASSERT_FALSE(c.TestCaseVersions.empty()) << c.Name;
        for (const auto& v : c.TestCaseVersions) {
            EXPECT_EQ(v.Case, c.ID()) << c.Name;
            EXPECT_FALSE(v.Preconditions.empty()) << c.Name;
            // Steps count from 1 while the list counts from 0, so the step at place 0 must carry
            // Index 1. Inserting a step means renumbering those after it.
            for (std::size_t i = 0; i < v.Steps.size(); ++i) EXPECT_EQ(v.Steps[i].Index, static_cast<int>(i + 1));
        }
        // The cases were never stored, so they carry no row id.
        EXPECT_EQ(c.Id, 0);
    }
    const Case& recipes = caseNamed(d, "Search for Recipes");
    ASSERT_EQ(recipes.TestCaseVersions.size(), 2u);
    // Versions are listed newest first: place 0 holds version 2 and place 1 holds version 1.
    EXPECT_EQ(recipes.TestCaseVersions[0].VersionNr, 2);
    EXPECT_TRUE(recipes.TestCaseVersions[0].IsMinor);
    EXPECT_EQ(recipes.TestCaseVersions[1].Description, "A search for receipts");
    EXPECT_TRUE(recipes.TestCaseVersions[1].Versions.contains("Firefox"));
    EXPECT_EQ(caseNamed(d, "Change Language").Newest()->Preconditions.size(), 2u);
    EXPECT_EQ(caseNamed(d, "Change Theme").Labels.size(), 2u);
    EXPECT_EQ(caseNamed(d, "Enable Autosuggestion").Newest()->Steps.size(), 6u);
    EXPECT_EQ(caseNamed(d, "Install " + std::string(kSearchEngine) + " for Chrome").Newest()->Duration,
              domain::duration::NewDuration(0, 8, 0));
}

TEST(DemoData, ProtocolsNameFirstVersionsOfTheirCases) {
    const DataSet& d = Get();
    std::set<std::string> strayVariants;
    for (const auto& p : d.Protocols) {
        // Converting to the TestID base leaves the version number out of the comparison. Without
        // that a protocol would have to match one version and not the case.
        const Case* of = nullptr;
        for (const auto& c : d.Cases)
            if (c.ID() == static_cast<const domain::id::TestID&>(p.TestVersion)) of = &c;
        ASSERT_NE(of, nullptr) << p.TestVersion.Test();
        EXPECT_EQ(p.TestVersion.TestVersion(), 1);
        // back() is the oldest version, the one the protocols name. A protocol needs one result
        // per step of that version, however many steps a later version has.
        EXPECT_EQ(p.StepProtocols.size(), of->TestCaseVersions.back().Steps.size()) << of->Name << " " << p.ProtocolNr;
        const auto& desktop = d.Projects[0].Versions.at("Desktop")->Variants;
        // The stray names are collected and compared as a set after the loop, so the test fails
        // for a new stray variant and also when one of the known three disappears.
        if (!domain::test::ContainsVariant(desktop, p.SUTVariant)) strayVariants.insert(p.SUTVariant);
        EXPECT_EQ(p.SUTVersion, "Desktop");
    }
    // three protocols name variants the project does not list
    EXPECT_EQ(strayVariants, (std::set<std::string>{"v1001", "v1008", "v510"}));
    EXPECT_EQ(d.Protocols[2].OtherNeededTime, domain::duration::NewDuration(0, 2, 0));
    EXPECT_EQ(d.Protocols[13].Comment, d.Protocols[12].Comment);
    EXPECT_EQ(d.Protocols[1].Result, domain::test::PartiallySuccessful);
}

TEST(DemoData, Sequences) {
    const DataSet& d = Get();
    const auto& settings = d.Sequences[1];
    ASSERT_EQ(settings.SequenceVersions.size(), 2u);
    EXPECT_THAT(namesOf(settings.SequenceVersions[0]),
                ElementsAre("Change Theme", "Change Language", "Change Font Size", "Enable Autosuggestion"));
    // The older version, at place 1, has no cases yet; the four cases above belong to the newer
    // one at place 0.
    EXPECT_TRUE(settings.SequenceVersions[1].Cases.empty());
    EXPECT_TRUE(settings.SequenceVersions[1].SequenceInfo.Versions.empty());
    EXPECT_TRUE(d.Sequences[2].Newest()->SequenceInfo.Versions.empty());
    EXPECT_EQ(d.Sequences[0].SequenceVersions[0].Message, "Add test case \"Map\"");
    EXPECT_THAT(namesOf(d.Sequences[3].SequenceVersions[0]),
                ElementsAre("Sign in", "View protocols", "time execution"));
    EXPECT_EQ(d.Sequences[4].Newest()->SequenceInfo.DurationMin, 21);
    for (const auto& s : d.Sequences)
        for (const auto& v : s.SequenceVersions) {
            EXPECT_EQ(v.Testsequence, s.ID());
            // The newest version that the sequence's case holds must have the same id as that of
            // the case found by name in the set. This catches a sequence built from a case that
            // was changed afterwards.
            for (const auto& c : v.Cases)
                EXPECT_EQ(c->TestCaseVersions[0].ID(), caseNamed(d, c->Name).TestCaseVersions[0].ID());
        }
}

}  // namespace
}  // namespace qrv::store::dummydata
