// Persistence: the database start, the store interfaces and the getters that make each store
// over the one process-wide database engine. Code outside the package includes only this header
// and the interface headers projects.h, cases.h, sequences.h, comments.h, protocols.h and
// tasks.h (and store/fakes in its tests); every other header of the package is its SQL side.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/system/system.h"
#include "domain/user/user.h"
#include "store/ports.h"

namespace qrv::store {

using Error = domain::errs::Error;
using Status = domain::errs::Status;

// Users; the password exists in the store only as a bcrypt hash.
class Users : public UserLister, public UserRetriever, public Auth, public UserRegistrar {
public:
    virtual ~Users() = default;
    // Stores the user with a fresh hash of its password. A stored user of the same name is
    // updated: its owner name, its non-empty texts, its registration date when given and the
    // hash; the administrator flag keeps its stored value.
    virtual Status Add(const domain::user::PasswordUser& u) = 0;
    // Inserts a new user (with every field, the administrator flag included); never changes a
    // stored account. False, and nothing stored, when any user or group holds the name.
    virtual std::expected<bool, Error> AddNew(const domain::user::PasswordUser& u) = 0;
    // A new account: inserted (every field, the administrator flag included) only when no owner
    // (user or group) holds its name and, for a non-empty address, no user its e-mail address.
    // Both checks and the insert are one write transaction, so of two registrations of one name
    // or one address at once exactly one is added; a stored account is never changed.
    std::expected<Registration, Error> Register(const domain::user::PasswordUser& u) override = 0;
    // The user of that name; nullopt when there is none.
    std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) override = 0;
    // The user with that e-mail address; nullopt when there is none.
    virtual std::expected<std::optional<domain::user::User>, Error> GetByMail(std::string_view mail) = 0;
    // Every user, ascending by name.
    std::expected<std::vector<domain::user::User>, Error> List() override = 0;
    // The name of the user whose name, or else whose e-mail address, is the identifier.
    std::expected<std::optional<std::string>, Error> Resolve(std::string_view identifier) override = 0;
    // The user whose name, or else whose e-mail address, is the identifier, when the password
    // matches its stored hash. An unknown identifier and a wrong password give nullopt and no
    // error; a look-up that fails and a stored hash that is not a bcrypt hash are errors. An
    // unknown identifier costs a hash comparison too, so that the time tells nothing.
    std::expected<std::optional<domain::user::User>, Error> Validate(std::string_view identifier,
                                                                     std::string_view password) override = 0;
};

// Groups; their members are not stored.
class Groups : public GroupAdder, public GroupLister, public GroupRetriever {
public:
    virtual ~Groups() = default;
    // Stores the group, or updates the stored group of the same name with its non-empty fields.
    Status Add(const domain::group::Group& g) override = 0;
    // The group of that name, with an empty members map; nullopt when there is none.
    std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) override = 0;
    // Every group, ascending by name.
    std::expected<std::vector<domain::group::Group>, Error> List() override = 0;
};

// The system settings: one record for the whole system. Each operation is one statement of its
// own (no transaction); a successful insert or update makes the record the current settings.
class SystemSettings : public SystemSettingsEditor {
public:
    virtual ~SystemSettings() = default;
    // The stored settings, or an empty record (Id 0) when none are stored.
    std::expected<domain::system::SystemSettings, Error> GetSystemSettings() override = 0;
    // Inserts the record as the settings row and writes the new id into it.
    Status InsertSystemSettings(domain::system::SystemSettings& settings) override = 0;
    // Writes the record into the row with id 1: every flag, and the texts and the expiration
    // date that hold a value (an emptied one keeps its stored value).
    Status UpdateSystemSettings(const domain::system::SystemSettings& settings) override = 0;
};

// Projects (the interface is in store/projects.h).
class Projects;
// Test cases, test sequences and comments (store/cases.h, store/sequences.h, store/comments.h).
class Cases;
class Sequences;
class Comments;
// Execution protocols and task lists (store/protocols.h, store/tasks.h).
class Protocols;
class Tasks;

// The store getters: each gives a fresh store over the engine that InitializeDatabase set.
std::shared_ptr<Users> GetUserStore();
std::shared_ptr<Groups> GetGroupStore();
// Whether any user or group holds a name.
std::shared_ptr<domain::id::ActorExistenceChecker> GetOwnerStore();
std::shared_ptr<SystemSettings> GetSystemSettingsStore();
std::shared_ptr<Projects> GetProjectStore();
std::shared_ptr<Cases> GetCaseStore();
std::shared_ptr<Sequences> GetSequenceStore();
std::shared_ptr<Comments> GetCommentStore();
std::shared_ptr<Protocols> GetProtocolStore();
std::shared_ptr<Tasks> GetTaskStore();

// The start of the database: makes the data folder (0700), opens "qrv.db" in it, applies the
// migration files of the base path's migrations/sqlite3, creates or extends the tables of the
// system settings and the comments, loads the current system settings, and on a database
// without any user creates the administrator "admin" (password from QRV_ADMIN_PASSWORD, else a
// random one written to "initial-admin-password" in the data folder). Reads the data folder and
// the base path from the configuration. A failure throws (the start ends with it).
void InitializeDatabase();

// The start with its inputs given (tests): the same steps and log lines, a failure returned.
struct DatabaseSetup {
    std::string dataDir;
    std::string basePath;
    // The first administrator's password; nullopt (or empty) draws a random one.
    std::optional<std::string> adminPassword;
};
Status StartDatabase(const DatabaseSetup& setup);

}  // namespace qrv::store
