// The PDF documents of execution protocols: a case protocol, or a sequence protocol with the case
// protocols made during it, laid out line by line from the records alone (no request, no store).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::web::handler::printing {

// The system's public web address, printed and linked in the footer of every page.
inline constexpr std::string_view kPublicWebAddress = "https://quorvane.example/";

// One case protocol of a sequence protocol with the test case it belongs to. The test case of a
// deleted case has no versions: its protocol is printed from what it recorded, with a note that
// the case's description and steps are gone.
struct CaseProtocolPart {
    domain::test::CaseExecutionProtocol Protocol;
    domain::test::Case TestCase;
    bool CaseDeleted = false;
};

// The document of a case protocol of testCase. A version the case does not have, or a step
// beyond the version's steps, is printed with empty texts; the handler refuses the former before.
std::expected<std::string, domain::errs::Error> BuildCaseProtocolPdf(
    const domain::test::CaseExecutionProtocol& protocol, const domain::test::Case& testCase,
    std::string_view webAddress = kPublicWebAddress);

// The document of a sequence protocol: its head, description and preconditions, then each case
// protocol, in the order given, on pages of its own.
std::expected<std::string, domain::errs::Error> BuildSequenceProtocolPdf(
    const domain::test::SequenceExecutionProtocol& protocol, const domain::test::Sequence& testSequence,
    const std::vector<CaseProtocolPart>& caseProtocols, std::string_view webAddress = kPublicWebAddress);

// "2006-01-02 15:04:05.5 +0100 +0100": date, time with the fraction of a second only where it is
// not zero (no trailing zeros), offset and the zone's abbreviation ("UTC" without an offset, else
// the offset again), in the offset the time carries.
std::string ExecutionDateText(const platform::timeutil::Time& t);

// A Markdown text reduced to its plain text, with character references decoded: a PDF shows "&"
// where a page would write "&amp;".
std::string PlainText(std::string_view markdown);

// "project-test-version-protocol.pdf" with every "," removed.
std::string ProtocolFileName(std::string_view project, std::string_view test, int version, int protocolNr);

}  // namespace qrv::web::handler::printing
