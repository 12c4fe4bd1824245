// Reading a record from the JSON body of a request with the system's JSON rules: the first JSON
// value of the body, keys matched without regard to case, unknown keys ignored, absent fields
// left empty, an empty body refused.
#pragma once

#include <concepts>
#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"

namespace qrv::web::handler {

// The record of the body; a body that is empty or no such JSON is a plain error (answered 500
// "Not yet recognized error!"), positioned at the caller.
template <class T>
std::expected<T, errors::Error> DecodeBody(const platform::http::Request& r,
                                           std::source_location where = std::source_location::current()) {
    T input{};
    auto done = platform::json::DecodeFirst(r.Body(), input);
    if (!done) return std::unexpected(Bridge(done.error()).At(where));
    return input;
}

// The same, with the answer a handler gives for a body it cannot read: refuse gets the
// decoder's error and returns the answer.
template <class T, class Refuse>
    requires std::invocable<Refuse, const platform::json::Error&>
std::expected<T, errors::Error> DecodeBody(const platform::http::Request& r, Refuse refuse) {
    T input{};
    auto done = platform::json::DecodeFirst(r.Body(), input);
    if (!done) return std::unexpected(errors::Error(refuse(done.error())));
    return input;
}

// The record a form value holds as JSON (an absent value is the empty text, which no JSON reads);
// a value that is no such JSON is a plain error, positioned at the caller.
template <class T>
std::expected<T, errors::Error> DecodeFormValue(const platform::http::Request& r, std::string_view key,
                                                std::source_location where = std::source_location::current()) {
    T value{};
    auto done = platform::json::Unmarshal(r.FormValue(key), value);
    if (!done) return std::unexpected(Bridge(done.error()).At(where));
    return value;
}

}  // namespace qrv::web::handler
