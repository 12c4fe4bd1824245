// A small cache of whole records read by key, kept only while nothing has been written through
// the database engine since each record was read; what a hit returns is a copy of what a read
// would return now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "domain/id/id.h"
#include "platform/sql/sql.h"
#include "store/engine.h"

namespace qrv::store {

// Records of type V by a text key. Each entry remembers the engine's count of writes taken before
// its read began; it serves only while the count is still the same, so any write (of any table,
// on any connection) retires every entry at once. Entries weigh what `weigh` says (one for each
// row and each KiB of text a record holds, see Weight); one heavier than a quarter of the budget
// is never kept, and once the budget would be passed the cache starts empty again. Clone makes
// the copies kept and handed out; a record that shares objects by pointer needs one that copies
// those too (DetachValues), so that a caller changing its copy changes nothing kept.
template <class V>
struct CopyOf {
    V operator()(const V& v) const { return v; }
};

template <class V, class Clone = CopyOf<V>>
class ReadCache {
public:
    explicit ReadCache(std::size_t budget) : budget_(budget) {}

    // The record under key: a copy of the kept one, or what read() returns (an
    // std::expected<std::optional<V>, E>), kept when found.
    template <class Read, class Weigh>
    auto Get(const sql::Engine& e, const std::string& key, Read&& read, Weigh&& weigh) -> decltype(read()) {
        const std::uint64_t writes = e.Writes();
        std::shared_ptr<const V> kept;
        {
            std::lock_guard lock(mu_);
            if (writes != writes_) {
                entries_.clear();
                weight_ = 0;
                writes_ = writes;
            } else if (auto it = entries_.find(key); it != entries_.end()) {
                kept = it->second.value;
            }
        }
        // Copied outside the lock: requests copying large records do not wait for each other.
        if (kept) return std::optional<V>(Clone{}(*kept));
        auto got = read();
        if (!got || !*got) return got;
        const std::size_t w = weigh(**got) + 1;
        if (w > budget_ / 4) return got;
        auto value = std::make_shared<const V>(Clone{}(**got));
        std::lock_guard lock(mu_);
        // Kept only if no write came between the count taken above and now (the read may have
        // seen the state before or after such a write).
        if (writes_ != writes || e.Writes() != writes) return got;
        if (weight_ + w > budget_) {
            entries_.clear();
            weight_ = 0;
        }
        if (entries_.try_emplace(key, Entry{std::move(value), w}).second) weight_ += w;
        return got;
    }

    // The same for a read that always gives a record when it succeeds (an std::expected<V, E>,
    // such as every row of a project).
    template <class Read, class Weigh>
    auto GetFound(const sql::Engine& e, const std::string& key, Read&& read, Weigh&& weigh) -> decltype(read()) {
        using Got = decltype(read());
        auto got = Get(
            e, key,
            [&]() -> std::expected<std::optional<V>, typename Got::error_type> {
                auto r = read();
                if (!r) return std::unexpected(std::move(r.error()));
                return std::optional<V>(std::move(*r));
            },
            weigh);
        if (!got) return std::unexpected(std::move(got.error()));
        return std::move(**got);
    }

private:
    struct Entry {
        std::shared_ptr<const V> value;
        std::size_t weight;
    };
    const std::size_t budget_;
    std::mutex mu_;
    std::uint64_t writes_ = 0;
    std::size_t weight_ = 0;
    std::unordered_map<std::string, Entry> entries_;
};

// The weight of a record of `rows` rows holding `textBytes` bytes of text: one for each row and
// each whole KiB of text, so that the budgets bound memory whatever the texts' lengths.
inline std::size_t Weight(std::size_t rows, std::size_t textBytes) { return rows + textBytes / 1024; }

// The key of a project's entries: its owner's and its own name, apart whatever bytes they hold.
inline std::string ProjectKey(const domain::id::ProjectID& id) {
    return std::to_string(id.Owner().size()) + ":" + id.Owner() + id.Project();
}

// Replaces every object a map of shared pointers points to by a copy of its own.
template <class Map>
void DetachValues(Map& m) {
    for (auto& [key, p] : m) {
        if (p) p = std::make_shared<typename std::decay_t<decltype(p)>::element_type>(*p);
    }
}

}  // namespace qrv::store
