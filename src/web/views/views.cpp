#include "web/views/views.h"

#include <fmt/format.h>

#include "platform/http/http.h"

namespace qrv::web::views {

namespace timeutil = qrv::platform::timeutil;
namespace project = qrv::domain::project;

namespace {

const std::shared_ptr<const tmpl::Methods>& timeMethods() {
    static const auto methods = std::make_shared<const tmpl::Methods>(tmpl::Methods{
        {"String", [](const tmpl::Value& self, std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
             return self.Get("DateTime");
         }},
    });
    return methods;
}

const std::shared_ptr<const tmpl::Methods>& settingsMethods() {
    static const auto methods = std::make_shared<const tmpl::Methods>(tmpl::Methods{
        {"GetExpirationDateForDatePicker",
         [](const tmpl::Value& self, std::span<const tmpl::Value>) -> std::expected<tmpl::Value, tmpl::Error> {
             return self.Get("ExpirationDateForDatePicker");
         }},
    });
    return methods;
}

template <class T, class F>
tmpl::Value listOf(const std::vector<T>& items, F&& view) {
    tmpl::List out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(view(item));
    return tmpl::Value(std::move(out));
}

}  // namespace

std::string ISOTime(const timeutil::Time& t) {
    const auto c = t.UTC().Parts();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+0000", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

tmpl::Value Time(const timeutil::Time& t) {
    const auto c = t.UTC().Parts();
    return tmpl::Value::Record("Time",
                               tmpl::Map{
                                   {"Date", fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day)},
                                   {"DateTime", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.Year, c.Month,
                                                            c.Day, c.Hour, c.Minute)},
                                   {"ISO", ISOTime(t)},
                                   {"Unix", t.Unix()},
                                   {"IsZero", t.IsZero()},
                               },
                               timeMethods());
}

tmpl::Value User(const domain::user::User& u) {
    return tmpl::Value::Record("User", tmpl::Map{
                                           {"DisplayName", u.DisplayName},
                                           {"Name", u.Name},
                                           {"Email", u.Email},
                                           {"RegistrationDate", Time(u.RegistrationDate)},
                                           {"IsAdmin", u.IsAdmin},
                                           {"Path", "/" + platform::http::PathEscape(u.Name) + "/"},
                                       });
}

tmpl::Value User(const domain::user::User* u) { return u ? User(*u) : tmpl::Value(); }

std::string VisibilityName(domain::visibility::Visibility v) {
    switch (v) {
        case domain::visibility::Public: return "public";
        case domain::visibility::Internal: return "internal";
        case domain::visibility::Private: return "private";
    }
    return "";
}

tmpl::Value Group(const domain::group::Group& g) {
    tmpl::Map members;
    if (g.Members) {
        for (const auto& [name, member] : *g.Members) members.emplace(name, User(member));
    }
    return tmpl::Value::Record("Group", tmpl::Map{
                                            {"Name", g.Name},
                                            {"Description", g.Description},
                                            {"Visibility", static_cast<int>(g.Visibility)},
                                            {"VisibilityName", VisibilityName(g.Visibility)},
                                            {"Members", tmpl::Value(std::move(members))},
                                            {"CreationDate", Time(g.CreationDate)},
                                            {"Path", "/" + platform::http::PathEscape(g.Name) + "/"},
                                        });
}

tmpl::Value Permissions(const project::Permissions& p) {
    return tmpl::Value::Record("Permissions", tmpl::Map{
                                                  {"DisplayProject", p.DisplayProject},
                                                  {"Execute", p.Execute},
                                                  {"CreateCase", p.CreateCase},
                                                  {"EditCase", p.EditCase},
                                                  {"DeleteCase", p.DeleteCase},
                                                  {"DuplicateCase", p.DuplicateCase},
                                                  {"AssignCase", p.AssignCase},
                                                  {"CreateSequence", p.CreateSequence},
                                                  {"EditSequence", p.EditSequence},
                                                  {"DeleteSequence", p.DeleteSequence},
                                                  {"DuplicateSequence", p.DuplicateSequence},
                                                  {"AssignSequence", p.AssignSequence},
                                                  {"EditMembers", p.EditMembers},
                                                  {"EditProject", p.EditProject},
                                                  {"DeleteProject", p.DeleteProject},
                                                  {"EditPermissions", p.EditPermissions},
                                              });
}

tmpl::Value SystemSettings(const domain::system::SystemSettings& s) {
    return tmpl::Value::Record("SystemSettings",
                               tmpl::Map{
                                   {"Id", s.Id},
                                   {"IsDisplayGlobalMessage", s.IsDisplayGlobalMessage},
                                   {"IsAccessAllowed", s.IsAccessAllowed},
                                   {"IsRegistrationAllowed", s.IsRegistrationAllowed},
                                   {"IsEmailVerification", s.IsEmailVerification},
                                   {"IsGlobalMessageExpirationDate", s.IsGlobalMessageExpirationDate},
                                   {"GlobalMessage", s.GlobalMessage},
                                   {"GlobalMessageType", s.GlobalMessageType},
                                   {"GlobalMessageTimeStamp", s.GlobalMessageTimeStamp},
                                   {"GlobalMessageExpirationDate", Time(s.GlobalMessageExpirationDate)},
                                   {"GlobalMessageExpirationDateUnix", s.GlobalMessageExpirationDateUnix},
                                   {"ExpirationDateForDatePicker", s.GetExpirationDateForDatePicker()},
                               },
                               settingsMethods());
}

tmpl::Value Label(const project::Label& l) {
    return tmpl::Value::Record("Label", tmpl::Map{{"Name", l.Name}, {"Description", l.Description}, {"Color", l.Color}});
}

tmpl::Value Version(const project::Version& v) {
    return tmpl::Value::Record(
        "Version", tmpl::Map{{"Name", v.Name}, {"Variants", listOf(v.Variants, [](const project::Variant& x) {
                                                    return tmpl::Value::Record("Variant", tmpl::Map{{"Name", x.Name}});
                                                })}});
}

tmpl::Value Role(const project::Role& r) {
    return tmpl::Value::Record("Role", tmpl::Map{{"Name", r.Name.String()}, {"Permissions", Permissions(r.Permissions)}});
}

tmpl::Value Membership(const project::UserMembership& m) {
    return tmpl::Value::Record("UserMembership", tmpl::Map{{"User", m.User.String()},
                                                           {"Role", m.Role.String()},
                                                           {"MemberSince", Time(m.MemberSince)}});
}

tmpl::Value Project(const project::Project& p) {
    tmpl::Map versions;
    for (const auto& [name, version] : p.Versions) {
        versions.emplace(name, version ? Version(*version) : Version(project::Version{.Name = name}));
    }
    tmpl::Map members;
    for (const auto& [name, membership] : p.UserMembers) members.emplace(name.String(), Membership(membership));
    tmpl::Map roles;
    for (const auto& [name, role] : p.Roles) {
        roles.emplace(name.String(), role ? Role(*role) : Role(project::Role{.Name = name}));
    }
    return tmpl::Value::Record(
        "Project", tmpl::Map{
                       {"Name", p.Name},
                       {"Description", p.Description},
                       {"Image", p.Image},
                       {"Visibility", static_cast<int>(p.Visibility)},
                       {"VisibilityName", VisibilityName(p.Visibility)},
                       {"CreationDate", Time(p.CreationDate)},
                       {"Owner", p.Owner.String()},
                       {"Versions", tmpl::Value(std::move(versions))},
                       {"Labels", listOf(p.Labels, [](const project::Label& l) { return Label(l); })},
                       {"UserMembers", tmpl::Value(std::move(members))},
                       {"Roles", tmpl::Value(std::move(roles))},
                       {"Path", "/" + platform::http::PathEscape(p.Owner.String()) + "/" +
                                    platform::http::PathEscape(p.Name) + "/"},
                   });
}

}  // namespace qrv::web::views
