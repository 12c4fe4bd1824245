// Reading a record from the JSON body of a request with the system's JSON rules.
#pragma once

#include <expected>
#include <utility>

#include "platform/gojson/gojson.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"

namespace qrv::web::handler {

// Decodes the first JSON value of the body; an empty or malformed body is a plain error
// (answered 500 "Not yet recognized error!").
template <class T>
std::expected<T, errors::Error> DecodeBody(const platform::http::Request& r) {
    T input{};
    auto done = platform::gojson::DecodeFirst(r.Body(), input);
    if (!done) return std::unexpected(errors::Error(done.error().Text()));
    return input;
}

}  // namespace qrv::web::handler
