// Limits of the process's HTTP server, derived from the limits of what it stores.
#pragma once

#include <cstddef>

#include "store/storeuploads/storeuploads.h"

namespace qrv::cmd::qrv {

// An upload of the largest size as Base64 text. The page scripts post it as multipart form data,
// so it is not percent-encoded again.
inline constexpr std::size_t kBase64UploadBytes = (store::storeuploads::kMaxUploadBytes + 2) / 3 * 4;
// The largest request body served: that upload with room for the other fields and the framing.
inline constexpr std::size_t kMaxRequestBodyBytes = kBase64UploadBytes + (std::size_t{1} << 20);

}  // namespace qrv::cmd::qrv
