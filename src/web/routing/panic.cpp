// The panic handler: what a request answers when an exception escapes its handler.
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "web/errors/errors.h"
#include "web/routing/routing.h"

namespace qrv::web::routing {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// The text of what was thrown, as "%v" prints a panic's value.
std::string describe(std::exception_ptr value) {
    try {
        if (value) std::rethrow_exception(value);
        return "<nil>";
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? s : "<nil>";
    } catch (...) {
        return "unknown exception";
    }
}

// "binary(mangled+0x1f) [0x…]" with the name demangled where that succeeds.
std::string demangleFrame(const char* frame) {
    std::string line = frame;
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) return line;
    std::string out = line.substr(0, open + 1) + name + line.substr(plus);
    std::free(name);
    return out;
}

// The call stack of the request's thread, written to standard error in one piece.
void printStack() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out = "call stack:\n";
    for (int i = 0; i < n; ++i) {
        out += "  ";
        out += symbols != nullptr ? demangleFrame(symbols[i]) : std::string("?");
        out += '\n';
    }
    std::free(symbols);
    // Through the log's writer: an output that blocks must not hold the request's thread.
    log::Write(out);
}

// The error value a panic was raised with, if it was raised with one.
const errors::Error* errorValue(std::exception_ptr value, std::optional<errors::Error>& holder) {
    try {
        if (value) std::rethrow_exception(value);
    } catch (const errors::ErrorPanic& e) {
        holder = e.Err();
        return &*holder;
    } catch (const errors::handlerError& e) {
        holder = errors::Error(e);
        return &*holder;
    } catch (...) {}
    return nullptr;
}

// Two blanks stand between "want" and "please" in this message.
constexpr std::string_view kUnexpectedLead =
    "It seems your request couldn't be handled correctly. This is most likely a bug. If you want  ";

// The answer to a panic: an error value as any returned error, anything else 500 with the
// error page. Should even that fail (an error template missing on disk), a plain 500.
void answerPanic(http::ResponseWriter& w, http::Request& r, const errors::Error* err) {
    try {
        if (err != nullptr) {
            errors::Handle(*err, w, &r);
        } else {
            errors::ConstructStd(500, "An unexpected error occurred.", errors::ContactUs(kUnexpectedLead), &r)
                .Respond(w);
        }
    } catch (const std::exception& e) {
        log::Print(std::string("Couldn't answer the panic: ") + e.what());
        http::Error(w, "An unexpected error occurred.", 500);
    } catch (...) {
        http::Error(w, "An unexpected error occurred.", 500);
    }
}

class PanicGuard final : public http::Handler {
public:
    explicit PanicGuard(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        try {
            next_->ServeHTTP(w, r);
        } catch (...) {
            panic(w, r, std::current_exception());
        }
    }

private:
    std::shared_ptr<http::Handler> next_;
};

}  // namespace

void panic(http::ResponseWriter& w, http::Request& r, std::exception_ptr value) {
    std::optional<errors::Error> holder;
    const errors::Error* err = errorValue(value, holder);
    if (err != nullptr) log::Print("Recovered from panic with following error:");
    else log::Print("Recovered from panic with following content:\n" + describe(value));
    answerPanic(w, r, err);
    printStack();
}

std::shared_ptr<http::Handler> WithPanicHandler(std::shared_ptr<http::Handler> next) {
    return std::make_shared<PanicGuard>(std::move(next));
}

}  // namespace qrv::web::routing
