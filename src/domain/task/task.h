// Task lists of users: the tasks made when testers are assigned to a test case or sequence.
#pragma once

#include <string>

#include "domain/id/id.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::task {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

// The kind of a task; the system makes only kind 0, the task of an assigned tester.
using Type = int;
inline constexpr Type AssignedTester = 0;

// What a task refers to: 0 a test case, 1 a test sequence.
using ReferenceType = int;
inline constexpr ReferenceType TestCaseReference = 0;
inline constexpr ReferenceType TestSequenceReference = 1;

struct itemReference {
    std::string ID;  // the name of the test
    ReferenceType Type = TestCaseReference;

    friend bool operator==(const itemReference&, const itemReference&) = default;
};

struct Item {
    int Index = 0;  // position in its list when it was added
    id::ActorID Author;
    id::ProjectID ProjectID;
    std::string ProjectImage;  // filled by the task store when it reads the list
    task::Type Type = AssignedTester;
    itemReference Reference;
    timeutil::Time Deadline;  // the zero time when none is set
    timeutil::Time CreationDate;
    bool Done = false;

    friend bool operator==(const Item&, const Item&) = default;
};

struct List {
    std::string Username;
    json::List<Item> Tasks;  // in the order they were added

    // Appends an item with Index = the number of items before it, an empty ProjectImage, the
    // creation date now (UTC, whole seconds) and Done false; returns this list.
    List& AddItem(id::ActorID author, id::ProjectID projectID, task::Type taskType, ReferenceType refType,
                  std::string refID, timeutil::Time deadline);
    // New lists of copies of the done (undone) items, in list order; empty, not nil, for none.
    List GetTaskDone() const;
    List GetTaskUndone() const;
};

// The list of that user with an empty (not nil) item list.
List NewList(std::string username);

void WriteJSON(json::Writer& w, const itemReference& v);
json::Status ReadJSON(const json::Value& j, itemReference& v);
void WriteJSON(json::Writer& w, const Item& v);
json::Status ReadJSON(const json::Value& j, Item& v);
void WriteJSON(json::Writer& w, const List& v);
json::Status ReadJSON(const json::Value& j, List& v);

}  // namespace qrv::domain::task
