// What the stores keep of their page reads between writes (store/readcache.h): the summaries of
// a project's tests and the cells of its dashboard, with the copies they hand out and their
// weights.
#pragma once

#include <cstddef>
#include <vector>

#include "store/readcache.h"
#include "store/reads.h"

namespace qrv::store {

// The weight of the summaries, or of the dashboard cells, a store keeps at most: one for each
// test, label, SUT version and variant (or cell), and one for each KiB of their texts. A project
// of 1,000 cases with five variants weighs about 8,000.
inline constexpr std::size_t kSummaryCacheBudget = 128 * 1024;
inline constexpr std::size_t kCellCacheBudget = 128 * 1024;
// The weight of the case protocols the protocol store keeps at most: one for each protocol, step
// protocol and precondition result, and one for each KiB of their texts.
inline constexpr std::size_t kProtocolCacheBudget = 32 * 1024;

// A copy of the summaries that shares no SUT version with them.
struct DetachedSummaries {
    std::vector<TestSummary> operator()(const std::vector<TestSummary>& summaries) const {
        std::vector<TestSummary> out = summaries;
        for (auto& s : out) DetachValues(s.Versions);
        return out;
    }
};

// The rows and text bytes of labels and of SUT versions with their variants, as the weights
// of the records holding them count them: one row a label, version or variant.
inline void AddLabels(const std::vector<domain::project::Label>& labels, std::size_t& rows, std::size_t& bytes) {
    rows += labels.size();
    for (const auto& l : labels) bytes += l.Name.size() + l.Description.size() + l.Color.size();
}
template <class Versions>
void AddSUTVersions(const Versions& versions, std::size_t& rows, std::size_t& bytes) {
    for (const auto& [name, version] : versions) {
        rows += 1;
        bytes += name.size();
        if (!version) continue;
        rows += version->Variants.size();
        for (const auto& v : version->Variants) bytes += v.Name.size();
    }
}

inline std::size_t SummaryWeight(const std::vector<TestSummary>& summaries) {
    std::size_t rows = summaries.size();
    std::size_t bytes = 0;
    for (const auto& s : summaries) {
        bytes += s.Name.size() + s.Newest.Message.size();
        AddLabels(s.Labels, rows, bytes);
        AddSUTVersions(s.Versions, rows, bytes);
    }
    return Weight(rows, bytes);
}

inline std::size_t CellWeight(const std::vector<LatestCell>& cells) {
    std::size_t bytes = 0;
    for (const auto& c : cells) bytes += c.TestName.size() + c.SUTVersion.size() + c.SUTVariant.size();
    return Weight(cells.size(), bytes);
}

// The key of a test's entries: its project's, its name and whether it is a case.
inline std::string TestKey(const domain::id::TestID& id) {
    return std::to_string(id.Project().size()) + ":" + ProjectKey(id) + (id.IsCase() ? "/c/" : "/s/") + id.Test();
}

// A key of the project's entries of one kind.
inline std::string ProjectKey(const domain::id::ProjectID& id, int kind) {
    return std::to_string(kind) + "/" + ProjectKey(id);
}

}  // namespace qrv::store
