// JSON forms of the dashboard rows and elements.
#include "domain/dashboard/dashboard.h"

namespace qrv::domain::dashboard {

using json::Field;
using json::Record;

namespace {

// Each Field pairs a JSON key with the member it is read from. The keys come out in the order
// given here, which the exact strings in the JSON test depend on.
constexpr Record caseResultFields{"dashboard.CaseResult", Field{"TestCase", &CaseResult::TestCase},
                                  Field{"Results", &CaseResult::Results}, Field{"Protocols", &CaseResult::Protocols}};
constexpr Record elementFields{"dashboard.DashboardElement", Field{"Versions", &DashboardElement::Versions},
                               Field{"Variant", &DashboardElement::Variant},
                               Field{"Results", &DashboardElement::Results}};
// Has the layout of a case row, except that the first key is TestSequence.
constexpr Record sequenceResultFields{"dashboard.SequenceResult", Field{"TestSequence", &SequenceResult::TestSequence},
                                      Field{"Results", &SequenceResult::Results},
                                      Field{"Protocols", &SequenceResult::Protocols}};
// Uses the same keys as elementFields, but needs its own record because member pointers are bound
// to their class.
constexpr Record sequenceElementFields{
    "dashboard.DashboardElement_Sequences", Field{"Versions", &DashboardElement_Sequences::Versions},
    Field{"Variant", &DashboardElement_Sequences::Variant}, Field{"Results", &DashboardElement_Sequences::Results}};

}  // namespace

// These overloads live in the namespace of the dashboard types, where argument-dependent lookup
// can find them.
void WriteJSON(json::Writer& w, const CaseResult& v) { json::WriteRecord(w, v, caseResultFields); }
void WriteJSON(json::Writer& w, const DashboardElement& v) { json::WriteRecord(w, v, elementFields); }
void WriteJSON(json::Writer& w, const SequenceResult& v) { json::WriteRecord(w, v, sequenceResultFields); }
void WriteJSON(json::Writer& w, const DashboardElement_Sequences& v) { json::WriteRecord(w, v, sequenceElementFields); }

}  // namespace qrv::domain::dashboard
