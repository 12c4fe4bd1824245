// The visibility levels that projects and groups share, and the reading of their form words.
#pragma once

#include <expected>
#include <string_view>

#include "domain/errs/errs.h"

namespace qrv::domain::visibility {

// 1 public, 2 internal, 3 private; 0 (the default) stands for no valid visibility. Any other
// value can occur (it comes from storage or JSON) and counts as none of the three.
enum Visibility : int { Public = 1, Internal = 2, Private = 3 };

// "public", "internal", "private", compared exactly; anything else is the error "invalid string,
// only public, internal or private are supported" (the visibility would be 0).
std::expected<Visibility, errs::Error> StringToVis(std::string_view vis);

}  // namespace qrv::domain::visibility
