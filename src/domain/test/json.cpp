// JSON forms of the test and protocol records: one field list per record, in field order.
#include "domain/test/protocol.h"
#include "domain/test/test.h"

namespace qrv::domain::test {

using gojson::Field;
using gojson::Record;

namespace {

constexpr Record stepFields{"test.Step", Field{"Action", &Step::Action},
                            Field{"ExpectedResult", &Step::ExpectedResult}, Field{"Index", &Step::Index}};

constexpr Record preconditionFields{"test.Precondition", Field{"Id", &Precondition::Id},
                                    Field{"TestVersion", &Precondition::TestVersion},
                                    Field{"Content", &Precondition::Content}};

constexpr Record caseVersionFields{"test.CaseVersion",
                                   Field{"VersionNr", &CaseVersion::VersionNr},
                                   Field{"Message", &CaseVersion::Message},
                                   Field{"IsMinor", &CaseVersion::IsMinor},
                                   Field{"Description", &CaseVersion::Description},
                                   Field{"Preconditions", &CaseVersion::Preconditions},
                                   Field{"Versions", &CaseVersion::Versions},
                                   Field{"Duration", &CaseVersion::Duration},
                                   Field{"Steps", &CaseVersion::Steps},
                                   Field{"CreationDate", &CaseVersion::CreationDate},
                                   Field{"Case", &CaseVersion::Case},
                                   Field{"Tester", &CaseVersion::Tester}};

constexpr Record caseFields{"test.Case",
                            Field{"Id", &Case::Id},
                            Field{"ProjectID", &Case::ProjectID},
                            Field{"Name", &Case::Name},
                            Field{"Project", &Case::Project},
                            Field{"Labels", &Case::Labels},
                            Field{"TestCaseVersions", &Case::TestCaseVersions}};

constexpr Record sequenceInfoFields{"test.SequenceInfo", Field{"Versions", &SequenceInfo::Versions},
                                    Field{"DurationHours", &SequenceInfo::DurationHours},
                                    Field{"DurationMin", &SequenceInfo::DurationMin}};

constexpr Record sequenceVersionFields{"test.SequenceVersion",
                                       Field{"VersionNr", &SequenceVersion::VersionNr},
                                       Field{"Message", &SequenceVersion::Message},
                                       Field{"IsMinor", &SequenceVersion::IsMinor},
                                       Field{"Description", &SequenceVersion::Description},
                                       Field{"Preconditions", &SequenceVersion::Preconditions},
                                       Field{"CreationDate", &SequenceVersion::CreationDate},
                                       Field{"Cases", &SequenceVersion::Cases},
                                       Field{"SequenceInfo", &SequenceVersion::SequenceInfo},
                                       Field{"Tester", &SequenceVersion::Tester},
                                       Field{"Testsequence", &SequenceVersion::Testsequence}};

constexpr Record sequenceFields{"test.Sequence",
                                Field{"Id", &Sequence::Id},
                                Field{"ProjectId", &Sequence::ProjectId},
                                Field{"Name", &Sequence::Name},
                                Field{"Project", &Sequence::Project},
                                Field{"Labels", &Sequence::Labels},
                                Field{"SequenceVersions", &Sequence::SequenceVersions}};

constexpr Record stepProtocolFields{"test.StepExecutionProtocol",
                                    Field{"NeededTime", &StepExecutionProtocol::NeededTime},
                                    Field{"ObservedBehavior", &StepExecutionProtocol::ObservedBehavior},
                                    Field{"Result", &StepExecutionProtocol::Result},
                                    Field{"Comment", &StepExecutionProtocol::Comment},
                                    Field{"Visited", &StepExecutionProtocol::Visited}};

constexpr Record preconditionResultFields{"test.PreconditionResult",
                                          Field{"Precondition", &PreconditionResult::Precondition},
                                          Field{"Result", &PreconditionResult::Result}};

constexpr Record caseProtocolFields{"test.CaseExecutionProtocol",
                                    Field{"TestVersion", &CaseExecutionProtocol::TestVersion},
                                    Field{"ProtocolNr", &CaseExecutionProtocol::ProtocolNr},
                                    Field{"SUTVersion", &CaseExecutionProtocol::SUTVersion},
                                    Field{"SUTVariant", &CaseExecutionProtocol::SUTVariant},
                                    Field{"ExecutionDate", &CaseExecutionProtocol::ExecutionDate},
                                    Field{"UserName", &CaseExecutionProtocol::UserName},
                                    Field{"IsAnonymous", &CaseExecutionProtocol::IsAnonymous},
                                    Field{"PreconditionResults", &CaseExecutionProtocol::PreconditionResults},
                                    Field{"StepProtocols", &CaseExecutionProtocol::StepProtocols},
                                    Field{"Result", &CaseExecutionProtocol::Result},
                                    Field{"Comment", &CaseExecutionProtocol::Comment},
                                    Field{"OtherNeededTime", &CaseExecutionProtocol::OtherNeededTime}};

constexpr Record sequenceProtocolFields{
    "test.SequenceExecutionProtocol",
    Field{"TestVersion", &SequenceExecutionProtocol::TestVersion},
    Field{"ProtocolNr", &SequenceExecutionProtocol::ProtocolNr},
    Field{"Result", &SequenceExecutionProtocol::Result},
    Field{"SUTVersion", &SequenceExecutionProtocol::SUTVersion},
    Field{"SUTVariant", &SequenceExecutionProtocol::SUTVariant},
    Field{"ExecutionDate", &SequenceExecutionProtocol::ExecutionDate},
    Field{"UserName", &SequenceExecutionProtocol::UserName},
    Field{"IsAnonymous", &SequenceExecutionProtocol::IsAnonymous},
    Field{"PreconditionResults", &SequenceExecutionProtocol::PreconditionResults},
    Field{"CaseExecutionProtocols", &SequenceExecutionProtocol::CaseExecutionProtocols},
    Field{"OtherNeededTime", &SequenceExecutionProtocol::OtherNeededTime}};

}  // namespace

void WriteJSON(gojson::Writer& w, const Step& v) { gojson::WriteRecord(w, v, stepFields); }
gojson::Status ReadJSON(const gojson::Value& j, Step& v) { return gojson::ReadRecord(j, v, stepFields); }

void WriteJSON(gojson::Writer& w, const Precondition& v) { gojson::WriteRecord(w, v, preconditionFields); }
gojson::Status ReadJSON(const gojson::Value& j, Precondition& v) {
    return gojson::ReadRecord(j, v, preconditionFields);
}

void WriteJSON(gojson::Writer& w, const CaseVersion& v) { gojson::WriteRecord(w, v, caseVersionFields); }
gojson::Status ReadJSON(const gojson::Value& j, CaseVersion& v) { return gojson::ReadRecord(j, v, caseVersionFields); }

void WriteJSON(gojson::Writer& w, const Case& v) { gojson::WriteRecord(w, v, caseFields); }
gojson::Status ReadJSON(const gojson::Value& j, Case& v) { return gojson::ReadRecord(j, v, caseFields); }

void WriteJSON(gojson::Writer& w, const SequenceInfo& v) { gojson::WriteRecord(w, v, sequenceInfoFields); }
gojson::Status ReadJSON(const gojson::Value& j, SequenceInfo& v) {
    return gojson::ReadRecord(j, v, sequenceInfoFields);
}

void WriteJSON(gojson::Writer& w, const SequenceVersion& v) { gojson::WriteRecord(w, v, sequenceVersionFields); }
gojson::Status ReadJSON(const gojson::Value& j, SequenceVersion& v) {
    return gojson::ReadRecord(j, v, sequenceVersionFields);
}

void WriteJSON(gojson::Writer& w, const Sequence& v) { gojson::WriteRecord(w, v, sequenceFields); }
gojson::Status ReadJSON(const gojson::Value& j, Sequence& v) { return gojson::ReadRecord(j, v, sequenceFields); }

void WriteJSON(gojson::Writer& w, const StepExecutionProtocol& v) { gojson::WriteRecord(w, v, stepProtocolFields); }
gojson::Status ReadJSON(const gojson::Value& j, StepExecutionProtocol& v) {
    return gojson::ReadRecord(j, v, stepProtocolFields);
}

void WriteJSON(gojson::Writer& w, const PreconditionResult& v) {
    gojson::WriteRecord(w, v, preconditionResultFields);
}
gojson::Status ReadJSON(const gojson::Value& j, PreconditionResult& v) {
    return gojson::ReadRecord(j, v, preconditionResultFields);
}

// A protocol saved anonymously names no tester wherever it is written; the stored record keeps
// the name.
void WriteJSON(gojson::Writer& w, const CaseExecutionProtocol& v) {
    if (!v.IsAnonymous || v.UserName.empty()) return gojson::WriteRecord(w, v, caseProtocolFields);
    CaseExecutionProtocol shown = v;
    shown.UserName.clear();
    gojson::WriteRecord(w, shown, caseProtocolFields);
}
gojson::Status ReadJSON(const gojson::Value& j, CaseExecutionProtocol& v) {
    return gojson::ReadRecord(j, v, caseProtocolFields);
}

void WriteJSON(gojson::Writer& w, const SequenceExecutionProtocol& v) {
    if (!v.IsAnonymous || v.UserName.empty()) return gojson::WriteRecord(w, v, sequenceProtocolFields);
    SequenceExecutionProtocol shown = v;
    shown.UserName.clear();
    gojson::WriteRecord(w, shown, sequenceProtocolFields);
}
gojson::Status ReadJSON(const gojson::Value& j, SequenceExecutionProtocol& v) {
    return gojson::ReadRecord(j, v, sequenceProtocolFields);
}

}  // namespace qrv::domain::test
