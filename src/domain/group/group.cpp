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
    g.Members = members ? std::move(members) : std::make_shared<group::Members>(group::Members::Make());
    g.CreationDate = timeutil::NowRounded();
    return g;
}

namespace {
constexpr gojson::Record groupFields{
    "Group",
    gojson::Field{"Name", &Group::Name},
    gojson::Field{"Description", &Group::Description},
    gojson::Field{"Visibility", &Group::Visibility},
    gojson::Field{"Members", &Group::Members},
    gojson::Field{"CreationDate", &Group::CreationDate},
};
}  // namespace

void WriteJSON(gojson::Writer& w, const Group& g) { gojson::WriteRecord(w, g, groupFields); }
gojson::Status ReadJSON(const gojson::Value& j, Group& g) { return gojson::ReadRecord(j, g, groupFields); }

}  // namespace qrv::domain::group
