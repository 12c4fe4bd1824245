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

// The longest request head: browsers send a few KiB (cookies included), and every head read in
// part is held in memory until it is whole.
inline constexpr std::size_t kMaxRequestHeadBytes = std::size_t{64} << 10;

// What all connections together may hold for their requests at once: heads being read, bodies
// and what is parsed of them, answers being written. Beyond it a request is answered 503 with
// Retry-After. 1 GiB is a small part of a server's memory and room for about ten of the largest
// uploads (each body about 44 MiB, with its parsed form about twice that) at once.
inline constexpr std::size_t kRequestMemoryBytes = std::size_t{1} << 30;
// Of that, what anonymous requests may hold: their bodies are 1 MiB at most (a sign-in or a
// Markdown preview is a few KiB), so a quarter serves hundreds of them at once, and members keep
// the rest.
inline constexpr std::size_t kAnonymousMemoryBytes = std::size_t{256} << 20;
// And what heads not yet read whole may hold, counted at three times their bytes: over a
// thousand heads at the limit, tens of thousands of real ones. Heads and anonymous requests
// together leave members half of the whole.
inline constexpr std::size_t kHeadMemoryBytes = std::size_t{256} << 20;
static_assert(kAnonymousMemoryBytes + kHeadMemoryBytes <= kRequestMemoryBytes / 2);
static_assert(kRequestMemoryBytes - kAnonymousMemoryBytes - kHeadMemoryBytes >= 4 * kMaxRequestBodyBytes);

}  // namespace qrv::cmd::qrv
