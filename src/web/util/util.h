// Markdown rendering with HTML sanitising for user-written text.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qrv::web::util {

// The text trimmed, rendered from Markdown to HTML (tables, fenced code, automatic links,
// strike-through, definition lists, heading ids, no emphasis inside words, typographic
// quotes, dashes and fractions), sanitised with the user-content policy and trimmed again.
std::string ParseMarkdown(std::string_view markdown);

// The HTML sanitised with the user-content policy; not trimmed.
std::string Sanitize(std::string_view html);

// As ParseMarkdown, but only the text of the rendered Markdown remains.
std::string CutMarkdown(std::string_view markdown);

// The Markdown rendered to HTML alone, before any sanitising; false when the renderer gives
// up (nesting beyond its limit, no memory).
bool RenderMarkdown(std::string_view markdown, std::string& html);

// ParseMarkdown with its results kept: pages show the same texts again and again, and rendering
// and sanitising a text costs far more than finding it. Holds up to about `maxBytes` of texts
// and results, dropping the least recently used first: half for short texts, half for long ones
// (a long comment is shown on every view of its page); a text whose text and result together
// take more than that half is rendered each time. Safe to use from several threads at once.
class MarkdownCache {
public:
    explicit MarkdownCache(std::size_t maxBytes);
    MarkdownCache(const MarkdownCache&) = delete;
    MarkdownCache& operator=(const MarkdownCache&) = delete;

    // The same text as ParseMarkdown(markdown).
    std::string Parse(std::string_view markdown);

    // Texts and results held now, in bytes.
    std::size_t Bytes() const;

private:
    struct Entry {
        std::string markdown;
        std::shared_ptr<const std::string> html;
    };
    // Lock-split parts, chosen by the text's hash, so that parallel pages seldom wait.
    struct Shard {
        mutable std::mutex mu;
        std::list<Entry> order;                                                  // most recently used first
        std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into `order`
        std::size_t bytes = 0;
    };
    static constexpr std::size_t kShards = 16;

    std::size_t shardBytes_;
    std::array<Shard, kShards> shards_;
    // Texts longer than a quarter of a shard, in one part of their own.
    std::size_t longBytes_;
    Shard long_;
};

}  // namespace qrv::web::util
