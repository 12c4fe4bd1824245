#include "web/handler/texts.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::web::handler {

namespace {

std::string sizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

// 1000 as "1,000": the messages name counts as people read them.
std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

errors::handlerError TextTooLong(const http::Request& r, std::string_view name, std::size_t size, std::size_t limit,
                                 std::source_location where) {
    return errors::ConstructStd(400, "Text too long",
                                fmt::format("The text of {} may have at most {} ({} bytes); this one has {} bytes.",
                                            platform::text::Quote(name), sizeText(limit), limit, size),
                                &r)
        .WithLog(fmt::format("The client sent a text of {} bytes in {}, beyond the limit of {}.", size,
                             platform::text::Quote(name), limit))
        .CreatedAt(where);
}

std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::initializer_list<TextField> fields,
                                              std::source_location where) {
    for (const auto& f : fields)
        if (f.value.size() > f.limit) return std::unexpected(TextTooLong(r, f.name, f.value.size(), f.limit, where));
    return {};
}

std::expected<void, errors::Error> CheckTexts(const http::Request& r, std::string_view name,
                                              const std::vector<std::string>& values, std::size_t limit,
                                              std::source_location where) {
    for (const auto& v : values)
        if (v.size() > limit) return std::unexpected(TextTooLong(r, name, v.size(), limit, where));
    return {};
}

std::expected<void, errors::Error> CheckCount(const http::Request& r, std::string_view what, std::size_t count,
                                              std::size_t limit, std::source_location where) {
    if (count <= limit) return {};
    return std::unexpected(
        errors::ConstructStd(400, "Too many entries",
                             fmt::format("A project may have at most {} {}; this request has {}.", limit, what, count),
                             &r)
            .WithLog(fmt::format("The client sent {} {} for a project, beyond the limit of {}.", count, what, limit))
            .CreatedAt(where));
}

std::expected<void, errors::Error> CheckEntries(const http::Request& r, domain::test::TestKind kind,
                                                std::string_view what, std::size_t count, std::size_t limit,
                                                std::string_view which, std::source_location where) {
    if (count <= limit) return {};
    const std::string_view test = kind == domain::test::TestKind::Case ? "test case" : "test sequence";
    return std::unexpected(
        errors::ConstructStd(
            400, "Too many entries",
            fmt::format("A {} may have at most {} {}; {} has {}.", test, grouped(limit), what, which, grouped(count)),
            &r)
            .WithLog(fmt::format("The client sent {} {} for a {} version ({}), beyond the limit of {}.", count, what,
                                 test, which, limit))
            .CreatedAt(where));
}

}  // namespace qrv::web::handler
