// JSON forms of the test and protocol records: one field list per record, in field order.
#include "domain/test/protocol.h"
#include "domain/test/test.h"

namespace qrv::domain::test {

using json::Field;
using json::Record;

namespace {

// Each table pairs a JSON key with the member it stands for and is used by both the writer and the
// reader of its type, so changing a key here changes both directions at once. Keys are written in
// table order; on reading, their order and letter case do not matter.
constexpr Record stepFields{"test.Step", Field{"Action", &Step::Action}, Field{"ExpectedResult", &Step::ExpectedResult},
                            Field{"Index", &Step::Index}};

constexpr Record preconditionFields{"test.Precondition", Field{"Id", &Precondition::Id},
                                    Field{"TestVersion", &Precondition::TestVersion},
                                    Field{"Content", &Precondition::Content}};

// Duration is a nested object in nanoseconds: 1 h 30 min is written as {"Duration":5400000000000}.
// Lists that were never filled are written as null, filled or made ones as arrays.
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

// MarshalCase writes these same keys by hand and does not use this table. A field added, renamed
// or moved here must be changed there too, or the two texts of a case differ.
constexpr Record caseFields{"test.Case",
                            Field{"Id", &Case::Id},
                            Field{"ProjectID", &Case::ProjectID},
                            Field{"Name", &Case::Name},
                            Field{"Project", &Case::Project},
                            Field{"Labels", &Case::Labels},
                            Field{"TestCaseVersions", &Case::TestCaseVersions}};

// The duration is held as two plain numbers, so 2 h 5 min is written as
// "DurationHours":2,"DurationMin":5, unlike the nested Duration of a case version.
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

// The key is ProjectId here but ProjectID in caseFields. Readers of the written text see the two
// spellings, so making them alike changes the format.
constexpr Record sequenceFields{"test.Sequence",
                                Field{"Id", &Sequence::Id},
                                Field{"ProjectId", &Sequence::ProjectId},
                                Field{"Name", &Sequence::Name},
                                Field{"Project", &Sequence::Project},
                                Field{"Labels", &Sequence::Labels},
                                Field{"SequenceVersions", &Sequence::SequenceVersions}};

// NeededTime is read from hours, minutes and seconds as the pages send them, but written in
// nanoseconds. Result is a number.
constexpr Record stepProtocolFields{"test.StepExecutionProtocol",
                                    Field{"NeededTime", &StepExecutionProtocol::NeededTime},
                                    Field{"ObservedBehavior", &StepExecutionProtocol::ObservedBehavior},
                                    Field{"Result", &StepExecutionProtocol::Result},
                                    Field{"Comment", &StepExecutionProtocol::Comment},
                                    Field{"Visited", &StepExecutionProtocol::Visited}};

// Result is a text such as "yes" here, not a number as in the step, case and sequence protocols.
constexpr Record preconditionResultFields{"test.PreconditionResult",
                                          Field{"Precondition", &PreconditionResult::Precondition},
                                          Field{"Result", &PreconditionResult::Result}};

// UserName and IsAnonymous belong together: the writer for this type blanks the first when the
// second is set, before it uses this table.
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

// Result comes right after ProtocolNr here, while a case protocol has it after StepProtocols.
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

// The pairs below only choose the table for a type. Nested records use the pair of their own type,
// so the Steps of a case version come out as the objects described by stepFields.
void WriteJSON(json::Writer& w, const Step& v) { json::WriteRecord(w, v, stepFields); }
json::Status ReadJSON(const json::Value& j, Step& v) { return json::ReadRecord(j, v, stepFields); }

void WriteJSON(json::Writer& w, const Precondition& v) { json::WriteRecord(w, v, preconditionFields); }
json::Status ReadJSON(const json::Value& j, Precondition& v) { return json::ReadRecord(j, v, preconditionFields); }

void WriteJSON(json::Writer& w, const CaseVersion& v) { json::WriteRecord(w, v, caseVersionFields); }
json::Status ReadJSON(const json::Value& j, CaseVersion& v) { return json::ReadRecord(j, v, caseVersionFields); }

void WriteJSON(json::Writer& w, const Case& v) { json::WriteRecord(w, v, caseFields); }
json::Status ReadJSON(const json::Value& j, Case& v) { return json::ReadRecord(j, v, caseFields); }

// Writes the case that v stands for, with nothing around it, so a listed case has the same text as
// a plain Case.
void WriteJSON(json::Writer& w, const ListedCase& v) { WriteJSON(w, *v); }
json::Status ReadJSON(const json::Value& j, ListedCase& v) {
    // Read into a local case first, so v is left as it was when the text is refused.
    Case c;
    if (auto st = ReadJSON(j, c); !st) return st;
    // Replaces v as a whole; no field of its earlier case survives when the text leaves a key out.
    v = ListedCase(std::move(c));
    return {};
}

void WriteJSON(json::Writer& w, const SequenceInfo& v) { json::WriteRecord(w, v, sequenceInfoFields); }
json::Status ReadJSON(const json::Value& j, SequenceInfo& v) { return json::ReadRecord(j, v, sequenceInfoFields); }

void WriteJSON(json::Writer& w, const SequenceVersion& v) { json::WriteRecord(w, v, sequenceVersionFields); }
json::Status ReadJSON(const json::Value& j, SequenceVersion& v) {
    return json::ReadRecord(j, v, sequenceVersionFields);
}

void WriteJSON(json::Writer& w, const Sequence& v) { json::WriteRecord(w, v, sequenceFields); }
json::Status ReadJSON(const json::Value& j, Sequence& v) { return json::ReadRecord(j, v, sequenceFields); }

void WriteJSON(json::Writer& w, const StepExecutionProtocol& v) { json::WriteRecord(w, v, stepProtocolFields); }
json::Status ReadJSON(const json::Value& j, StepExecutionProtocol& v) {
    return json::ReadRecord(j, v, stepProtocolFields);
}

void WriteJSON(json::Writer& w, const PreconditionResult& v) { json::WriteRecord(w, v, preconditionResultFields); }
json::Status ReadJSON(const json::Value& j, PreconditionResult& v) {
    return json::ReadRecord(j, v, preconditionResultFields);
}

// A protocol saved anonymously names no tester wherever it is written; the stored record keeps
// the name.
void WriteJSON(json::Writer& w, const CaseExecutionProtocol& v) {
    // The common path writes v directly and saves the copy below, which would include the step
    // protocols. A name that is already empty needs no hiding either.
    if (!v.IsAnonymous || v.UserName.empty()) return json::WriteRecord(w, v, caseProtocolFields);
    CaseExecutionProtocol shown = v;
    // Only the value goes; the key stays, giving "UserName":"","IsAnonymous":true. The copy is
    // needed because v is const and must keep its name.
    shown.UserName.clear();
    json::WriteRecord(w, shown, caseProtocolFields);
}
// Reading has no rule of its own for anonymous protocols: it takes the name as the text gives it.
// A protocol with a name that is written as anonymous and read back therefore has an empty
// UserName and does not equal the first one.
json::Status ReadJSON(const json::Value& j, CaseExecutionProtocol& v) {
    return json::ReadRecord(j, v, caseProtocolFields);
}

void WriteJSON(json::Writer& w, const SequenceExecutionProtocol& v) {
    // The same rule as for case protocols. It is applied to each protocol type in its own writer,
    // so a change to it has to be made in both.
    if (!v.IsAnonymous || v.UserName.empty()) return json::WriteRecord(w, v, sequenceProtocolFields);
    SequenceExecutionProtocol shown = v;
    shown.UserName.clear();
    json::WriteRecord(w, shown, sequenceProtocolFields);
}
json::Status ReadJSON(const json::Value& j, SequenceExecutionProtocol& v) {
    return json::ReadRecord(j, v, sequenceProtocolFields);
}

namespace {

// About the bytes the case's JSON text takes: its texts and a little for the keys around them.
std::size_t estimatedJSONBytes(const Case& c) {
    // A case named Login with no labels and no versions gives 256 + 5 = 261, and with the tenth
    // added at the end 261 + 26 = 287. The result only sizes the buffer, so a wrong guess costs
    // memory or a regrowth but never changes the text.
    std::size_t n = 256 + c.Name.size();
    for (const auto& l : c.Labels) n += 64 + l.Name.size() + l.Description.size() + l.Color.size();
    for (const auto& v : c.TestCaseVersions) {
        n += 512 + v.Message.size() + v.Description.size() + c.Name.size();
        // The keys and punctuation of a step with a one-digit index take 44 bytes, comma included,
        // so 56 leaves a little room for longer numbers.
        for (const auto& s : v.Steps) n += 56 + s.Action.size() + s.ExpectedResult.size();
        for (const auto& p : v.Preconditions) n += 48 + p.Content.size();
        for (const auto& [name, version] : v.Versions) {
            // The name counts twice because it is written as the key of the map and again as the
            // Name inside: "b":{"Name":"b",...}.
            n += 32 + 2 * name.size();
            // A map entry may hold a null pointer, which has no variants to count.
            if (version)
                for (const auto& variant : version->Variants) n += 16 + variant.Name.size();
        }
        // A flat amount for each tester; their texts are not looked at.
        n += 160 * v.Tester.size();
    }
    // Escapes make a text longer than its bytes; a tenth more saves most regrowths.
    return n + n / 10;
}

}  // namespace

// Builds the text of a case by hand, key by key, and clears each version once it is written, so
// that the full record and its full text are not held together. It takes the case by value because
// it empties it: a caller that still needs its case passes a copy, one that is done with it can
// move it in.
std::string MarshalCase(Case c) {
    json::Writer w;
    // Has to come before the loop below, which empties the versions that the estimate counts.
    w.Reserve(estimatedJSONBytes(c));
    w.BeginObject();
    w.Key("Id");
    json::Write(w, c.Id);
    w.Key("ProjectID");
    json::Write(w, c.ProjectID);
    w.Key("Name");
    json::Write(w, c.Name);
    w.Key("Project");
    json::Write(w, c.Project);
    w.Key("Labels");
    json::Write(w, c.Labels);
    w.Key("TestCaseVersions");
    // Keeps the difference between a nil list, written as null, and an empty one, written as [],
    // as it is for the other lists.
    if (c.TestCaseVersions.IsNil()) {
        w.Null();
    } else {
        w.BeginArray();
        // The reference must not be const, as the loop overwrites the element in the list itself.
        for (auto& v : c.TestCaseVersions) {
            json::Write(w, v);
            // Drops the steps, texts and maps of the version just written. From here on the
            // element is blank, so nothing later in this function may read it.
            v = CaseVersion{};
        }
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

}  // namespace qrv::domain::test
