// Template data: each domain record turned into the engine's value tree, with the field names of
// the record and the operations pages call, and points in time in the forms pages show.
#pragma once

#include <string_view>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/dashboard/dashboard.h"
#include "domain/duration/duration.h"
#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/modal/modal.h"
#include "domain/project/project.h"
#include "domain/system/system.h"
#include "domain/task/task.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/timeutil/timeutil.h"
#include "platform/tmpl/tmpl.h"
#include "store/reads.h"

namespace qrv::web::views {

namespace tmpl = qrv::platform::tmpl;

// A point in time: fields ISO (the machine form pages put into <time datetime>,
// "2006-01-02T15:04:05+0000"), Unix (seconds) and IsZero, and Date ("2006-01-02") and DateTime
// ("2006-01-02 15:04", both in UTC), which a template reads as fields and which are made when
// read; printed as a whole it shows DateTime.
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

// A task: its fields (Index, Author, ProjectImage, Type, Deadline, CreationDate, Done), the
// project as Owner, Name and Path, the test it refers to as Reference (ID, Type, IsCase), the
// escaped address of that test's page (TestPath), of the project image (ImagePath) and whether
// a deadline is set (HasDeadline).
tmpl::Value TaskItem(const domain::task::Item& item);
// A task list: Username, Tasks (in list order), and the same split into Open and Done with
// their counts OpenCount and DoneCount.
tmpl::Value TaskList(const domain::task::List& list);

// Identifiers: Owner, Project, Test, IsCase, TestVersion, Protocol as far as the kind has them.
tmpl::Value ID(const domain::id::TestID& id);
tmpl::Value ID(const domain::id::TestVersionID& id);
tmpl::Value ID(const domain::id::ProtocolID& id);

// A time span: Nanoseconds, Hours/Minutes/Seconds (the parts of hh:mm:ss), Text ("1:02:03"),
// and the operations Hours, GetMinuteInHour, GetSecondInMinute.
tmpl::Value Duration(const domain::duration::Duration& d);

// A result: Name ("Pass"), Number (1), Label (the words a reader sees, "Passed") and Symbol
// (a mark that reads without colour).
tmpl::Value Result(domain::test::Result r);

tmpl::Value Step(const domain::test::Step& s);
// The list of the steps' views.
tmpl::Value Steps(const std::vector<domain::test::Step>& steps);
tmpl::Value Precondition(const domain::test::Precondition& p);
// A version with its parts; SUTVersions lists the SUT versions by name.
tmpl::Value CaseVersion(const domain::test::CaseVersion& v);
// The same with the list of its steps' views made already (Steps of v.Steps).
tmpl::Value CaseVersion(const domain::test::CaseVersion& v, tmpl::Value steps);
// A case with Name, Labels, TestCaseVersions (newest first), ID, VersionCount and Path (the
// escaped address of its page, "/owner/project/testcases/name/").
tmpl::Value Case(const domain::test::Case& c);
// The same, where `shown`, one of the case's versions, has its view made already.
tmpl::Value Case(const domain::test::Case& c, const domain::test::CaseVersion* shown, const tmpl::Value& shownView);
// A case as its history shows it, from its outline: the fields of Case, with TestCaseVersions
// holding each version's header (VersionNr, Message, IsMinor, CreationDate, StepCount, Duration).
tmpl::Value CaseHistory(const store::CaseOutline& o);
// A sequence version; each of its Cases has the fields of Case, with TestCaseVersions holding
// the newest version only (VersionCount stays the case's own count).
tmpl::Value SequenceVersion(const domain::test::SequenceVersion& v);
tmpl::Value Sequence(const domain::test::Sequence& s);
// A sequence as the case pages of its run name it: Name and Path, as the sequence is named now.
tmpl::Value RunSequence(const domain::test::Sequence& s);
// A test of the lists from its summary: the fields of Case (Sequence) that the list pages read
// (Id, Name, Labels, VersionCount, ID, Path, a case's Project), with TestCaseVersions
// (SequenceVersions) holding the header of the newest version only (VersionNr, Message,
// IsMinor, CreationDate, StepCount and a case version's Duration), none for a test without
// versions.
tmpl::Value TestListEntry(const store::TestSummary& s);
// The rows of the list page of tests, in their order: per test its Name, Path, Labels (as Label
// gives them), VersionCount and, for a test with versions, Changed: the newest version's
// CreationDate as Time gives it (ISO, DateTime). Tests that carry the same label share its record.
tmpl::Value TestListRows(const std::vector<store::TestSummary>& tests);
// A test sequence of the printed list from its outline: Id, Name, Labels, VersionCount, ID and
// Path, with SequenceVersions holding its newest version only (VersionNr, Description,
// Preconditions, SequenceInfo with the estimate summed over its cases, and Cases, each with
// Name, Path and StepCount), none for a sequence without versions.
tmpl::Value SequenceListEntry(const store::SequenceOutline& o);

tmpl::Value StepProtocol(const domain::test::StepExecutionProtocol& p);
tmpl::Value PreconditionResult(const domain::test::PreconditionResult& p);
// A case protocol with its parts and NeededTime (the total).
tmpl::Value CaseProtocol(const domain::test::CaseExecutionProtocol& p);
tmpl::Value SequenceProtocol(const domain::test::SequenceExecutionProtocol& p);
// The same records as the execution pages hand them to the browser: the view plus JSON, the
// record's JSON form, which the page scripts keep and post back.
tmpl::Value CaseProtocolForm(const domain::test::CaseExecutionProtocol& p);
tmpl::Value SequenceProtocolForm(const domain::test::SequenceExecutionProtocol& p);
// The same with the JSON the page hands back given whole (a run's form state, which holds more
// than the protocol).
tmpl::Value CaseProtocolForm(const domain::test::CaseExecutionProtocol& p, std::string json);
tmpl::Value SequenceProtocolForm(const domain::test::SequenceExecutionProtocol& p, std::string json);
// One row of an execution's summary: the step's Action and, from its step protocol, Result,
// ObservedBehavior, Comment and NeededTime.
tmpl::Value StepSummary(const std::string& action, const domain::test::StepExecutionProtocol& p);
// A case protocol as an entry of a list: the view plus Path, the escaped address of its page
// ("/owner/project/protocols/testcases/name/3").
tmpl::Value CaseProtocolEntry(const domain::test::CaseExecutionProtocol& p);
// A case protocol listed by a sequence protocol: the entry plus CaseDeleted, and no Path for the
// protocol of a deleted case, whose page went with the case (its address names the protocols of
// a case made again under the name, if any).
tmpl::Value LinkedCaseProtocolEntry(const domain::test::CaseExecutionProtocol& p, bool caseDeleted);
// A sequence protocol as an entry of a list: the view plus Path, the escaped address of its page
// ("/owner/project/protocols/testsequences/name/3").
tmpl::Value SequenceProtocolEntry(const domain::test::SequenceExecutionProtocol& p);
// One row of a sequence execution's summary: the case's Name and, from its case protocol,
// Result, Comment and NeededTime.
tmpl::Value CaseSummary(const std::string& name, const domain::test::CaseExecutionProtocol& p);
// The rows of a case protocol's page, one per step protocol: Number (from 1), Action and
// ExpectedResult of the version's step of that position (empty when the version has none),
// and the step protocol's Result, ObservedBehavior, Comment, NeededTime and Visited.
tmpl::Value ProtocolSteps(const domain::test::CaseExecutionProtocol& p, const domain::test::CaseVersion& v);

tmpl::Value Comment(const domain::comment::Comment& c);

// The texts and element ids of a delete-confirmation dialog.
tmpl::Value DeleteMessage(const domain::modal::DeleteMessage& m);

// A dashboard matrix as its template prints it. Kind is "testcases" or "testsequences"; Tests
// the tests' records (Name, Path, ProtocolsPath: the address their protocol numbers follow);
// Versions the matrix's SUT versions; DashboardElements per variant its Versions, Variant and
// Results: per test (in the order of `tests`) its Test and Cells, per SUT version the Version
// name, the Result and, for a cell with a stored protocol, HasProtocol, ProtocolNr and Date (its
// minute-exact execution date). The matrix's cells point into `protocols`.
tmpl::Value DashboardMatrix(std::string_view kind, const domain::project::Project& p,
                            const std::vector<store::TestSummary>& tests, const domain::dashboard::Matrix& m,
                            const std::vector<domain::test::CaseExecutionProtocol>& protocols);
tmpl::Value DashboardMatrix(std::string_view kind, const domain::project::Project& p,
                            const std::vector<store::TestSummary>& tests, const domain::dashboard::Matrix& m,
                            const std::vector<domain::test::SequenceExecutionProtocol>& protocols);

}  // namespace qrv::web::views
