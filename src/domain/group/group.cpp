/*
 * Creates group records and moves them to and from JSON through one field table shared by both
 * directions, so that a written group reads back under the same keys.
 */
#include "domain/group/group.h"

#include "platform/text/text.h"

namespace qrv::domain::group {

namespace text = qrv::platform::text;

Group NewGroup(std::string_view name, std::string_view description, visibility::Visibility visibility,
               std::shared_ptr<group::Members> members) {
    Group g;
    g.Name = text::TrimSpace(name);
    g.Description = text::TrimSpace(description);
    g.Visibility = visibility;
    // With a map always present, a new group's members are written as {} rather than null.
    g.Members = members ? std::move(members) : std::make_shared<group::Members>(group::Members::Make());
    g.CreationDate = timeutil::NowRounded();
    return g;
}

namespace {
// Entry order is the key order of the written text.
constexpr json::Record groupFields{
    "Group",
    json::Field{"Name", &Group::Name},
    json::Field{"Description", &Group::Description},
    json::Field{"Visibility", &Group::Visibility},
    json::Field{"Members", &Group::Members},
    json::Field{"CreationDate", &Group::CreationDate},
};
}  // namespace

void WriteJSON(json::Writer& w, const Group& g) { json::WriteRecord(w, g, groupFields); }
json::Status ReadJSON(const json::Value& j, Group& g) { return json::ReadRecord(j, g, groupFields); }

}  // namespace qrv::domain::group
