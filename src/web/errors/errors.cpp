/*
 * Builds error answers, logs them and writes them to the response. Construct makes the shared
 * State, the With... methods append to its body, log and headers, and constructStd fills the body
 * from a rendered template. Handle turns an Error into an answer: the one it carries, the busy
 * answer, or a general 500. The answers end in Respond, which logs first and then sends headers,
 * status and body. In a chain WithLog has to come before CreatedAt and WithCause, which throw
 * while the log is empty.
 */
#include "web/errors/errors.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/tmpl/tmpl.h"
#include "web/httputil/dump.h"
#include "web/httputil/forms.h"
#include "web/templates/templates.h"

namespace qrv::web::errors {
namespace {

namespace log = qrv::platform::log;
namespace tmpl = qrv::platform::tmpl;

// Ends in a space, as ContactUs puts its "please contact us" directly behind the lead.
constexpr std::string_view kUnknownErrorLead =
    "We are sorry, but we don't have more information for the error that occurred. This is most likely a bug. "
    "If you want ";

}  // namespace

namespace detail {
void skipNamesACallerWhosePositionWasNotHandedDown() {}
}  // namespace detail

// Returns markup, so it shows as a link only where the text is inserted as HTML, as constructStd
// does with its message.
std::string IssueTrackerLink() { return fmt::format("<a href='{}'>issue tracker</a>", kIssueTrackerURL); }

std::string ContactUs(std::string_view lead, std::string_view end) {
    return fmt::format("{}please contact us via our {}{}", lead, IssueTrackerLink(), end);
}

std::string handlerError::Body() const { return state_->body; }
std::string handlerError::Error() const { return state_->log; }
int handlerError::StatusCode() const { return state_->statusCode; }
std::vector<std::pair<std::string, std::string>> handlerError::Headers() const { return state_->headers; }

std::string handlerError::String() const {
    return fmt::format("Handler error. Status: {}\n{}", http::StatusText(state_->statusCode), state_->log);
}

// Copies the whole State, headers included, so later changes to either value no longer reach the
// other.
handlerError handlerError::Copy() const { return handlerError(std::make_shared<State>(*state_)); }

void handlerError::Respond(http::ResponseWriter& w, std::source_location where) const {
    // Qualified because the member of the same name hides the namespace's function here.
    errors::Respond(*this, w, where);
}

// Const although the body changes: only the pointer to the State is const, and the returned value
// shares that State.
handlerError handlerError::WithBody(std::string_view body) const {
    state_->body.append(body);
    return *this;
}

handlerError handlerError::WithHeader(std::string name, std::string value) const {
    // A repeated name stays in the list twice; Respond sets the fields in order, so the last one
    // remains.
    state_->headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

handlerError handlerError::WithCause(std::optional<std::string_view> cause) const {
    // Tested before the cause, so an empty log throws even when there is no cause to add.
    if (state_->log.empty()) throw std::logic_error("WithCause can't be called before calling WithLog!");
    if (cause) WithLog(fmt::format("    Caused by: {}", *cause));
    return *this;
}

handlerError handlerError::WithLog(std::string_view logMsg) const {
    if (!state_->log.empty()) state_->log.push_back('\n');
    state_->log.append(logMsg);
    return *this;
}

handlerError handlerError::WithRequestDump(const http::Request* r) const {
    if (r == nullptr) return *this;
    return WithLogf("Request was:\n{}", httputil::DumpRequest(*r));
}

handlerError handlerError::stackTrace(int skip, const std::source_location* callers, std::size_t count,
                                      const std::source_location& here) const {
    if (state_->log.empty()) throw std::logic_error("WithStackTrace can't be called before calling WithLog!");
    // CreatedAt passes skip 1 and one position: level 1, so callers[0] is logged. A skip of 3
    // gives level 2 and callers[1].
    std::size_t level = StackLevel(skip);
    const std::source_location* at = nullptr;
    if (level == 0) at = &here;
    else if (level <= count) at = callers + (level - 1);
    if (at != nullptr) WithLog(fmt::format("    Created at: {}:{}", at->file_name(), at->line()));
    return *this;
}

std::size_t handlerError::Write(std::string_view bytes) const {
    state_->body.append(bytes);
    return bytes.size();
}

handlerError handlerError::WriteToBody(const std::function<void(const handlerError&)>& write) const {
    write(*this);
    return *this;
}

handlerError Construct(int status) {
    auto state = std::make_shared<handlerError::State>();
    state->statusCode = status;
    return handlerError(std::move(state));
}

handlerError DefaultError(int status) { return Construct(status); }

namespace {

handlerError constructStd(int status, std::string_view title, std::string_view msg, const http::Request* r,
                          bool offerSignIn) {
    handlerError err = Construct(status);
    std::string_view name = "error";
    tmpl::Template page = templates::Load({std::string(name)})->Get();
    // The null test must come first, and it also means that an answer built without a request gets
    // the fragment, not the full page.
    if (r == nullptr || httputil::IsFragmentRequest(r)) {
        name = "modal/error";
        page = templates::Load({std::string(name)})->Get();
    }
    // Message goes in as HTML to keep links such as that of ContactUs working, so a caller has to
    // escape any foreign text in it beforehand.
    tmpl::Value data = tmpl::Value::MakeMap({
        {"Title", tmpl::Value(std::string(title))},
        {"Message", tmpl::Value::HTML(std::string(msg))},
        {"StatusCode", tmpl::Value(status)},
        {"OfferSignIn", tmpl::Value(offerSignIn)},
    });
    // Rendered into a string of its own, so err receives the page only once the template has run
    // to its end.
    std::string body;
    // By the file's main template, not by the set's name: a page tree with functions may have
    // parsed the file first, onto a base of its own.
    auto done = page.ExecuteTemplate(body, templates::MainTemplateName(name), data);
    if (!done) {
        std::string text = fmt::format("Couldn't execute error template \n&Template{{name: \"{}\"{}}}\nCaused by:\n{}",
                                       page.Name(), page.DefinedTemplates(), done.error().message);
        log::Print(text);
        throw std::runtime_error(text);
    }
    err.WithBody(body);
    return err;
}

}  // namespace

handlerError ConstructStd(int status, std::string_view title, std::string_view msg, const http::Request* r) {
    return constructStd(status, title, msg, r, false);
}

handlerError ConstructStdOfferingSignIn(int status, std::string_view title, std::string_view msg,
                                        const http::Request* r) {
    return constructStd(status, title, msg, r, true);
}

handlerError ConstructWithStackTrace(int status, std::string_view logMsg, std::source_location where) {
    return Construct(status).WithLog(logMsg).CreatedAt(where);
}

handlerError DatabaseBusy(std::string_view cause, const http::Request* r, std::source_location where) {
    // A null request is allowed: the page is then the fragment and the dump is left out.
    return ConstructStd(503, "The database is busy.", "The database is busy. Please try again in a moment.", r)
        .WithHeader("Retry-After", std::to_string(kDatabaseBusyRetryAfterSeconds))
        .WithLog("The database stayed busy longer than its busy time-out.")
        .CreatedAt(where)
        .WithCause(std::optional<std::string_view>(cause))
        .WithRequestDump(r);
}

void Handle(const Error* err, http::ResponseWriter& w, const http::Request* r, std::source_location where) {
    if (err == nullptr) return;
    if (const handlerError* answer = err->Answer()) {
        // The carried answer shares its State with the handlerError it was wrapped from, so
        // changes made since then are sent too, while Text() keeps the log as it was at wrapping.
        Respond(*answer, w, where);
        return;
    }
    if (err->IsBusy()) {
        DatabaseBusy(err->Text(), r, where).Respond(w, where);
        return;
    }
    // The error's own text goes to the log as the cause; the page shows only the general message.
    ConstructStd(500, "Not yet recognized error!", ContactUs(kUnknownErrorLead), r)
        .WithLog("An unknown error occurred.")
        .CreatedAt(where)
        .WithCause(std::optional<std::string_view>(err->Text()))
        .WithRequestDump(r)
        .Respond(w, where);
}

void Handle(const Error& err, http::ResponseWriter& w, const http::Request* r, std::source_location where) {
    Handle(&err, w, r, where);
}

// A handlerError lands here and not in the Error overload, because conversion to a base class
// ranks before a converting constructor. The request is not needed, as the answer is already
// built.
void Handle(const HandlerError& err, http::ResponseWriter& w, const http::Request*, std::source_location where) {
    Respond(err, w, where);
}

void Respond(const HandlerError& err, http::ResponseWriter& w, std::source_location where) {
    // Logged before anything is written, so the entry exists even if the write below throws.
    Log(err, where);
    // The fields have to be set before WriteHeader, which starts the response.
    for (const auto& [name, value] : err.Headers()) w.Header().Set(name, value);
    w.WriteHeader(err.StatusCode());
    std::string body = err.Body();
    if (body.empty()) return;
    auto written = w.Write(body);
    if (!written) {
        // The status has already been written, so no other answer can replace this one; the
        // failure is logged and thrown.
        std::string text = fmt::format("Couldn't write error body to response. Body was:\n{}", body);
        log::Print(text, where);
        throw std::runtime_error(text);
    }
}

void Log(const HandlerError& err, std::source_location where) {
    // An answer without log text, such as a bare ConstructStd, is sent without leaving an entry.
    if (err.Error().empty()) return;
    log::Print(err.String(), where);
}

}  // namespace qrv::web::errors
