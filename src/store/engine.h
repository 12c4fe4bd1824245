// The process-wide database engine and the helpers every store shares.
#pragma once

#include <string>
#include <string_view>

#include "domain/errs/errs.h"
#include "platform/sql/sql.h"

namespace qrv::store {

namespace sql = qrv::platform::sql;

// The one engine over "qrv.db", set by the database start before any request is served and
// only read afterwards. Copies are cheap handles on the same database.
extern sql::Engine engine;

// A store failure as the domain's error value (the text unchanged); a database that stayed busy
// beyond the busy time-out stays recognisable as such.
inline domain::errs::Error ToError(const sql::Error& e) {
    return e.Busy() ? domain::errs::Error::Busy(e.Text()) : domain::errs::Error(e.Text());
}

// "%#v" of a text: in double quotes with backslash escapes.
std::string QuoteName(std::string_view name);

}  // namespace qrv::store
