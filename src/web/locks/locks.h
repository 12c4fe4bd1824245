// Process-wide locks for the read-check-write sequences the database cannot decide alone: a
// creation's existence check and insert (keyed by the parent the name lives in), an update's
// re-read and save (keyed by the row of the test or the project), and a task list's read,
// change and save (keyed by the user whose list it is). Each lock lives only while somebody
// holds or waits for it, so the table never grows with the rows of the database. A request waits
// for a key only so long (Table::Wait); then it gets no lock and answers that the server is busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/id/id.h"
#include "domain/test/kind.h"

namespace qrv::web::locks {

class Table;

// How long a request waits for a key by default: longer than a save takes, even one that waits
// for the database's write turn first.
inline constexpr std::chrono::milliseconds kWait{10000};

// Holds one key until it is destroyed (or Release is called); holds nothing when the key stayed
// taken longer than the table waits (Holds() says which). Movable, not copyable.
class Guard {
public:
    Guard() = default;
    Guard(Guard&& other) noexcept : table_(other.table_), key_(std::move(other.key_)) { other.table_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

    bool Holds() const { return table_ != nullptr; }
    void Release();

private:
    friend class Table;
    Guard(Table* table, std::string key) : table_(table), key_(std::move(key)) {}
    Table* table_ = nullptr;
    std::string key_;
};

// Exclusive locks by key: holders of different keys never wait for each other.
class Table {
public:
    explicit Table(std::chrono::milliseconds wait = kWait) : wait_(wait) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    // Waits until the key is free, then holds it; a guard that holds nothing when it was not
    // free within the table's wait.
    Guard Lock(const std::string& key);

    // The names created inside a parent: the tests of a project, the projects of an owner.
    Guard ForNamesIn(const domain::id::ProjectID& project);
    Guard ForNamesOf(const domain::id::ActorID& owner);
    // One stored row: a test (the row id stays while a rename changes the name) or a project.
    Guard ForTest(domain::test::TestKind kind, std::int64_t rowID);
    Guard ForProject(const domain::id::ProjectID& project);
    // The task list of one user: every read-change-save of it (an assignment appending a task,
    // the task page marking one done) holds this, so that no two of them work from one read.
    Guard ForTaskList(std::string_view username);

    // How many keys are held or waited for now (tests).
    std::size_t Size() const;

private:
    friend class Guard;
    void unlock(const std::string& key);

    struct Entry {
        bool held = false;
        int users = 0;  // the holder and the waiters
        std::condition_variable free;
    };
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// The one table of the process, which every creation and update handler uses.
Table& Process();

}  // namespace qrv::web::locks
