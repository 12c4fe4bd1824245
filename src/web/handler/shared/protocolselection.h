// The protocol selection the browser keeps in two cookies: the protocols tab, its print views
// and the protocol pages read it.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace qrv::web::handler::shared {

namespace http = qrv::platform::http;

// The chosen test's name (one cookie, "selected", for both kinds) and the kind, "testcases" or
// "testsequences" (cookie "type").
struct Selection {
    std::string SelectedCase;
    std::string SelectedSequence;
    std::string SelectedType;

    friend bool operator==(const Selection&, const Selection&) = default;
};

// The selection of the request's cookies, taken as they come; without both cookies, or with a
// type other than the two kinds, nothing is selected and the type is "testcases".
Selection GetSelection(const http::Request& r);

}  // namespace qrv::web::handler::shared
