/*
 * Compares complete header values, so a change in quoting, in replacement characters or in the
 * order of parameters shows up.
 */
#include "web/httputil/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

TEST(SetHeaderValue, EncodesAndReplaces) {
    http::ResponseRecorder w;
    // An earlier value is added first so that the check can tell replacing from appending.
    w.Header().Add("newName", "old");
    SetHeaderValue(w, "newName", "Test Case+1/ä");
    EXPECT_EQ(w.Header().Values("newName"), std::vector<std::string>{"Test%20Case%2B1%2F%C3%A4"});
}

TEST(AttachmentDisposition, QuotesAndCleansTheName) {
    // The cases cover a plain name, quoting characters, line breaks and a tab, characters of two
    // and four bytes, and a byte that is not UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Shop-Login Logout-2-5.pdf", "attachment; filename=\"Shop-Login Logout-2-5.pdf\""},
        {"a\"b\\c.pdf", "attachment; filename=\"a_b_c.pdf\""},
        {"line\r\nbreak\t.pdf", "attachment; filename=\"line  break .pdf\""},
        {"Gr\u00fc\u00dfe \xf0\x9f\x98\x80.pdf",
         "attachment; filename=\"Gr__e _.pdf\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%F0%9F%98%80.pdf"},
        {std::string("bad\xff;.pdf"), "attachment; filename=\"bad_;.pdf\"; filename*=UTF-8''bad_%3B.pdf"},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(AttachmentDisposition(name), value) << name;
}

}  // namespace
}  // namespace qrv::web::httputil
