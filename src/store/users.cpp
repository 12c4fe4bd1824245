/*
 * Keeps accounts and groups in the tables owners, users and groups and answers look-ups on them. A
 * user or group shares its id with a row of owners, so an insert writes the owner first and passes
 * the new id on, in one transaction. Look-ups of one row set a field of an example and let
 * firstByExample search by it. Inside a session callback failures stay sql::Error; the store
 * methods turn them into the store's Error on the way out. The look-ups at the end run on the
 * caller's session and leave the error as it is.
 */
#include "store/users_sql.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "store/password.h"

namespace qrv::store {

namespace user = domain::user;
namespace group = domain::group;

// Quotes inside the name are escaped too: the name no "one" appears in a message as "no \"one\"".
std::string QuoteName(std::string_view name) { return platform::text::Quote(name); }

sql::Mapping<ownerRow> ownerRow::SqlMapping() {
    return sql::Mapping<ownerRow>("owners").Field("ID", &ownerRow::ID).Field("Name", &ownerRow::Name);
}

sql::Mapping<userRow> userRow::SqlMapping() {
    return sql::Mapping<userRow>("users")
        .Field("ID", &userRow::ID)
        .Field("Name", &userRow::Name)
        .Field("DisplayName", &userRow::DisplayName)
        .Field("Email", &userRow::Email)
        .Field("RegistrationDate", &userRow::RegistrationDate)
        .Field("IsAdmin", &userRow::IsAdmin);
}

sql::Mapping<userPasswordRow> userPasswordRow::SqlMapping() {
    return sql::Mapping<userPasswordRow>("users")
        .Field("ID", &userPasswordRow::ID)
        .Field("Name", &userPasswordRow::Name)
        .Field("DisplayName", &userPasswordRow::DisplayName)
        .Field("Email", &userPasswordRow::Email)
        .Field("RegistrationDate", &userPasswordRow::RegistrationDate)
        .Field("IsAdmin", &userPasswordRow::IsAdmin)
        .Field("PasswordHash", &userPasswordRow::PasswordHash);
}

sql::Mapping<groupRow> groupRow::SqlMapping() {
    return sql::Mapping<groupRow>("groups")
        .Field("ID", &groupRow::ID)
        .Field("Name", &groupRow::Name)
        .Field("Description", &groupRow::Description)
        .Field("Visibility", &groupRow::Visibility)
        .Field("CreationDate", &groupRow::CreationDate);
}

// The row id is dropped. userFromPasswordRow must copy the same fields, or Validate and Get would
// answer different users.
user::User userFromRow(const userRow& r) {
    user::User u;
    u.DisplayName = r.DisplayName;
    u.Name = r.Name;
    u.Email = r.Email;
    u.RegistrationDate = r.RegistrationDate;
    u.IsAdmin = r.IsAdmin;
    return u;
}

namespace {

user::User userFromPasswordRow(const userPasswordRow& r) {
    user::User u;
    u.DisplayName = r.DisplayName;
    u.Name = r.Name;
    u.Email = r.Email;
    u.RegistrationDate = r.RegistrationDate;
    u.IsAdmin = r.IsAdmin;
    return u;
}

group::Group groupFromRow(const groupRow& r) {
    group::Group g;
    g.Name = r.Name;
    g.Description = r.Description;
    g.Visibility = r.Visibility;
    // The groups table holds no members; callers get an empty collection, not a null pointer.
    g.Members = std::make_shared<group::Members>();
    g.CreationDate = r.CreationDate;
    return g;
}

// The row to write for a user: id 0, every field of the record and the new hash.
std::expected<userPasswordRow, sql::Error> rowFromPasswordUser(const user::PasswordUser& u) {
    auto hash = HashPassword(u.Password);
    // Wrapped as sql::Error, a hashing failure can pass through a transaction callback like a
    // failed query.
    if (!hash) return std::unexpected(sql::Error(hash.error()));
    userPasswordRow row;
    row.Name = u.Name;
    row.DisplayName = u.DisplayName;
    row.Email = u.Email;
    row.RegistrationDate = u.RegistrationDate;
    row.IsAdmin = u.IsAdmin;
    row.PasswordHash = std::move(*hash);
    return row;
}

// Inserts the owner row first and gives its id to the user row, which is inserted whole.
sql::Status insertUser(sql::Session& s, userPasswordRow& row) {
    // Insert fills owner.ID with the new id, which the user row then takes over. If the second
    // insert fails, the enclosing transaction takes the owner row back.
    ownerRow owner{.ID = 0, .Name = row.Name};
    if (auto st = s.Insert("owners", owner); !st) return st;
    row.ID = owner.ID;
    return s.Insert("users", row);
}

// withName, withEmail and withID build examples for firstByExample: one field set, the others at
// their zero value, which the search leaves out of its condition. An example with only the name
// alice finds her row even when she is an administrator and the example's IsAdmin is false.
template <class Row>
Row withName(std::string name) {
    Row r;
    r.Name = std::move(name);
    return r;
}

template <class Row>
Row withEmail(std::string email) {
    Row r;
    r.Email = std::move(email);
    return r;
}

template <class Row>
Row withID(std::int64_t id) {
    Row r;
    r.ID = id;
    return r;
}

// Get takes the example as the condition and fills it with the row found, so the same object is
// the result. An example whose fields are all zero matches nothing: an empty name or address gives
// no row rather than the first one.
template <class Row>
std::expected<std::optional<Row>, sql::Error> firstByExample(sql::Session& s, std::string table, Row example) {
    auto found = s.Table(std::move(table)).Get(example);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Row>{};
    return std::optional<Row>(std::move(example));
}

std::expected<std::optional<user::User>, Error> toUser(std::expected<std::optional<userRow>, sql::Error> r) {
    if (!r) return std::unexpected(ToError(r.error()));
    if (!*r) return std::optional<user::User>{};
    return std::optional<user::User>(userFromRow(**r));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Users

Status usersSQL::Add(const user::PasswordUser& u) {
    // Hashing takes tens of milliseconds: done before the transaction, so that no writer holds
    // the database's write lock meanwhile. A failure still ends the save before anything is
    // written.
    auto row = rowFromPasswordUser(u);
    // The look-up and the write share one transaction, so no other writer can add the name between
    // them.
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto stored = firstByExample(s, "users", withName<userPasswordRow>(u.Name));
        if (!stored) return std::unexpected(stored.error());
        if (!row) return std::unexpected(row.error());
        if (!*stored) return insertUser(s, *row);
        row->ID = (*stored)->ID;
        ownerRow owner{.ID = row->ID, .Name = row->Name};
        if (auto st = s.UpdateOne("owners", owner, sql::UpdateMode::NonEmpty); !st) return st;
        // NonEmpty skips zero values. Saving alice again with an empty address, no registration
        // date and IsAdmin false leaves all three as stored, while the new hash replaces the old
        // one.
        return s.UpdateOne("users", *row, sql::UpdateMode::NonEmpty);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

std::expected<bool, Error> usersSQL::AddNew(const user::PasswordUser& u) {
    auto r = insertNew(u, false);
    if (!r) return std::unexpected(r.error());
    // Without the mail check insertNew refuses only for a taken name, so false means just that.
    return *r == Registration::Added;
}

std::expected<Registration, Error> usersSQL::Register(const user::PasswordUser& u) { return insertNew(u, true); }

std::expected<Registration, Error> usersSQL::insertNew(const user::PasswordUser& u, bool checkMail) {
    // Hashed before the transaction, as in Add.
    auto row = rowFromPasswordUser(u);
    // The checks and the insert share one write transaction, so a name found free is still free
    // when it is inserted. A refusal is a value, not an error, and comes before anything is
    // written. Names are compared through Where because an example would ignore an empty one.
    auto r = e.Transact([&](sql::Session& s) -> std::expected<Registration, sql::Error> {
        // Exact matches, the empty name included: a taken name of any owner refuses the insert.
        auto taken = s.Table("owners").Where("name = ?", u.Name).Exists();
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return Registration::NameTaken;
        if (checkMail) {
            // The sign-in takes a name or an address: neither may be the other's of any user.
            auto nameIsAnAddress = s.Table("users").Where("email = ?", u.Name).Exists();
            if (!nameIsAnAddress) return std::unexpected(nameIsAnAddress.error());
            if (*nameIsAnAddress) return Registration::NameTaken;
        }
        // An empty address is no address: accounts without one do not share it.
        if (checkMail && !u.Email.empty()) {
            // The address is bound twice, once for each column. With a user alice stored,
            // registering frank with the address alice matches name = ? and gives EmailTaken.
            auto used = s.Table("users").Where("email = ? OR name = ?", u.Email, u.Email).Exists();
            if (!used) return std::unexpected(used.error());
            if (*used) return Registration::EmailTaken;
        }
        // Looked at last, so a taken name or address is answered as such even when hashing failed.
        if (!row) return std::unexpected(row.error());
        if (auto st = insertUser(s, *row); !st) return std::unexpected(st.error());
        return Registration::Added;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

std::expected<std::optional<user::User>, Error> usersSQL::Get(const domain::id::ActorID& id) {
    // The loader reads the row by the same name that is the cache key, and without the hash, so no
    // hash gets into the cache. The weight counts the three texts.
    return byName_.Get(
        e, id.Actor(), [&] { return toUser(e.Run([&](sql::Session& s) { return getUserRow(s, id.Actor()); })); },
        [](const user::User& u) { return Weight(0, u.DisplayName.size() + u.Name.size() + u.Email.size()); });
}

// Reads the database on each call, since the cache is keyed by name. An empty address finds
// nobody, though accounts may be stored without one.
std::expected<std::optional<user::User>, Error> usersSQL::GetByMail(std::string_view mail) {
    return toUser(
        e.Run([&](sql::Session& s) { return firstByExample(s, "users", withEmail<userRow>(std::string(mail))); }));
}

std::expected<std::vector<user::User>, Error> usersSQL::List() {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::vector<userRow>, sql::Error> {
        std::vector<userRow> rows;
        if (auto st = s.Table("users").OrderBy("name").Find(rows); !st) return std::unexpected(st.error());
        return rows;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    std::vector<user::User> users;
    users.reserve(r->size());
    for (const auto& row : *r) users.push_back(userFromRow(row));
    return users;
}

namespace {

// The account a sign-in's identifier names: the name wins over the e-mail address. A look-up
// that fails is the store's failure, never a wrong password: the sign-in answers it as a server
// error.
std::expected<std::optional<userPasswordRow>, sql::Error> signinAccount(sql::Session& s, std::string_view identifier) {
    std::string key(identifier);
    auto found = firstByExample(s, "users", withName<userPasswordRow>(key));
    // Returns a failure or a hit at once; only a miss goes on to the address. If bob's address is
    // alice, the identifier alice still gives the account named alice.
    if (!found || *found) return found;
    return firstByExample(s, "users", withEmail<userPasswordRow>(key));
}

}  // namespace

// Uses the same look-up as Validate, so both settle on the same account; no password is checked
// here.
std::expected<std::optional<std::string>, Error> usersSQL::Resolve(std::string_view identifier) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<std::string>, sql::Error> {
        auto found = signinAccount(s, identifier);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<std::string>{};
        return std::optional<std::string>((*found)->Name);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

// Gives an error when the look-up or the comparison fails, no user for an unknown identifier and a
// wrong password alike, and the user on a match.
std::expected<std::optional<user::User>, Error> usersSQL::Validate(std::string_view identifier,
                                                                   std::string_view password) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<user::User>, sql::Error> {
        auto found = signinAccount(s, identifier);
        if (!found) return std::unexpected(found.error());
        if (!*found) {
            // As long as a known account's check: the time tells nothing of which exist.
            auto match = check_(kUnknownAccountHash, password);
            if (!match) return std::unexpected(sql::Error(match.error()));
            return std::optional<user::User>{};
        }
        auto match = check_((*found)->PasswordHash, password);
        // With ComparePassword, a stored hash that is not a bcrypt hash ends here as a failure,
        // not as a wrong password.
        if (!match) return std::unexpected(sql::Error(match.error()));
        if (!*match) return std::optional<user::User>{};
        return std::optional<user::User>(userFromPasswordRow(**found));
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

// ---------------------------------------------------------------------------------------------
// Groups

Status groupsSQL::Add(const group::Group& g) {
    // Follows the same steps as usersSQL::Add, without a hash. The members of g are not written.
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto stored = firstByExample(s, "groups", withName<groupRow>(g.Name));
        if (!stored) return std::unexpected(stored.error());
        groupRow row;
        row.Name = g.Name;
        row.Description = g.Description;
        row.Visibility = g.Visibility;
        row.CreationDate = g.CreationDate;
        if (*stored) {
            row.ID = (*stored)->ID;
            ownerRow owner{.ID = row.ID, .Name = row.Name};
            if (auto st = s.UpdateOne("owners", owner, sql::UpdateMode::NonEmpty); !st) return st;
            // Empty values are skipped as for users: saving team with an empty description and a
            // new visibility keeps the old description.
            return s.UpdateOne("groups", row, sql::UpdateMode::NonEmpty);
        }
        ownerRow owner{.ID = 0, .Name = row.Name};
        if (auto st = s.Insert("owners", owner); !st) return st;
        // The owner's new id becomes the group's, which keeps ids distinct across users and
        // groups.
        row.ID = owner.ID;
        return s.Insert("groups", row);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

std::expected<std::optional<group::Group>, Error> groupsSQL::Get(const domain::id::ActorID& id) {
    auto r = e.Run([&](sql::Session& s) { return firstByExample(s, "groups", withName<groupRow>(id.Actor())); });
    if (!r) return std::unexpected(ToError(r.error()));
    if (!*r) return std::optional<group::Group>{};
    return std::optional<group::Group>(groupFromRow(**r));
}

std::expected<std::vector<group::Group>, Error> groupsSQL::List() {
    auto r = e.Run([&](sql::Session& s) -> std::expected<std::vector<groupRow>, sql::Error> {
        std::vector<groupRow> rows;
        if (auto st = s.Table("groups").OrderBy("name").Find(rows); !st) return std::unexpected(st.error());
        return rows;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    std::vector<group::Group> groups;
    groups.reserve(r->size());
    for (const auto& row : *r) groups.push_back(groupFromRow(row));
    return groups;
}

// ---------------------------------------------------------------------------------------------
// Owners

std::expected<bool, domain::errs::Error> ownersSQL::Exists(const domain::id::ActorID& id) {
    // Users and groups both have a row in owners, so either kind of name counts as existing.
    auto r = e.Run([&](sql::Session& s) { return getOwnerRowID(s, id.Actor()); });
    if (!r) return std::unexpected(ToError(r.error()));
    return r->has_value();
}

std::expected<std::optional<std::int64_t>, sql::Error> getOwnerRowID(sql::Session& s, std::string_view name) {
    auto row = firstByExample(s, "owners", ownerRow{.ID = 0, .Name = std::string(name)});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*row)->ID);
}

std::expected<std::int64_t, sql::Error> lookupOwnerRowID(sql::Session& s, std::string_view name) {
    auto id = getOwnerRowID(s, name);
    if (!id) return std::unexpected(id.error());
    // For callers that cannot go on without an owner: the missing row becomes an error, where
    // getOwnerRowID answers nullopt.
    if (!*id) return std::unexpected(sql::Error(fmt::format("no owner with name {}", QuoteName(name))));
    return **id;
}

std::expected<std::string, sql::Error> getOwnerRowByID(sql::Session& s, std::int64_t ownerID) {
    // Only the id is set; with ownerID 0 nothing is, so no row is found and the failure names the
    // id 0.
    auto row = firstByExample(s, "owners", ownerRow{.ID = ownerID, .Name = {}});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(sql::Error(fmt::format("no owner with the id {}", ownerID)));
    return (*row)->Name;
}

std::expected<std::vector<ownerRow>, sql::Error> listOwnerRows(sql::Session& s) {
    std::vector<ownerRow> rows;
    if (auto st = s.Table("owners").OrderBy("name").Find(rows); !st) return std::unexpected(st.error());
    return rows;
}

std::expected<std::vector<std::int64_t>, sql::Error> lookupUserRowIDs(sql::Session& s,
                                                                      const std::vector<std::string>& names) {
    // No names need no query. Otherwise unknown and repeated names add nothing and the order is
    // not set, so ids cannot be matched to names by position: zed, nobody, alice, zed gives two
    // ids.
    if (names.empty()) return std::vector<std::int64_t>{};
    return s.Table("users").In("name", names).Distinct().Pluck<std::int64_t>("id");
}

std::expected<std::int64_t, sql::Error> lookupUserRowIDForUser(sql::Session& s, std::string_view name) {
    auto row = getUserRow(s, name);
    if (!row) {
        // The failure is printed as well as returned, and flushed so that the line appears at once
        // even when stdout is buffered.
        std::fprintf(stdout, "%s\n", row.error().Text().c_str());
        std::fflush(stdout);
        return std::unexpected(row.error());
    }
    // Stored ids start at 1, so 0 can stand for no such user; getUserByID finds nobody for it
    // either.
    if (!*row) return 0;
    return (*row)->ID;
}

std::expected<std::optional<user::User>, sql::Error> getUserByID(sql::Session& s, std::int64_t id) {
    auto row = getUserRowByID(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<user::User>{};
    return std::optional<user::User>(userFromRow(**row));
}

std::expected<std::optional<userRow>, sql::Error> getUserRow(sql::Session& s, std::string_view name) {
    return firstByExample(s, "users", withName<userRow>(std::string(name)));
}

std::expected<std::optional<userRow>, sql::Error> getUserRowByID(sql::Session& s, std::int64_t id) {
    return firstByExample(s, "users", withID<userRow>(id));
}

}  // namespace qrv::store
