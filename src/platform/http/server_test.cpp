// The server over a real loopback socket.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/testing.h"

namespace http = qrv::platform::http;

namespace {

// The caller's extra header lines go in ahead of the closing one, so each must end in its own
// CRLF. "Connection: close" matters to the client side: RoundTrip reads until the server hangs up,
// and without it a kept-alive connection would be waited on.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "Connection: close\r\n\r\n";
}

// The length is taken from the body itself, so the request is well formed for a body of any size,
// and the type defaults to a URL-encoded form so that the form lookups in the handlers apply.
std::string withBody(std::string_view method, std::string_view target, std::string_view body,
                     std::string_view type = "application/x-www-form-urlencoded") {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Tests that are not about parallel requests start a small pool: starting threads is what
// costs time under the sanitizers.
http::ServerOptions few() {
    http::ServerOptions o;
    o.workers = 4;
    return o;
}

// A failed exchange is recorded as a test failure and gives back an empty response, so callers can
// compare fields without checking first. The message is streamed only when the expectation fails,
// so r.error() is not touched on success.
http::ClientResponse mustSend(int port, std::string_view raw) {
    auto r = http::Send(port, raw);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : http::ClientResponse{};
}

// Echoes what the handlers of the system read from a request.
void echo(http::ResponseWriter& w, http::Request& r) {
    // Tests compare this text byte for byte, and one counts its length, so a change of wording or
    // line order here has to be carried into their expected strings.
    std::string out = r.Method() + " " + r.Path() + "\n";
    out += "form=" + r.FormValue("name") + "\n";
    out += "post=" + r.PostFormValue("name") + "\n";
    out += "x=" + r.Header().Get("X-Value") + "\n";
    // The client's port differs from run to run, so a loopback peer is reduced to "ok"; any other
    // address is printed as it is and shows up in the failed comparison.
    out += "remote=" + std::string(r.RemoteAddr().starts_with("127.0.0.1:") ? "ok" : r.RemoteAddr()) + "\n";
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(out);
}

TEST(Server, FormPrecedencePerMethod) {
    http::TestServer server(http::MakeHandler(echo), few());
    // wantForm is what FormValue gives and wantPost what PostFormValue gives, for a request that
    // carries the same field in both its query and its body.
    struct Case {
        const char* method;
        const char* wantForm;
        const char* wantPost;
    } cases[] = {
        {"POST", "body", "body"}, {"PUT", "body", "body"},  {"PATCH", "body", "body"}, {"GET", "query", ""},
        {"DELETE", "query", ""},  {"OPTIONS", "query", ""}, {"PROPFIND", "query", ""},  // a method the library does not know reaches the handler too
    };
    for (const auto& c : cases) {
        // The field is "query" in the target and "body" in the content, so the echoed value tells
        // which source won. The %20 in the path must reach the handler as a space.
        auto r = mustSend(server.Port(), withBody(c.method, "/p%20q?name=query", "name=body"));
        EXPECT_EQ(r.status, 200) << c.method;
        EXPECT_EQ(r.body,
                  std::string(c.method) + " /p q\nform=" + c.wantForm + "\npost=" + c.wantPost + "\nx=\nremote=ok\n")
            << c.method;
    }
}

TEST(Server, LargeBodiesAndBodiesReadTwice) {
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                // The body is measured before and after the form lookup: equal
                                // sizes show that parsing the form does not use up the body.
                                std::size_t first = r.Body().size();
                                std::string value = r.FormValue("big");
                                std::size_t second = r.Body().size();
                                (void)w.Write(std::to_string(first) + " " + std::to_string(value.size()) + " " +
                                              std::to_string(second) + " " +
                                              (value == std::string(1 << 20, 'x') ? "same" : "differs"));
                            }),
                            few());
    // The prefix "big=" adds 4 bytes to the 1048576 of the value, so the handler must report
    // 1048580 on both reads and 1048576 for the value.
    std::string body = "big=" + std::string(1 << 20, 'x');
    auto r = mustSend(server.Port(), withBody("POST", "/", body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(body.size()) + " 1048576 " + std::to_string(body.size()) + " same");

    // A chunked body of the same size.
    std::string chunked =
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // 1048580 bytes in steps of 100000 make ten full chunks and a last one of 48580. Chunk sizes
    // are written in hexadecimal, so the full ones are announced as 186a0 and the last as bdc4.
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        std::string piece = body.substr(at, 100000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The chunk of size zero ends the body, and the empty line after it ends the trailer section,
    // which has no fields here.
    chunked += "0\r\n\r\n";
    r = mustSend(server.Port(), chunked);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(body.size()) + " 1048576 " + std::to_string(body.size()) + " same");
}

TEST(Server, BodyLimitAnswers413) {
    http::ServerOptions options = few();
    // The limit is inclusive: the two requests below sit on either side of it, 1001 bytes refused
    // and exactly 1000 let through to the handler.
    options.maxBodyBytes = 1000;
    http::TestServer server(http::MakeHandler(echo), options);
    auto r = mustSend(server.Port(), withBody("POST", "/", std::string(1001, 'a')));
    EXPECT_EQ(r.status, 413);
    r = mustSend(server.Port(), withBody("POST", "/", std::string(1000, 'a')));
    EXPECT_EQ(r.status, 200);
}

TEST(Server, HeaderValuesStayRawAndAnswersCarryNoLineBreaks) {
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                // The value tries to start a second header line. The carriage
                                // return and the line feed must each become a space, which is why
                                // the expected text has two spaces after the "a".
                                w.Header().Set("newName", "a\r\nSet-Cookie: injected=1");
                                // The cookie is dereferenced unchecked, so every request to this
                                // handler has to send "sel". Both values go back unchanged to show
                                // that percent escapes in headers and cookies are not decoded.
                                w.Header().Set("X-Echo", r.Header().Get("X-Value") + "|" + r.Cookie("sel")->Value);
                                (void)w.Write("ok");
                            }),
                            few());
    auto r = mustSend(server.Port(), get("/", "X-Value: a%20b%0A\r\nCookie: sel=a%2Fb\r\n"));
    EXPECT_EQ(r.status, 200);
    // The handler set "newName" and the lookup asks for "Newname", so this also checks that the
    // spelling's case does not matter.
    EXPECT_EQ(r.header.Get("Newname"), "a  Set-Cookie: injected=1");
    EXPECT_FALSE(r.header.Has("Set-Cookie"));
    EXPECT_EQ(r.header.Get("X-Echo"), "a%20b%0A|a%2Fb");
    // The handler sets no date, so a value here has to come from the server.
    EXPECT_FALSE(r.header.Get("Date").empty());
}

TEST(Server, SniffsContentTypeWhenTheHandlerSetNone) {
    // The body is a std::string with a length of its own because one case starts with a NUL byte.
    // setEmpty marks the case where the handler sets an empty type itself, which must switch the
    // sniffing off. JSON is expected as plain text, since it is not told apart from other text.
    struct Case {
        const char* path;
        std::string body;
        bool setEmpty;
        const char* want;
    } cases[] = {
        {"/html", "\n<!DOCTYPE html>\n<html></html>", false, "text/html; charset=utf-8"},
        {"/text", "just words", false, "text/plain; charset=utf-8"},
        {"/json", "{\"a\":[1]}", false, "text/plain; charset=utf-8"},
        {"/binary", std::string("\x00\x01\x02", 3), false, "application/octet-stream"},
        {"/png", "\x89PNG\x0D\x0A\x1A\x0A", false, "image/png"},
        {"/empty-type", "<html>", true, ""},
    };
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                for (const auto& c : cases) {
                                    // A path that matches no case writes nothing at all, which the
                                    // "/nothing" request at the end relies on.
                                    if (r.Path() != c.path) continue;
                                    if (c.setEmpty) w.Header().Set("Content-Type", "");
                                    // Written in pieces: the type is judged from the start of the whole body.
                                    for (char ch : c.body) (void)w.Write(std::string_view(&ch, 1));
                                }
                            }),
                            few());
    for (const auto& c : cases) {
        auto r = mustSend(server.Port(), get(c.path));
        EXPECT_EQ(r.body, c.body) << c.path;
        // Presence is checked apart from the value: a missing header also reads as an empty
        // string, and "/empty-type" must send the header with nothing in it.
        ASSERT_TRUE(r.header.Has("Content-Type")) << c.path;
        EXPECT_EQ(r.header.Get("Content-Type"), c.want) << c.path;
    }
    // Nothing written: no type.
    auto r = mustSend(server.Port(), get("/nothing"));
    EXPECT_FALSE(r.header.Has("Content-Type"));
    EXPECT_EQ(r.header.Get("Content-Length"), "0");
}

TEST(Server, ServesConcurrentRequests) {
    // Every handler waits until all are inside: this passes only when they run in parallel, on
    // every thread of the pool at once but the one kept for the event loop (most of which are
    // parked while handlers are quick).
    http::ServerOptions options;
    options.workers = http::kWorkers;
    // One thread less than the pool, for the one kept by the event loop. With more clients than
    // that, the handlers would wait for someone who cannot get in.
    constexpr int kClients = static_cast<int>(http::kWorkers) - 1;
    // The mutex, condition and counter are declared before the server, so they are destroyed after
    // it and outlive the handlers that hold references to them.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                std::unique_lock lock(mu);
                                // The counter is never lowered, so a handler that wakes late still
                                // finds the condition true even when others have already left.
                                ++inside;
                                cv.notify_all();
                                // Waiting releases the mutex, which lets the next handler in. If
                                // the requests ran one after another, the wait would end after
                                // five seconds and the answer would begin with "alone" instead of
                                // hanging the test.
                                bool all =
                                    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= kClients; });
                                (void)w.Write(std::string(all ? "together " : "alone ") + r.Query().Get("i"));
                            }),
                            options);
    std::vector<std::thread> clients;
    // Sized before the threads start: each client writes only its own element, so the vector never
    // reallocates under them and needs no lock.
    std::vector<std::string> answers(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            auto r = http::Send(server.Port(), get("/?i=" + std::to_string(i)));
            // An error is stored as the answer, so the comparison after the joins reports it along
            // with the client's number.
            answers[i] = r ? r->body : r.error();
        });
    }
    // The joins must come before the answers are read, since they are what orders the clients'
    // writes before the comparisons.
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], "together " + std::to_string(i));
}

TEST(Server, MalformedRequestsGet4xxAndTheServerServesOn) {
    http::TestServer server(http::MakeHandler(echo), few());
    struct Case {
        const char* name;
        std::string raw;
        int status;
    } cases[] = {
        {"no target", "GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"bad header name", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: v\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\njunk\r\n\r\n", 400},
        {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: ten\r\n\r\n", 400},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"unknown encoding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"garbage", "\x01\x02\x03 \x04 \r\n\r\n", 400},
        {"huge head", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        // These requests do not ask for the connection to be closed, yet RoundTrip returns data
        // only once the peer closes. A server that answered but kept the connection open would
        // fail here with a timeout.
        auto r = http::Send(server.Port(), c.raw);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.name;
        // And the next request is served.
        EXPECT_EQ(mustSend(server.Port(), get("/after")).status, 200) << c.name;
    }
}

TEST(Server, KeepAliveHeadAndBodilessPosts) {
    http::TestServer server(http::MakeHandler(echo), few());
    // Pipelined requests on one connection: a POST without any length (no body), a HEAD, a GET.
    std::string raw =
        "POST /one?name=q HTTP/1.1\r\nHost: t\r\n\r\n"
        "HEAD /two HTTP/1.1\r\nHost: t\r\n\r\n" +
        get("/three", "Range: bytes=0-3\r\n");
    // The last request comes from get() and asks for the connection to be closed, which is what
    // ends the read after three answers.
    auto got = http::RoundTrip(server.Port(), raw);
    ASSERT_TRUE(got.has_value()) << got.error();
    // A view into got that TakeResponse moves past each answer it takes, so the calls must follow
    // the order of the requests and got must stay alive.
    std::string_view data = *got;
    auto one = http::TakeResponse(data);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(one->body, "POST /one\nform=q\npost=\nx=\nremote=ok\n");
    // An answer to HEAD announces a length but sends no body. Without the flag, 35 bytes of the
    // third answer would be taken for it.
    auto two = http::TakeResponse(data, true);
    ASSERT_TRUE(two.has_value()) << two.error();
    EXPECT_EQ(two->status, 200);
    // The lines the handler writes count 10 + 6 + 6 + 3 + 10 bytes, from "HEAD /two" to
    // "remote=ok" with their line ends.
    EXPECT_EQ(two->header.Get("Content-Length"), "35");  // the GET body's length
    EXPECT_EQ(two->body, "");
    auto three = http::TakeResponse(data);
    ASSERT_TRUE(three.has_value()) << three.error();
    // Range headers are the handler's business: the whole answer comes.
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(three->body, "GET /three\nform=\npost=\nx=\nremote=ok\n");
    EXPECT_TRUE(data.empty()) << data;
}

TEST(Server, HandedOverBodiesGoOutWholeBehindTheirHeads) {
    // Bodies of every size, some far beyond what the socket takes at once, so that writes stop
    // inside the head, at its end and inside the body.
    auto bodyOf = [](std::size_t n) {
        std::string b(n, ' ');
        // The pattern repeats every 23 bytes. That number divides no power of two, so a block
        // lost, repeated or shifted by such a buffer size changes the text, which a body of one
        // repeated letter would hide.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 23);
        return b;
    };
    http::TestServer server(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                w.Header().Set("Content-Type", "text/plain");
                                // The "head" parameter sets the length of one header value, so the
                                // head can be made as large as a body.
                                w.Header().Set("X-Long", std::string(std::stoul(r.Query().Get("head")), 'h'));
                                (void)w.WriteBuffer(bodyOf(std::stoul(r.Query().Get("n"))));
                            }),
                            few());
    // Pairs of body size and header value size: nothing at all, a small body, a large head before
    // a small body, a large body behind a small head, and both at 3 MiB.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {0, 0}, {1, 10}, {1000, 100000}, {4 << 20, 10}, {3 << 20, 3 << 20}};
    std::string raw;
    for (const auto& [n, head] : sizes) {
        raw += "GET /?n=" + std::to_string(n) + "&head=" + std::to_string(head) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    }
    // A HEAD for a large body and a tiny GET follow the big answers: stray body bytes after the
    // HEAD would spoil the parsing of the GET's answer.
    raw += "HEAD /?n=100000&head=1 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/?n=5&head=1");
    // More than ten million bytes come back over this one connection, hence the long timeout of 60
    // seconds.
    auto got = http::RoundTrip(server.Port(), raw, 60);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::string_view data = *got;
    for (const auto& [n, head] : sizes) {
        auto r = http::TakeResponse(data);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->header.Get("X-Long").size(), head);
        // Compared inside EXPECT_TRUE so that a mismatch reports the size instead of printing
        // megabytes of text.
        EXPECT_TRUE(r->body == bodyOf(n)) << "body of " << n << " bytes differs";
    }
    auto headAnswer = http::TakeResponse(data, true);
    ASSERT_TRUE(headAnswer.has_value()) << headAnswer.error();
    EXPECT_EQ(headAnswer->header.Get("Content-Length"), "100000");
    auto last = http::TakeResponse(data);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(last->body, "abcde");
    EXPECT_TRUE(data.empty());
}

TEST(Server, ExpectContinueAndMultipartUploads) {
    http::TestServer server(
        http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
            // The answer joins the file's name, its content and an ordinary field of the same
            // upload, so one comparison covers both kinds of part. If the file is not found, the
            // error text becomes the answer.
            auto f = r.FormFile("file");
            (void)w.Write(f ? f->Filename + ":" + f->Content + ":" + r.FormValue("uploadName") : f.error());
        }),
        few());
    // The boundary is "b", so each part opens with "--b" and "--b--" closes the form. The line
    // break before a delimiter belongs to the delimiter, which makes the file's content exactly
    // "DATA".
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"uploadName\"\r\n\r\nshot.png\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
        "Content-Type: image/png\r\n\r\nDATA\r\n--b--\r\n";
    std::string raw =
        "POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The client sends the body at once without waiting for permission, so the interim answer and
    // the final one arrive in one stream and are taken in that order.
    auto got = http::RoundTrip(server.Port(), raw);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::string_view data = *got;
    auto cont = http::TakeResponse(data, true);
    ASSERT_TRUE(cont.has_value());
    EXPECT_EQ(cont->status, 100);
    auto r = http::TakeResponse(data);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "shot.png:DATA:shot.png");
}

TEST(Server, AThrowingHandlerGets500AndTheServerServesOn) {
    http::TestServer server(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                                if (r.Path() == "/throw") throw std::runtime_error("boom");
                                // An int is not derived from std::exception, so this case passes
                                // only if the server catches thrown values of other types as well.
                                if (r.Path() == "/throw-int") throw 42;
                                (void)w.Write("fine");
                            }),
                            few());
    EXPECT_EQ(mustSend(server.Port(), get("/throw")).status, 500);
    EXPECT_EQ(mustSend(server.Port(), get("/throw-int")).status, 500);
    EXPECT_EQ(mustSend(server.Port(), get("/ok")).body, "fine");
}

TEST(Server, ListenReportsWhatFails) {
    http::TestServer first(http::MakeHandler(echo), few());
    http::Server second(http::MakeHandler(echo));
    // The first server still holds this port, so binding it again must fail, with a message that
    // names both the reason and the address.
    auto taken = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().find("address already in use"), std::string::npos) << taken.error();
    EXPECT_NE(taken.error().find("127.0.0.1:"), std::string::npos) << taken.error();

    http::Server third(http::MakeHandler(echo));
    // Ports end at 65535, so this address is refused for its number; the next one has no colon and
    // therefore no port.
    EXPECT_EQ(third.Listen(":99999").error(), "listen tcp: address 99999: invalid port");
    EXPECT_EQ(third.Listen("localhost").error(), "listen tcp: address localhost: missing port in address");
    // None of the Listen calls on this server succeeded, so Serve has to return with an error at
    // once rather than block.
    EXPECT_EQ(third.Serve(), "http: Server is not listening");
    EXPECT_NE(http::ListenAndServe(":99999", http::MakeHandler(echo)).find("invalid port"), std::string::npos);
}

TEST(Server, AnEmptyHostListensOnEveryInterface) {
    http::Server server(http::MakeHandler(echo), few());
    // Port 0 lets the system pick a free one, so Port() is asked for only after Listen has
    // succeeded.
    ASSERT_TRUE(server.Listen(":0").has_value());
    std::thread serving([&] { EXPECT_EQ(server.Serve(), "http: Server closed"); });
    auto r = http::Send(server.Port(), get("/"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    // Shutdown makes Serve return on the other thread, so it has to come before the join, which
    // would otherwise wait forever.
    server.Shutdown();
    serving.join();
}

TEST(Server, AnIdleConnectionIsClosedAfterItsTimeout) {
    http::ServerOptions options = few();
    // Both timeouts are one second, well below the five the silent client is ready to wait, so a
    // result within its time means that the server closed the connection.
    options.readTimeout = std::chrono::seconds(1);
    options.idleTimeout = std::chrono::seconds(1);
    http::TestServer server(http::MakeHandler(echo), options);
    // A client that sends half a head and then nothing is cut off; others are served meanwhile.
    std::thread silent([&] {
        // The connection stays open on the client's side after the half head. RoundTrip gives a
        // value, even an empty one, only if the server ends the connection; otherwise it gives a
        // timeout error.
        auto r = http::RoundTrip(server.Port(), "GET / HTTP/1.1\r\nHost:", 5);
        EXPECT_TRUE(r.has_value()) << "the server kept a silent connection open";
    });
    EXPECT_EQ(mustSend(server.Port(), get("/")).status, 200);
    silent.join();
}

}  // namespace
