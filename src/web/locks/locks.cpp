/*
 * Gives out exclusive locks by text key, with a limit on the waiting time. The For methods build a
 * key whose first part names its kind, Lock waits on that key's entry, and the returned Guard
 * hands the key back through unlock. The mutex protects the entries only briefly and is not held
 * while a caller owns a key. A Guard points to its table, so the table must outlive it.
 */
#include "web/locks/locks.h"

#include <stdexcept>

namespace qrv::web::locks {

namespace {

// Parts are joined with a NUL, which no name may hold, so that no two keys of different
// parts collide ("a/b" + "c" against "a" + "b/c").
std::string key(std::initializer_list<std::string_view> parts) {
    std::string k;
    for (auto p : parts) {
        k.append(p);
        k.push_back('\0');
    }
    return k;
}

}  // namespace

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The key held so far is given back before the other one is taken over.
        Release();
        table_ = other.table_;
        key_ = std::move(other.key_);
        other.table_ = nullptr;
    }
    return *this;
}

void Guard::Release() {
    if (!table_) return;
    Table* t = table_;
    // Cleared first, so a second Release does nothing.
    table_ = nullptr;
    t->unlock(key_);
}

Table::~Table() = default;

Guard Table::Lock(const std::string& k) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) it = entries_.emplace(k, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    // Counted before waiting, so that unlock cannot erase the entry while this thread sleeps on
    // it.
    ++e.users;
    // When the time runs out the caller gets an empty Guard and does not hold the key.
    if (!e.free.wait_for(lock, wait_, [&] { return !e.held; })) {
        // Given up: the holder still counts itself, so the entry stays.
        --e.users;
        return Guard();
    }
    e.held = true;
    return Guard(this, k);
}

void Table::unlock(const std::string& k) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end() || !it->second->held) throw std::logic_error("locks: release of a key not held");
    Entry& e = *it->second;
    e.held = false;
    if (--e.users == 0) {
        entries_.erase(it);
        return;
    }
    e.free.notify_one();
}

std::size_t Table::Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

Guard Table::ForNamesIn(const domain::id::ProjectID& project) {
    return Lock(key({"names-in-project", project.Owner(), project.Project()}));
}

Guard Table::ForNamesOf(const domain::id::ActorID& owner) { return Lock(key({"names-of-owner", owner.Actor()})); }

Guard Table::ForTest(domain::test::TestKind kind, std::int64_t rowID) {
    return Lock(key({kind == domain::test::TestKind::Case ? "case-row" : "sequence-row", std::to_string(rowID)}));
}

Guard Table::ForProject(const domain::id::ProjectID& project) {
    return Lock(key({"project", project.Owner(), project.Project()}));
}

Guard Table::ForTaskList(std::string_view username) { return Lock(key({"task-list", username})); }

Table& Process() {
    static Table table;
    return table;
}

}  // namespace qrv::web::locks
