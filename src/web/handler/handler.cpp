/*
 * Turns the status a handler body returns into an HTTP answer, and domain or store errors into the
 * errors such a status carries. Serve and Adapt wrap a body so that its result passes through
 * Answer, which does nothing on success and hands a failure to errors::Handle. Chain links
 * middleware stages in front of a final handler by walking an index through a shared list. Missing
 * bodies, handlers and stages are refused by an exception while the handlers are being built,
 * before a request can reach them.
 */
#include "web/handler/handler.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "web/handler/entities.h"

namespace qrv::web::handler {

// Busy is tested first, so that its kind is kept and not flattened into a plain error. A plain
// error leaves here without a position; Propagate adds one afterwards.
errors::Error FromDomain(const domain::errs::Error& err) {
    if (err.IsBusy()) return errors::Error::Busy(err.Text());
    if (!err.IsAnswer()) return errors::Error(err.Text());
    // Built without the request, like the domain answers themselves: the dialog form of the page.
    auto answer = errors::ConstructStd(err.Status(), err.Title(), err.Message(), nullptr);
    if (!err.LogMessage().empty()) answer.WithLog(err.LogMessage());
    if (err.Line() != 0) answer.WithLog(fmt::format("    Created at: {}:{}", err.File(), err.Line()));
    return answer;
}

Status FromDomain(const domain::errs::Status& st) {
    if (st) return {};
    return Fail(FromDomain(st.error()));
}

namespace {

// What a store's refusal of a write says is gone: the store answers a project, owner, test case
// or test sequence that is not stored (any more) with "no <kind> with name %#v". Found by the
// request before, gone at its write: another request deleted or renamed it meanwhile.
std::optional<std::string_view> goneKind(const domain::errs::Error& cause) {
    static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"no project with name ", "project"},
        {"no owner with name ", "owner of the project"},
        {"no test case with name ", "test case"},
        {"no test sequence with name ", "test sequence"},
    };
    // The text is searched anywhere in the cause, because a store may wrap it, as in "1 error
    // occurred: * no test case with name ...", which gives "test case". With several matches the
    // first row of the table wins.
    for (const auto& [text, kind] : kinds)
        if (cause.Text().find(text) != std::string::npos) return kind;
    return std::nullopt;
}

}  // namespace

// The order of the checks decides the answer: busy, then gone, then the caller's own page. For
// something gone the caller's title and message are replaced by the 409 texts, while its log text,
// the position, the cause and the request dump are kept.
errors::handlerError StoreFailure(const http::Request& r, const domain::errs::Error& cause, std::string_view title,
                                  std::string_view message, std::string_view log, std::source_location where) {
    if (cause.IsBusy()) return errors::DatabaseBusy(cause.Text(), &r, where);
    if (auto kind = goneKind(cause)) {
        return errors::ConstructStd(409, fmt::format("The {} is gone", *kind),
                                    fmt::format("The {} was deleted or renamed by someone else while this request was "
                                                "on its way, so nothing was saved. Please reload the page.",
                                                *kind),
                                    &r)
            .WithLog(log)
            .CreatedAt(where)
            .WithCause(std::optional<std::string_view>(cause.Text()))
            .WithRequestDump(r);
    }
    return errors::ConstructStd(500, title, message, &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithCause(std::optional<std::string_view>(cause.Text()))
        .WithRequestDump(r);
}

errors::handlerError BodyRefusal(const http::Request& r, std::string_view cause, std::string_view title,
                                 std::string_view lead, std::string_view log, std::source_location where) {
    return errors::ConstructStd(400, title, errors::ContactUs(lead), &r)
        .WithLog(log)
        .CreatedAt(where)
        .WithCause(std::optional<std::string_view>(cause))
        .WithRequestDump(r);
}

void Answer(const Status& st, http::ResponseWriter& w, http::Request& r, std::source_location where) {
    if (st) return;
    // The position stored in the error is preferred, as it is nearer to the failure; where,
    // usually the registration, is the fallback.
    const std::source_location* at = st.error().Where();
    errors::Handle(st.error(), w, &r, at ? *at : where);
}

namespace {

class bodyHandler final : public http::Handler {
public:
    bodyHandler(HandlerBody body, std::source_location where) : body_(std::move(body)), where_(where) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { Answer(body_(w, r), w, r, where_); }

private:
    HandlerBody body_;
    std::source_location where_;
};

// One step of a chain: it runs the stage at its index, or the final handler once the index equals
// the number of stages. With two stages the indexes 0 and 1 run stages and index 2 runs the
// handler.
class chainHandler final : public http::Handler {
public:
    chainHandler(std::shared_ptr<const std::vector<Middleware>> stages, std::size_t at,
                 std::shared_ptr<http::Handler> last)
        : stages_(std::move(stages)), at_(at), last_(std::move(last)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        if (at_ == stages_->size()) {
            last_->ServeHTTP(w, r);
            return;
        }
        // The next step lives on the stack of this call, so a stage must not keep the reference
        // and use it after it has returned.
        chainHandler next(stages_, at_ + 1, last_);
        (*stages_)[at_](w, r, next);
    }

private:
    std::shared_ptr<const std::vector<Middleware>> stages_;
    std::size_t at_;
    std::shared_ptr<http::Handler> last_;
};

}  // namespace

std::shared_ptr<http::Handler> Serve(HandlerBody body, std::source_location where) {
    RequireAll("handler::Serve needs a handler body", body);
    return std::make_shared<bodyHandler>(std::move(body), where);
}

std::shared_ptr<http::Handler> Serve(std::shared_ptr<Handler> handler, std::source_location where) {
    RequireAll("handler::Serve needs a handler", handler);
    // The lambda shares ownership of the handler and fetches the entities anew for each request.
    // One handler object serves all requests of its registration, so it must hold no state of a
    // single request.
    return Serve([h = std::move(handler)](http::ResponseWriter& w,
                                          http::Request& r) { return h->Serve(w, r, GetContextEntities(r)); },
                 where);
}

Middleware Adapt(MiddlewareBody body, std::source_location where) {
    RequireAll("handler::Adapt needs a middleware body", body);
    return [body = std::move(body), where](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
        Answer(body(w, r, next), w, r, where);
    };
}

// An empty stage would otherwise throw only when a request got to it. An empty list is allowed and
// leads straight to the final handler.
std::shared_ptr<http::Handler> Chain(std::vector<Middleware> stages, std::shared_ptr<http::Handler> last) {
    RequireAll("handler::Chain needs a final handler", last);
    for (const auto& s : stages)
        if (!s) throw std::invalid_argument("handler::Chain got an empty stage");
    // The stages are moved into one shared constant vector, so the step made per stage copies
    // pointers and not the functions.
    return std::make_shared<chainHandler>(std::make_shared<const std::vector<Middleware>>(std::move(stages)), 0,
                                          std::move(last));
}

}  // namespace qrv::web::handler
