/*
 * Ties the two record structs to their tables by pairing field names with members and column tags,
 * then has the session create or extend both tables from these mappings, one after the other.
 */
#include "store/records.h"

namespace qrv::store {

sql::Mapping<systemSettingsRow> systemSettingsRow::SqlMapping() {
    using R = systemSettingsRow;
    return sql::Mapping<R>("system_settings")
        .Field("Id", &R::Id, "pk autoincr")
        .Field("IsDisplayGlobalMessage", &R::IsDisplayGlobalMessage)
        .Field("IsAccessAllowed", &R::IsAccessAllowed)
        .Field("IsRegistrationAllowed", &R::IsRegistrationAllowed)
        .Field("IsEmailVerification", &R::IsEmailVerification)
        .Field("IsGlobalMessageExpirationDate", &R::IsGlobalMessageExpirationDate)
        .Field("GlobalMessage", &R::GlobalMessage)
        .Field("GlobalMessageType", &R::GlobalMessageType)
        .Field("GlobalMessageTimeStamp", &R::GlobalMessageTimeStamp)
        .Field("GlobalMessageExpirationDate", &R::GlobalMessageExpirationDate)
        .Field("GlobalMessageExpirationDateUnix", &R::GlobalMessageExpirationDateUnix);
}

sql::Mapping<commentRow> commentRow::SqlMapping() {
    using R = commentRow;
    // IsEdit carries a default beside its not null tag because SQLite refuses to add a NOT NULL
    // column to an existing table unless it has a non-null default; with 0, rows already stored
    // count as not edited.
    return sql::Mapping<R>("comment")
        .Field("Id", &R::Id, "pk autoincr")
        .Field("CreatedAt", &R::CreatedAt, "created")
        .Field("UpdatedAt", &R::UpdatedAt, "updated")
        .Field("DeletedAt", &R::DeletedAt, "deleted index")
        .Field("TestId", &R::TestId, "index")
        .Field("AuthorId", &R::AuthorId)
        .Field("Text", &R::Text)
        .Field("TestVersionNr", &R::TestVersionNr)
        .Field("IsCase", &R::IsCase)
        .Field("IsEdit", &R::IsEdit, "not null default 0");
}

sql::Status CreateOrExtendRecordTables(sql::Session& s) {
    // An error on the settings table ends the call at once, so the comment table is then left as
    // it was.
    if (auto st = s.CreateOrExtendTable<systemSettingsRow>(); !st) return st;
    return s.CreateOrExtendTable<commentRow>();
}

}  // namespace qrv::store
