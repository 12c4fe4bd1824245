/*
 * Each test builds a request with http::NewRequest, dumps it and checks the resulting text by
 * prefix, suffix or search. The first test covers the layout, the second the redaction in the
 * query, the headers and the form, JSON and multipart bodies, the third the cut of long bodies.
 * Checks that a secret is absent mostly stand beside checks that harmless neighbours survive, so a
 * dump that dropped too much would fail as well.
 */
#include "web/httputil/dump.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qrv::web::httputil {
namespace {

namespace http = qrv::platform::http;

TEST(DumpRequest, WritesRequestLineSortedHeadersAndBody) {
    auto r = http::NewRequest("POST", "/a/b?x=1", "name=Case+1",
                              {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-B", "2"}, {"Accept", "*/*"}});
    std::string dump = DumpRequest(r);
    // The test passes no host, so example.com is what NewRequest itself fills in.
    EXPECT_TRUE(dump.starts_with("POST /a/b?x=1 HTTP/1.1\r\nHost: example.com\r\n")) << dump;
    EXPECT_TRUE(dump.ends_with("\r\n\r\nname=Case+1")) << dump;
    auto accept = dump.find("Accept: */*\r\n");
    auto type = dump.find("Content-Type: application/x-www-form-urlencoded\r\n");
    auto xb = dump.find("X-B: 2\r\n");
    ASSERT_NE(accept, std::string::npos);
    ASSERT_NE(type, std::string::npos);
    ASSERT_NE(xb, std::string::npos);
    // The headers were given as Content-Type, X-B, Accept, so this order can only come from
    // sorting.
    EXPECT_LT(accept, type);
    EXPECT_LT(type, xb);
    // The body stays readable.
    EXPECT_EQ(r.Body(), "name=Case+1");
    // The form is parsed after the dump, which shows that dumping neither used up nor changed the
    // body; the "+" is decoded to a blank here but stays as written in the dump.
    EXPECT_EQ(r.FormValue("name"), "Case 1");
}

TEST(DumpRequest, RedactsSecrets) {
    // The secret names hold the word at the end, at the start and in different case, and one
    // stands in the query, so a plain comparison with "password" would not do.
    auto form =
        http::NewRequest("POST", "/login?next=/x&Password=q", "user=a&inputPassword=hunter2&PASSWORD_repeat=x&z=1",
                         {{"Content-Type", "application/x-www-form-urlencoded"},
                          {"Cookie", "User-Session=secret"},
                          {"Authorization", "Basic c2VjcmV0"},
                          {"Set-Cookie", "a=b"}});
    std::string dump = DumpRequest(form);
    for (const char* secret : {"hunter2", "User-Session=secret", "c2VjcmV0", "a=b", "Password=q"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << "\n" << dump;
    EXPECT_NE(dump.find("/login?next=/x&Password=[redacted]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Cookie: [redacted]\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Authorization: [redacted]\r\n"), std::string::npos);
    // Pairs keep their order, their separators and the spelling of their keys; only the values
    // change.
    EXPECT_TRUE(dump.ends_with("user=a&inputPassword=[redacted]&PASSWORD_repeat=[redacted]&z=1")) << dump;
    // The handler must still read the real value, so redaction has to work on a copy.
    EXPECT_EQ(form.FormValue("inputPassword"), "hunter2");

    auto json =
        http::NewRequest("POST", "/json", R"({"name":"n","inner":{"newPassword":"s3cret","list":[{"password":1}]}})",
                         {{"Content-Type", "application/json"}});
    dump = DumpRequest(json);
    // The secret fields sit in a nested object and in an object within an array. The number 1
    // becomes a string, and the fields keep their order.
    EXPECT_TRUE(
        dump.ends_with(R"({"name":"n","inner":{"newPassword":"[redacted]","list":[{"password":"[redacted]"}]}})"))
        << dump;

    // The closing brace is missing, so this body does not parse and its fields cannot be told
    // apart.
    auto brokenJSON =
        http::NewRequest("POST", "/json", R"({"password":"s3cret")", {{"Content-Type", "application/json"}});
    EXPECT_EQ(DumpRequest(brokenJSON).find("s3cret"), std::string::npos);

    std::string multipart =
        "--XB\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nalice\r\n"
        "--XB\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter2\r\n--XB--\r\n";
    auto mp = http::NewRequest("POST", "/register", multipart, {{"Content-Type", "multipart/form-data; boundary=XB"}});
    dump = DumpRequest(mp);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos) << dump;
    EXPECT_NE(dump.find("alice"), std::string::npos);
    // The line break before the closing delimiter must survive, or the dump would no longer show
    // where the part ends.
    EXPECT_NE(dump.find("name=\"password\"\r\n\r\n[redacted]\r\n--XB--"), std::string::npos) << dump;

    // Field names written with escapes are secret fields all the same.
    auto escapedForm = http::NewRequest("POST", "/login", "user=a&pass%77ord=hunter2",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    // %77 is "w", so the form parser sees a field called "password"; the dump has to recognise the
    // same name.
    EXPECT_EQ(escapedForm.FormValue("password"), "hunter2");
    dump = DumpRequest(escapedForm);
    EXPECT_TRUE(dump.ends_with("user=a&pass%77ord=[redacted]")) << dump;
    auto escapedJSON = http::NewRequest("POST", "/json", R"({"\u0070assword":"s3cret","a":"50%"})",
                                        {{"Content-Type", "application/json"}});
    dump = DumpRequest(escapedJSON);
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
    EXPECT_NE(dump.find(R"("a":"50%")"), std::string::npos) << dump;

    // Nothing to redact: the body is written exactly as it came.
    auto percent = http::NewRequest("POST", "/markdown", R"({ "a" : "50%" })", {{"Content-Type", "application/json"}});
    // The percent sign sends this body through the JSON parser, yet its odd spacing must survive
    // because no field was replaced.
    EXPECT_TRUE(DumpRequest(percent).ends_with(R"({ "a" : "50%" })"));
    auto plain = http::NewRequest("POST", "/markdown", R"({ "a" : 1 })", {{"Content-Type", "application/json"}});
    EXPECT_TRUE(DumpRequest(plain).ends_with(R"({ "a" : 1 })"));
}

// Dumps redact first and then keep the first kDumpBodyBytes of the body, with its length.
TEST(DumpRequest, KeepsTheHeadAndTheFirstBytesOfALongBody) {
    // The secret is longer than the 4096 bytes that are kept, so cutting before redacting would
    // leave a run of S in the dump.
    const std::string secret(10000, 'S');
    struct Case {
        std::string type, body;
        std::string shows;  // text the dump's body holds
    };
    const std::string form = "application/x-www-form-urlencoded";
    const std::string json = "application/json";
    // The secret stands before the long text in some cases and after it in another. In the fourth,
    // 8000 bytes of text push the password field past the cut, so only the start of the text can
    // show.
    const std::vector<Case> cases = {
        {form, "text=" + std::string(5 << 20, 'a'), "text=aaaa"},
        {form, "inputPassword=" + secret + "&text=" + std::string(5 << 20, 'a'), "inputPassword=[redacted]&text=aaa"},
        {json, R"({"password":")" + secret + R"(","text":")" + std::string(1 << 20, 'j') + R"("})",
         R"({"password":"[redacted]","text":"jjj)"},
        {json, R"({"text":")" + std::string(8000, 'j') + R"(","password":")" + secret + R"("})", R"({"text":"jjj)"},
        {"multipart/form-data; boundary=B",
         "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + secret +
             "\r\n--B\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + std::string(1 << 20, 'd') +
             "\r\n--B--\r\n",
         "name=\"password\"\r\n\r\n[redacted]\r\n--B"},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest("POST", "/x", c.body, {{"Content-Type", c.type}, {"Cookie", "s=1"}});
        std::string dump = DumpRequest(r);
        // The first empty line ends the request's own headers; a multipart body holds further
        // ones, which come later.
        auto head = dump.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        // The note gives the length of the body as sent, with the secret counted in full, not the
        // length after redaction.
        std::string note = "\r\n[the first 4096 bytes of a body of " + std::to_string(c.body.size()) + " bytes]";
        EXPECT_TRUE(dump.ends_with(note)) << c.type << ": " << dump.substr(dump.size() - 100);
        // The 4 stands for the empty line's "\r\n\r\n"; after it come exactly 4096 body bytes and
        // the note.
        EXPECT_EQ(dump.size(), head + 4 + kDumpBodyBytes + note.size()) << c.type;
        EXPECT_EQ(dump.find("SSSS"), std::string::npos) << c.type;
        EXPECT_NE(dump.find(c.shows, head), std::string::npos) << c.type << ": " << dump.substr(head, 200);
        EXPECT_NE(dump.find("Cookie: [redacted]"), std::string::npos);
    }
    // A short body stays whole, without a note.
    auto small = http::NewRequest("POST", "/x", std::string(kDumpBodyBytes, 'k'), {{"Content-Type", form}});
    // Exactly 4096 bytes is the largest body that still counts as short.
    EXPECT_TRUE(DumpRequest(small).ends_with("\r\n\r\n" + std::string(kDumpBodyBytes, 'k')));
}

}  // namespace
}  // namespace qrv::web::httputil
