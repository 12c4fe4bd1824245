// Feeds arbitrary bytes through Markdown rendering and both sanitiser policies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)qrv::web::util::ParseMarkdown(input);
    (void)qrv::web::util::CutMarkdown(input);
    (void)qrv::web::util::Sanitize(input);
    return 0;
}
