// The rows of the two tables that the server creates and extends from their records at every
// start: the system settings ("system_settings") and the comments ("comment").
#pragma once

#include <cstdint>
#include <string>

#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/sqltime.h"

namespace qrv::store {

// The one settings row, the fields of the system settings record in their order.
struct systemSettingsRow {
    std::int64_t Id = 0;
    bool IsDisplayGlobalMessage = false;
    bool IsAccessAllowed = false;
    bool IsRegistrationAllowed = false;
    bool IsEmailVerification = false;
    bool IsGlobalMessageExpirationDate = false;
    std::string GlobalMessage;
    std::string GlobalMessageType;
    std::string GlobalMessageTimeStamp;
    platform::timeutil::Time GlobalMessageExpirationDate;
    std::string GlobalMessageExpirationDateUnix;
    static sql::Mapping<systemSettingsRow> SqlMapping();  // table "system_settings"
};

// A comment row, the stored fields of the comment record in their order. A deletion time hides
// the row from reads; the store then removes it.
struct commentRow {
    std::int64_t Id = 0;
    sql::Time CreatedAt{};
    sql::Time UpdatedAt{};
    sql::Time DeletedAt{};
    std::int64_t TestId = 0;
    std::string AuthorId;
    std::string Text;
    int TestVersionNr = 0;
    bool IsCase = false;
    bool IsEdit = false;
    static sql::Mapping<commentRow> SqlMapping();  // table "comment"
};

// Creates the two tables, or adds the columns they lack; never empties them.
sql::Status CreateOrExtendRecordTables(sql::Session& s);

}  // namespace qrv::store
