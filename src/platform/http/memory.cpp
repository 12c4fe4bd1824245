// The memory budget of the server's connections: one total with shares for heads and anonymous
// requests, taken and given back without a lock.
#include <cstdint>

#include "platform/http/internal.h"

namespace qrv::platform::http::internal {

namespace {

// Adds n to counter unless that passes limit.
bool takeUpTo(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) {
    std::size_t cur = counter.load(std::memory_order_relaxed);
    do {
        if (n > limit || cur > limit - n) return false;
    } while (!counter.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
}

}  // namespace

std::size_t MemoryBudget::limitOf(Share share) const {
    switch (share) {
        case Share::Heads: return limits_.heads;
        case Share::Anonymous: return limits_.anonymous;
        case Share::Members: break;
    }
    return limits_.total;
}

bool MemoryBudget::Reserve(std::size_t n, Share share) {
    if (n == 0) return true;
    if (!takeUpTo(of(share), n, limitOf(share))) return false;
    if (takeUpTo(total_, n, limits_.total)) return true;
    of(share).fetch_sub(n, std::memory_order_relaxed);
    return false;
}

void MemoryBudget::Force(std::size_t n, Share share) {
    of(share).fetch_add(n, std::memory_order_relaxed);
    total_.fetch_add(n, std::memory_order_relaxed);
}

void MemoryBudget::Release(std::size_t n, Share share) {
    if (n == 0) return;
    of(share).fetch_sub(n, std::memory_order_relaxed);
    total_.fetch_sub(n, std::memory_order_relaxed);
}

MemoryBudget::Limits BudgetOf(const ServerOptions& options) {
    return MemoryBudget::Limits{options.memoryBudgetBytes, options.anonymousBudgetBytes, options.headBudgetBytes};
}

}  // namespace qrv::platform::http::internal
