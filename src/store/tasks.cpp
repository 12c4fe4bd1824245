#include "store/tasks_sql.h"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/storeuploads/storeuploads.h"
#include "store/testrows.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace task = domain::task;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::TestID;

sql::Mapping<taskListRow> taskListRow::SqlMapping() {
    return sql::Mapping<taskListRow>("todo_lists").Field("ID", &taskListRow::ID).Field("UserID", &taskListRow::UserID);
}

sql::Mapping<taskItemRow> taskItemRow::SqlMapping() {
    return sql::Mapping<taskItemRow>("todo_items")
        .Field("ID", &taskItemRow::ID)
        .Field("TodoItemIndex", &taskItemRow::TodoItemIndex)
        .Field("ListID", &taskItemRow::ListID)
        .Field("AuthorID", &taskItemRow::AuthorID)
        .Field("ProjectID", &taskItemRow::ProjectID)
        .Field("Type", &taskItemRow::Type)
        .Field("ReferenceID", &taskItemRow::ReferenceID)
        .Field("ReferenceType", &taskItemRow::ReferenceType)
        .Field("Deadline", &taskItemRow::Deadline)
        .Field("CreationDate", &taskItemRow::CreationDate)
        .Field("Done", &taskItemRow::Done);
}

namespace {

constexpr const char* kLists = "todo_lists";
constexpr const char* kItems = "todo_items";

sql::Error missingUser(std::string_view name) {
    return sql::Error(fmt::format("no user with name {}", QuoteName(name)));
}

sql::Error unknownReferenceType(int type) { return sql::Error(fmt::format("no reference type with the id {}", type)); }

bool knownReferenceType(int type) { return type == task::TestCaseReference || type == task::TestSequenceReference; }

// The list row of the user; nullopt when the user has none.
std::expected<std::optional<taskListRow>, sql::Error> listRowOf(sql::Session& s, std::int64_t userID) {
    std::vector<taskListRow> rows;
    if (auto st = s.Table(kLists).Where("user_id = ?", userID).OrderBy("id").Limit(1).Find(rows); !st) {
        return std::unexpected(st.error());
    }
    if (rows.empty()) return std::optional<taskListRow>{};
    return std::optional<taskListRow>(rows.front());
}

// A new item's row: the item's values with its author, project and test as row ids.
std::expected<taskItemRow, sql::Error> newItemRow(sql::Session& s, std::int64_t listID, const task::Item& item) {
    auto author = getUserRow(s, item.Author.Actor());
    if (!author) return std::unexpected(author.error());
    if (!*author) return std::unexpected(missingUser(item.Author.Actor()));
    auto project = testrows::RequireProjectRowID(s, item.ProjectID);
    if (!project) return std::unexpected(project.error());
    const int refType = item.Reference.Type;
    if (!knownReferenceType(refType)) return std::unexpected(unknownReferenceType(refType));
    const bool isCase = refType == task::TestCaseReference;
    auto test = testrows::TestByID(s, TestID(item.ProjectID, item.Reference.ID, isCase), isCase);
    if (!test) return std::unexpected(test.error());
    if (!*test) return std::unexpected(testrows::MissingTest(item.Reference.ID, isCase));
    return taskItemRow{.ID = 0,
                       .TodoItemIndex = item.Index,
                       .ListID = listID,
                       .AuthorID = (*author)->ID,
                       .ProjectID = *project,
                       .Type = item.Type,
                       .ReferenceID = (*test)->id,
                       .ReferenceType = refType,
                       .Deadline = item.Deadline,
                       .CreationDate = item.CreationDate,
                       .Done = item.Done};
}

// The names behind the row ids of one list read, each looked up once.
class ItemNames {
public:
    explicit ItemNames(sql::Session& s) : s_(s) {}

    struct ProjectInfo {
        ProjectID id;
        std::string image;
    };

    // The project's owner and name and its image; a project that is gone gives empty names and
    // the placeholder image. A project whose owner row is missing fails with "no owner with the id
    // %d".
    std::expected<ProjectInfo, sql::Error> Project(std::int64_t rowID) {
        if (auto it = projects_.find(rowID); it != projects_.end()) return it->second;
        ProjectInfo info;
        auto row = testrows::ProjectByID(s_, rowID);
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto owner = getOwnerRowByID(s_, (*row)->ownerID);
            if (!owner) return std::unexpected(owner.error());
            info.id = ProjectID(ActorID(std::move(*owner)), (*row)->name);
            info.image = storeuploads::GetProjectImagePath((*row)->image);
        } else {
            info.image = storeuploads::GetProjectImagePath("");
        }
        projects_.emplace(rowID, info);
        return info;
    }

    // The user's name; empty when the user is gone.
    std::expected<std::string, sql::Error> User(std::int64_t rowID) {
        if (auto it = users_.find(rowID); it != users_.end()) return it->second;
        auto row = getUserRowByID(s_, rowID);
        if (!row) return std::unexpected(row.error());
        std::string name = *row ? (*row)->Name : std::string();
        users_.emplace(rowID, name);
        return name;
    }

    // The test's name; empty when the test is gone.
    std::expected<std::string, sql::Error> Test(std::int64_t rowID, bool isCase) {
        auto& names = isCase ? cases_ : sequences_;
        if (auto it = names.find(rowID); it != names.end()) return it->second;
        auto row = testrows::TestByRowID(s_, rowID, isCase);
        if (!row) return std::unexpected(row.error());
        std::string name = *row ? (*row)->name : std::string();
        names.emplace(rowID, name);
        return name;
    }

private:
    sql::Session& s_;
    std::map<std::int64_t, ProjectInfo> projects_;
    std::map<std::int64_t, std::string> users_;
    std::map<std::int64_t, std::string> cases_;
    std::map<std::int64_t, std::string> sequences_;
};

std::string storedTime(const platform::timeutil::Time& t) {
    return t.IsZero() ? std::string() : platform::timeutil::FormatStored(t);
}

// Whether the item names the task of the stored row: the same author, project, type, test and
// times, each compared in its stored form. A name matches when it is the name the row reads
// back with (so that tasks whose project or test is gone match the list they were read into)
// or when it looks up to the row's id (so that a rename in between does not matter). Done is
// not compared: it is the one thing a save may change.
std::expected<bool, sql::Error> sameTask(sql::Session& s, ItemNames& names, const taskItemRow& row,
                                         const task::Item& item) {
    if (row.Type != item.Type || row.ReferenceType != item.Reference.Type) return false;
    if (storedTime(row.Deadline) != storedTime(item.Deadline)) return false;
    if (storedTime(row.CreationDate) != storedTime(item.CreationDate)) return false;
    if (!knownReferenceType(row.ReferenceType)) return false;
    const bool isCase = row.ReferenceType == task::TestCaseReference;

    auto author = names.User(row.AuthorID);
    if (!author) return std::unexpected(author.error());
    if (*author != item.Author.Actor()) {
        auto found = getUserRow(s, item.Author.Actor());
        if (!found || !*found || (*found)->ID != row.AuthorID) return false;
    }
    auto project = names.Project(row.ProjectID);
    if (!project) return std::unexpected(project.error());
    if (project->id != item.ProjectID) {
        // A failed look-up (no such owner) names no stored project either.
        auto found = testrows::ProjectRowID(s, item.ProjectID);
        if (!found || !*found || **found != row.ProjectID) return false;
    }
    auto test = names.Test(row.ReferenceID, isCase);
    if (!test) return std::unexpected(test.error());
    if (*test != item.Reference.ID) {
        auto found = testrows::TestByID(s, TestID(item.ProjectID, item.Reference.ID, isCase), isCase);
        if (!found || !*found || (*found)->id != row.ReferenceID) return false;
    }
    return true;
}

sql::Error otherTask(int index, std::string_view username) {
    return sql::Error(
        fmt::format("the task with index {} of the list of {} is another task than the one saved; "
                    "only its done flag may change",
                    index, QuoteName(username)));
}

sql::Status saveList(sql::Session& s, const task::List& list) {
    auto userID = lookupUserRowIDForUser(s, list.Username);
    if (!userID) return std::unexpected(userID.error());
    // No user holds row id 0: a list for it could never be read back.
    if (*userID == 0) return std::unexpected(missingUser(list.Username));

    auto listRow = listRowOf(s, *userID);
    if (!listRow) return std::unexpected(listRow.error());
    std::int64_t listID = 0;
    if (*listRow) {
        listID = (*listRow)->ID;
    } else {
        taskListRow row{.ID = 0, .UserID = *userID};
        if (auto st = s.Insert(kLists, row); !st) return st;
        listID = row.ID;
    }

    ItemNames names(s);
    for (const auto& item : list.Tasks) {
        // By explicit condition, so that index 0 is matched too.
        std::vector<taskItemRow> stored;
        if (auto st = s.Table(kItems)
                          .Where("list_id = ? AND todo_item_index = ?", listID, item.Index)
                          .OrderBy("id")
                          .Limit(1)
                          .Find(stored);
            !st)
            return st;
        if (!stored.empty()) {
            // Two saves from one read append items of one index; the later one must not be
            // taken for a change of the first one's done flag.
            taskItemRow row = std::move(stored.front());
            auto same = sameTask(s, names, row, item);
            if (!same) return std::unexpected(same.error());
            if (!*same) return std::unexpected(otherTask(item.Index, list.Username));
            row.Done = item.Done;
            if (auto st = s.UpdateOne(kItems, row, sql::UpdateMode::AllColumns); !st) return st;
            continue;
        }
        auto row = newItemRow(s, listID, item);
        if (!row) return std::unexpected(row.error());
        if (auto st = s.Insert(kItems, *row); !st) return st;
    }
    return {};
}

std::expected<std::optional<task::List>, sql::Error> readList(sql::Session& s, std::string_view username) {
    auto user = getUserRow(s, username);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::optional<task::List>{};
    auto listRow = listRowOf(s, (*user)->ID);
    if (!listRow) return std::unexpected(listRow.error());
    task::List list = task::NewList((*user)->Name);
    if (!*listRow) return std::optional<task::List>(std::move(list));

    std::vector<taskItemRow> rows;
    if (auto st = s.Table(kItems).Where("list_id = ?", (*listRow)->ID).OrderByDesc("todo_item_index").Find(rows); !st) {
        return std::unexpected(st.error());
    }
    ItemNames names(s);
    for (const auto& row : rows) {
        task::Item item;
        item.Index = row.TodoItemIndex;
        item.Type = row.Type;
        item.Deadline = row.Deadline;
        item.CreationDate = row.CreationDate;
        item.Done = row.Done;
        auto project = names.Project(row.ProjectID);
        if (!project) return std::unexpected(project.error());
        item.ProjectID = project->id;
        item.ProjectImage = project->image;
        auto author = names.User(row.AuthorID);
        if (!author) return std::unexpected(author.error());
        item.Author = ActorID(std::move(*author));
        if (!knownReferenceType(row.ReferenceType)) return std::unexpected(unknownReferenceType(row.ReferenceType));
        auto test = names.Test(row.ReferenceID, row.ReferenceType == task::TestCaseReference);
        if (!test) return std::unexpected(test.error());
        item.Reference = task::itemReference{.ID = std::move(*test), .Type = row.ReferenceType};
        list.Tasks.push_back(std::move(item));
    }
    return std::optional<task::List>(std::move(list));
}

}  // namespace

domain::errs::Status taskSQL::Add(const task::List& list) {
    auto st = e.Transact([&](sql::Session& s) { return saveList(s, list); });
    if (!st) return std::unexpected(ToError(st.error()));
    return {};
}

std::expected<std::optional<task::List>, domain::errs::Error> taskSQL::Get(std::string_view username) {
    // Failures come back as they are, not aggregated; releasing the session rolls back.
    auto s = e.Connect();
    if (!s) return std::unexpected(ToError(s.error()));
    if (auto b = s->Begin(sql::TxMode::Read); !b) return std::unexpected(ToError(b.error()));
    auto list = readList(*s, username);
    if (!list) return std::unexpected(ToError(list.error()));
    if (auto c = s->Commit(); !c) return std::unexpected(ToError(c.error()));
    return std::move(*list);
}

std::shared_ptr<Tasks> GetTaskStore() { return std::make_shared<taskSQL>(engine); }

}  // namespace qrv::store
