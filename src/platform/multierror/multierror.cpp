/*
 * Keeps failure texts in order of arrival and prints them as one message, with singular or plural
 * wording by their count.
 */
#include "platform/multierror/multierror.h"

#include <fmt/format.h>

namespace qrv::platform::multierror {

std::string Format(const std::vector<std::string>& entries) {
    if (entries.empty()) return {};
    if (entries.size() == 1) return fmt::format("1 error occurred:\n\t* {}\n\n", entries.front());
    std::string joined;
    // Entries "a" and "b" give "* a\n\t* b"; the tab before the first comes from the final format.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += "\n\t";
        joined += "* ";
        joined += entries[i];
    }
    return fmt::format("{} errors occurred:\n\t{}\n\n", entries.size(), joined);
}

List& List::Append(std::string text) {
    entries_.push_back(std::move(text));
    return *this;
}

List& List::Append(const List& other) {
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
    return *this;
}

}  // namespace qrv::platform::multierror
