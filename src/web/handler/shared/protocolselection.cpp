/*
 * Builds the selection from two cookies: the one stored name fills both the case and the sequence
 * field, and the type tells which applies.
 */
#include "web/handler/shared/protocolselection.h"

namespace qrv::web::handler::shared {

Selection GetSelection(const http::Request& r) {
    const auto selected = r.Cookie("selected");
    const auto type = r.Cookie("type");
    if (selected && type && (type->Value == "testcases" || type->Value == "testsequences"))
        return Selection{selected->Value, selected->Value, type->Value};
    return Selection{"", "", "testcases"};
}

}  // namespace qrv::web::handler::shared
