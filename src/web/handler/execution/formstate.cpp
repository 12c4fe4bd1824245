// The form state of a running execution, the progress meters and the template sets of the
// execution pages.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/json/json.h"
#include "web/handler/body.h"
#include "web/handler/entities.h"
#include "web/handler/execution/execution.h"
#include "web/handler/lookups.h"
#include "web/handler/numbers.h"
#include "web/handler/page.h"

namespace qrv::web::handler::execution {

namespace json = qrv::platform::json;

namespace {

// Positions come from the client: sums are made in 64 bits and brought back into range, so
// that no forged value overflows.
int clampInt(std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

bool inSequence(const http::Request& r) { return r.FormValue("isInSequenceExecution") == "true"; }

int getFormValueInt(const http::Request& r, std::string_view key) {
    const std::string v = r.FormValue(key);
    if (v.empty()) return -2;
    return StringToInt(v);
}

std::expected<Duration, errors::Error> getCurrentDuration(const http::Request& r) {
    return DecodeFormValue<Duration>(r, "duration");
}

std::expected<std::shared_ptr<SequenceExecutionProtocol>, errors::Error> GetCurrentSequenceProtocol(
    const http::Request& r) {
    const std::string text = r.FormValue("seqProtocol");
    if (text.empty()) return nullptr;
    auto p = std::make_shared<SequenceExecutionProtocol>();
    QRV_RETURN_IF_ERROR(json::Unmarshal(text, *p));
    return p;
}

std::expected<CaseExecutionProtocol, errors::Error> getCaseProtocol(const http::Request& r) {
    return DecodeFormValue<CaseExecutionProtocol>(r, "caseProtocol");
}

ShownTime showTime(Duration d) {
    ShownTime t;
    t.hours = static_cast<std::int64_t>(d.Hours());
    t.minutes = d.GetMinuteInHour();
    t.seconds = d.GetSecondInMinute();
    return t;
}

int progressPercent(int current, int total) {
    if (total <= 0) return 0;
    return static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
}

Status caseProgress::Init(const http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Case) return e.Err;
    QRV_TRY(auto v, GetTestCaseVersion(r, std::as_const(*e.Case)));
    cur = clampInt(std::int64_t{getFormValueInt(r, "step")} + 2);
    max = clampInt(static_cast<std::int64_t>((v)->Steps.size()) + 3);
    return {};
}

Status sequenceProgress::Init(const http::Request& r) {
    auto e = GetContextEntities(r);
    if (!e.Sequence) return e.Err;
    QRV_TRY(auto v, GetTestSequenceVersion(r, std::as_const(*e.Sequence)));
    const std::int64_t caseNr = getFormValueInt(r, "case");
    cur = clampInt(std::int64_t{getFormValueInt(r, "step")} + totalWorkStepsUpTo(*v, clampInt(caseNr - 1)) + 2);
    max = totalWorkSteps(*v);
    return {};
}

int totalWorkSteps(const SequenceVersion& tsv) {
    return clampInt(std::int64_t{tsv.CountIncludedSteps()} + 2 * static_cast<std::int64_t>(tsv.Cases.size()) + 3);
}

int totalWorkStepsUpTo(const SequenceVersion& tsv, int maxCaseNr) {
    if (maxCaseNr < 0) return 0;
    if (maxCaseNr == 0) return 1;
    return clampInt(std::int64_t{tsv.CountIncludedStepsUpTo(maxCaseNr - 1)} + 2 * std::int64_t{maxCaseNr} + 1);
}

tmpl::Template getProjectTabPageByName(const http::Request& r, std::string_view templateName) {
    return PageTemplate(r, PageKind::ProjectTab,
                        {std::string(templateName), "modal/execution-abort", "modal/wrong-file"});
}

errors::handlerError executionPageNotFound(const http::Request& r, std::source_location where) {
    return errors::ConstructStd(404, "Couldn't get requested page!",
                                errors::ContactUs("It seems your client requested a page that doesn't exist. If you "
                                                  "believe this is a bug "),
                                &r)
        .WithLog("Client requested invalid page number!")
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace qrv::web::handler::execution
