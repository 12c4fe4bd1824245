// Aggregated error texts: a list of failures printed in the system's one form for every store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qrv::platform::multierror {

// Prints a list of failure texts:
//   one:     "1 error occurred:\n\t* %s\n\n"
//   several: "%d errors occurred:\n\t%s\n\n" with the entries "* %s" joined by "\n\t".
// An empty list prints as "" (no failure).
std::string Format(const std::vector<std::string>& entries);

// A growing list of failures. Appending a list flattens it into its entries.
class List {
public:
    List() = default;
    explicit List(std::string first) { Append(std::move(first)); }

    List& Append(std::string text);
    List& Append(const List& other);

    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }
    const std::vector<std::string>& Entries() const { return entries_; }

    // The printed form (Format of the entries).
    std::string Text() const { return Format(entries_); }

private:
    std::vector<std::string> entries_;
};

}  // namespace qrv::platform::multierror
