// Fuzz target: session cookies. Three ways, chosen by the first byte: a value as a browser (or an
// attacker) may send it, which must never verify; a payload signed with the store's key, which
// either fails as malformed or reads into a session that writes and reads back the same; and
// Cookie header fields on a request through the session store's GetCurrent. Nothing may crash,
// hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/encoding/encoding.h"
#include "web/sessions/internal.h"
#include "web/sessions/sessions.h"

namespace sessions = qrv::web::sessions;
namespace http = qrv::platform::http;
using std::chrono::system_clock;

namespace {

const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1700000000));
const system_clock::time_point kBoot = system_clock::time_point(std::chrono::seconds(1517630706));
constexpr std::string_view kUserCookie = "User-Session2018034040506-ecc48047668f";
const std::string kKey(64, 'k');

class users final : public sessions::userDAO {
public:
    std::expected<std::optional<qrv::domain::user::User>, sessions::Error> Get(
        const qrv::domain::id::ActorID& id) override {
        if (id.Actor() != "alice") return std::nullopt;
        qrv::domain::user::User u;
        u.Name = "alice";
        return u;
    }
};

std::shared_ptr<sessions::CookieStore> cookieStore() {
    static auto store = std::make_shared<sessions::CookieStore>(kKey, [] { return kNow; });
    return store;
}

std::string signedValue(std::string_view name, std::string_view json) {
    std::string stamp =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count());
    std::string payload = qrv::web::encoding::Base64URLEncode(json);
    std::string text = std::string(name) + "|" + stamp + "|" + payload;
    return stamp + "|" + payload + "|" +
           qrv::web::encoding::Base64URLEncode(sessions::internal::HMACSHA256(kKey, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& store = *cookieStore();
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            // Nothing made without the key verifies.
            if (store.Decode(kUserCookie, input)) std::abort();
            break;
        case 1: {
            auto s = store.Decode(kUserCookie, signedValue(kUserCookie, input));
            if (!s) break;
            auto written = store.Encode(*s);
            if (!written) break;
            auto again = store.Decode(kUserCookie, *written);
            if (!again) std::abort();
            auto rewritten = store.Encode(*again);
            if (!rewritten || *rewritten != *written) std::abort();
            break;
        }
        default: {
            static auto sessionStore = sessions::NewStore(cookieStore(), std::make_shared<users>(), kBoot);
            http::RequestParts parts;
            parts.method = "GET";
            parts.target = "/";
            parts.headers = {{"Host", "example.com"}};
            std::size_t at = 0;
            while (at <= input.size()) {
                auto nl = input.find('\n', at);
                if (nl == std::string_view::npos) nl = input.size();
                parts.headers.emplace_back("Cookie", std::string(input.substr(at, nl - at)));
                at = nl + 1;
            }
            // A user session the store signed itself, behind what was sent.
            sessions::Session s;
            s.Name = std::string(kUserCookie);
            s.ID = "abc";
            s.Values.emplace(std::string(sessions::kUserKey),
                             qrv::domain::id::ActorID(std::string(input.substr(0, 16))));
            if (auto v = store.Encode(s)) parts.headers.emplace_back("Cookie", std::string(kUserCookie) + "=" + *v);
            auto r = http::Request::Make(std::move(parts));
            if (!r) break;
            (void)sessionStore->GetCurrent(*r);
            break;
        }
    }
    return 0;
}
