// The values a page template receives: the build version, the current system settings, who is
// signed in and what they may do on the request's project, then whatever the page adds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/tmpl/tmpl.h"

namespace qrv::web::context {

namespace http = qrv::platform::http;
namespace tmpl = qrv::platform::tmpl;

class Context {
public:
    // Adds one key. std::nullopt (a none of no kind) adds nothing; a Null value is a none of a
    // definite kind and is added. A key that is present already is a programming error: it is
    // logged and thrown as std::runtime_error("Context error: Tried adding a value with key …").
    Context& With(std::string_view key, std::optional<tmpl::Value> data);
    // "SignedIn", "User", "Member" and "ProjectPermissions" from the request's record; only
    // "SignedIn" (false), and a log line with the request dump, for a request no
    // authentication stage saw.
    Context& WithUserInformation(const http::Request& r);

    bool Has(std::string_view key) const { return values_ && values_->contains(key); }
    // The value under the key (Null when absent).
    tmpl::Value Get(std::string_view key) const;
    // The whole context as template data. It shares the context's keys until the context
    // changes, which then copies them first.
    tmpl::Value Data() const {
        return values_ ? tmpl::Value(std::shared_ptr<const tmpl::Map>(values_)) : tmpl::Value(tmpl::Map());
    }

private:
    // The keys for a change: copied first while the data handed out (or a copy of this context)
    // shares them.
    tmpl::Map& own();

    std::shared_ptr<tmpl::Map> values_;  // null until the first key (and in a moved-from context)
};

// A context with "version" (the build's version text) and "SystemSettings" (the settings
// current now).
Context New();

}  // namespace qrv::web::context
