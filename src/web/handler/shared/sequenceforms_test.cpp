/*
 * Checks the sequence form from the encoded request body to the typed input, and the splitting of
 * the case names. Requests are built by formRequest, so the values pass through the same form
 * decoding as a browser's. The refusals are checked on both sides of the error: the answer's body
 * for the user and its error text for the log.
 */
#include "web/handler/shared/sequenceforms.h"

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::shared {
namespace {

namespace http = platform::http;

// Encodes the pairs as a POST body with the matching content type, which is what lets FormValue
// find them. A pair left out stands for a field the browser did not send.
http::Request formRequest(const std::vector<std::pair<std::string, std::string>>& values) {
    http::Values v;
    for (const auto& [k, x] : values) v.Add(k, x);
    return http::NewRequest("POST", "/owner/Shop/testsequences/save", v.Encode(),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
}

class SequenceForm : public ::testing::Test {
protected:
    // The refusal test searches rendered answers for their titles, so the templates have to be in
    // place before each test.
    void SetUp() override { handlertest::UseRealTemplates(); }
};

// Spaces around the name, the description and a precondition have to survive, since reading the
// form trims nothing.
TEST_F(SequenceForm, ReadsEveryValueAsSent) {
    // The label's keys are written in three different cases and "x" belongs to no field: key
    // matching ignores case and unknown keys are skipped.
    auto r = formRequest(
        {{"inputTestSequenceName", "  Smoke run "},
         {"inputTestSequenceDescription", " all of it "},
         {"inputTestSequencePreconditions", R"(["Server runs", " a user exists "])"},
         {"inputTestSequenceTestCase", "Login/Logout"},
         {"inputTestSequenceLabels", R"([{"name": "smoke", "DESCRIPTION": "quick", "Color": "ff0000", "x": 1}])"}});
    auto in = GetTestSequenceInput(r);
    // An ASSERT, because the lines after it dereference the result.
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ(in->InputTestSequenceName, "  Smoke run ");
    EXPECT_EQ(in->InputTestSequenceDescription, " all of it ");
    ASSERT_EQ(in->InputTestSequencePreconditions.size(), 2u);
    EXPECT_EQ(in->InputTestSequencePreconditions[0].Content, "Server runs");
    EXPECT_EQ(in->InputTestSequencePreconditions[1].Content, " a user exists ");
    // The form carries texts only, so the row key has to stay zero.
    EXPECT_EQ(in->InputTestSequencePreconditions[1].Id, 0);
    EXPECT_EQ(in->InputTestSequenceTestCase, "Login/Logout");
    ASSERT_EQ(in->InputTestSequenceLabels.size(), 1u);
    EXPECT_EQ(in->InputTestSequenceLabels[0].Name, "smoke");
    EXPECT_EQ(in->InputTestSequenceLabels[0].Description, "quick");

    // The smallest form that is accepted: labels as an empty array and every other field absent.
    auto bare = GetTestSequenceInput(formRequest({{"inputTestSequenceLabels", "[]"}}));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->InputTestSequencePreconditions.empty());
    EXPECT_TRUE(bare->InputTestSequenceLabels.empty());
}

// Each row breaks one value, apart from BothBad, which shows which of the two is reported. The
// precondition rows send valid labels, as reading would otherwise stop before it got to them.
TEST_F(SequenceForm, UnreadableLabelsAndPreconditions) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> values;
        std::string title;
    };
    const std::string labels = "Unable to read labels from request.";
    const std::string preconditions = "Unable to read preconditions from request";
    // An absent field and an empty one must end alike, as must valid JSON of the wrong shape and
    // text after a complete array.
    const std::vector<Row> rows{
        {"LabelsMissing", {}, labels},
        {"LabelsEmpty", {{"inputTestSequenceLabels", ""}}, labels},
        {"LabelsNoArray", {{"inputTestSequenceLabels", R"({"Name": "x"})"}}, labels},
        {"LabelsTrailingText", {{"inputTestSequenceLabels", "[] x"}}, labels},
        // The labels are looked at first.
        {"BothBad", {{"inputTestSequenceLabels", "x"}, {"inputTestSequencePreconditions", "x"}}, labels},
        {"PreconditionsBareText",
         {{"inputTestSequenceLabels", "[]"}, {"inputTestSequencePreconditions", "Server runs"}},
         preconditions},
        {"PreconditionsNoTexts",
         {{"inputTestSequenceLabels", "[]"}, {"inputTestSequencePreconditions", "[1, 2]"}},
         preconditions},
    };
    for (const Row& row : rows) {
        auto r = formRequest(row.values);
        auto in = GetTestSequenceInput(r);
        ASSERT_FALSE(in) << row.name;
        // Answer() gives a pointer, so it is tested for null before the status and the texts are
        // read through it.
        const auto* answer = in.error().Answer();
        ASSERT_NE(answer, nullptr) << row.name;
        EXPECT_EQ(answer->StatusCode(), 400) << row.name;
        EXPECT_NE(answer->Body().find(row.title), std::string::npos) << row.name;
        // These three parts come from the log text, the cause and the request dump, so a lost
        // piece of the error's construction shows up here.
        EXPECT_NE(answer->Error().find("Client send invalid json for"), std::string::npos) << row.name;
        EXPECT_NE(answer->Error().find("Caused by: "), std::string::npos) << row.name;
        EXPECT_NE(answer->Error().find("Request was:"), std::string::npos) << row.name;
    }
}

// Nothing is trimmed, merged or dropped: repeated names stay, and "a//b/" gives "a", an empty
// name, "b" and another empty name.
TEST_F(SequenceForm, CaseNamesSplitAtEverySlash) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(SequenceCaseNames(""), Names{});
    EXPECT_EQ(SequenceCaseNames("Login"), Names{"Login"});
    EXPECT_EQ(SequenceCaseNames("Login/Missing/Login"), (Names{"Login", "Missing", "Login"}));
    EXPECT_EQ(SequenceCaseNames(" a /b"), (Names{" a ", "b"}));
    EXPECT_EQ(SequenceCaseNames("a//b/"), (Names{"a", "", "b", ""}));
    const domain::id::ProjectID p(domain::id::ActorID("owner"), "Shop");
    // The second identifier is compared, which checks that the order is kept as well as the kind
    // and the project.
    auto ids = SequenceCaseIDs(p, {"Login", "Logout"});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], domain::id::NewTestID(p, "Logout", true));
}

}  // namespace
}  // namespace qrv::web::handler::shared
