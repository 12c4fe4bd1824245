// Process-wide locks keyed by the record that decides a read-check-write sequence: the owner
// under which a project is created, the owner names a group takes, the project whose record a
// handler re-reads, changes and saves. Held only around that sequence.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qrv::web::handler::creation {

class KeyedLocks {
public:
    // Holds the lock of one key until destroyed.
    class Guard {
    public:
        Guard(Guard&&) = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class KeyedLocks;
        struct Entry;
        Guard(KeyedLocks* owner, std::string key, std::shared_ptr<Entry> entry);
        KeyedLocks* owner_ = nullptr;
        std::string key_;
        std::shared_ptr<Entry> entry_;
        std::unique_lock<std::mutex> lock_;
    };

    // Waits for the key's lock. Locks of different keys never wait for each other.
    Guard Lock(std::string key);

    // How many guards hold or wait for the key's lock (0 once the last is gone: the key is
    // then forgotten).
    int Holders(const std::string& key);

private:
    void release(const std::string& key);
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Guard::Entry>, std::less<>> entries_;
};

// The creation locks: the key is the parent under which a name must be unique.
KeyedLocks& CreationLocks();
// The locks of whole-project saves, keyed by the project's owner and name.
KeyedLocks& ProjectLocks();

// Keys of the locks above.
std::string ProjectCreationKey(const std::string& owner);
std::string OwnerNamesKey();
std::string ProjectKey(const std::string& owner, const std::string& project);

}  // namespace qrv::web::handler::creation
