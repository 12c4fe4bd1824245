// Large texts made from the database (a case's JSON answer) and handed out shared: each is made
// once while nothing is written, however many readers ask for it at once, and every reader's
// answer holds the one text. A text that readers still hold is handed out again, kept or not,
// and one made anew after a write that came out the same is the one they hold: slow readers of
// one case hold one copy, not one each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "domain/errs/errs.h"
#include "store/engine.h"

namespace qrv::store {

class SharedTexts {
public:
    using Text = std::shared_ptr<const std::string>;
    using Result = std::expected<Text, domain::errs::Error>;

    // Keeps texts of at most `budget` bytes together, each of at most half of it.
    explicit SharedTexts(std::size_t budget) : budget_(budget) {}

    // The text under key: the one kept since the engine's last write, else one made since then
    // that a reader still holds, else the one another reader is making now (this reader waits
    // for it), else what make() gives, kept when it is a text that fits and no write came
    // meanwhile. A failure or a null text is not kept. A text made equal to one that readers
    // still hold (made before a write that did not change it) is given as that one.
    Result Get(const sql::Engine& e, const std::string& key, const std::function<Result()>& make) {
        const std::uint64_t writes = e.Writes();
        std::promise<Result> mine;
        std::shared_future<Result> pending;
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mu_);
            if (writes != writes_) {
                // What was made before the write is stale; a text still being made from before
                // it is left to its maker, and later readers make their own.
                kept_.clear();
                making_.clear();
                bytes_ = 0;
                writes_ = writes;
            }
            if (auto it = kept_.find(key); it != kept_.end()) return it->second;
            if (auto it = held_.find(key); it != held_.end() && it->second.writes == writes) {
                if (auto text = it->second.text.lock()) return text;
            }
            if (auto it = making_.find(key); it != making_.end()) {
                pending = it->second.result;
            } else {
                pending = mine.get_future().share();
                ticket = ++tickets_;
                making_.emplace(key, Making{ticket, pending});
            }
        }
        if (ticket == 0) return pending.get();

        Result got;
        try {
            got = make();
        } catch (...) {
            forget(key, ticket);
            mine.set_exception(std::current_exception());
            throw;
        }
        {
            std::lock_guard lock(mu_);
            if (auto it = making_.find(key); it != making_.end() && it->second.ticket == ticket) making_.erase(it);
            if (got && *got) hold(key, *got, writes);
            const std::size_t size = got && *got ? (*got)->size() : 0;
            if (size > 0 && size <= budget_ / 2 && writes_ == writes && e.Writes() == writes) {
                if (bytes_ + size > budget_) {
                    kept_.clear();
                    bytes_ = 0;
                }
                if (kept_.try_emplace(key, *got).second) bytes_ += size;
            }
        }
        mine.set_value(got);
        return got;
    }

private:
    struct Making {
        std::uint64_t ticket;
        std::shared_future<Result> result;
    };

    struct Held {
        std::weak_ptr<const std::string> text;
        std::uint64_t writes = 0;  // the engine's writes when it was made
    };

    // Notes the text as handed out under key, or replaces it by the equal one readers hold.
    void hold(const std::string& key, Text& text, std::uint64_t writes) {
        auto [it, added] = held_.try_emplace(key);
        if (!added) {
            if (auto before = it->second.text.lock(); before && *before == *text) text = std::move(before);
        }
        it->second = Held{text, writes};
        // Entries of texts no reader holds any more go now and then, so that their number
        // stays near that of the texts held.
        if (added && held_.size() > 2 * heldAfterSweep_) {
            std::erase_if(held_, [](const auto& entry) { return entry.second.text.expired(); });
            heldAfterSweep_ = std::max<std::size_t>(held_.size(), 16);
        }
    }

    void forget(const std::string& key, std::uint64_t ticket) {
        std::lock_guard lock(mu_);
        if (auto it = making_.find(key); it != making_.end() && it->second.ticket == ticket) making_.erase(it);
    }

    const std::size_t budget_;
    std::mutex mu_;
    std::uint64_t writes_ = 0;
    std::uint64_t tickets_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Text> kept_;
    std::unordered_map<std::string, Making> making_;
    std::unordered_map<std::string, Held> held_;
    std::size_t heldAfterSweep_ = 16;
};

}  // namespace qrv::store
