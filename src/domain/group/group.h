// Groups: the group record, owner of projects like a user, and its constructor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "domain/id/id.h"
#include "domain/user/user.h"
#include "domain/visibility/visibility.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::group {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

// The members by user name, by value.
using Members = json::Map<std::string, user::User>;

struct Group {
    std::string Name;
    std::string Description;
    visibility::Visibility Visibility{};
    // The members map is shared, not copied: the map given to NewGroup is the group's map, and
    // copies of a group share it. Absent (written as null) when never set.
    std::shared_ptr<group::Members> Members;
    timeutil::Time CreationDate;

    id::ActorID ID() const { return id::ActorID(Name); }
    const std::string& ItemName() const { return Name; }
    visibility::Visibility ItemVisibility() const { return Visibility; }
};

// Name and description trimmed, visibility unchanged, the members map itself (nullptr gives an
// empty map of its own), the creation date now (UTC, rounded to the nearest second).
Group NewGroup(std::string_view name, std::string_view description, visibility::Visibility visibility,
               std::shared_ptr<group::Members> members);

// Fields in order: Name, Description, Visibility, Members, CreationDate.
void WriteJSON(json::Writer& w, const Group& g);
json::Status ReadJSON(const json::Value& j, Group& g);

}  // namespace qrv::domain::group
