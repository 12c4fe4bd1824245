/*
 * Checks the identifiers for actors, projects, tests, test versions and protocols: which names and
 * numbers validation accepts, and how the values print, compare, hash and travel through JSON and
 * the binary form. Fake checkers replace the lookup that Validate depends on, so a test decides
 * what exists by filling a set or forces a failure by setting an error. Identifiers nest, each
 * built from the one before it, and most expectations start from the shared constants shop, login
 * and login3. The expected messages are compared word for word, so a change of wording in the
 * identifier code shows up here.
 */
#include "domain/id/id.h"

#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qrv::domain::id {
namespace {

// Answers Exists from a fixed set of names, or with an error.
template <class Checker, class ID>
class FakeChecker : public Checker {
public:
    // Identifiers that count as taken. The lookup compares the whole identifier, owner and flag
    // included, not just its name.
    std::set<ID> existing;
    // When set, it wins over the set of names: Exists answers with this error whatever was
    // inserted.
    std::optional<errs::Error> failure;
    // Lets a test prove that validation stopped before asking the checker.
    int calls = 0;
    std::expected<bool, errs::Error> Exists(const ID& id) override {
        // Counted before the failure check, so calls that end in an error are included.
        ++calls;
        if (failure) return std::unexpected(*failure);
        return existing.contains(id);
    }
};
using Actors = FakeChecker<ActorExistenceChecker, ActorID>;
using Projects = FakeChecker<ProjectExistenceChecker, ProjectID>;
using Tests = FakeChecker<TestExistenceChecker, TestID>;
using Versions = FakeChecker<TestVersionExistenceChecker, TestVersionID>;
using Protocols = FakeChecker<ProtocolExistenceChecker, ProtocolID>;

// These three constants are built from one another and rely on being initialised in the order
// written here: shop, then login, then login3.
const ProjectID shop(ActorID("team"), "Shop");
const TestID login = NewTestID(shop, "Login", true);
const TestVersionID login3 = NewTestVersionID(login, 3);

// The table pins two things about the rules. Length is counted in bytes, not letters: two umlauts
// make four bytes and pass, while an umlaut plus "x" makes three and fails. When several
// characters are forbidden, the one reported follows a fixed order rather than the position in the
// name: "#abc/" is reported for '/' although '#' comes first.
TEST(NameRules, Table) {
    struct Case {
        std::string name;
        std::string message;  // empty: passes
    } cases[] = {
        {"abc", "The name should contain at least four characters."},
        {"", "The name should contain at least four characters."},
        {"abcd", ""},
        {"\xc3\xa4\xc3\xb6", ""},  // two letters, four bytes
        {"\xc3\xa4x", "The name should contain at least four characters."},
        {"a/b?c", "The given name contains the forbidden character '/'. Please remove or replace this character"},
        {"ab?#", "The given name contains the forbidden character '?'. Please remove or replace this character"},
        {"x\\y#z", "The given name contains the forbidden character '\\'. Please remove or replace this character"},
        {"#abc/", "The given name contains the forbidden character '/'. Please remove or replace this character"},
        {"abc#", "The given name contains the forbidden character '#'. Please remove or replace this character"},
        // Each forbidden character alone, inside a name that passes otherwise.
        {"a/bcd", "The given name contains the forbidden character '/'. Please remove or replace this character"},
        {"a\\bcd", "The given name contains the forbidden character '\\'. Please remove or replace this character"},
        {"ab?cd", "The given name contains the forbidden character '?'. Please remove or replace this character"},
        {"ab#cd", "The given name contains the forbidden character '#'. Please remove or replace this character"},
        {"a b.c d", ""},
        {"    ", ""},
        {"<script>", ""},
    };
    // Rows with an empty message must pass. The others must fail with status 400, the common title
    // and exactly the given message.
    for (const auto& c : cases) {
        auto r = validateName(c.name);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        // ASSERT rather than EXPECT, because reading error() of a result that holds no error is
        // undefined. A failure here also ends the loop over the remaining rows.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Status(), 400);
        EXPECT_EQ(r.error().Title(), "Invalid name");
        EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
    // The log text is separate from the message shown to the client and has its own wording, so it
    // is checked on its own.
    auto slash = validateName("a/bc");
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error().LogMessage(), "The name, send by the client, contained forbidden char ('/').");
    EXPECT_EQ(validateName("ab").error().LogMessage(), "The name, send by the client, was to short.");
}

// An answer records where it was created, and that must be the place that called Validate, not a
// line inside the identifier code. The call and __LINE__ have to share one source line for the
// comparison to hold, which is why formatting is switched off around them.
TEST(Validate, AnswersCarryTheCallersPosition) {
    Projects projects;
    // clang-format off
    auto r = ProjectID(ActorID("team"), "ab").Validate(projects); const int line = __LINE__;
    // clang-format on
    ASSERT_FALSE(r);
    // An answer is an error meant for the client. Errors coming from the checker are not, as
    // CheckerErrorsComeBackUnchanged shows.
    EXPECT_TRUE(r.error().IsAnswer());
    EXPECT_EQ(r.error().Line(), static_cast<std::uint32_t>(line));
    // Text() is the log message followed by the recorded position on an indented second line.
    EXPECT_EQ(r.error().Text(), fmt::format("The name, send by the client, was to short.\n    Created at: {}:{}",
                                            r.error().File(), line));
    EXPECT_NE(r.error().File().find("id_test.cpp"), std::string::npos);
}

// The name "abc" is both taken and too short. Getting "already exists" proves that the lookup runs
// before the name rules; with the order reversed the length message would appear.
TEST(Validate, ExistingNamesAreReportedBeforeTheRules) {
    Projects projects;
    ProjectID abc(ActorID("team"), "abc");
    projects.existing.insert(abc);
    auto r = abc.Validate(projects);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "The given name already exists.");
    // The log message carries the labelled debug form of the identifier, while an actor further
    // down appears as its bare name.
    EXPECT_EQ(r.error().LogMessage(), "The name, send by the client, already exists. ID: {ActorID:team project:abc}");
    // the owner is not subject to the rules; only the project name is
    EXPECT_TRUE(ProjectID(ActorID("a/"), "Shop").Validate(projects));
    EXPECT_FALSE(ProjectID(ActorID("team"), "Sh#p").Validate(projects));

    Actors actors;
    actors.existing.insert(ActorID("bob"));
    EXPECT_EQ(ActorID("bob").Validate(actors).error().LogMessage(),
              "The name, send by the client, already exists. ID: bob");
    // "bo" is not in the set, so the lookup passes and the length rule decides.
    EXPECT_EQ(ActorID("bo").Validate(actors).error().Message(), "The name should contain at least four characters.");
    EXPECT_TRUE(ActorID("bobby").Validate(actors));

    Tests tests;
    tests.existing.insert(login);
    EXPECT_EQ(login.Validate(tests).error().LogMessage(),
              "The name, send by the client, already exists. ID: "
              "{ProjectID:{ActorID:team project:Shop} test:Login isCase:true}");
    // a sequence of the same name is another identifier
    EXPECT_TRUE(NewTestID(shop, "Login", false).Validate(tests));
    EXPECT_FALSE(NewTestID(shop, "Lo?in", false).Validate(tests));
}

// "ab" would break the length rule, yet the checker's own error comes back, without a position
// appended. A failed lookup therefore ends validation before the name is judged.
TEST(Validate, CheckerErrorsComeBackUnchanged) {
    Actors actors;
    actors.failure = errs::Error("database is locked");
    auto r = ActorID("ab").Validate(actors);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().IsAnswer());
    EXPECT_EQ(r.error().Text(), "database is locked");
}

// Versions and protocols are validated by number: anything below 1 is refused, and names further
// up the chain are not judged.
TEST(Validate, VersionAndProtocolNumbers) {
    Versions versions;
    for (int v : {0, -1}) {
        auto r = NewTestVersionID(login, v).Validate(versions);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Title(), "Invalid VersionNr");
        EXPECT_EQ(r.error().Message(), "The given VersionNr is null or negative, but shouldn't.");
        EXPECT_EQ(r.error().LogMessage(), "The VersionNr, send by the client, is null or negative, but shouldn't..");
    }
    // Both bad numbers were refused without a lookup, so here the number check comes first, the
    // reverse of the order used for names.
    EXPECT_EQ(versions.calls, 0);
    EXPECT_TRUE(login3.Validate(versions));  // no name rules: "Login" would pass anyway, the owner is unchecked
    versions.existing.insert(login3);
    EXPECT_EQ(login3.Validate(versions).error().Message(), "The given name already exists.");

    Protocols protocols;
    // Version and protocol number are both 0, but the error names the protocol number, because
    // validation looks at the outermost part alone.
    auto r = ProtocolID(NewTestVersionID(login, 0), 0).Validate(protocols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Title(), "Invalid ProtocolNr");
    EXPECT_EQ(r.error().LogMessage(), "The ProtocolNr, send by the client, is null or negative, but shouldn't..");
    // the version number is not looked at
    EXPECT_TRUE(ProtocolID(NewTestVersionID(NewTestID(shop, "a", true), 0), 1).Validate(protocols));
}

// String() gives the bare nested values, DebugString() adds a label to the parts. Both nest from
// the outside in, so the owner sits in the innermost braces.
TEST(Identifiers, TextForms) {
    ProtocolID p(login3, 7);
    EXPECT_EQ(ActorID("team").String(), "team");
    EXPECT_EQ(shop.String(), "{team Shop}");
    EXPECT_EQ(login.String(), "{{team Shop} Login true}");
    EXPECT_EQ(login3.String(), "{{{team Shop} Login true} 3}");
    EXPECT_EQ(p.String(), "{{{{team Shop} Login true} 3} 7}");
    EXPECT_EQ(shop.DebugString(), "{ActorID:team project:Shop}");
    EXPECT_EQ(p.DebugString(),
              "{TestVersionID:{TestID:{ProjectID:{ActorID:team project:Shop} test:Login isCase:true} testVersion:3} "
              "Protocol:7}");
    // In a format string, "{}" selects the plain form and "{:+}" the labelled one.
    EXPECT_EQ(fmt::format("{} / {:+}", login, NewTestID(shop, "S", false)),
              "{{team Shop} Login true} / {ProjectID:{ActorID:team project:Shop} test:S isCase:false}");
    // accessors through the inner identifiers
    EXPECT_EQ(p.Owner(), "team");
    EXPECT_EQ(p.Actor(), "team");
    EXPECT_EQ(p.Project(), "Shop");
    EXPECT_EQ(p.Test(), "Login");
    EXPECT_TRUE(p.IsCase());
    EXPECT_EQ(p.TestVersion(), 3);
    // A protocol identifier can be used where a TestID is expected. The comparison then covers the
    // test part and leaves out version 3 and protocol 7.
    const TestID& inner = p;
    EXPECT_EQ(inner, login);
}

TEST(Identifiers, AsMapKeys) {
    // The entries after login3 each differ from it in one respect: the version, the case flag, the
    // project, and finally the border between owner and project. "tea" with "mShop" joins to the
    // same text as "team" with "Shop", so a comparison of glued names would merge the two.
    std::vector<TestVersionID> ids = {
        login3, NewTestVersionID(login, 4), NewTestVersionID(NewTestID(shop, "Login", false), 3),
        NewTestVersionID(NewTestID(ProjectID(ActorID("team"), "Shop2"), "Login", true), 3),
        NewTestVersionID(NewTestID(ProjectID(ActorID("tea"), "mShop"), "Login", true), 3)};
    std::map<TestVersionID, int> ordered;
    std::unordered_map<TestVersionID, int> hashed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ordered[ids[i]] = static_cast<int>(i);
        hashed[ids[i]] = static_cast<int>(i);
    }
    // No two of the five keys may collapse into one, in the ordered map or the hashed one.
    EXPECT_EQ(ordered.size(), ids.size());
    EXPECT_EQ(hashed.size(), ids.size());
    // A key rebuilt from scratch must find entry 0, which shows that lookup goes by value and not
    // by object.
    EXPECT_EQ(ordered.at(NewTestVersionID(NewTestID(ProjectID(ActorID("team"), "Shop"), "Login", true), 3)), 0);
    EXPECT_EQ(hashed.at(NewTestVersionID(NewTestID(ProjectID(ActorID("team"), "Shop"), "Login", true), 3)), 0);
    std::unordered_map<ActorID, int> actors{{ActorID("a"), 1}};
    EXPECT_EQ(actors.count(ActorID("a")), 1u);
    std::unordered_map<ProtocolID, int> protocols{{ProtocolID(login3, 1), 1}, {ProtocolID(login3, 2), 2}};
    EXPECT_EQ(protocols.at(ProtocolID(login3, 2)), 2);
    std::unordered_map<TestID, int> tests{{login, 1}};
    // The same name with the other case flag is a different key.
    EXPECT_EQ(tests.count(NewTestID(shop, "Login", false)), 0u);
    EXPECT_LT(ActorID("a"), ActorID("b"));
    EXPECT_NE(ProtocolID(login3, 1), ProtocolID(login3, 2));
}

// Versions and protocols are written as one flat object in which numbers and the flag are texts
// too. The members come in byte order, so the capitalised keys precede "isCase".
TEST(Identifiers, JSONOfTestVersionAndProtocol) {
    EXPECT_EQ(json::Marshal(login3),
              R"({"Owner":"team","Project":"Shop","Test":"Login","TestVersion":"3","isCase":"true"})");
    ProtocolID p(NewTestVersionID(NewTestID(ProjectID(ActorID("a<b"), "P&"), "T", false), -2), 7);
    EXPECT_EQ(
        json::Marshal(p),
        R"({"Owner":"a\u003cb","Project":"P\u0026","Protocol":"7","Test":"T","TestVersion":"-2","isCase":"false"})");

    TestVersionID back;
    ASSERT_TRUE(json::Unmarshal(json::Marshal(login3), back));
    EXPECT_EQ(back, login3);
    ProtocolID pback;
    ASSERT_TRUE(json::Unmarshal(json::Marshal(p), pback));
    EXPECT_EQ(pback, p);
    // unknown members ignored, flag spellings of the boolean reader
    ASSERT_TRUE(
        json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"T","TestVersion":"+5","extra":"x"})", back));
    EXPECT_EQ(back, NewTestVersionID(NewTestID(ProjectID(ActorID("o"), "p"), "t", true), 5));
}

// Reading stores the parts one after another and stops at the first bad one. A failed read can
// therefore leave the target half filled, and a caller should not use it.
TEST(Identifiers, StrictJSONReading) {
    TestVersionID v;
    // keys are exact: "owner" is not "Owner", and "isCase" is missing
    EXPECT_FALSE(json::Unmarshal(R"({"owner":"o","Project":"p","Test":"t","TestVersion":"1"})", v));
    // a bad version number fails after owner, project, test and flag were set
    TestVersionID partial;
    EXPECT_FALSE(
        json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"true","TestVersion":"x"})", partial));
    EXPECT_EQ(partial.Owner(), "o");
    EXPECT_EQ(partial.Project(), "p");
    EXPECT_EQ(partial.Test(), "t");
    EXPECT_TRUE(partial.IsCase());
    EXPECT_EQ(partial.TestVersion(), 0);
    // a bad flag leaves it false
    TestVersionID badFlag = login3;
    // The target starts as login3, with a true flag and version 3. The unreadable flag is stored
    // as false, and since reading stops there, the version is still 3 instead of 1.
    EXPECT_FALSE(
        json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"yes","TestVersion":"1"})", badFlag));
    EXPECT_FALSE(badFlag.IsCase());
    EXPECT_EQ(badFlag.TestVersion(), 3);
    // member values must be texts
    ProtocolID p;
    EXPECT_FALSE(
        json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"true","TestVersion":"1","Protocol":3})", p));
    // The flag must be the text "true"; a JSON boolean is refused, just as the plain number for
    // the protocol was above.
    EXPECT_FALSE(json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":true,"TestVersion":"1"})", v));
    EXPECT_FALSE(json::Unmarshal(R"({"Owner":"o","x":{},"Test":"t","isCase":"true","TestVersion":"1"})", v));
    EXPECT_FALSE(json::Unmarshal(R"(["o"])", v));
    EXPECT_FALSE(json::Unmarshal("", v));
    // 2147483648 is one more than a signed 32-bit number can hold, so it is refused rather than
    // wrapped around.
    EXPECT_FALSE(
        json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"true","TestVersion":"2147483648"})", v));
    EXPECT_FALSE(json::Unmarshal(R"({"Owner":"o","Project":"p","Test":"t","isCase":"true","TestVersion":"1.0"})", v));
}

// Projects and tests put nothing but their owner into JSON. Reading replaces the owner and keeps
// the other parts, so this form cannot rebuild an identifier by itself. Unlike the strict reading
// above, "actorid" is accepted for "ActorID".
TEST(Identifiers, OwnerOnlyJSONOfProjectAndTest) {
    EXPECT_EQ(json::Marshal(login), R"({"ActorID":"team"})");
    EXPECT_EQ(json::Marshal(shop), R"({"ActorID":"team"})");
    EXPECT_EQ(json::Marshal(ActorID("x")), R"("x")");
    TestID t = NewTestID(ProjectID(ActorID("old"), "Proj"), "Name", true);
    ASSERT_TRUE(json::Unmarshal(R"({"actorid":"new","project":"ignored"})", t));
    EXPECT_EQ(t.Owner(), "new");
    EXPECT_EQ(t.Project(), "Proj");
    EXPECT_EQ(t.Test(), "Name");
    EXPECT_TRUE(t.IsCase());
    ProjectID p;
    EXPECT_FALSE(json::Unmarshal(R"({"ActorID":1})", p));
    EXPECT_FALSE(json::Unmarshal(R"("team")", p));
}

// The binary form joins the parts with '?': owner, project, test, flag, version and, for a
// protocol, its number. A version thus needs five parts and a protocol six.
TEST(Identifiers, BinaryForm) {
    EXPECT_EQ(login3.MarshalBinary(), "team?Shop?Login?true?3");
    ProtocolID p;
    ASSERT_TRUE(p.UnmarshalBinary("team?Shop?Login?false?2?7"));
    EXPECT_EQ(p, ProtocolID(NewTestVersionID(NewTestID(shop, "Login", false), 2), 7));
    EXPECT_EQ(p.MarshalBinary(), "team?Shop?Login?false?2?7");

    ProtocolID shortOne;
    auto r = shortOne.UnmarshalBinary("team?Shop");
    ASSERT_FALSE(r);
    EXPECT_EQ(shortOne.Owner(), "team");  // the parts present are kept
    EXPECT_EQ(shortOne.Project(), "Shop");
    EXPECT_EQ(shortOne.Test(), "");
    TestVersionID v;
    EXPECT_FALSE(v.UnmarshalBinary(""));
    // Four parts leave the version number missing, so the read fails although the others are well
    // formed.
    EXPECT_FALSE(v.UnmarshalBinary("a?b?c?1"));
    // Parts beyond the fifth are ignored for a version, and a negative number is accepted because
    // reading does not validate.
    ASSERT_TRUE(v.UnmarshalBinary("a?b?c?1?-4?ignored?too"));
    EXPECT_EQ(v, NewTestVersionID(NewTestID(ProjectID(ActorID("a"), "b"), "c", true), -4));
    // a "?" in an owner name shifts the parts
    TestVersionID shifted;
    // The text becomes "a?b?p?t?true?1". Split again, the owner is "a", the project "b" and the
    // test "p"; "t" even passes as a flag, and the read fails at "true", which stands where the
    // version number belongs.
    EXPECT_FALSE(shifted.UnmarshalBinary(
        NewTestVersionID(NewTestID(ProjectID(ActorID("a?b"), "p"), "t", true), 1).MarshalBinary()));
}

// fromStrings takes the parts already split, in the same order as the binary form. The accepted
// flag spellings are a fixed list, not a comparison that ignores case.
TEST(Identifiers, FromStringsFlagsAndNumbers) {
    for (std::string flag : {"1", "t", "T", "TRUE", "true", "True"}) {
        TestVersionID v;
        ASSERT_TRUE(v.fromStrings({"o", "p", "t", flag, "1"})) << flag;
        EXPECT_TRUE(v.IsCase()) << flag;
    }
    for (std::string flag : {"0", "f", "F", "FALSE", "false", "False"}) {
        // Starting from a true flag shows that false is really written and is not just the
        // default.
        TestVersionID v = login3;
        ASSERT_TRUE(v.fromStrings({"o", "p", "t", flag, "1"})) << flag;
        EXPECT_FALSE(v.IsCase()) << flag;
    }
    // Mixed case such as "tRUE", a leading space and an empty text are all refused.
    for (std::string flag : {"", "yes", "tRUE", " true"}) {
        TestVersionID v;
        EXPECT_FALSE(v.fromStrings({"o", "p", "t", flag, "1"})) << flag;
    }
    struct Num {
        std::string text;
        bool ok;
        // Compared only when ok is true; in the failing rows it is a filler.
        std::int32_t value;
    } nums[] = {{"0", true, 0},
                {"-0", true, 0},
                {"+12", true, 12},
                {"2147483647", true, 2147483647},
                {"-2147483648", true, -2147483648},
                {"2147483648", false, 0},
                {"99999999999999999999", false, 0},
                {"", false, 0},
                {"-", false, 0},
                {"1_0", false, 0},
                {" 1", false, 0},
                {"0x1", false, 0}};
    for (const auto& n : nums) {
        ProtocolID p;
        // The number under test is the sixth part, the protocol. The five before it are valid, so
        // a failure can only come from that part.
        auto r = p.fromStrings({"o", "p", "t", "true", "1", n.text});
        EXPECT_EQ(bool(r), n.ok) << n.text;
        if (n.ok) {
            EXPECT_EQ(p.Protocol, n.value) << n.text;
        }
    }
    ProtocolID p;
    // The version "x" is bad and the protocol part is absent. The error is about the version,
    // because the parts are read from left to right.
    EXPECT_EQ(p.fromStrings({"o", "p", "t", "true", "x"}).error().Text(),
              "cannot read \"x\" as an integer: invalid syntax");
}

}  // namespace
}  // namespace qrv::domain::id
