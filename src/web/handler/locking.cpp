/*
 * Turns the outcome of taking a lock into either the guard itself or a 503 answer with a
 * Retry-After header.
 */
#include "web/handler/locking.h"

#include <string>
#include <utility>

namespace qrv::web::handler {

std::expected<locks::Guard, errors::Error> Hold(locks::Guard held, const platform::http::Request& r,
                                                std::source_location where) {
    // The caller has to keep the returned guard until its write is done; the error branch hands
    // back no guard.
    if (held.Holds()) return held;
    return std::unexpected(errors::Error(
        errors::ConstructStd(503, "The server is busy.", "The server is busy. Please try again in a moment.", &r)
            .WithHeader("Retry-After", std::to_string(kLockRetryAfterSeconds))
            .WithLog("Another change of the same data took longer than a request waits for it.")
            .CreatedAt(where)
            .WithRequestDump(r)));
}

}  // namespace qrv::web::handler
