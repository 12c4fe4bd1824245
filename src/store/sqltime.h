// Stored form of the domain's points in time: UTC text to the second, NULL for the zero time.
#pragma once

#include <string>
#include <variant>

#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

// Lets a Time be bound to and read from a column like other SQL values. The zero time goes out as
// NULL, and both NULL and empty text come back as the zero time, so an unset time survives the
// round trip; text that does not parse is returned as an error.
template <>
struct qrv::platform::sql::ValueTraits<qrv::platform::timeutil::Time> {
    static constexpr Kind kind = Kind::Time;
    static Value To(const qrv::platform::timeutil::Time& t) {
        if (t.IsZero()) return Null{};
        return qrv::platform::timeutil::FormatStored(t);
    }
    static std::expected<qrv::platform::timeutil::Time, std::string> From(const Value& v) {
        if (std::holds_alternative<Null>(v)) return qrv::platform::timeutil::Time{};
        auto text = detail::ToText(v);
        if (!text) return std::unexpected(text.error());
        if (text->empty()) return qrv::platform::timeutil::Time{};
        auto t = qrv::platform::timeutil::ParseStored(*text);
        if (!t) return std::unexpected(t.error());
        return *t;
    }
    // Lets an update of non-empty fields leave out an unset time.
    static bool Empty(const qrv::platform::timeutil::Time& t) { return t.IsZero(); }
};
