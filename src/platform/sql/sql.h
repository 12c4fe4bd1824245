// The SQLite layer every store uses: one engine over the database file, sessions (connections
// with their transactions), record types mapped to tables, lookups and updates by example, and
// creating or extending a table from a record's field list.
//
// Usage in a store:
//
//   struct ownerRow {
//     std::int64_t ID = 0;
//     std::string Name;
//     static sql::Mapping<ownerRow> SqlMapping() {
//       return sql::Mapping<ownerRow>("owners").Field("ID", &ownerRow::ID).Field("Name", &ownerRow::Name);
//     }
//   };
//
//   auto st = engine.Transact([&](sql::Session& s) -> sql::Status {
//     ownerRow row{.Name = name};
//     auto found = s.Table("owners").Get(row);          // by example: name = ?
//     if (!found) return std::unexpected(found.error());
//     if (!*found) return s.Insert("owners", row);       // row.ID gets the new id
//     return s.UpdateOne("owners", row, sql::UpdateMode::NonEmpty);
//   });
//
// More of the same:
//   s.Table("users").OrderBy("name").Find(rows);                   // every row, by name
//   s.Table("test_steps").Where("test_version = ?", id).OrderBy("id").Find(steps);
//   s.Table("users").In("name", names).Distinct().Pluck<std::int64_t>("id");
//   s.Table("project_labels").Where("project_id = ?", pr).In("id", ids).DeleteRows();
//   s.InsertAll("test_steps", steps);                             // split at 999 parameters
//   s.Table<Comment>().Where("test_id = ?", id).Delete(c);        // marks (deletion time)
//   s.Exec("UPDATE todo_items SET done = ? WHERE id = ?", true, id);
// Find without OrderBy has no defined order: say OrderBy("id") where row-id order is meant.
//
// Every failure is a value (Error); nothing here throws except on programming errors (a record
// whose mapping is malformed, a column name that is not a plain identifier).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/multierror/multierror.h"

namespace qrv::platform::sql {

// ---------------------------------------------------------------------------------------------
// Errors

// A failure of the database or of a store step. `message` is the text as it prints; an
// aggregated error (see Aggregate) also keeps its flattened entries.
struct Error {
    std::string message;
    int code = 0;                      // the SQLite (extended) result code when the database failed, else 0
    std::vector<std::string> entries;  // non-empty only for an aggregated error

    Error() = default;
    explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}

    const std::string& Text() const { return message; }
    bool Aggregated() const { return !entries.empty(); }
    // Whether the database reported SQLITE_BUSY or SQLITE_LOCKED.
    bool Busy() const;
};

using Status = std::expected<void, Error>;

// The one-error form "1 error occurred:\n\t* %s\n\n" of a failure; an aggregated failure is
// flattened into its entries.
Error Aggregate(const Error& step);
// The step's failure together with a failed rollback: "2 errors occurred:\n\t* %s\n\t* %s\n\n"
// (nested lists flattened). A rollback that succeeded (nullopt) adds nothing.
Error Aggregate(const Error& step, const std::optional<Error>& rollback);

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// "invalid number of affected rows (%d) when updating"
Error AffectedRowsError(std::int64_t affected);

// ---------------------------------------------------------------------------------------------
// Values

using Blob = std::vector<std::uint8_t>;
struct Null {
    bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Stored times: UTC text to the second ("2006-01-02 15:04:05"); the zero time is NULL.
using Time = std::chrono::sys_seconds;
inline constexpr Time kZeroTime{};  // a default-constructed time means "no value"
std::string FormatTime(Time t);
// Reads "YYYY-MM-DD HH:MM:SS", also with a "T" separator, fractions, "Z" or "+hh:mm".
std::optional<Time> ParseTime(std::string_view text);

// How a column type is kept: which SQL type a created column gets and whether the type counts
// as a boolean for lookups and updates.
enum class Kind { Integer, Real, Text, Blob, Boolean, Time };

// ValueTraits<T> converts between a field type and a Value. Provided: integers, bool, enums
// (their integer value), float/double, std::string, Blob, Time, std::optional<U> (nullopt is
// NULL and counts as empty). Specialise it for other types (durations, results ...):
//   template <> struct qrv::platform::sql::ValueTraits<MyType> {
//     static constexpr Kind kind = Kind::Integer;
//     static Value To(const MyType&);
//     static std::expected<MyType, std::string> From(const Value&);
//     static bool Empty(const MyType&);
//   };
template <class T, class Enable = void>
struct ValueTraits;

namespace detail {
std::expected<std::int64_t, std::string> ToInt(const Value& v);
std::expected<double, std::string> ToReal(const Value& v);
std::expected<std::string, std::string> ToText(const Value& v);
std::expected<Blob, std::string> ToBlob(const Value& v);
std::expected<Time, std::string> ToTime(const Value& v);
}  // namespace detail

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr Kind kind = Kind::Integer;
    static Value To(const T& v) { return static_cast<std::int64_t>(v); }
    static std::expected<T, std::string> From(const Value& v) {
        auto i = detail::ToInt(v);
        if (!i) return std::unexpected(i.error());
        if constexpr (!std::is_same_v<T, std::int64_t>) {
            if (!std::in_range<T>(*i)) return std::unexpected("integer out of range");
        }
        return static_cast<T>(*i);
    }
    static bool Empty(const T& v) { return v == 0; }
};

template <>
struct ValueTraits<bool> {
    static constexpr Kind kind = Kind::Boolean;
    static Value To(const bool& v) { return std::int64_t{v ? 1 : 0}; }
    static std::expected<bool, std::string> From(const Value& v) {
        auto i = detail::ToInt(v);
        if (!i) return std::unexpected(i.error());
        return *i != 0;
    }
    static bool Empty(const bool& v) { return !v; }
};

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_enum_v<T>>> {
    using U = std::underlying_type_t<T>;
    static constexpr Kind kind = Kind::Integer;
    static Value To(const T& v) { return static_cast<std::int64_t>(static_cast<U>(v)); }
    static std::expected<T, std::string> From(const Value& v) {
        auto i = ValueTraits<U>::From(v);
        if (!i) return std::unexpected(i.error());
        return static_cast<T>(*i);
    }
    static bool Empty(const T& v) { return static_cast<U>(v) == 0; }
};

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr Kind kind = Kind::Real;
    static Value To(const T& v) { return static_cast<double>(v); }
    static std::expected<T, std::string> From(const Value& v) {
        auto d = detail::ToReal(v);
        if (!d) return std::unexpected(d.error());
        return static_cast<T>(*d);
    }
    static bool Empty(const T& v) { return v == 0; }
};

template <>
struct ValueTraits<std::string> {
    static constexpr Kind kind = Kind::Text;
    static Value To(const std::string& v) { return v; }
    static std::expected<std::string, std::string> From(const Value& v) { return detail::ToText(v); }
    static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct ValueTraits<Blob> {
    static constexpr Kind kind = Kind::Blob;
    static Value To(const Blob& v) { return v; }
    static std::expected<Blob, std::string> From(const Value& v) { return detail::ToBlob(v); }
    static bool Empty(const Blob& v) { return v.empty(); }
};

template <>
struct ValueTraits<Time> {
    static constexpr Kind kind = Kind::Time;
    static Value To(const Time& v) {
        if (v == kZeroTime) return Null{};
        return FormatTime(v);
    }
    static std::expected<Time, std::string> From(const Value& v) { return detail::ToTime(v); }
    static bool Empty(const Time& v) { return v == kZeroTime; }
};

template <class U>
struct ValueTraits<std::optional<U>> {
    static constexpr Kind kind = ValueTraits<U>::kind;
    static Value To(const std::optional<U>& v) {
        if (!v) return Null{};
        return ValueTraits<U>::To(*v);
    }
    static std::expected<std::optional<U>, std::string> From(const Value& v) {
        if (std::holds_alternative<Null>(v)) return std::optional<U>{};
        auto u = ValueTraits<U>::From(v);
        if (!u) return std::unexpected(u.error());
        return std::optional<U>(std::move(*u));
    }
    static bool Empty(const std::optional<U>& v) { return !v.has_value(); }
};

// A parameter of a statement: anything with ValueTraits, a Value itself, or a C string.
template <class A>
Value ToValue(const A& a) {
    using D = std::decay_t<A>;
    if constexpr (std::is_same_v<D, Value>) {
        return a;
    } else if constexpr (std::is_same_v<D, Null>) {
        return Null{};
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return std::string(a);
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        return std::string(a);
    } else {
        return ValueTraits<D>::To(a);
    }
}
inline Value ToValue(const char* a) { return std::string(a); }

// A list of parameters given as one argument (the parameters of a piece of SQL that the
// statement is built from) is spread in its place.
inline void AppendValue(std::vector<Value>& out, const std::vector<Value>& list) {
    out.insert(out.end(), list.begin(), list.end());
}
template <class A>
void AppendValue(std::vector<Value>& out, const A& a) {
    out.push_back(ToValue(a));
}

template <class... A>
std::vector<Value> Values(const A&... a) {
    std::vector<Value> out;
    out.reserve(sizeof...(A));
    (AppendValue(out, a), ...);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Names

// The column name of a field name: an underscore before a capital that follows a character
// that is not a capital; when a character that is not a capital follows two capitals, the last
// capital begins a new word; then lower-cased. ID → id, TestCaseID → test_case_id,
// SUTVersion → sut_version.
std::string SnakeCase(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Record mappings

enum class Stamp { None, Created, Updated, Deleted };

// One column of a record, with its accessors erased to work on a pointer to the record.
struct FieldInfo {
    std::string name;    // the field's name as declared
    std::string column;  // SnakeCase(name) unless the attributes give "column <name>"
    Kind kind = Kind::Text;
    bool primaryKey = false;
    bool autoIncrement = false;
    bool notNull = false;
    bool unique = false;
    bool index = false;
    std::optional<std::string> defaultSQL;  // literal SQL of "default <x>"
    std::string sqlType;                    // "type <t>", else from the kind
    Stamp stamp = Stamp::None;
    std::string quoted;  // the column name in double quotes

    std::function<Value(const void*)> get;
    std::function<std::expected<void, std::string>(void*, Value&&)> set;  // may move out of the value
    std::function<bool(const void*)> empty;
};

// A record type's table and field list. Built once per type (see MappingOf).
class MappingBase {
public:
    explicit MappingBase(std::string table) : table_(std::move(table)) {}
    const std::string& TableName() const { return table_; }
    const std::vector<FieldInfo>& Fields() const { return fields_; }
    const FieldInfo* PrimaryKey() const { return pk_ < 0 ? nullptr : &fields_[pk_]; }
    const FieldInfo* StampField(Stamp s) const;
    const FieldInfo* FieldByColumn(std::string_view column) const;
    bool SoftDelete() const { return StampField(Stamp::Deleted) != nullptr; }
    // The quoted column names joined by commas (every column, in field order).
    const std::string& SelectList() const { return selectList_; }

protected:
    // Parses the attributes, derives the column name, finds the primary key.
    void add(FieldInfo f, std::string_view attrs, bool int64Type);
    std::string table_;
    std::vector<FieldInfo> fields_;
    int pk_ = -1;
    std::string selectList_;
};

// Attributes (blank-separated, any order):
//   "pk"                 primary key (a 64-bit field named ID or Id is the key unless "nopk")
//   "autoincr"           INTEGER PRIMARY KEY AUTOINCREMENT when the table is created
//   "not null"/"notnull" NOT NULL; "default <literal>" DEFAULT <literal> (e.g. "default 0")
//   "unique", "index"    a UNIQUE column / an index on the column when the table is created
//   "type <sql type>"    the SQL type of a created column (else integer, real, text, blob,
//                        boolean or datetime by the field's kind)
//   "column <name>"      the column name instead of the snake-case form
//   "created" / "updated" / "deleted"   time stamps (fields of any time kind, Time or a type
//                        whose ValueTraits read the stored text): the creation time is set on
//                        insert when empty, the change time on every insert and update; a
//                        deletion time turns a delete into marking and hides marked rows
template <class T>
class Mapping : public MappingBase {
public:
    // The table that operations without a table name use (and that CreateOrExtendTable makes).
    explicit Mapping(std::string table) : MappingBase(std::move(table)) {}

    template <class M>
    Mapping& Field(std::string name, M T::*member, std::string_view attrs = {}) {
        FieldInfo f;
        f.name = std::move(name);
        f.kind = ValueTraits<M>::kind;
        f.get = [member](const void* rec) { return ValueTraits<M>::To(static_cast<const T*>(rec)->*member); };
        f.set = [member](void* rec, Value&& v) -> std::expected<void, std::string> {
            if constexpr (std::is_same_v<M, std::string>) {
                if (auto* text = std::get_if<std::string>(&v)) {
                    static_cast<T*>(rec)->*member = std::move(*text);
                    return {};
                }
            }
            auto r = ValueTraits<M>::From(v);
            if (!r) return std::unexpected(r.error());
            static_cast<T*>(rec)->*member = std::move(*r);
            return {};
        };
        f.empty = [member](const void* rec) { return ValueTraits<M>::Empty(static_cast<const T*>(rec)->*member); };
        add(std::move(f), attrs, std::is_same_v<M, std::int64_t>);
        return *this;
    }
};

// The mapping of a record type: by default T::SqlMapping() (a static member returning
// Mapping<T>). Specialise RecordMapping<T> for a type that cannot carry that member.
template <class T>
struct RecordMapping {
    static Mapping<T> Build() { return T::SqlMapping(); }
};

template <class T>
const Mapping<T>& MappingOf() {
    static const Mapping<T> m = RecordMapping<T>::Build();
    return m;
}

// ---------------------------------------------------------------------------------------------
// Rows of plain statements

class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t Size() const { return values_.size(); }
    const std::vector<std::string>& Columns() const { return *columns_; }
    const Value& At(std::size_t i) const { return values_.at(i); }
    // The value of a column by name; nullptr when the row has no such column.
    const Value* Find(std::string_view column) const;

    template <class V>
    std::expected<V, Error> Get(std::size_t i) const {
        if (i >= values_.size()) return std::unexpected(Error("no column " + std::to_string(i)));
        return convert<V>(values_[i], columns_->at(i));
    }
    template <class V>
    std::expected<V, Error> Get(std::string_view column) const {
        const Value* v = Find(column);
        if (!v) return std::unexpected(Error("no column " + std::string(column)));
        return convert<V>(*v, column);
    }

private:
    template <class V>
    static std::expected<V, Error> convert(const Value& v, std::string_view column) {
        auto r = ValueTraits<V>::From(v);
        if (!r) return std::unexpected(Error("column " + std::string(column) + ": " + r.error()));
        return std::move(*r);
    }
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// ---------------------------------------------------------------------------------------------
// Engine, sessions, queries

// SQLite accepts at most this many parameters per statement (the packaged library allows more;
// statements are split at this number regardless).
inline constexpr std::size_t kMaxParameters = 999;

enum class TxMode {
    Write,  // BEGIN IMMEDIATE: a writer waits its turn (busy time-out) instead of failing late
    Read,   // BEGIN (deferred)
};

enum class UpdateMode {
    NonEmpty,          // the non-empty fields, booleans left out
    NonEmptyAndBools,  // the non-empty fields and every boolean, false ones included
    AllColumns,        // every column
};

struct EngineOptions {
    int busyTimeoutMs = 5000;
    // As many as the server runs requests at once: a connection opened anew reads the schema,
    // which costs more than most requests' statements.
    std::size_t maxIdleConnections = 64;
};

class Session;
class Query;
namespace detail {
struct EngineState;
struct Conn;
}  // namespace detail

// One database file. Copies share the same engine (a cheap handle); connections are opened per
// session and kept in a small pool, each with foreign keys on, the busy time-out, WAL journal and
// synchronous=FULL.
class Engine {
public:
    Engine() = default;  // an engine over nothing; Connect fails
    // Opens (creating when missing) the database file at path; the path is used as it stands,
    // never read as a URI.
    static std::expected<Engine, Error> Open(const std::string& path, EngineOptions options = {});

    bool Valid() const { return state_ != nullptr; }
    const std::string& Path() const;

    // A session on a connection of its own (no transaction open).
    std::expected<Session, Error> Connect() const;

    // A count of the changes made through this engine: it moves on after every statement that
    // may write, every end of a transaction that wrote and every script, on any of its sessions,
    // before the call that ran it returns. A read begun after taking the count, and taken again
    // unchanged, saw what a read begun now would see (unless another process writes the file).
    std::uint64_t Writes() const;

    // Runs fn(Session&) -> std::expected<T, Error> as one transaction: begin (a failure is
    // returned unchanged); a failing fn is rolled back and its failure returned aggregated
    // (with the rollback's failure if that failed too); otherwise commit, whose failure is
    // returned as it is.
    template <class F>
    auto Transact(F&& fn, TxMode mode = TxMode::Write) const -> std::invoke_result_t<F, Session&>;
    // Transact with a deferred (read) transaction. Inside any transaction, other connections may
    // read; never write on a second connection inside a write transaction (it would wait for the
    // first one's lock until the busy time-out).
    template <class F>
    auto Read(F&& fn) const -> std::invoke_result_t<F, Session&> {
        return Transact(std::forward<F>(fn), TxMode::Read);
    }
    // Runs fn on a session without a transaction (each statement commits on its own); failures
    // are returned as they come.
    template <class F>
    auto Run(F&& fn) const -> std::invoke_result_t<F, Session&>;

private:
    std::shared_ptr<detail::EngineState> state_;
};

// A connection taken from the engine for one operation. Move-only; released on destruction,
// which rolls back a transaction still open.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    Status Begin(TxMode mode = TxMode::Write);
    Status Commit();
    Status Rollback();
    bool InTransaction() const;

    // Plain statements with "?" parameters. Exec gives the number of changed rows.
    template <class... A>
    std::expected<std::int64_t, Error> Exec(std::string_view sql, const A&... args) {
        return ExecValues(sql, Values(args...));
    }
    std::expected<std::int64_t, Error> ExecValues(std::string_view sql, const std::vector<Value>& args);
    // Runs a script of several statements without parameters (migrations).
    Status ExecScript(const std::string& sql);

    template <class... A>
    std::expected<std::vector<Row>, Error> Rows(std::string_view sql, const A&... args) {
        return RowsValues(sql, Values(args...));
    }
    std::expected<std::vector<Row>, Error> RowsValues(std::string_view sql, const std::vector<Value>& args);

    // Reads the result of a statement into records, columns matched by name (unknown columns
    // are ignored).
    template <class T, class... A>
    Status Select(std::vector<T>& out, std::string_view sql, const A&... args) {
        return selectInto(MappingOf<T>(), sql, Values(args...), [&out]() -> void* { return &out.emplace_back(); });
    }

    // A query on a table: Table("users"), or Table<T>() for the table of T's mapping.
    Query Table(std::string name);
    template <class T>
    Query Table();

    // Inserts the record (every column; the key only when non-zero) and writes the generated id
    // back; sets the created/updated stamps that are empty.
    template <class T>
    Status Insert(std::string_view table, T& rec) {
        return insertOne(MappingOf<T>(), table, &rec);
    }
    template <class T>
    Status Insert(T& rec) {
        return insertOne(MappingOf<T>(), MappingOf<T>().TableName(), &rec);
    }
    // Inserts all records with as few statements as the parameter limit allows (one when it
    // fits) and writes every generated id back. An empty list does nothing.
    template <class T>
    Status InsertAll(std::string_view table, std::vector<T>& recs) {
        return insertMany(MappingOf<T>(), table, recs.size(), [&recs](std::size_t i) -> void* { return &recs[i]; });
    }

    // Updates the row whose key equals the record's key; gives the number of changed rows.
    template <class T>
    std::expected<std::int64_t, Error> UpdateByID(std::string_view table, const T& rec, UpdateMode mode) {
        return updateByID(MappingOf<T>(), table, &rec, mode);
    }
    // UpdateByID that must change exactly one row, else "invalid number of affected rows (%d)
    // when updating".
    template <class T>
    Status UpdateOne(std::string_view table, const T& rec, UpdateMode mode) {
        auto n = UpdateByID(table, rec, mode);
        if (!n) return std::unexpected(n.error());
        if (*n != 1) return std::unexpected(AffectedRowsError(*n));
        return {};
    }

    // Creates the record's table with its columns and attributes, or adds the columns an
    // existing table lacks. Never drops or empties anything.
    template <class T>
    Status CreateOrExtendTable(std::string_view table) {
        return createOrExtend(MappingOf<T>(), table);
    }
    template <class T>
    Status CreateOrExtendTable() {
        return createOrExtend(MappingOf<T>(), MappingOf<T>().TableName());
    }

    // Whether a table of that name exists; the column names of a table.
    std::expected<bool, Error> HasTable(std::string_view table);
    std::expected<std::vector<std::string>, Error> TableColumns(std::string_view table);

    // The current time the stamps take (UTC, whole seconds).
    static Time Now();

private:
    friend class Engine;
    friend class Query;
    Session(std::shared_ptr<detail::EngineState> state, detail::Conn* conn);

    Status insertOne(const MappingBase& m, std::string_view table, void* rec);
    Status insertMany(const MappingBase& m, std::string_view table, std::size_t n,
                      const std::function<void*(std::size_t)>& at);
    std::expected<std::int64_t, Error> updateByID(const MappingBase& m, std::string_view table, const void* rec,
                                                  UpdateMode mode);
    Status createOrExtend(const MappingBase& m, std::string_view table);
    Status selectInto(const MappingBase& m, std::string_view sql, const std::vector<Value>& args,
                      const std::function<void*()>& append);

    std::shared_ptr<detail::EngineState> state_;
    detail::Conn* conn_ = nullptr;
};

// A query on one table, built step by step and run by one of its final operations. Conditions
// are joined with AND. In-lists longer than the parameter limit run as several statements whose
// results are merged (ordered in memory when an order is given).
class Query {
public:
    // A condition with "?" placeholders, e.g. Where("project_id = ? AND name = ?", id, name).
    template <class... A>
    Query& Where(std::string condition, const A&... args) {
        return WhereValues(std::move(condition), Values(args...));
    }
    Query& WhereValues(std::string condition, std::vector<Value> args);
    // column IN (values...). An empty list matches nothing.
    template <class R>
    Query& In(std::string column, const R& values) {
        std::vector<Value> vs;
        for (const auto& v : values) vs.push_back(ToValue(v));
        return InValues(std::move(column), std::move(vs));
    }
    Query& InValues(std::string column, std::vector<Value> values);
    Query& OrderBy(std::string column);      // ascending
    Query& OrderByDesc(std::string column);  // descending
    Query& Limit(std::int64_t n);
    Query& Distinct();  // for Pluck: distinct values
    // Include rows marked deleted in reads; make Delete remove rows instead of marking them.
    Query& Unscoped();

    // The first row matching the record's non-empty fields (booleans excluded) and the query's
    // conditions, read into the record; false when none. A lookup without any condition finds
    // nothing. Without an ordering, the lowest key comes first.
    template <class T>
    std::expected<bool, Error> Get(T& example) {
        return get(MappingOf<T>(), &example, true);
    }
    // The first row matching the query's conditions (the record is only written to); may run
    // without conditions (a one-row table).
    template <class T>
    std::expected<bool, Error> First(T& out) {
        return get(MappingOf<T>(), &out, false);
    }
    // Every row matching the conditions (every row of the table when there are none).
    template <class T>
    Status Find(std::vector<T>& out) {
        return find(MappingOf<T>(), nullptr, [&out]() -> void* { return &out.emplace_back(); });
    }
    // Every row matching the record's non-empty fields and the conditions; nothing when neither
    // gives a condition.
    template <class T>
    Status FindBy(std::vector<T>& out, const T& example) {
        return find(MappingOf<T>(), &example, [&out]() -> void* { return &out.emplace_back(); });
    }
    // The values of one column (distinct ones after Distinct()).
    template <class V>
    std::expected<std::vector<V>, Error> Pluck(std::string column) {
        auto vs = pluck(std::move(column));
        if (!vs) return std::unexpected(vs.error());
        std::vector<V> out;
        out.reserve(vs->size());
        for (const auto& v : *vs) {
            auto r = ValueTraits<V>::From(v);
            if (!r) return std::unexpected(Error(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    std::expected<std::int64_t, Error> Count();
    std::expected<bool, Error> Exists();

    // Deletes the rows matching the conditions (marks them, when the table's record has a
    // deletion time and the query is not Unscoped). A delete without any condition is refused.
    template <class T>
    std::expected<std::int64_t, Error> Delete() {
        return del(&MappingOf<T>(), nullptr);
    }
    // Delete by the record's non-empty fields (booleans excluded) and the conditions; a record
    // without any non-empty field and no other condition deletes nothing.
    template <class T>
    std::expected<std::int64_t, Error> Delete(const T& example) {
        return del(&MappingOf<T>(), &example);
    }
    // Delete rows of a table without a record type (never marks).
    std::expected<std::int64_t, Error> DeleteRows() { return del(nullptr, nullptr); }

    // Updates the rows matching the conditions with the record's columns by the mode (the key is
    // never written); refused without a condition. Gives the number of changed rows.
    template <class T>
    std::expected<std::int64_t, Error> Update(const T& rec, UpdateMode mode) {
        return update(MappingOf<T>(), &rec, mode);
    }
    // Sets the given columns of the matching rows; refused without a condition.
    std::expected<std::int64_t, Error> Set(const std::vector<std::pair<std::string, Value>>& columns);

private:
    friend class Session;
    Query(Session* s, std::string table, const MappingBase* m) : s_(s), table_(std::move(table)), model_(m) {}

    struct Plan;
    std::expected<Plan, Error> plan(const MappingBase* m, const void* example) const;
    std::expected<bool, Error> get(const MappingBase& m, void* rec, bool byExample);
    Status find(const MappingBase& m, const void* example, const std::function<void*()>& append);
    std::expected<std::vector<Value>, Error> pluck(std::string column);
    std::expected<std::int64_t, Error> del(const MappingBase* m, const void* example);
    std::expected<std::int64_t, Error> update(const MappingBase& m, const void* rec, UpdateMode mode);

    struct Cond {
        std::string sql;
        std::vector<Value> args;
    };
    struct InList {
        std::string column;
        std::vector<Value> values;
    };
    struct Order {
        std::string column;
        bool desc;
    };

    Session* s_;
    std::string table_;
    const MappingBase* model_;  // the table's record type when known (soft deletion)
    std::vector<Cond> conds_;
    std::vector<InList> ins_;
    std::vector<Order> orders_;
    std::optional<std::int64_t> limit_;
    bool distinct_ = false;
    bool unscoped_ = false;
};

template <class T>
Query Session::Table() {
    return Query(this, MappingOf<T>().TableName(), &MappingOf<T>());
}

// ---------------------------------------------------------------------------------------------
// Statement counts

// Counts the statements this thread runs while the counter lives, so that a test can check what
// one request reads (a request runs on one thread from start to end, so parallel requests never
// mix their counts). Counters nest: each one sees every statement run during its life. Made and
// destroyed on the same thread; costs nothing while no counter lives.
class StatementCounter {
public:
    StatementCounter();
    ~StatementCounter();
    StatementCounter(const StatementCounter&) = delete;
    StatementCounter& operator=(const StatementCounter&) = delete;

    // Statements stepped, transaction control (BEGIN, COMMIT, ROLLBACK) left out.
    std::int64_t Statements() const { return static_cast<std::int64_t>(texts_.size()); }
    // Transactions begun.
    std::int64_t Transactions() const { return transactions_; }
    // The text of each statement in the order run, with its parameters written in.
    const std::vector<std::string>& Texts() const { return texts_; }
    // How many statements repeat an earlier one with the same parameters: a read done twice.
    std::int64_t Repeats() const;
    // The statements one per line, for the message of a failing test.
    std::string Report() const;

    // Called by the statement runner.
    static void NoteStatement(std::string text);
    static void NoteTransaction();
    static bool Active();

private:
    StatementCounter* outer_;
    std::vector<std::string> texts_;
    std::int64_t transactions_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Engine templates

namespace detail {
template <class R>
struct IsExpected : std::false_type {};
template <class V>
struct IsExpected<std::expected<V, Error>> : std::true_type {};
}  // namespace detail

template <class F>
auto Engine::Transact(F&& fn, TxMode mode) const -> std::invoke_result_t<F, Session&> {
    using R = std::invoke_result_t<F, Session&>;
    static_assert(detail::IsExpected<R>::value, "the operation must return std::expected<T, sql::Error>");
    auto s = Connect();
    if (!s) return std::unexpected(s.error());
    if (auto b = s->Begin(mode); !b) return std::unexpected(b.error());
    R r = std::forward<F>(fn)(*s);
    if (!r) {
        std::optional<Error> rb;
        if (auto x = s->Rollback(); !x) rb = x.error();
        return std::unexpected(Aggregate(r.error(), rb));
    }
    if (auto c = s->Commit(); !c) return std::unexpected(c.error());
    return r;
}

template <class F>
auto Engine::Run(F&& fn) const -> std::invoke_result_t<F, Session&> {
    using R = std::invoke_result_t<F, Session&>;
    static_assert(detail::IsExpected<R>::value, "the operation must return std::expected<T, sql::Error>");
    auto s = Connect();
    if (!s) return std::unexpected(s.error());
    return std::forward<F>(fn)(*s);
}

}  // namespace qrv::platform::sql
