// Requests, forms, cookies, headers and the recorder, without a socket.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http = qrv::platform::http;

namespace {

// The lookups below mix spellings on purpose: a field added as "x-value" and again as "X-VALUE" is
// one field with two values, because names are compared without regard to case.
TEST(Header, CanonicalKeysAndCaseFreeLookup) {
    // A hyphen starts a new word and an underscore does not, so "Foo_bar" keeps its small b. A
    // name with a space in it comes back unchanged instead of being half converted.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-csrf-token", "X-Csrf-Token"},
        {"a", "A"},
        {"", ""},
        {"bad key", "bad key"},
        {"set-cookie", "Set-Cookie"},
        {"Foo_bar", "Foo_bar"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::CanonicalHeaderKey(c.in), c.want) << c.in;

    http::Header h;
    h.Add("x-value", "1");
    h.Add("X-VALUE", "2");
    EXPECT_EQ(h.Get("X-Value"), "1");
    EXPECT_EQ(h.Values("x-value"), (std::vector<std::string>{"1", "2"}));
    // Set replaces both earlier values with one empty value. Has still answers true, which is how
    // a caller tells a field that is present but empty from one that is absent, since Get gives ""
    // for this one.
    h.Set("x-value", "");
    EXPECT_TRUE(h.Has("X-Value"));
    EXPECT_EQ(h.Get("X-Value"), "");
    h.Del("x-VALUE");
    EXPECT_FALSE(h.Has("X-Value"));
}

TEST(Query, ParsesPairsAndKeepsTheFirstError) {
    // One string carries the edge cases together: a repeated key, a plus for a space, an escape,
    // an empty value, a key without "=", an empty pair between "&&" and a broken escape. The
    // broken pair is dropped and parsing goes on, so e is still found after d.
    auto [v, err] = http::ParseQuery("a=1&b=x+y&a=2&c=%21&empty=&novalue&&d=%zz&e=ok");
    EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(v.Get("b"), "x y");
    EXPECT_EQ(v.Get("c"), "!");
    EXPECT_TRUE(v.Has("empty"));
    EXPECT_TRUE(v.Has("novalue"));
    EXPECT_FALSE(v.Has("d"));
    EXPECT_EQ(v.Get("e"), "ok");
    ASSERT_TRUE(err.has_value());
    // Values and error come back together, so a caller can use the good pairs and still learn that
    // the query was malformed.
    EXPECT_EQ(*err, "invalid URL escape \"%zz\"");

    // Pairs are split at "&" alone. "a=1;b=2" is therefore a single piece, and it is dropped whole
    // with an error while c=3 survives.
    auto [semi, semiErr] = http::ParseQuery("a=1;b=2&c=3");
    EXPECT_FALSE(semi.Has("a"));
    EXPECT_EQ(semi.Get("c"), "3");
    EXPECT_EQ(semiErr, "invalid semicolon separator in query");

    http::Values out;
    // The keys are added in the order z, a and come out as a, z: Encode sorts by key, so its text
    // does not depend on the order of insertion.
    out.Add("z", "a b");
    out.Add("a", "&=");
    EXPECT_EQ(out.Encode(), "a=%26%3D&z=a+b");
    // The two escapers differ in the space: %20 in a path, a plus in a query. Both escape the
    // slash, so a value put into a path stays one segment.
    EXPECT_EQ(http::PathEscape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(http::QueryEscape("a b/c"), "a+b%2Fc");
    // A plus is an ordinary character in a path, so only the %20 turns into a space here.
    EXPECT_EQ(http::PathUnescape("a+b%20c"), "a+b c");
    // An escape cut short yields nullopt, not a partly decoded text.
    EXPECT_EQ(http::QueryUnescape("%4"), std::nullopt);
}

// One client holds a whole IPv6 /64: its addresses share one key; IPv4 ones are their own.
TEST(ClientKey, AnIPv6AddressCountsByItsSlash64) {
    // Port, brackets and zone are removed before the key is formed, and upper and lower case hex
    // digits give the same key. An IPv4 address mapped into IPv6 counts as the IPv4 address, so a
    // client has one key by either notation. Text that is no address is its own key, the empty
    // text included.
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.7:5123", "192.0.2.7"},
        {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"[2001:DB8:1:2::ffff]:80", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
        {"::1", "::/64"},
        {"[fe80::1%eth0]:80", "fe80::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::ClientKey(c.address), c.key) << c.address;
}

TEST(Request, MakeChecksTheHead) {
    // Each refused row breaks one rule and is otherwise valid, so the expected message shows which
    // check fired. Host is counted without regard to case: "Host" and "host" make two.
    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* wantError;  // nullptr: valid
    } cases[] = {
        {"GET", "/a%20b?x=1", {{"Host", "h"}}, nullptr},
        {"GET", "*", {{"Host", "h"}}, nullptr},
        {"GET", "http://other:8080/p?q=1", {{"Host", "h"}}, nullptr},
        {"GET", "nopath", {{"Host", "h"}}, "invalid request URI"},
        {"GET", "/%zz", {{"Host", "h"}}, "invalid request URI"},
        {"GET", "/a\x01", {{"Host", "h"}}, "invalid request URI"},
        {"GET", "/", {}, "missing required Host header"},
        {"GET", "/", {{"Host", "a"}, {"host", "b"}}, "too many Host headers"},
        {"GET", "/", {{"Host", "a b"}}, "malformed Host header"},
        {"GET", "/", {{"Host", "h"}, {"Bad Name", "v"}}, "invalid header name"},
        {"GET", "/", {{"Host", "h"}, {"X", "a\nb"}}, "invalid header value"},
        {"G(T", "/", {{"Host", "h"}}, "invalid method"},
        {"POST", "/", {{"Host", "h"}, {"Content-Length", "x"}}, "bad Content-Length"},
    };
    for (const auto& c : cases) {
        http::RequestParts parts;
        parts.method = c.method;
        parts.target = c.target;
        parts.headers = c.headers;
        auto r = http::Request::Make(parts);
        if (c.wantError == nullptr) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a request that was made successfully.
            EXPECT_TRUE(r.has_value()) << c.target << ": " << r.error();
        } else {
            // ASSERT leaves the test here if a bad head was accepted; otherwise the next line
            // would ask a result without an error for its error.
            ASSERT_FALSE(r.has_value()) << c.target;
            EXPECT_EQ(r.error(), c.wantError) << c.target;
        }
    }

    auto r = http::NewRequest("GET", "/team%2F1/my%20tests/?x=%41", "", {{"X-A", "a%20b"}});
    // Decoding turns %2F into a slash, so Path can no longer tell "team/1" as one segment from
    // two. Code that needs the difference has to split EscapedPath, which keeps the text as it was
    // sent.
    EXPECT_EQ(r.Path(), "/team/1/my tests/");
    EXPECT_EQ(r.EscapedPath(), "/team%2F1/my%20tests/");
    EXPECT_EQ(r.RawQuery(), "x=%41");
    EXPECT_EQ(r.Query().Get("x"), "A");
    EXPECT_EQ(r.RequestURI(), "/team%2F1/my%20tests/?x=%41");
    EXPECT_EQ(r.Header().Get("x-a"), "a%20b");  // header values are never decoded
    // The target names no host and no Host field was passed, so the helper's default appears. It
    // is reached through Host() and is not listed among the header fields.
    EXPECT_EQ(r.Host(), "example.com");
    EXPECT_FALSE(r.Header().Has("Host"));
    // A quote in the target is accepted and shows up escaped, whereas a raw space, on the next
    // line, makes NewRequest throw.
    EXPECT_EQ(http::NewRequest("GET", "/a\"b").EscapedPath(), "/a%22b");
    EXPECT_THROW(http::NewRequest("GET", "/a b"), std::invalid_argument);
    // An absolute target supplies the host itself, in place of the default.
    EXPECT_EQ(http::NewRequest("GET", "http://h.example/x").Host(), "h.example");
    // Request::Make returns its error, but NewRequest throws, so a test with a mistyped target
    // stops at once. A target must be a path, "*" or an absolute URL, and "x" is none of these.
    EXPECT_THROW(http::NewRequest("GET", "x"), std::invalid_argument);
}

TEST(Request, FormPrecedencePerMethod) {
    const std::vector<std::pair<std::string, std::string>> form = {
        {"Content-Type", "application/x-www-form-urlencoded"}};
    // The same body and content type go out with every method. For GET, DELETE and HEAD the body
    // is ignored, so name comes from the query and the post form has nothing.
    struct Case {
        const char* method;
        const char* want;
        const char* wantPost;
    } cases[] = {
        {"POST", "body", "body"}, {"PUT", "body", "body"}, {"PATCH", "body", "body"},
        {"GET", "query", ""},     {"DELETE", "query", ""}, {"HEAD", "query", ""},
    };
    for (const auto& c : cases) {
        // The field name stands in both query and body to show which one wins, while onlyQuery
        // must be found whatever the method.
        auto r = http::NewRequest(c.method, "/x?name=query&onlyQuery=q", "name=body&onlyBody=b", form);
        EXPECT_EQ(r.FormValue("name"), c.want) << c.method;
        EXPECT_EQ(r.PostFormValue("name"), c.wantPost) << c.method;
        EXPECT_EQ(r.FormValue("onlyQuery"), "q") << c.method;
        // Both sources stay in the list, body first.
        if (std::string(c.wantPost) == "body") {
            EXPECT_EQ(r.Form().GetAll("name"), (std::vector<std::string>{"body", "query"})) << c.method;
        }
    }
    // A body that is not urlencoded adds nothing.
    auto plain = http::NewRequest("POST", "/x?a=q", "a=body", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(plain.FormValue("a"), "q");
    // The body stays readable after the form was parsed.
    auto r = http::NewRequest("POST", "/", "a=1&b=%zz", form);
    // The broken pair b does not cost the good pair a. FormValue has no way to report the error; a
    // caller who cares has to ask ParseForm, which still returns it after the form was read.
    EXPECT_EQ(r.FormValue("a"), "1");
    EXPECT_EQ(r.Body(), "a=1&b=%zz");
    EXPECT_FALSE(r.ParseForm().has_value());
    // A new body discards the form parsed from the old one. If the parsed form were kept, the next
    // line would still see 1.
    r.SetBody("a=2");
    EXPECT_EQ(r.FormValue("a"), "2");
}

TEST(Request, MultipartFieldsAndFiles) {
    // The text before the first delimiter is skipped. The line break in front of a delimiter
    // belongs to the delimiter, which is why the part named empty has a value of length zero.
    // "--XyZnot a boundary" starts like a delimiter but goes on with other text, so it stays part
    // of the file.
    std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
        "from body\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"upload\"; filename=\"../dir/a \\\"b\\\".png\"\r\n"
        "Content-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--XyZnot a boundary\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
        "\r\n"
        "--XyZ--\r\n";
    auto r = http::NewRequest("POST", "/x?field=from%20query", body,
                              {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    // The query's values come before the multipart fields.
    EXPECT_EQ(r.FormValue("field"), "from query");
    EXPECT_EQ(r.Form().GetAll("field"), (std::vector<std::string>{"from query", "from body"}));
    // PostFormValue looks at the body alone and so finds the second entry of the list above. The
    // order there is the reverse of an urlencoded form, where the body's values come first.
    EXPECT_EQ(r.PostFormValue("field"), "from body");
    EXPECT_TRUE(r.Form().Has("empty"));
    EXPECT_EQ(r.FormValue("empty"), "");
    auto file = r.FormFile("upload");
    ASSERT_TRUE(file.has_value()) << file.error();
    // Two steps lead to this name: the escaped quotes are undone and the directory part "../dir/"
    // is cut off, so a file name from a request does not bring a path with it.
    EXPECT_EQ(file->Filename, "a \"b\".png");
    EXPECT_EQ(file->ContentType(), "image/png");
    // The line break inside the content is kept and the one before the real delimiter is not.
    EXPECT_EQ(file->Content, "\x89PNG\r\n--XyZnot a boundary");
    // The errors keep two situations apart: a multipart form without that file, and a request that
    // is no multipart form at all.
    EXPECT_EQ(r.FormFile("none").error(), "http: no such file");

    auto notMultipart = http::NewRequest("POST", "/", "a=1", {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(notMultipart.FormFile("a").error(), "request Content-Type isn't multipart/form-data");
    // The closing delimiter is missing. Parsing the form fails, yet the query value is still
    // served, so a damaged body does not hide what the URL says.
    auto truncated = http::NewRequest("POST", "/?a=q", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
                                      {{"Content-Type", "multipart/form-data; boundary=B"}});
    EXPECT_EQ(truncated.FormValue("a"), "q");
    EXPECT_FALSE(truncated.ParseMultipartForm().has_value());
}

// The form parsers refuse what no page sends before building anything, and take the memory of
// what they build from the request's body memory.
TEST(Request, FormsBeyondTheFieldLimitOrTheirMemoryAreNotParsed) {
    // Builds exactly n fields, all named a: for n = 3 the text is "a=1&a&a". A bare "a" counts as
    // a field with an empty value, so few bytes per field are needed to reach the limit.
    auto fields = [](std::size_t n) {
        std::string body = "a=1";
        for (std::size_t i = 1; i < n; ++i) body += "&a";
        return body;
    };
    // Builds a complete form with the given number of parts and the closing delimiter, so a
    // refusal is due to the count or the memory and not to a broken body.
    auto multipart = [](std::size_t parts) {
        std::string body;
        for (std::size_t i = 0; i < parts; ++i)
            body += "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
        return body + "--B--\r\n";
    };
    // Stands in for a body memory that has run out.
    class refusing final : public http::BodyMemory {
    public:
        // Refuses any amount, so even a form of two fields must fail.
        bool Take(std::size_t) override { return false; }
    };
    const std::string form = "application/x-www-form-urlencoded";
    const std::string parts = "multipart/form-data; boundary=B";
    // A row gives the body, whether memory is granted, the exact error and how many values of a
    // must be in the post form afterwards.
    struct Case {
        std::string type, body;
        bool memory;
        std::string error;  // "" for a form that parses
        std::size_t values;
    };
    // The limit is inclusive: kMaxFormFields urlencoded fields parse and one more is refused.
    // Refused rows expect 0 values, so a form over the limit leaves nothing behind, not its first
    // fields.
    const std::vector<Case> cases = {
        {form, fields(http::kMaxFormFields), true, "", http::kMaxFormFields},
        {form, fields(http::kMaxFormFields + 1), true, std::string(http::kTooManyFormFields), 0},
        {form, "a=1&b=2", false, std::string(http::kNoMemoryForForm), 0},
        {parts, multipart(http::kMaxFormFields - 1), true, "", http::kMaxFormFields - 1},
        {parts, multipart(http::kMaxFormFields + 1), true, std::string(http::kTooManyFormFields), 0},
        {parts, multipart(2), false, std::string(http::kNoMemoryForForm), 0},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest("POST", "/", c.body, {{"Content-Type", c.type}});
        // Only the rows that test memory get the refusing object; the others parse with what a
        // request has by default.
        if (!c.memory) r.SetBodyMemory(std::make_shared<refusing>());
        auto parsed = r.ParseForm();
        EXPECT_EQ(parsed.has_value() ? "" : parsed.error(), c.error) << c.type << " " << c.body.size();
        EXPECT_EQ(r.PostForm().GetAll("a").size(), c.values) << c.type << " " << c.body.size();
    }
    // A query of too many fields is no request at all.
    http::RequestParts head;
    // The head needs its Host field, or Make would refuse it for that reason and the field count
    // would not be tested.
    head.method = "GET";
    head.target = "/?" + fields(http::kMaxFormFields + 1);
    head.headers = {{"Host", "t"}};
    EXPECT_EQ(http::Request::Make(head).error(), "too many query fields");
    // Exactly the limit is accepted, the same bound as for the body's fields.
    head.target = "/?" + fields(http::kMaxFormFields);
    EXPECT_TRUE(http::Request::Make(head).has_value());
}

TEST(Request, CookiesAreReadLeniently) {
    // Two Cookie fields are read as one list in their order. The pair with a space in its name and
    // the one with a backslash in its value are skipped without spoiling their neighbours; quotes
    // around a value are removed, and %2F stays undecoded.
    auto r = http::NewRequest(
        "GET", "/", "", {{"Cookie", "a=1; b=\"quoted\"; bad name=x; c=has\\slash; d=%2F; e="}, {"Cookie", "a=second"}});
    auto all = r.Cookies();
    std::vector<std::string> names;
    for (const auto& c : all) names.push_back(c.Name + "=" + c.Value);
    EXPECT_EQ(names, (std::vector<std::string>{"a=1", "b=quoted", "d=%2F", "e=", "a=second"}));
    ASSERT_TRUE(r.Cookie("a").has_value());
    // With two cookies named a, the first one sent is returned.
    EXPECT_EQ(r.Cookie("a")->Value, "1");
    EXPECT_FALSE(r.Cookie("missing").has_value());
    EXPECT_FALSE(r.Cookie("").has_value());

    http::Cookie c;
    c.Name = "User-Session2026349";
    // The value needs both repairs: the semicolon would end the value and is dropped, while the
    // space and comma are kept by putting the value in quotes. "v a,l;ue" becomes "v a,lue" within
    // quotes.
    c.Value = "v a,l;ue";
    c.MaxAge = 1209600;
    c.Expires = std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + std::chrono::hours(3) +
                std::chrono::minutes(4) + std::chrono::seconds(5);
    c.HttpOnly = true;
    c.SameSite = http::SameSite::Lax;
    EXPECT_EQ(c.String(),
              "User-Session2026349=\"v a,lue\"; Expires=Sat, 02 Jan 2027 03:04:05 GMT; Max-Age=1209600; HttpOnly; "
              "SameSite=Lax");
    // A negative age is written as Max-Age=0, which tells the browser to delete the cookie.
    // Attributes that are not set, such as the cleared expiry and SameSite, leave no text.
    c.MaxAge = -1;
    c.Expires.reset();
    c.HttpOnly = false;
    c.SameSite = http::SameSite::Unset;
    c.Value = "x";
    c.Path = "/";
    EXPECT_EQ(c.String(), "User-Session2026349=x; Path=/; Max-Age=0");
    c.Name = "bad name";
    // A cookie with an invalid name gives an empty text, so callers have to check for that before
    // they send a field.
    EXPECT_EQ(c.String(), "");
}

// An empty type used just as a tag: it makes a key of its own out of a text that others may use as
// well.
struct SequenceKey {};

TEST(Request, PerRequestValues) {
    auto r = http::NewRequest("GET", "/");
    EXPECT_EQ(r.Value("user"), nullptr);
    r.SetValue("user", std::make_shared<int>(1));
    r.SetValue("user", std::make_shared<int>(2));  // replaces
    // ValueAs returns a pointer to the stored object. The object here is itself a shared_ptr,
    // hence the two dereferences on the next line.
    ASSERT_NE(r.ValueAs<std::shared_ptr<int>>("user"), nullptr);
    EXPECT_EQ(**r.ValueAs<std::shared_ptr<int>>("user"), 2);
    EXPECT_EQ(r.ValueAs<std::string>("user"), nullptr);  // another type

    // The typed key has the same text as the plain key used below, and the two must not meet.
    auto typed = http::ContextKey::Typed<SequenceKey>("testsequence");
    r.SetValue(typed, std::string("sequence"));
    EXPECT_EQ(r.Value("testsequence"), nullptr);  // a plain text does not find a typed key
    ASSERT_NE(r.ValueAs<std::string>(typed), nullptr);
    EXPECT_EQ(*r.ValueAs<std::string>(typed), "sequence");
    // Storing under the plain text adds a second entry. If the keys were compared by text alone,
    // this would replace the string by an int and the typed lookup after it would give null.
    r.SetValue("testsequence", 5);
    EXPECT_EQ(*r.ValueAs<std::string>(typed), "sequence");
    EXPECT_EQ(*r.ValueAs<int>("testsequence"), 5);
}

TEST(Sniff, DetectContentTypeBySignature) {
    // Rows with zero bytes pass their length, since a plain literal would end at the first zero.
    // Some literals are split in two because a hex escape takes every hex digit that follows, so
    // the "a" of "abc" would be read into the byte before it. "<htmlx" is plain text because a tag
    // name must be followed by an end of the tag or a space.
    struct Case {
        std::string data;
        const char* want;
    } cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"\n\t <html>", "text/html; charset=utf-8"},
        {"<HtMl><b>", "text/html; charset=utf-8"},
        {"<p>x</p>", "text/html; charset=utf-8"},
        {"<div class=x>", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"{\"a\":1}", "text/plain; charset=utf-8"},
        {"plain text\r\n", "text/plain; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a", "image/gif"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("PK\x03\x04", 4), "application/zip"},
        {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
        {std::string("\xEF\xBB\xBF"
                     "abc",
                     6),
         "text/plain; charset=utf-8"},
        {std::string("a\0b", 3), "application/octet-stream"},
        {std::string("\x01\x02", 2), "application/octet-stream"},
        {std::string("\0\0\0\x18"
                     "ftypmp42\0\0\0\0mp42mp41",
                     24),
         "video/mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.data;
    // Only the first 512 bytes count.
    EXPECT_EQ(http::DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(Recorder, TheFieldsSentWithTheStatusStayAsTheyWere) {
    // Changes after the status through every way of reaching the header, also through a
    // reference taken before it and in copies and moves of the recorder, leave the answer as sent.
    const std::vector<std::function<void(http::Header&)>> changes = {
        [](http::Header& h) { h.Set("A", "2"); },    [](http::Header& h) { h.Add("A", "3"); },
        [](http::Header& h) { h.Del("A"); },         [](http::Header& h) { h.Raw()["A"] = {"4"}; },
        [](http::Header& h) { h = http::Header(); },
    };
    // Every change is tried twice, first on the original through the early reference and then on a
    // copy, with a fresh recorder per round so that no change hides another.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        http::ResponseRecorder w;
        // Header() hands out a reference, and a handler may hold on to it. The recorder therefore
        // cannot count on being called when the fields change later.
        http::Header& early = w.Header();
        early.Set("A", "1");
        w.WriteHeader(202);
        // Copied after the status and before the change, so the copy must bring the sent fields
        // along and not just the live ones.
        http::ResponseRecorder copied = w;
        changes[i](early);
        EXPECT_EQ(w.ResultHeader().Values("A"), std::vector<std::string>{"1"}) << i;
        changes[i](copied.Header());
        EXPECT_EQ(copied.ResultHeader().Values("A"), std::vector<std::string>{"1"}) << i;
        // The move has to carry the sent fields as well: B, set afterwards, must not appear in the
        // result.
        http::ResponseRecorder moved = std::move(copied);
        moved.Header().Set("B", "x");
        EXPECT_EQ(moved.ResultHeader().Values("A"), std::vector<std::string>{"1"}) << i;
        EXPECT_FALSE(moved.ResultHeader().Has("B")) << i;
        EXPECT_EQ(moved.Code(), 202);
    }
    // Before the status, changes count.
    http::ResponseRecorder w;
    w.Header().Set("A", "1");
    w.Header().Set("A", "2");
    // Write without a status sends 200 implicitly, so it is this call that fixes the fields, with
    // the second value of A.
    ASSERT_TRUE(w.Write("x").has_value());
    EXPECT_EQ(w.ResultHeader().Get("A"), "2");
}

TEST(Recorder, StatusHeadersAndSniffing) {
    {
        http::ResponseRecorder w;
        EXPECT_EQ(w.Code(), 200);
        w.Header().Set("X-Before", "1");
        // The first Write settles both status and fields. That is why the 500 below is ignored and
        // the code stays 200.
        ASSERT_TRUE(w.Write("  <html><body>").has_value());
        w.Header().Set("X-After", "2");  // too late
        w.WriteHeader(500);              // superfluous
        EXPECT_EQ(w.Code(), 200);
        auto h = w.ResultHeader();
        EXPECT_EQ(h.Get("X-Before"), "1");
        EXPECT_FALSE(h.Has("X-After"));
        // The handler set no type, so the result gets one sniffed from the body; the leading
        // spaces do not disturb the detection.
        EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
    }
    {
        // A content type set by the handler is kept, even an empty one.
        http::ResponseRecorder w;
        // Presence decides, not content: sniffing would have given text/html for this body.
        w.Header().Set("Content-Type", "");
        w.WriteHeader(201);
        ASSERT_TRUE(w.Write("<html>").has_value());
        auto h = w.ResultHeader();
        EXPECT_EQ(w.Code(), 201);
        ASSERT_TRUE(h.Has("Content-Type"));
        EXPECT_EQ(h.Get("Content-Type"), "");
    }
    {
        // Values lose their control characters; names that are no token are dropped.
        http::ResponseRecorder w;
        // Each control character becomes one space: CR and LF give two, the tab one and the last
        // byte one. The text after the line break thus stays in the value and cannot turn into a
        // field of its own.
        w.Header().Set("newName", "a\r\nSet-Cookie: x=1\tb\x7f");
        // Raw() reaches the underlying map and lets a name in as written, so the check has to
        // happen when the result is built.
        w.Header().Raw()["Bad Name"] = {"v"};
        auto h = w.ResultHeader();
        EXPECT_EQ(h.Get("Newname"), "a  Set-Cookie: x=1 b ");
        EXPECT_FALSE(h.Has("Set-Cookie"));
        EXPECT_FALSE(h.Raw().contains("Bad Name"));
        EXPECT_FALSE(h.Has("Content-Type"));  // no body, no type
    }
    {
        http::ResponseRecorder w;
        w.WriteHeader(204);
        // A 204 answer has no body, so Write reports failure and keeps nothing. A handler that
        // ignores the result loses the text.
        EXPECT_FALSE(w.Write("x").has_value());
        EXPECT_EQ(w.Body(), "");
        // The code is checked before the rule that a second status is ignored: 42 throws although
        // 204 was already sent.
        EXPECT_THROW(w.WriteHeader(42), std::invalid_argument);
    }
    {
        http::ResponseRecorder w;
        // Error adds the line break to the text and sets the type itself, along with the field
        // that tells browsers not to sniff.
        http::Error(w, "nope", 404);
        EXPECT_EQ(w.Code(), 404);
        EXPECT_EQ(w.Body(), "nope\n");
        EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    }
}

TEST(Recorder, HandedOverBuffersBecomeTheBodyWithoutACopy) {
    {
        http::ResponseRecorder w;
        // The text must be long. A short string is usually stored inside the string object, so its
        // bytes would change address on a move and the pointer check below would prove nothing.
        std::string page(100000, 'p');
        const char* bytes = page.data();
        auto n = w.WriteBuffer(std::move(page));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 100000u);
        EXPECT_EQ(w.Code(), 200);
        // The same address means the buffer itself was taken over. A copy would have equal content
        // at another place.
        EXPECT_EQ(w.Body().data(), bytes);
        // What follows is appended, as Write appends.
        ASSERT_TRUE(w.WriteBuffer(std::string("tail")).has_value());
        EXPECT_EQ(w.Body().size(), 100004u);
        std::string taken = w.TakeBody();
        // 100000 letters and the four of "tail" make 100004, so the last six characters are two p
        // and the tail. TakeBody leaves the recorder with an empty body.
        EXPECT_EQ(taken.substr(99998), "pptail");
        EXPECT_EQ(w.Body(), "");
    }
    {
        // Behind a Write, the buffer is appended.
        http::ResponseRecorder w;
        ASSERT_TRUE(w.Write("head ").has_value());
        ASSERT_TRUE(w.WriteBuffer(std::string("body")).has_value());
        EXPECT_EQ(w.Body(), "head body");
    }
    {
        http::ResponseRecorder w;
        w.WriteHeader(304);
        // A 304 has no body either, and handing over a buffer follows the same rule as Write.
        EXPECT_FALSE(w.WriteBuffer(std::string("x")).has_value());
        EXPECT_EQ(w.Body(), "");
    }
}

TEST(Recorder, SharedBodiesAreHeldNotCopied) {
    auto file = std::make_shared<const std::string>("<html>shared</html>");
    {
        http::ResponseRecorder w;
        ASSERT_EQ(w.WriteShared(file), file->size());
        EXPECT_EQ(w.Code(), 200);
        // The recorder points at the caller's text. Equal addresses show that nothing was copied.
        EXPECT_EQ(w.Body().data(), file->data());
        // A copy of the recorder shares it too; the sniffed type reads it.
        http::ResponseRecorder copy = w;
        EXPECT_EQ(copy.Body().data(), file->data());
        EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
        // The very same pointer comes back, not an equal text. Taking it empties w alone; the copy
        // still holds its share.
        EXPECT_EQ(w.TakeSharedBody(), file);
        EXPECT_EQ(w.Body(), "");
        // TakeBody must return a string the caller owns, so for a shared body it gives the text
        // and lets go of the share, and nothing is left for TakeSharedBody.
        EXPECT_EQ(copy.TakeBody(), *file);
        EXPECT_EQ(copy.TakeSharedBody(), nullptr);
    }
    {
        // Anything written behind it makes the body the recorder's own; the shared text stays.
        http::ResponseRecorder w;
        ASSERT_TRUE(w.WriteShared(file).has_value());
        ASSERT_TRUE(w.Write(" and more").has_value());
        ASSERT_TRUE(w.WriteShared(file).has_value());
        // The middle Write turns the shared body into one of the recorder's own, so the second
        // WriteShared is appended to it. Appending to the shared string instead would change the
        // text for all its holders.
        EXPECT_EQ(w.Body(), *file + " and more" + *file);
        EXPECT_EQ(*file, "<html>shared</html>");
        // Null tells the caller that the body is no longer a shared one and has to be fetched with
        // TakeBody.
        EXPECT_EQ(w.TakeSharedBody(), nullptr);
    }
    {
        // Behind a buffer of its own, the shared text is appended.
        http::ResponseRecorder w;
        ASSERT_TRUE(w.WriteBuffer(std::string("head ")).has_value());
        ASSERT_TRUE(w.WriteShared(file).has_value());
        EXPECT_EQ(w.Body(), "head " + *file);
    }
    {
        http::ResponseRecorder w;
        w.WriteHeader(204);
        EXPECT_FALSE(w.WriteShared(file).has_value());
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(w.TakeSharedBody(), nullptr);
    }
    // All recorders above are gone with their blocks, so one owner must remain. A higher count
    // would mean that a taken or replaced body kept its share.
    EXPECT_EQ(file.use_count(), 1) << "a recorder kept the shared body";
}

TEST(BodySizeHints, LearnTheUsualSizeOfEachKind) {
    // The bound is two kinds, small enough for the third one below to exceed it. An unknown kind
    // answers 0, which means no hint.
    http::BodySizeHints hints(2);
    EXPECT_EQ(hints.Get("/case show"), 0u);
    hints.Record("/case show", 50000);
    // The hint may lie somewhat above the recorded size but not far: for 50000 it must stay below
    // 60000, so that a buffer reserved by it fits without much waste.
    EXPECT_GE(hints.Get("/case show"), 50000u);
    EXPECT_LT(hints.Get("/case show"), 60000u);
    // A larger body raises the size at once; smaller ones lower it step by step.
    hints.Record("/case show", 80000);
    EXPECT_GE(hints.Get("/case show"), 80000u);
    hints.Record("/case show", 1000);
    // One small body among large ones barely lowers the hint: after 80000 and then 1000 it is
    // still at least 70000.
    EXPECT_GE(hints.Get("/case show"), 70000u);
    // Repeated small bodies do bring it down, to between 1000 and 1100 after a hundred more, so a
    // single huge page does not set the size for good.
    for (int i = 0; i < 100; ++i) hints.Record("/case show", 1000);
    EXPECT_GE(hints.Get("/case show"), 1000u);
    EXPECT_LT(hints.Get("/case show"), 1100u);
    // Kinds are bounded: past the bound the hints start over.
    hints.Record("/list", 10);
    // With "/case show" and "/list" the two places are taken. The third kind clears the hints and
    // is then recorded itself, which is why it is known below and the first one is not.
    hints.Record("/dashboard", 20);
    EXPECT_EQ(hints.Get("/case show"), 0u);
    EXPECT_GE(hints.Get("/dashboard"), 20u);
}

TEST(Redirect, JoinsCleansAndEscapes) {
    // A relative target is joined to the directory of the request path: from
    // /team1/demo/testcases/save, "../" leads to /team1/demo/. Cleaning leaves the query alone and
    // keeps a trailing slash. A URL with a scheme passes unchanged, even with ".." in it, and
    // bytes outside ASCII are escaped.
    struct Case {
        const char* method;
        const char* path;
        const char* url;
        const char* location;
    } cases[] = {
        {"GET", "/", "/explore", "/explore"},
        {"GET", "/explore/", "projects", "/explore/projects"},
        {"GET", "/team1/demo/testcases/save", "../", "/team1/demo/"},
        {"GET", "/a/b", "c/./d//e/?x=1", "/a/c/d/e/?x=1"},
        {"GET", "/a/b", "", "/a/"},
        {"GET", "/", "http://other.example/x/../y", "http://other.example/x/../y"},
        {"GET", "/", "/\xC3\xA4", "/%C3%A4"},
    };
    for (const auto& c : cases) {
        auto r = http::NewRequest(c.method, c.path);
        http::ResponseRecorder w;
        http::Redirect(w, r, c.url, 303);
        EXPECT_EQ(w.Code(), 303) << c.url;
        EXPECT_EQ(w.Header().Get("Location"), c.location) << c.url;
    }
    auto get = http::NewRequest("GET", "/");
    http::ResponseRecorder w;
    // GET gets a short page with a link for clients that do not follow the redirect. The target is
    // escaped for HTML there, so "<c>" cannot become a tag.
    http::Redirect(w, get, "/a?b=<c>", 301);
    EXPECT_EQ(w.Body(), "<a href=\"/a?b=&lt;c&gt;\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
    auto post = http::NewRequest("POST", "/");
    http::ResponseRecorder pw;
    // The answer to a POST carries the Location field and no page.
    http::Redirect(pw, post, "/x", 303);
    EXPECT_EQ(pw.Body(), "");

    // Unlike Redirect, CleanPath drops a trailing slash, so Redirect has to put it back. ".."
    // stops at the root of an absolute path but stays in a relative one that climbs above its
    // start: "a/../.." gives "..". Dots within a name, as in "b..", are ordinary characters, and
    // an empty path becomes ".".
    struct CleanCase {
        const char* in;
        const char* want;
    } clean[] = {{"", "."},
                 {"/", "/"},
                 {"//a//b/", "/a/b"},
                 {"/../a", "/a"},
                 {"a/../..", ".."},
                 {"./a/./b/..", "a"},
                 {"/a/b", "/a/b"},
                 {"/a/.", "/a"},
                 {"/a/..", "/"},
                 {"/a/", "/a"},
                 {"/.a/b../..c", "/.a/b../..c"},
                 {"/a//b", "/a/b"}};
    for (const auto& c : clean) EXPECT_EQ(http::CleanPath(c.in), c.want) << c.in;
}

TEST(Head, FramingAndLimits) {
    using qrv::platform::http::internal::ParseHead;
    // X-Long is folded over two lines; the break and the indentation shrink to one space. The peer
    // address is passed in by the caller, as the head does not contain it.
    auto ok = ParseHead("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Long: a\r\n  b\r\n\r\n", "1.2.3.4:5");
    ASSERT_TRUE(ok.has_value()) << ok.error().reason;
    EXPECT_EQ(ok->contentLength, 5);
    EXPECT_FALSE(ok->chunked);
    EXPECT_EQ(ok->request.Header().Get("X-Long"), "a b");
    EXPECT_EQ(ok->request.RemoteAddr(), "1.2.3.4:5");
    EXPECT_FALSE(ok->wantsClose);

    auto chunked = ParseHead("PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "");
    ASSERT_TRUE(chunked.has_value()) << chunked.error().reason;
    EXPECT_TRUE(chunked->chunked);
    // The length of a chunked body is not known in advance, and -1 says so. Zero would claim that
    // there is no body.
    EXPECT_EQ(chunked->request.ContentLength(), -1);
    EXPECT_FALSE(chunked->request.Header().Has("Content-Length"));

    // HTTP/1.0 closes unless told otherwise, and it may leave out Host, which Request::Make
    // otherwise demands.
    EXPECT_TRUE(ParseHead("GET / HTTP/1.0\r\n\r\n", "")->wantsClose);
    // Connection is a list compared without regard to case: "Close" counts although keep-alive
    // stands before it.
    EXPECT_TRUE(ParseHead("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", "")->wantsClose);

    // Fields up to their bound, Host included; one more is refused below.
    auto withFields = [](std::size_t count) {
        // Host is the first field, so the loop starts at 1: a count of 3 gives Host, X-1 and X-2.
        // X-127, checked below, is thus the 128th field.
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (std::size_t i = 1; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
        return head + "\r\n";
    };
    auto most = ParseHead(withFields(qrv::platform::http::kMaxHeaderFields), "");
    ASSERT_TRUE(most.has_value()) << most.error().reason;
    EXPECT_EQ(most->request.Header().Get("X-127"), "v");
    // Kept in a variable because the table below stores just a pointer into it.
    const std::string tooMany = withFields(qrv::platform::http::kMaxHeaderFields + 1);

    // The statuses tell the refusals apart: 431 for too many fields, 505 for a version that is
    // well formed but not served, 501 for an unknown transfer coding, 417 for an unknown
    // expectation and 400 for the rest. "HTTX/1.1" is no version at all, hence 400 and not 505. An
    // indented first field has no line before it to continue.
    struct Case {
        const char* head;
        int status;
    } bad[] = {
        {tooMany.c_str(), 431},
        {"GET /\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        // A body framed two ways is refused, in either order of the fields.
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", 400},
    };
    for (const auto& c : bad) {
        auto r = ParseHead(c.head, "");
        ASSERT_FALSE(r.has_value()) << c.head;
        EXPECT_EQ(r.error().status, c.status) << c.head;
    }
}

}  // namespace

namespace {

// Mutated heads and bodies: the parsers reject or accept, never crash (the sanitizers watch).
TEST(Robustness, MutatedRequestsNeverCrashTheParsers) {
    // The seed touches many parsers at once, with escapes, cookies, a quoted boundary form and an
    // encoded file name, so small edits reach deep into them instead of failing at the first line.
    const std::string seed =
        "POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"2\"\r\n"
        "Content-Type: multipart/form-data; boundary=BB\r\nContent-Length: 10\r\n\r\n"
        "--BB\r\nContent-Disposition: form-data; name=\"a\"; filename*=UTF-8''%C3%A4.txt\r\n\r\nx\r\n"
        "--BB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny\r\n--BB--\r\n";
    // These are the characters the parsers split on, some control bytes and the letters of the
    // boundary, so edits tend to hit the structure. The literal is split to keep the B out of the
    // hex escape before it.
    const char alphabet[] =
        "\r\n:;=\"%-/? \t\x01\x7f\xff"
        "BBa0";
    // The fixed start makes every run produce the same inputs, so a failure can be repeated.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, and the small remainders taken
        // below depend on them, so the lowest eight are thrown away.
        return state >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string input = seed;
        int edits = 1 + static_cast<int>(next() % 6);
        for (int e = 0; e < edits; ++e) {
            // The position may be one past the end, which insert needs in order to append. Erasing
            // and overwriting have nothing to act on there and are guarded for that reason.
            std::size_t at = next() % (input.size() + 1);
            switch (next() % 3) {
                // The size of the array includes the closing zero byte, so one is subtracted to
                // keep it from being picked.
                case 0: input.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
                case 1:
                    if (at < input.size()) input.erase(at, 1 + next() % 8);
                    break;
                default:
                    if (at < input.size()) input[at] = alphabet[next() % (sizeof alphabet - 1)];
                    break;
            }
        }
        auto split = input.find("\r\n\r\n");
        // The head includes its blank line, hence the 4. If the edits destroyed every blank line,
        // the whole input is tried as a head and the body is empty.
        std::string head = split == std::string::npos ? input : input.substr(0, split + 4);
        auto parsed = qrv::platform::http::internal::ParseHead(head, "192.0.2.1:1");
        // A refusal is as good a result as a request; just the accepted ones have a body to go on
        // with.
        if (!parsed) continue;
        auto& r = parsed->request;
        // ParseHead sees the head alone, so the body is attached here. The calls after it are what
        // makes the form and cookie parsers run; their results do not matter.
        r.SetBody(split == std::string::npos ? std::string() : input.substr(split + 4));
        (void)r.FormValue("a");
        (void)r.FormFile("a");
        (void)r.Cookies();
        (void)r.EscapedPath();
    }
}

}  // namespace

// Each fixed field goes out once: left out where the handler set its own or the server adds it,
// however many fixed fields there are.
TEST(AnswerHead, FixedFieldsOnceEachHoweverMany) {
    namespace internal = qrv::platform::http::internal;
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 70; ++i) fields.emplace_back("X-Fixed-" + std::to_string(100 + i), "fixed");
    // Date is a field the server writes itself, so this one must give way to it.
    fields.emplace_back("Date", "fixed date");
    const internal::FixedFields fixed = internal::MakeFixedFields(fields);
    http::ResponseRecorder w;
    // The handler sets two of the fixed fields, one near the start of the list and one near its
    // end, so that leaving out is tested at both places.
    for (int i : {3, 66}) w.Header().Set("X-Fixed-" + std::to_string(100 + i), "own");
    ASSERT_TRUE(w.Write("body").has_value());
    const http::Request req = http::NewRequest("GET", "/");
    const std::string head = internal::AnswerHead(w, req, false, false, &fixed);
    // Counts occurrences instead of just looking for one, since a field sent twice is the mistake
    // this test is after. The search goes on one character behind each hit.
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = head.find(text); at != std::string::npos; at = head.find(text, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 70; ++i) {
        const std::string key = "X-Fixed-" + std::to_string(100 + i);
        // X-Fixed-103 and X-Fixed-166 must appear once with the handler's value and not with the
        // fixed one; for the other 68 it is the reverse.
        const bool own = i == 3 || i == 66;
        EXPECT_EQ(count(key + ": own\r\n"), own ? 1u : 0u) << key;
        EXPECT_EQ(count(key + ": fixed\r\n"), own ? 0u : 1u) << key;
    }
    // One Date in all, and not the fixed text: together the two checks show that the one sent is
    // the server's.
    EXPECT_EQ(count("Date: "), 1u);
    EXPECT_EQ(count("fixed date"), 0u);
}
