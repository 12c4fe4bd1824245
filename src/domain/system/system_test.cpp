/*
 * Checks the two date conversions of the settings, from stored date to date picker text and from
 * form text to a date, and the JSON form of the record. The date tests run tables of rows, while
 * the JSON test builds one record, compares its full text and reads it back. The tests share no
 * state, so they can run in any order.
 */
#include "domain/system/system.h"

#include <optional>

#include <gtest/gtest.h>

namespace qrv::domain::system {
namespace {

TEST(SystemSettings, DatePicker) {
    struct Row {
        timeutil::Time date;
        const char* want;
    };
    // Row is spelled out for the elements because a loop over a bare braced list needs them to
    // have one known type.
    for (const Row& row : {
             Row{timeutil::Time::FromCivil({2019, 3, 7, 12, 0, 0, 0}), "03/07/2019"},
             Row{timeutil::Time{}, "01/01/0001"},
             Row{timeutil::Time::FromCivil({2020, 12, 31, 23, 30, 0, 0}), "12/31/2020"},
             // The date in the zone it carries: 23:30 UTC is already the next day at +02:00.
             Row{timeutil::Time::FromCivil({2020, 12, 31, 23, 30, 0, 0}).In(7200), "01/01/2021"},
             Row{timeutil::Time::FromCivil({999, 1, 2, 0, 0, 0, 0}), "01/02/0999"},
         }) {
        SystemSettings s;
        s.GlobalMessageExpirationDate = row.date;
        EXPECT_EQ(s.GetExpirationDateForDatePicker(), row.want);
    }
}

TEST(SystemSettings, JSONFieldsInOrder) {
    SystemSettings s;
    s.Id = 1;
    s.IsDisplayGlobalMessage = true;
    s.GlobalMessage = "Maintenance <tonight>";
    s.GlobalMessageType = "system-message-notification";
    EXPECT_EQ(json::Marshal(s),
              R"({"Id":1,"IsDisplayGlobalMessage":true,"IsAccessAllowed":false,"IsRegistrationAllowed":false,)"
              R"("IsEmailVerification":false,"IsGlobalMessageExpirationDate":false,)"
              R"("GlobalMessage":"Maintenance \u003ctonight\u003e","GlobalMessageType":"system-message-notification",)"
              R"("GlobalMessageTimeStamp":"","GlobalMessageExpirationDate":"0001-01-01T00:00:00Z",)"
              R"("GlobalMessageExpirationDateUnix":""})");
    SystemSettings back;
    ASSERT_TRUE(json::Unmarshal(json::Marshal(s), back));
    // The defaulted == compares field by field, so the escaped message must come back as it was
    // set.
    EXPECT_EQ(back, s);
}

TEST(SystemSettings, ExpirationDates) {
    struct Row {
        const char* text;
        std::optional<timeutil::Civil> want;  // midnight UTC of that day
    };
    // The leap day rows cover both century rules: 2000 divides by 400 and has a 29 February, 1900
    // divides by 100 but not by 400 and has none.
    const Row rows[] = {
        {"12/31/2019", timeutil::Civil{2019, 12, 31}},
        {"02/29/2020", timeutil::Civil{2020, 2, 29}},
        {"02/29/2000", timeutil::Civil{2000, 2, 29}},
        {"01/01/0001", timeutil::Civil{1, 1, 1}},
        {"1/5/2020", std::nullopt},
        {"01/5/2020", std::nullopt},
        {"12/31/19", std::nullopt},
        {"2019-12-31", std::nullopt},
        {"02/30/2020", std::nullopt},
        {"02/29/1900", std::nullopt},
        {"04/31/2021", std::nullopt},
        {"13/01/2020", std::nullopt},
        {"00/10/2020", std::nullopt},
        {"10/00/2020", std::nullopt},
        {"01/01/0000", std::nullopt},
        {" 12/31/2019", std::nullopt},
        {"12/31/2019 ", std::nullopt},
        {"12/31/20190", std::nullopt},
        {"+1/05/2020", std::nullopt},
        {"12.31.2019", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto got = ParseExpirationDate(row.text);
        if (!row.want) {
            EXPECT_FALSE(got.has_value()) << row.text;
            continue;
        }
        // Stops the test on a missing date, as the checks below dereference got.
        ASSERT_TRUE(got.has_value()) << row.text;
        EXPECT_TRUE(got->Equal(timeutil::Time::FromCivil(*row.want))) << row.text;
        EXPECT_TRUE(got->IsUTC());
        EXPECT_EQ(got->Parts().Hour, 0);
    }
}

}  // namespace
}  // namespace qrv::domain::system
