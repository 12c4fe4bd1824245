// The one way the JSON endpoints answer: the record in the system's JSON forms as the whole
// body, no content type of its own.
#pragma once

#include "platform/json/json.h"
#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::json {

template <class T>
Status WriteJSON(platform::http::ResponseWriter& w, const T& value) {
    // Handed over whole, so that a large answer is not copied once more.
    if (auto written = w.WriteBuffer(platform::json::Marshal(value)); !written)
        return Fail(errors::Error(written.error()));
    return {};
}

// A list as the stores give it: none written as null, as a list never filled.
template <class T>
Status WriteList(platform::http::ResponseWriter& w, std::vector<T> items) {
    platform::json::List<T> out;
    if (!items.empty()) out = std::move(items);
    return WriteJSON(w, out);
}

}  // namespace qrv::web::handler::json
