// The user, owner and group stores and the owner and user row look-ups that the other stores
// use inside their own transactions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/user/user.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/password.h"
#include "store/readcache.h"
#include "store/sqltime.h"
#include "store/store.h"

namespace qrv::store {

// The weight of the accounts kept in the user store's cache at most: one for each account and
// each KiB of its names and address.
inline constexpr std::size_t kUserCacheBudget = 4096;

// One row per owner (user or group) in "owners"; the user's or group's row has the same id.
struct ownerRow {
    std::int64_t ID = 0;
    std::string Name;
    static sql::Mapping<ownerRow> SqlMapping();
};

// A row of "users" without the password hash: every read but the sign-in check uses it.
struct userRow {
    std::int64_t ID = 0;
    std::string Name;
    std::string DisplayName;
    std::string Email;
    platform::timeutil::Time RegistrationDate;
    bool IsAdmin = false;
    static sql::Mapping<userRow> SqlMapping();
};

// A row of "users" with the hash, written by the saves and read by the sign-in check.
struct userPasswordRow {
    std::int64_t ID = 0;
    std::string Name;
    std::string DisplayName;
    std::string Email;
    platform::timeutil::Time RegistrationDate;
    bool IsAdmin = false;
    std::string PasswordHash;
    static sql::Mapping<userPasswordRow> SqlMapping();
};

// A row of "groups".
struct groupRow {
    std::int64_t ID = 0;
    std::string Name;
    std::string Description;
    domain::visibility::Visibility Visibility{};
    platform::timeutil::Time CreationDate;
    static sql::Mapping<groupRow> SqlMapping();
};

domain::user::User userFromRow(const userRow& r);

// How a password is compared with a stored hash (ComparePassword; tests count the calls).
using PasswordCheck = std::function<std::expected<bool, std::string>(std::string_view hash, std::string_view password)>;

// What an unknown identifier's password is compared with: a bcrypt hash of the store's cost,
// of a password nobody knows.
inline constexpr std::string_view kUnknownAccountHash = "$2b$10$eF2/12nHfsvC.uGguXEIuOuEbOp.UtnzxjAGl5zeqp7zk.yczgEzG";

class usersSQL : public Users {
public:
    explicit usersSQL(sql::Engine e, PasswordCheck check = ComparePassword)
        : e(std::move(e)), check_(std::move(check)) {}
    Status Add(const domain::user::PasswordUser& u) override;
    std::expected<bool, Error> AddNew(const domain::user::PasswordUser& u) override;
    std::expected<Registration, Error> Register(const domain::user::PasswordUser& u) override;
    std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) override;
    std::expected<std::optional<domain::user::User>, Error> GetByMail(std::string_view mail) override;
    std::expected<std::vector<domain::user::User>, Error> List() override;
    std::expected<std::optional<std::string>, Error> Resolve(std::string_view identifier) override;
    std::expected<std::optional<domain::user::User>, Error> Validate(std::string_view identifier,
                                                                     std::string_view password) override;

private:
    // The insert of a new account after its checks, in one write transaction; the e-mail
    // address is judged only when checkMail is set.
    std::expected<Registration, Error> insertNew(const domain::user::PasswordUser& u, bool checkMail);
    sql::Engine e;
    PasswordCheck check_;
    // Every signed-in request reads its user, and most the owner of what they show.
    ReadCache<domain::user::User> byName_{kUserCacheBudget};
};

class groupsSQL : public Groups {
public:
    explicit groupsSQL(sql::Engine e) : e(std::move(e)) {}
    Status Add(const domain::group::Group& g) override;
    std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) override;
    std::expected<std::vector<domain::group::Group>, Error> List() override;

private:
    sql::Engine e;
};

class ownersSQL : public domain::id::ActorExistenceChecker {
public:
    explicit ownersSQL(sql::Engine e) : e(std::move(e)) {}
    std::expected<bool, domain::errs::Error> Exists(const domain::id::ActorID& id) override;

private:
    sql::Engine e;
};

// Look-ups for the other stores; each runs on the caller's session, inside its transaction.

// The owner row id of that name, nullopt when there is none.
std::expected<std::optional<std::int64_t>, sql::Error> getOwnerRowID(sql::Session& s, std::string_view name);
// The owner row id; none is the failure "no owner with name %#v".
std::expected<std::int64_t, sql::Error> lookupOwnerRowID(sql::Session& s, std::string_view name);
// The owner's name; no row is the failure "no owner with the id %#v".
std::expected<std::string, sql::Error> getOwnerRowByID(sql::Session& s, std::int64_t ownerID);
// Every owner row, ascending by name.
std::expected<std::vector<ownerRow>, sql::Error> listOwnerRows(sql::Session& s);
// The distinct row ids of the users with those names (unknown names absent; none for none).
std::expected<std::vector<std::int64_t>, sql::Error> lookupUserRowIDs(sql::Session& s,
                                                                      const std::vector<std::string>& names);
// The row id of the user of that name; 0 when there is none.
std::expected<std::int64_t, sql::Error> lookupUserRowIDForUser(sql::Session& s, std::string_view name);
// The user with that row id.
std::expected<std::optional<domain::user::User>, sql::Error> getUserByID(sql::Session& s, std::int64_t id);
// The user's row without the hash, by name or by row id.
std::expected<std::optional<userRow>, sql::Error> getUserRow(sql::Session& s, std::string_view name);
std::expected<std::optional<userRow>, sql::Error> getUserRowByID(sql::Session& s, std::int64_t id);

}  // namespace qrv::store
