/*
 * Builds a user's task list, splits it by the done flag and maps it to and from JSON. Items are
 * appended in order and numbered by position, and the splits copy items without renumbering them.
 * The field tables serve both reading and writing, so the two directions use the same keys.
 */
#include "domain/task/task.h"

namespace qrv::domain::task {

using json::Field;
using json::Record;

namespace {

// Index is copied as it was: from four items with 1 and 3 done, the done list holds Index 1 and 3
// at positions 0 and 1.
List filtered(const List& l, bool done) {
    List out;
    out.Username = l.Username;
    // Make gives an empty list that is not nil, so a result without matches is written as [] and
    // not as null.
    out.Tasks = json::List<Item>::Make();
    for (const auto& it : l.Tasks) {
        if (it.Done == done) out.Tasks.push_back(it);
    }
    return out;
}

// The order of the fields here is the order of the keys in the written text.
constexpr Record referenceFields{"task.itemReference", Field{"ID", &itemReference::ID},
                                 Field{"Type", &itemReference::Type}};
constexpr Record itemFields{"task.Item",
                            Field{"Index", &Item::Index},
                            Field{"Author", &Item::Author},
                            Field{"ProjectID", &Item::ProjectID},
                            Field{"ProjectImage", &Item::ProjectImage},
                            Field{"Type", &Item::Type},
                            Field{"Reference", &Item::Reference},
                            Field{"Deadline", &Item::Deadline},
                            Field{"CreationDate", &Item::CreationDate},
                            Field{"Done", &Item::Done}};
constexpr Record listFields{"task.List", Field{"Username", &List::Username}, Field{"Tasks", &List::Tasks}};

}  // namespace

List NewList(std::string username) {
    List l;
    l.Username = std::move(username);
    l.Tasks = json::List<Item>::Make();
    return l;
}

List& List::AddItem(id::ActorID author, id::ProjectID projectID, task::Type taskType, ReferenceType refType,
                    std::string refID, timeutil::Time deadline) {
    Item it;
    // Must be read before the push_back below: the first item gets 0, the fourth gets 3.
    it.Index = static_cast<int>(Tasks.size());
    it.Author = std::move(author);
    it.ProjectID = std::move(projectID);
    it.Type = taskType;
    it.Reference = itemReference{std::move(refID), refType};
    it.Deadline = deadline;
    it.CreationDate = timeutil::NowRounded();
    it.Done = false;
    Tasks.push_back(std::move(it));
    return *this;
}

List List::GetTaskDone() const { return filtered(*this, true); }
List List::GetTaskUndone() const { return filtered(*this, false); }

void WriteJSON(json::Writer& w, const itemReference& v) { json::WriteRecord(w, v, referenceFields); }
json::Status ReadJSON(const json::Value& j, itemReference& v) { return json::ReadRecord(j, v, referenceFields); }
void WriteJSON(json::Writer& w, const Item& v) { json::WriteRecord(w, v, itemFields); }
json::Status ReadJSON(const json::Value& j, Item& v) { return json::ReadRecord(j, v, itemFields); }
void WriteJSON(json::Writer& w, const List& v) { json::WriteRecord(w, v, listFields); }
json::Status ReadJSON(const json::Value& j, List& v) { return json::ReadRecord(j, v, listFields); }

}  // namespace qrv::domain::task
