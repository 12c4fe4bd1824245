// What the tests of the seam's request helpers share: the fixture that captures the log lines and
// answers with plain error pages, the position text an answer logs, and tests with n versions.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "web/handler/errorpages_test.h"

namespace qrv::web::handler::requesttest {

namespace http = qrv::platform::http;
namespace id = domain::id;
namespace test = domain::test;

class Requests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testpages::UseErrorPages(); }
    static void TearDownTestSuite() { testpages::DropErrorPages(); }
    void SetUp() override {
        platform::log::SetSink(
            [](std::string_view line, void* ctx) { static_cast<Requests*>(ctx)->lines.emplace_back(line); }, this);
    }
    void TearDown() override { platform::log::SetSink(nullptr, nullptr); }
    std::vector<std::string> lines;
};

// The position line of an answer created at line of the calling test file.
inline std::string createdAt(int line, std::source_location here = std::source_location::current()) {
    return fmt::format("    Created at: {}:{}", here.file_name(), line);
}

// A case with n versions, numbered 1 (oldest) to n, held newest first.
inline test::Case caseWith(int n) {
    test::Case c;
    c.Name = "login";
    c.Project = id::ProjectID(id::ActorID("alice"), "demo");
    for (int v = n; v >= 1; --v) {
        test::CaseVersion cv;
        cv.VersionNr = v;
        c.TestCaseVersions.push_back(cv);
    }
    return c;
}

inline test::Sequence sequenceWith(int n) {
    test::Sequence s;
    s.Name = "smoke";
    for (int v = n; v >= 1; --v) {
        test::SequenceVersion sv;
        sv.VersionNr = v;
        s.SequenceVersions.push_back(sv);
    }
    return s;
}

inline http::Request versionRequest(const char* version) {
    if (version == nullptr) return http::NewRequest("GET", "/alice/demo/testcases/login");
    return http::NewRequest("GET", std::string("/alice/demo/testcases/login?version=") + http::QueryEscape(version));
}

}  // namespace qrv::web::handler::requesttest
