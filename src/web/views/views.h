// Template data: each domain record turned into the engine's value tree, with the field names of
// the record and the operations pages call, and points in time in the forms pages show.
#pragma once

#include "domain/group/group.h"
#include "domain/project/project.h"
#include "domain/system/system.h"
#include "domain/user/user.h"
#include "platform/timeutil/timeutil.h"
#include "platform/tmpl/tmpl.h"

namespace qrv::web::views {

namespace tmpl = qrv::platform::tmpl;

// A point in time: fields Date ("2006-01-02"), DateTime ("2006-01-02 15:04", both in UTC),
// ISO (the machine form pages put into <time datetime>, "2006-01-02T15:04:05+0000"), Unix
// (seconds) and IsZero; printed as a whole it shows DateTime.
tmpl::Value Time(const platform::timeutil::Time& t);
// The ISO form above: converted to UTC, "+0000" as the zone.
std::string ISOTime(const platform::timeutil::Time& t);

tmpl::Value User(const domain::user::User& u);
// A user that may be absent: Null for none.
tmpl::Value User(const domain::user::User* u);
tmpl::Value Group(const domain::group::Group& g);
// The sixteen flags by name.
tmpl::Value Permissions(const domain::project::Permissions& p);
tmpl::Value SystemSettings(const domain::system::SystemSettings& s);

tmpl::Value Label(const domain::project::Label& l);
tmpl::Value Version(const domain::project::Version& v);
tmpl::Value Role(const domain::project::Role& r);
tmpl::Value Membership(const domain::project::UserMembership& m);
// A project with its fields, plus VisibilityName ("public", "internal", "private") and Path,
// the escaped address of its pages ("/owner/name/").
tmpl::Value Project(const domain::project::Project& p);
// The word of a visibility level; "" for none.
std::string VisibilityName(domain::visibility::Visibility v);

}  // namespace qrv::web::views
