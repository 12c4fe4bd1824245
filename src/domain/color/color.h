// The palette of label colours offered by the label dialogs: six hexadecimal digits, no "#".
#pragma once

#include <array>
#include <string_view>

namespace qrv::domain::color {

inline constexpr std::array<std::string_view, 10> labelColors{"ff0000", "ff7b00", "ffc107", "00ef00", "518754",
                                                              "007bff", "0006b9", "7c4596", "b10dff", "e500e5"};

}  // namespace qrv::domain::color
