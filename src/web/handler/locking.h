// The locks of read-check-write sequences as handlers take them: a lock that stayed taken longer
// than a request waits is answered as a busy server, so that no request waits without end.
#pragma once

#include <expected>
#include <source_location>

#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/locks/locks.h"

namespace qrv::web::handler {

// How long a client is asked to wait before it sends a request again that found a lock taken.
inline constexpr int kLockRetryAfterSeconds = 5;

// The guard when it holds its key; else 503 "The server is busy." with Retry-After, logged with
// the position and the request dump. Nothing of the request was done, so it may come again.
std::expected<locks::Guard, errors::Error> Hold(locks::Guard held, const platform::http::Request& r,
                                                std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
