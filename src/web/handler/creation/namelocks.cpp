/*
 * Hands out one mutex per key. Lock counts the caller in under mu_, then the Guard waits for the
 * key's own mutex with mu_ already free, so a wait for one key does not block the others. The
 * Guard's destructor unlocks and counts out, and the last one erases the entry.
 */
#include "web/handler/creation/namelocks.h"

namespace qrv::web::handler::creation {

struct KeyedLocks::Guard::Entry {
    std::mutex mu;
    int users = 0;  // guarded by the owner's mu_
};

KeyedLocks::Guard::Guard(KeyedLocks* owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)), lock_(entry_->mu) {}

KeyedLocks::Guard::~Guard() {
    // A moved-from guard keeps owner_ but has an empty entry_, so it does not count out a second
    // time.
    if (owner_ == nullptr || !entry_) return;
    if (lock_.owns_lock()) lock_.unlock();
    owner_->release(key_);
}

KeyedLocks::Guard KeyedLocks::Lock(std::string key) {
    std::shared_ptr<Guard::Entry> entry;
    {
        std::lock_guard lock(mu_);
        auto& slot = entries_[key];
        if (!slot) slot = std::make_shared<Guard::Entry>();
        // Counted before the wait: otherwise the holder's release could erase the entry, and a
        // later Lock would make a second mutex for the same key.
        ++slot->users;
        entry = slot;
    }
    return Guard(this, std::move(key), std::move(entry));
}

void KeyedLocks::release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (--it->second->users == 0) entries_.erase(it);
}

int KeyedLocks::Holders(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second->users;
}

KeyedLocks& CreationLocks() {
    static KeyedLocks locks;
    return locks;
}

KeyedLocks& ProjectLocks() {
    static KeyedLocks locks;
    return locks;
}

// The kinds are kept apart by a prefix that no name can hold ("\n" is never part of a key).
std::string ProjectCreationKey(const std::string& owner) { return "projects\n" + owner; }
std::string OwnerNamesKey() { return "owners\n"; }
std::string ProjectKey(const std::string& owner, const std::string& project) {
    // Owner "ab" and project "c" give "2\nab\nc".
    return std::to_string(owner.size()) + "\n" + owner + "\n" + project;
}

}  // namespace qrv::web::handler::creation
