// The panic handler: what a request answers when an exception escapes its handler.
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/log/log.h"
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
    std::size_t written = 0;
    while (written < out.size()) {
        ssize_t k = ::write(STDERR_FILENO, out.data() + written, out.size() - written);
        if (k <= 0) break;
        written += static_cast<std::size_t>(k);
    }
}

// The answer to a panic. The error answers of the system replace this with the error page
// (an error value through Handle, anything else 500 "An unexpected error occurred.").
void answerPanic(http::ResponseWriter& w, http::Request&, const std::string&) {
    http::Error(w, "An unexpected error occurred.", 500);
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
    std::string content = describe(value);
    log::Print("Recovered from panic with following content:\n" + content);
    answerPanic(w, r, content);
    printStack();
}

std::shared_ptr<http::Handler> WithPanicHandler(std::shared_ptr<http::Handler> next) {
    return std::make_shared<PanicGuard>(std::move(next));
}

}  // namespace qrv::web::routing
