/*
 * Runs SQL against one SQLite file through pooled connections and maps records to rows. An engine
 * hands a connection to a session; the session, or a query built on it, turns mappings, conditions
 * and values into text and arguments, which pass through a per-connection statement cache, binding
 * and one stepping loop. Errors come back as values, while a bad identifier or attribute throws.
 * Connections share a write gate, which queues this process's writers, and a write counter.
 * Sessions give their connection back when destroyed, which rolls back whatever is still open.
 */
#include "platform/sql/sql.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/text/text.h"

namespace qrv::platform::sql {

// ---------------------------------------------------------------------------------------------
// Errors

bool Error::Busy() const {
    // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xff is 5, SQLITE_BUSY. Comparing the whole code would miss such variants.
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {
// Flattens: an aggregated error gives its single entries rather than its formatted text, so
// aggregating twice does not nest one list inside another.
std::vector<std::string> entriesOf(const Error& e) {
    if (e.Aggregated()) return e.entries;
    return {e.message};
}
// The message is formatted from the entries before they are moved into the error; the other way
// round it would be built from an emptied list.
Error fromList(std::vector<std::string> entries, int code) {
    Error e(multierror::Format(entries), code);
    e.entries = std::move(entries);
    return e;
}
}  // namespace

// Puts a lone error into list form. One that is already a list is formatted again from the same
// entries and keeps its code.
Error Aggregate(const Error& step) { return fromList(entriesOf(step), step.code); }

// The step's entries come first, then those of the rollback. The result carries the step's code,
// so Busy() answers for the statement that failed and not for the clean-up after it.
Error Aggregate(const Error& step, const std::optional<Error>& rollback) {
    auto entries = entriesOf(step);
    if (rollback) {
        auto more = entriesOf(*rollback);
        entries.insert(entries.end(), more.begin(), more.end());
    }
    return fromList(std::move(entries), step.code);
}

Error AffectedRowsError(std::int64_t affected) {
    return Error(fmt::format("invalid number of affected rows ({}) when updating", affected));
}

// ---------------------------------------------------------------------------------------------
// Times

std::string FormatTime(Time t) {
    using namespace std::chrono;
    // Rounding down to the day, not towards zero, keeps the time of day positive before 1970: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// Accepts a date and time parted by a blank or T, then an optional fraction, an optional blank and
// an optional Z or ±HH:MM up to the end of the text. The fraction is checked but dropped. Without
// a zone the time is taken as UTC. Example: 2024-03-01T12:30:00.5+02:00 gives 10:30:00 on that
// day.
std::optional<Time> ParseTime(std::string_view s) {
    using namespace std::chrono;
    using text::ParseDigits;
    int y, mo, d, h, mi, sec;
    // The length is tested before the first direct index, so the fixed positions up to 18 exist
    // when the separators are looked at.
    if (!ParseDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
        !ParseDigits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
        !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, sec))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Impossible dates such as 30 February fail ymd.ok(). A second of 60 is let through for leap
    // seconds, and the sum at the end carries it into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // A point must be followed by at least one digit.
        if (pos == start) return std::nullopt;
    }
    seconds offset{0};
    if (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            pos = s.size();
        } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
            int oh, om;
            if (!ParseDigits(s, pos + 1, 2, oh) || !ParseDigits(s, pos + 4, 2, om)) return std::nullopt;
            offset = hours{oh} + minutes{om};
            if (s[pos] == '-') offset = -offset;
            pos = s.size();
        } else {
            return std::nullopt;
        }
    }
    // The written time is local to its offset, so the offset is taken away to reach UTC: 12:30 at
    // -05:00 becomes 17:30.
    return Time{sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - offset};
}

// ---------------------------------------------------------------------------------------------
// Value conversions

namespace detail {

// NULL reads as 0 and a real loses its fraction, so 2.9 becomes 2. Text has to be a whole decimal
// number: an empty text fails.
std::expected<std::int64_t, std::string> ToInt(const Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (std::holds_alternative<Null>(v)) return 0;
    if (auto* d = std::get_if<double>(&v)) {
        // The bounds lie just inside the range of a 64-bit integer, about 9.22e18, where the cast
        // would be undefined. A NaN fails both comparisons and so ends in the error too.
        if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<std::int64_t>(*d);
        return std::unexpected("integer out of range");
    }
    if (auto* s = std::get_if<std::string>(&v)) {
        std::int64_t out = 0;
        auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        // Parsing must consume the whole text: for 12a it succeeds but stops before the letter,
        // and the second test turns that into an error.
        if (ec == std::errc() && p == s->data() + s->size()) return out;
        return std::unexpected(fmt::format("cannot read {} as an integer", text::Quote(*s)));
    }
    return std::unexpected("cannot read a blob as an integer");
}

// Text is refused here, although ToInt parses it. Integers beyond 2^53 in size may be rounded by
// the conversion.
std::expected<double, std::string> ToReal(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (std::holds_alternative<Null>(v)) return 0.0;
    return std::unexpected("cannot read a text or blob as a number");
}

// Bytes of a blob are taken over unchanged, with no check that they form valid text. The other
// alternatives have returned before the last line, so a double is what remains there.
std::expected<std::string, std::string> ToText(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (std::holds_alternative<Null>(v)) return std::string();
    if (auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return fmt::format("{}", std::get<double>(v));
}

// The bytes of a text are taken as they are and NULL gives an empty blob. Numbers are refused,
// since they have no single byte form.
std::expected<Blob, std::string> ToBlob(const Value& v) {
    if (auto* b = std::get_if<Blob>(&v)) return *b;
    if (auto* s = std::get_if<std::string>(&v)) return Blob(s->begin(), s->end());
    if (std::holds_alternative<Null>(v)) return Blob();
    return std::unexpected("cannot read a number as bytes");
}

// NULL and empty text both mean the zero time, an integer is read as seconds since the epoch, and
// other text must satisfy ParseTime.
std::expected<Time, std::string> ToTime(const Value& v) {
    if (std::holds_alternative<Null>(v)) return kZeroTime;
    if (auto* s = std::get_if<std::string>(&v)) {
        if (s->empty()) return kZeroTime;
        if (auto t = ParseTime(*s)) return *t;
        return std::unexpected(fmt::format("cannot read {} as a time", text::Quote(*s)));
    }
    if (auto* i = std::get_if<std::int64_t>(&v)) return Time{std::chrono::seconds{*i}};
    return std::unexpected("cannot read a blob or real as a time");
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Names

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// ASCII letters, digits and underscores, not starting with a digit and not empty. Quoting and the
// mapping's precomputed column names rest on this: a name that passes cannot contain a quotation
// mark.
bool isIdentifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || isUpper(c) || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return !(s[0] >= '0' && s[0] <= '9');
}

// Identifiers come from code; anything but a plain name is a programming error.
std::string quoteIdent(std::string_view s) {
    // After this check the name needs no escaping, so wrapping it in quotation marks is enough.
    // The throw comes before any text reaches SQLite.
    if (!isIdentifier(s)) throw std::invalid_argument(fmt::format("sql: not a plain identifier: {}", s));
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}
}  // namespace

std::string SnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (isUpper(c)) {
            if (i > 0 && !isUpper(name[i - 1])) out += '_';
        } else if (i >= 2 && isUpper(name[i - 1]) && isUpper(name[i - 2])) {
            out.insert(out.size() - 1, 1, '_');
        }
        out += c;
    }
    for (char& c : out) {
        if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Mappings

const FieldInfo* MappingBase::StampField(Stamp s) const {
    // The first match in order of declaration wins. The pointer goes into the mapping's own list
    // of fields, so it is valid only until another field is added.
    for (const auto& f : fields_)
        if (f.stamp == s) return &f;
    return nullptr;
}

// The comparison is exact, including case. A null result lets selectInto skip result columns that
// the record does not have.
const FieldInfo* MappingBase::FieldByColumn(std::string_view column) const {
    for (const auto& f : fields_)
        if (f.column == column) return &f;
    return nullptr;
}

// Registers one field: reads its attributes, settles column name, key and SQL type, and appends
// it. Contradictions throw, as they are mistakes in the code that declares the record. Fields keep
// the order in which they were added, and column lists and row reading rely on that order.
void MappingBase::add(FieldInfo f, std::string_view attrs, bool int64Type) {
    // Attributes are split at blanks with no quoting, so the value of default, type or column is a
    // single word.
    std::vector<std::string> words;
    {
        std::size_t i = 0;
        while (i < attrs.size()) {
            while (i < attrs.size() && attrs[i] == ' ') ++i;
            std::size_t j = i;
            while (j < attrs.size() && attrs[j] != ' ') ++j;
            if (j > i) words.emplace_back(attrs.substr(i, j - i));
            i = j;
        }
    }
    // The derived name is only a starting point; a column attribute read below replaces it, which
    // is why the name is checked after the loop.
    f.column = SnakeCase(f.name);
    bool noPK = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string w = text::ToLowerASCII(words[i]);
        // Takes the following word as a value and moves the index on, so the loop does not read it
        // again as an attribute. The word is returned in its original case, unlike the lowered
        // attribute names.
        auto next = [&]() -> std::string {
            if (i + 1 >= words.size())
                throw std::invalid_argument(fmt::format("sql: attribute {} of {} needs a value", w, f.name));
            return words[++i];
        };
        if (w == "pk") {
            f.primaryKey = true;
        } else if (w == "nopk") {
            noPK = true;
        } else if (w == "autoincr") {
            f.autoIncrement = true;
        } else if (w == "notnull") {
            f.notNull = true;
        } else if (w == "not" && i + 1 < words.size() && text::ToLowerASCII(words[i + 1]) == "null") {
            // The two-word spelling "not null" means the same as notnull; the index steps over the
            // second word, which would otherwise be reported as unknown.
            f.notNull = true;
            ++i;
        } else if (w == "default") {
            f.defaultSQL = next();
        } else if (w == "unique") {
            f.unique = true;
        } else if (w == "index") {
            f.index = true;
        } else if (w == "type") {
            f.sqlType = next();
        } else if (w == "column") {
            f.column = next();
        } else if (w == "created") {
            f.stamp = Stamp::Created;
        } else if (w == "updated") {
            f.stamp = Stamp::Updated;
        } else if (w == "deleted") {
            f.stamp = Stamp::Deleted;
        } else {
            throw std::invalid_argument(fmt::format("sql: unknown attribute {} of {}", words[i], f.name));
        }
    }
    if (!isIdentifier(f.column)) throw std::invalid_argument(fmt::format("sql: bad column name {}", f.column));
    if (f.stamp != Stamp::None && f.kind != Kind::Time)
        throw std::invalid_argument(fmt::format("sql: time stamp {} must be a time", f.name));
    // A 64-bit integer field called ID or Id becomes the key by itself, unless nopk is given or a
    // key exists already. A later field marked pk then counts as a second key and throws, so an ID
    // that is not the key needs nopk.
    if (!f.primaryKey && !noPK && int64Type && pk_ < 0 && (f.name == "ID" || f.name == "Id")) f.primaryKey = true;
    if (f.primaryKey) {
        if (pk_ >= 0) throw std::invalid_argument(fmt::format("sql: second primary key {}", f.name));
        // The key is kept as the position this field is about to take, so it stays right when the
        // list grows and moves. It has to be read before the field is appended.
        pk_ = static_cast<int>(fields_.size());
    }
    // A type given by attribute wins; otherwise it follows from the kind of the C++ field.
    if (f.sqlType.empty()) {
        switch (f.kind) {
            case Kind::Integer: f.sqlType = "integer"; break;
            case Kind::Real: f.sqlType = "real"; break;
            case Kind::Text: f.sqlType = "text"; break;
            case Kind::Blob: f.sqlType = "blob"; break;
            case Kind::Boolean: f.sqlType = "boolean"; break;
            case Kind::Time: f.sqlType = "datetime"; break;
        }
    }
    for (const auto& g : fields_)
        if (g.column == f.column) throw std::invalid_argument(fmt::format("sql: column {} twice", f.column));
    f.quoted = "\"" + f.column + "\"";
    // The select list grows in the same order as the fields, so column i of a row read with it
    // belongs to field i. Query::get depends on this.
    selectList_ += selectList_.empty() ? "" : ",";
    selectList_ += f.quoted;
    fields_.push_back(std::move(f));
}

// Searches by exact name; when a result has two columns of one name, the first is found. The
// pointer stays valid only as long as the row.
const Value* Row::Find(std::string_view column) const {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return &values_[i];
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Engine state and connections

namespace detail {

// The writers of this process take their turn here, first come first served, before SQLite's
// own lock: SQLite's busy handler polls with growing sleeps, so under many writers a waiting one
// can lose every race for the lock until its time-out, while a queue lets each one in in turn.
// SQLite's busy time-out still decides against other processes.
class WriteGate {
public:
    // Each caller draws a ticket and waits until the gate is free and its ticket is at the front.
    // With the gate held and tickets 7 and 8 queued, a release wakes both, 7 goes in and 8 sleeps
    // again. False means the time ran out, and the caller must not call Release then.
    bool Acquire(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        std::uint64_t me = counter_++;
        queue_.push_back(me);
        // The condition is tested before the first wait, so a free gate is taken at once, even
        // with a zero time-out.
        bool ok = cv_.wait_for(lock, timeout, [&] { return !held_ && queue_.front() == me; });
        if (!ok) {
            // A ticket whose owner has given up must leave the queue, or those behind it would
            // never reach the front. They are woken because the gate may be free and one of them
            // may now be first.
            queue_.erase(std::find(queue_.begin(), queue_.end(), me));
            cv_.notify_all();
            return false;
        }
        // The ticket goes as the gate is taken, so the queue holds waiters only.
        queue_.pop_front();
        held_ = true;
        return true;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        // Everyone is woken because only the owner of the front ticket can go on; waking a single
        // thread could pick another one, and the gate would stay unused.
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> queue_;
    std::uint64_t counter_ = 0;
    bool held_ = false;
};

// One SQLite connection with its prepared statements and its transaction state. It belongs either
// to the idle pool or to one session at a time.
struct Conn {
    // Declared first and so destroyed last: the cached statements are finalised before the
    // database closes, as SQLite does not close a connection that still has statements.
    SQLite::Database db;
    // Prepared statements by their text, finalised with the connection.
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>> cache;
    // The statements of record operations by what makes their text (mapping, table, kind of
    // operation, the set of fields taking part), so that repeated calls skip building the text.
    struct OpKey {
        // The address stands for the mapping, so a mapping must outlive the connections that have
        // used it; another one placed at the same address would be given its statements.
        const void* mapping;
        std::string table;
        int op;
        std::uint64_t mask;
        bool operator==(const OpKey&) const = default;
    };
    struct OpKeyHash {
        // Mixes the parts of the key into one number. Two keys with the same hash are still told
        // apart by the comparison above, so a collision costs time only.
        std::size_t operator()(const OpKey& k) const {
            std::size_t h = std::hash<std::string>()(k.table);
            h ^= std::hash<const void*>()(k.mapping) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h ^= std::hash<std::uint64_t>()(k.mask * 31 + static_cast<std::uint64_t>(k.op)) + (h << 6) + (h >> 2);
            return h;
        }
    };
    // These pointers are borrowed from the statement cache, so this map has to be emptied whenever
    // the cache is.
    std::unordered_map<OpKey, sqlite3_stmt*, OpKeyHash> ops;
    // Set for transactions opened through Begin only; one opened by hand-written SQL shows in
    // SQLite's autocommit flag instead.
    bool inTx = false;
    // Set when a rollback leaves the transaction open; such a connection is closed rather than
    // pooled.
    bool broken = false;
    // Whether the open transaction ran a statement that may write.
    bool wrote = false;
    std::atomic<std::uint64_t>* writes = nullptr;
    WriteGate* gate = nullptr;
    int busyTimeoutMs = 5000;
    bool gateHeld = false;

    // Does nothing when this connection already has the turn, so it cannot wait for itself. A
    // time-out is reported with SQLITE_BUSY, which makes it look to Busy() just like a lock held
    // by another process.
    Status takeGate() {
        if (gateHeld) return {};
        if (!gate->Acquire(std::chrono::milliseconds(busyTimeoutMs)))
            return std::unexpected(Error("database is locked", SQLITE_BUSY));
        gateHeld = true;
        return {};
    }
    void noteWrite() { writes->fetch_add(1, std::memory_order_acq_rel); }
    // The end of a transaction: one that wrote moves the engine's count on once more, now that
    // its changes are committed or gone.
    void endTransaction() {
        inTx = false;
        if (wrote) noteWrite();
        wrote = false;
    }
    // May be called when the turn is not held, so clean-up paths need not check first.
    void dropGate() {
        if (!gateHeld) return;
        gateHeld = false;
        gate->Release();
    }

    // The file is created if it does not exist. With OPEN_NOMUTEX SQLite does not guard the
    // connection, so two threads must not use one at the same time.
    explicit Conn(const std::string& path)
        : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX) {}
};

// The part shared by an engine and its sessions. Each session holds a shared pointer to it, so a
// session that outlives its engine can still give its connection back.
struct EngineState {
    std::string path;
    EngineOptions options;
    // Guards the idle list; the gate and the counter do their own synchronising.
    std::mutex mu;
    std::vector<std::unique_ptr<Conn>> idle;
    WriteGate gate;
    // Grows with writes made through this engine, so two equal readings mean none was noted in
    // between. Changes by other processes do not show here.
    std::atomic<std::uint64_t> writes{0};

    std::expected<std::unique_ptr<Conn>, Error> open() {
        try {
            auto c = std::make_unique<Conn>(path);
            c->db.setBusyTimeout(options.busyTimeoutMs);
            // Foreign keys are a setting of the connection and not of the file, so each new
            // connection has to turn them on before it is used.
            c->db.exec("PRAGMA foreign_keys = ON");
            c->db.exec("PRAGMA synchronous = FULL");
            c->gate = &gate;
            c->writes = &writes;
            c->busyTimeoutMs = options.busyTimeoutMs;
            return c;
        } catch (const SQLite::Exception& e) {
            return std::unexpected(Error(e.what(), e.getExtendedErrorCode()));
        }
    }

    // Takes a connection back from a session. Whatever is open is rolled back, the write turn
    // passes on, and the connection is pooled only if it is out of any transaction.
    void release(std::unique_ptr<Conn> c) {
        if (c->inTx) {
            // An error from ROLLBACK alone does not condemn the connection: SQLite may have ended
            // the transaction already after an earlier failure. Only when autocommit is still off
            // is it unusable.
            if (sqlite3_exec(c->db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK &&
                !sqlite3_get_autocommit(c->db.getHandle()))
                c->broken = true;
            c->endTransaction();
        }
        // The turn is passed on after the rollback; earlier, the next writer would run into the
        // lock still held by this transaction.
        c->dropGate();
        // A transaction the caller opened by hand is rolled back too.
        if (!c->broken && !sqlite3_get_autocommit(c->db.getHandle())) {
            c->noteWrite();
            sqlite3_exec(c->db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (!sqlite3_get_autocommit(c->db.getHandle())) c->broken = true;
        }
        // Returning without storing the pointer destroys the connection and closes it. The same
        // happens below when the pool is full.
        if (c->broken) return;
        std::lock_guard lock(mu);
        if (idle.size() < options.maxIdleConnections) idle.push_back(std::move(c));
    }
};

}  // namespace detail

std::expected<Engine, Error> Engine::Open(const std::string& path, EngineOptions options) {
    if (path.empty()) return Fail("sql: empty database path");
    // The library counts its memory under one process-wide lock on every allocation, which
    // makes parallel requests queue; nothing here reads those counts. Only possible before the
    // library starts, so the first engine decides (later calls are refused and change nothing).
    static std::once_flag noMemoryStatus;
    std::call_once(noMemoryStatus, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    auto st = std::make_shared<detail::EngineState>();
    // A plain path, never a URI: a relative name that starts like one is made explicit.
    st->path = (path.rfind("file:", 0) == 0) ? "./" + path : path;
    st->options = options;
    // One connection is opened right away, so a path that cannot be opened fails here and not at
    // the first Connect.
    auto c = st->open();
    if (!c) return std::unexpected(c.error());
    try {
        SQLite::Statement q((*c)->db, "PRAGMA journal_mode = WAL");
        std::string mode;
        if (q.executeStep()) mode = q.getColumn(0).getString();
        if (mode != "wal") return Fail(fmt::format("sql: cannot switch {} to WAL journal (mode {})", path, mode));
    } catch (const SQLite::Exception& e) {
        return std::unexpected(Error(e.what(), e.getExtendedErrorCode()));
    }
    // The connection used for the check goes to the pool, where the first Connect can pick it up.
    st->release(std::move(*c));
    Engine e;
    e.state_ = std::move(st);
    return e;
}

const std::string& Engine::Path() const {
    // Gives the reference something lasting to point at when no engine has been opened.
    static const std::string none;
    return state_ ? state_->path : none;
}

// The acquire load pairs with the increments in noteWrite. An engine that was not opened reports
// 0.
std::uint64_t Engine::Writes() const { return state_ ? state_->writes.load(std::memory_order_acquire) : 0; }

// Takes an idle connection or opens another. The number in use is not limited; maxIdleConnections
// bounds only how many are kept afterwards.
std::expected<Session, Error> Engine::Connect() const {
    if (!state_) return Fail("sql: engine not opened");
    std::unique_ptr<detail::Conn> c;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->idle.empty()) {
            // The connection returned last is reused first, as its statement cache is the most
            // likely to be warm.
            c = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
    }
    if (!c) {
        // Opening happens after the lock is released, so slow file access does not hold up other
        // threads at the pool.
        auto o = state_->open();
        if (!o) return std::unexpected(o.error());
        c = std::move(*o);
    }
    // Ownership passes as a raw pointer; the session wraps it again when it hands the connection
    // back.
    return Session(state_, c.release());
}

// ---------------------------------------------------------------------------------------------
// Statement execution

namespace {

// Reads the connection's last error, so it must be called before another SQLite call on that
// connection replaces it. The extended code is kept, and Busy() reduces it when asked.
Error dbError(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(msg ? msg : sqlite3_errstr(rc), db ? sqlite3_extended_errcode(db) : rc);
}

// A cached prepared statement in use; reset and unbound when done.
class Stmt {
public:
    Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        if (s_) {
            // A statement left in the middle of its rows would keep its read snapshot open, and
            // the next binding would be refused. The bindings are cleared because they point into
            // arguments of a caller that is about to return.
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

constexpr std::size_t kMaxCachedStatements = 256;

// Looks a statement up by its exact text and compiles it on a miss. The cache owns the result.
// Only the first statement of a text is compiled; several at once belong in ExecScript.
std::expected<sqlite3_stmt*, Error> prepare(detail::Conn& c, const std::string& sql) {
    auto it = c.cache.find(sql);
    if (it != c.cache.end()) return it->second.get();
    sqlite3* db = c.db.getHandle();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(dbError(db, rc));
    }
    // SQLite reports success without a statement for a text of blanks or comments alone.
    if (!raw) return Fail("sql: empty statement");
    // A full cache is emptied as a whole, the borrowed pointers in ops first. Any statement
    // obtained earlier is finalised by this, so callers must not keep one across a later prepare.
    if (c.cache.size() >= kMaxCachedStatements) {
        c.ops.clear();
        c.cache.clear();
    }
    c.cache.emplace(sql, raw);
    return raw;
}

// The numbers are part of the operation key. Query::get adds 16 for its variant with a deletion
// mark, which stays clear of 1 to 4.
enum Op { OpInsert = 1, OpUpdate, OpGet, OpFirst };

// The statement of a record operation; build() makes its text on the first call.
template <class Build>
std::expected<sqlite3_stmt*, Error> prepareOp(detail::Conn& c, detail::Conn::OpKey key, Build&& build) {
    // On a hit the text is not built at all, so the key has to cover everything the text depends
    // on; anything left out would silently run the wrong statement.
    auto it = c.ops.find(key);
    if (it != c.ops.end()) return it->second;
    auto p = prepare(c, build());
    if (!p) return p;
    // Entered only after prepare, which may empty this map while making room.
    c.ops.emplace(std::move(key), *p);
    return p;
}

// The count must match exactly; without the check SQLite would treat a parameter that was not
// bound as NULL. Texts and blobs are bound without a copy, so the arguments must stay alive and
// unchanged until the statement is reset.
Status bindAll(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<std::size_t>(want) != args.size())
        return Fail(fmt::format("sql: statement has {} parameters, {} given", want, args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        int idx = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Null>) {
                    return sqlite3_bind_null(st, idx);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    return sqlite3_bind_int64(st, idx, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    return sqlite3_bind_double(st, idx, v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
                } else {
                    // An empty vector may have a null data pointer, which SQLite would bind as
                    // NULL; pointing at an empty literal with size 0 keeps it an empty blob.
                    return sqlite3_bind_blob64(st, idx, v.empty() ? "" : static_cast<const void*>(v.data()), v.size(),
                                               SQLITE_STATIC);
                }
            },
            args[i]);
        if (rc != SQLITE_OK) return std::unexpected(dbError(db, rc));
    }
    return {};
}

// Goes by the type stored in this row, which in SQLite can differ from the declared type of the
// column. Texts and blobs are copied, since SQLite's pointers last only until the next step or
// reset.
Value readColumn(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT: return sqlite3_column_double(st, i);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            // The length is asked for after the text, because fetching the text may convert it and
            // the length must be that of the converted form. Using it keeps embedded zero bytes.
            int n = sqlite3_column_bytes(st, i);
            return std::string(p ? p : "", static_cast<std::size_t>(n));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
            int n = sqlite3_column_bytes(st, i);
            // SQLite returns a null pointer for a blob of length zero, which is still a blob and
            // not NULL.
            return p ? Blob(p, p + n) : Blob();
        }
        default: return Null{};
    }
}

// Whether the statement begins or ends a transaction (counted as that, not as a statement).
bool transactionControl(sqlite3_stmt* st) {
    // The match is on capitals at the very start of the text, as Begin, Commit and Rollback write
    // them.
    std::string_view sql = sqlite3_sql(st);
    return sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK");
}

void noteStatement(sqlite3_stmt* st) {
    if (!StatementCounter::Active() || transactionControl(st)) return;
    // The expanded text has the bound values filled in, so it must be taken after binding. It is
    // null when it cannot be built, and then the text with its placeholders is recorded.
    char* expanded = sqlite3_expanded_sql(st);
    StatementCounter::NoteStatement(expanded ? std::string(expanded) : std::string(sqlite3_sql(st)));
    sqlite3_free(expanded);
}

// Runs a statement; calls onRow for every row (may be empty).
template <class OnRow>
Status runPrepared(detail::Conn& c, sqlite3_stmt* prepared, const std::vector<Value>& args, OnRow&& onRow) {
    // The path every prepared statement takes: bind, record, wait for the write turn if needed,
    // step to the end. The guard resets the statement on each way out, so it can be used again.
    Stmt st(prepared);
    sqlite3* db = c.db.getHandle();
    if (auto b = bindAll(db, st.get(), args); !b) return b;
    noteStatement(st.get());
    // A write outside any transaction takes its turn like a write transaction.
    const bool mayWrite = !sqlite3_stmt_readonly(st.get());
    // Only a write that forms its own transaction queues here. Inside a write transaction the turn
    // is held already, and a transaction begun for reading goes straight to SQLite's own lock when
    // it writes.
    bool gated = mayWrite && !c.inTx && !c.gateHeld && sqlite3_get_autocommit(db);
    // BEGIN IMMEDIATE counts as writing to the library; it changes nothing itself.
    const bool writes = mayWrite && !transactionControl(st.get());
    if (gated) {
        if (auto g = c.takeGate(); !g) return g;
    }
    // Marked before the statement runs, so that a failed one still makes endTransaction move the
    // count on.
    if (writes && c.inTx) c.wrote = true;
    // The count moves on once the statement has run, whatever its outcome; so does the end of a
    // transaction opened by hand rather than through Begin, which may have written.
    struct Drop {
        detail::Conn& c;
        bool on;
        bool writes;
        bool inHandTransaction;
        ~Drop() {
            // Whether a transaction was open by hand was noted before the step; autocommit being
            // on again now means that this statement ended it. The count moves before the turn is
            // passed on.
            if (writes || (inHandTransaction && sqlite3_get_autocommit(c.db.getHandle()))) c.noteWrite();
            if (on) c.dropGate();
        }
    } drop{c, gated, writes, !c.inTx && !sqlite3_get_autocommit(db)};
    for (;;) {
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(dbError(db, rc));
        // An error from the row callback ends the loop early and becomes the result of the whole
        // call.
        if (auto r = onRow(st.get()); !r) return r;
    }
}

template <class OnRow>
Status run(detail::Conn& c, const std::string& sql, const std::vector<Value>& args, OnRow&& onRow) {
    auto p = prepare(c, sql);
    if (!p) return std::unexpected(p.error());
    return runPrepared(c, *p, args, std::forward<OnRow>(onRow));
}

std::expected<std::int64_t, Error> execChanges(detail::Conn& c, const std::string& sql,
                                               const std::vector<Value>& args) {
    auto r = run(c, sql, args, [](sqlite3_stmt*) -> Status { return {}; });
    if (!r) return std::unexpected(r.error());
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE, and other statements leave it
    // as it was. After BEGIN or COMMIT the number therefore means nothing, and those callers look
    // only at the error.
    return static_cast<std::int64_t>(sqlite3_changes64(c.db.getHandle()));
}

// Column i goes to field i, so the statement must have selected exactly these fields in this
// order, as columnList writes them.
Status fill(const MappingBase& m, void* rec, sqlite3_stmt* st, const std::vector<const FieldInfo*>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto r = fields[i]->set(rec, readColumn(st, static_cast<int>(i)));
        if (!r) return Fail(fmt::format("sql: reading {}.{}: {}", m.TableName(), fields[i]->column, r.error()));
    }
    return {};
}

std::vector<const FieldInfo*> allFields(const MappingBase& m) {
    std::vector<const FieldInfo*> out;
    out.reserve(m.Fields().size());
    for (const auto& f : m.Fields()) out.push_back(&f);
    return out;
}

std::string columnList(const std::vector<const FieldInfo*>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += quoteIdent(fields[i]->column);
    }
    return out;
}

// SQLite's order of values: NULL, numbers, texts (bytewise), blobs.
int compareValues(const Value& a, const Value& b) {
    auto rank = [](const Value& v) {
        if (std::holds_alternative<Null>(v)) return 0;
        if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return 1;
        if (std::holds_alternative<std::string>(v)) return 2;
        return 3;
    };
    // Values of different kinds are ordered by kind alone, so the largest number still comes
    // before an empty text.
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1: {
            auto* ia = std::get_if<std::int64_t>(&a);
            auto* ib = std::get_if<std::int64_t>(&b);
            // Two integers are compared as integers, since as doubles 9007199254740993 and
            // 9007199254740992 would be equal. Only a mixed pair goes through double.
            if (ia && ib) return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
            double da = ia ? static_cast<double>(*ia) : std::get<double>(a);
            double db = ib ? static_cast<double>(*ib) : std::get<double>(b);
            return da < db ? -1 : (da > db ? 1 : 0);
        }
        case 2: {
            // std::string compares its characters as unsigned bytes, which matches SQLite's
            // default BINARY collation.
            int c = std::get<std::string>(a).compare(std::get<std::string>(b));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default: {
            const auto& x = std::get<Blob>(a);
            const auto& y = std::get<Blob>(b);
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())
                       ? -1
                       : (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()) ? 1 : 0);
        }
    }
}

// Keeps the first of equal values and the original order. For 3, 1, 3, NULL the sorted positions
// are 3, 1, 0, 2; position 2 equals its neighbour 0 and is dropped, which leaves 3, 1, NULL. An
// integer and a real of equal value count as different.
void dedupe(std::vector<Value>& vs) {
    std::vector<Value> out;
    out.reserve(vs.size());
    // Small lists are common; a sorted copy keeps long ones from going quadratic.
    std::vector<std::size_t> idx(vs.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // The sort is stable, so among equal values the earliest position comes first and is the one
    // kept.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return compareValues(vs[a], vs[b]) < 0; });
    std::vector<bool> keep(vs.size(), false);
    for (std::size_t k = 0; k < idx.size(); ++k)
        if (k == 0 || compareValues(vs[idx[k - 1]], vs[idx[k]]) != 0 || vs[idx[k - 1]].index() != vs[idx[k]].index())
            keep[idx[k]] = true;
    for (std::size_t i = 0; i < vs.size(); ++i)
        if (keep[i]) out.push_back(std::move(vs[i]));
    vs = std::move(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement counts

namespace {
// One chain of counters per thread: statements run on another thread are not counted here.
thread_local StatementCounter* innermostCounter = nullptr;
}  // namespace

// Counters nest like scopes. Each one links to the counter that was active before it, and the
// destructor restores that link, so they must be destroyed in reverse order on the thread that
// made them.
StatementCounter::StatementCounter() : outer_(innermostCounter) { innermostCounter = this; }

StatementCounter::~StatementCounter() { innermostCounter = outer_; }

bool StatementCounter::Active() { return innermostCounter != nullptr; }

void StatementCounter::NoteStatement(std::string text) {
    // Each counter in the chain records the text, so an outer one includes what ran within an
    // inner one. Only the outermost, the last visited, may take the string by move.
    for (StatementCounter* c = innermostCounter; c; c = c->outer_) {
        if (c->outer_) c->texts_.push_back(text);
        else c->texts_.push_back(std::move(text));
    }
}

void StatementCounter::NoteTransaction() {
    for (StatementCounter* c = innermostCounter; c; c = c->outer_) ++c->transactions_;
}

// Counts runs beyond the first of each text: A, B, A, A gives 2. As texts normally contain the
// bound values, the same query with other arguments is not a repeat.
std::int64_t StatementCounter::Repeats() const {
    std::unordered_map<std::string_view, int> seen;
    std::int64_t n = 0;
    for (const auto& t : texts_)
        if (seen[t]++ > 0) ++n;
    return n;
}

std::string StatementCounter::Report() const {
    std::string out = fmt::format("{} statements in {} transactions:\n", texts_.size(), transactions_);
    for (const auto& t : texts_) {
        out += "  ";
        out += t.size() > 300 ? t.substr(0, 300) + "…" : t;
        out += '\n';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<detail::EngineState> state, detail::Conn* conn)
    : state_(std::move(state)), conn_(conn) {}

// The source is left without a connection, so its destructor does nothing. Its other methods must
// not be called until it is assigned again.
Session::Session(Session&& o) noexcept : state_(std::move(o.state_)), conn_(std::exchange(o.conn_, nullptr)) {}

Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        // The session's own connection goes back first, to the engine it came from, before state_
        // is replaced. An open transaction on it is rolled back.
        if (conn_) state_->release(std::unique_ptr<detail::Conn>(conn_));
        state_ = std::move(o.state_);
        conn_ = std::exchange(o.conn_, nullptr);
    }
    return *this;
}

// A transaction that was not committed is rolled back by release, so leaving a scope early
// discards its changes.
Session::~Session() {
    if (conn_) state_->release(std::unique_ptr<detail::Conn>(conn_));
}

// A write transaction takes the turn first and then SQLite's write lock with BEGIN IMMEDIATE, so a
// busy database shows here rather than at a later write. Plain BEGIN takes no lock until the first
// statement. Transactions do not nest.
Status Session::Begin(TxMode mode) {
    if (conn_->inTx) return Fail("sql: transaction already open");
    if (mode == TxMode::Write) {
        if (auto g = conn_->takeGate(); !g) return g;
    }
    auto r = execChanges(*conn_, mode == TxMode::Write ? "BEGIN IMMEDIATE" : "BEGIN", {});
    if (!r) {
        // Without this a failed BEGIN would leave the turn taken, and other writers would wait
        // until they time out.
        conn_->dropGate();
        return std::unexpected(r.error());
    }
    conn_->inTx = true;
    StatementCounter::NoteTransaction();
    return {};
}

namespace {
// After COMMIT or ROLLBACK: whether the transaction is over, and if so the turn passes on.
void settle(detail::Conn& c) {
    // The autocommit flag decides, not the result of the statement. A COMMIT refused as busy
    // leaves the transaction open, so the state and the turn are kept and the caller can try again
    // or roll back.
    if (sqlite3_get_autocommit(c.db.getHandle())) {
        c.endTransaction();
        c.dropGate();
    }
}
}  // namespace

Status Session::Commit() {
    if (!conn_->inTx) return Fail("sql: no transaction open");
    auto r = execChanges(*conn_, "COMMIT", {});
    // Done before the error is looked at, because the transaction may be over even when the
    // statement reports a failure.
    settle(*conn_);
    if (!r) return std::unexpected(r.error());
    return {};
}

Status Session::Rollback() {
    if (!conn_->inTx) return Fail("sql: no transaction open");
    auto r = execChanges(*conn_, "ROLLBACK", {});
    settle(*conn_);
    if (!r) return std::unexpected(r.error());
    return {};
}

bool Session::InTransaction() const { return conn_->inTx; }

// Whole seconds, matching what FormatTime stores, so a time written and read back compares equal.
Time Session::Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::expected<std::int64_t, Error> Session::ExecValues(std::string_view sql, const std::vector<Value>& args) {
    return execChanges(*conn_, std::string(sql), args);
}

// Runs any number of statements with no arguments and no caching. A failure stops at the statement
// concerned; outside a transaction, the earlier ones stay in effect.
Status Session::ExecScript(const std::string& sql) {
    if (StatementCounter::Active()) StatementCounter::NoteStatement(sql);
    char* err = nullptr;
    sqlite3* db = conn_->db.getHandle();
    // A script may write anything, inside or outside a transaction.
    if (conn_->inTx) conn_->wrote = true;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Counted even on failure, since statements before the failing one may have changed something.
    conn_->noteWrite();
    if (rc != SQLITE_OK) {
        // The error is built first, because the message belongs to SQLite and is freed on the next
        // line.
        Error e(err ? err : sqlite3_errstr(rc), sqlite3_extended_errcode(db));
        sqlite3_free(err);
        return std::unexpected(e);
    }
    return {};
}

std::expected<std::vector<Row>, Error> Session::RowsValues(std::string_view sql, const std::vector<Value>& args) {
    std::vector<Row> rows;
    std::shared_ptr<std::vector<std::string>> cols;
    auto r = run(*conn_, std::string(sql), args, [&](sqlite3_stmt* st) -> Status {
        int n = sqlite3_column_count(st);
        // Names are read once, at the first row, and shared by all rows. A result without rows
        // therefore yields no column names.
        if (!cols) {
            cols = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < n; ++i) cols->emplace_back(sqlite3_column_name(st, i));
        }
        std::vector<Value> vs;
        vs.reserve(n);
        for (int i = 0; i < n; ++i) vs.push_back(readColumn(st, i));
        rows.emplace_back(cols, std::move(vs));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return rows;
}

// Fills records from free-form SQL by matching column names, so the order of the columns does not
// matter. Fields the result does not mention keep the value that append gave them.
Status Session::selectInto(const MappingBase& m, std::string_view sql, const std::vector<Value>& args,
                           const std::function<void*()>& append) {
    std::vector<const FieldInfo*> fields;
    bool first = true;
    return run(*conn_, std::string(sql), args, [&](sqlite3_stmt* st) -> Status {
        int n = sqlite3_column_count(st);
        if (first) {
            first = false;
            // Looked up once at the first row; a null entry marks a column without a field, which
            // is passed over for each row.
            for (int i = 0; i < n; ++i) fields.push_back(m.FieldByColumn(sqlite3_column_name(st, i)));
        }
        // The record is appended before it is filled, so after a conversion error the caller's
        // list ends with a partly filled one.
        void* rec = append();
        for (int i = 0; i < n; ++i) {
            if (!fields[i]) continue;
            auto r = fields[i]->set(rec, readColumn(st, i));
            if (!r) return Fail(fmt::format("sql: reading {}: {}", fields[i]->column, r.error()));
        }
        return {};
    });
}

Query Session::Table(std::string name) { return Query(this, std::move(name), nullptr); }

std::expected<bool, Error> Session::HasTable(std::string_view table) {
    auto rows = Rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(table));
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
}

std::expected<std::vector<std::string>, Error> Session::TableColumns(std::string_view table) {
    auto rows = RowsValues("PRAGMA table_info(" + quoteIdent(table) + ")", {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> out;
    for (const auto& r : *rows) {
        auto name = r.Get<std::string>("name");
        if (!name) return std::unexpected(name.error());
        out.push_back(*name);
    }
    return out;
}

namespace {
// The change time is overwritten on each call, while the creation time is set only on insert and
// only if still empty, so a record that brings its own keeps it.
void setStamps(const MappingBase& m, void* rec, bool inserting, Time now) {
    for (const auto& f : m.Fields()) {
        if (f.stamp == Stamp::Updated || (inserting && f.stamp == Stamp::Created)) {
            if (f.stamp == Stamp::Updated || f.empty(rec)) {
                // Through the stored text, so that any time type the field has takes it.
                if (auto r = f.set(rec, FormatTime(now)); !r)
                    throw std::logic_error(fmt::format("sql: time stamp {}: {}", f.name, r.error()));
            }
        }
    }
}
}  // namespace

// Stamps the record, inserts it and writes a generated key back into it. The stamps stay in the
// record even if the insert then fails.
Status Session::insertOne(const MappingBase& m, std::string_view table, void* rec) {
    setStamps(m, rec, true, Now());
    const FieldInfo* pk = m.PrimaryKey();
    // An empty key is left out of the statement so that SQLite assigns one.
    bool withKey = pk && !pk->empty(rec);
    std::vector<Value> args;
    args.reserve(m.Fields().size());
    for (const auto& f : m.Fields()) {
        if (&f == pk && !withKey) continue;
        args.push_back(f.get(rec));
    }
    // Values do not affect the text; the one thing that varies for a mapping and table is whether
    // the key takes part, so a single bit is enough. The columns in the text must skip the same
    // field as the arguments above.
    auto p = prepareOp(*conn_, {&m, std::string(table), OpInsert, withKey ? 1u : 0u}, [&] {
        std::string sql = "INSERT INTO " + quoteIdent(table);
        // Reached when a generated key is the only field; SQL has no form with an empty column
        // list.
        if (args.empty()) return sql + " DEFAULT VALUES";
        std::string cols, marks;
        for (const auto& f : m.Fields()) {
            if (&f == pk && !withKey) continue;
            cols += cols.empty() ? "" : ",";
            cols += f.quoted;
            marks += marks.empty() ? "?" : ",?";
        }
        return sql + " (" + cols + ") VALUES (" + marks + ")";
    });
    if (!p) return std::unexpected(p.error());
    if (auto r = runPrepared(*conn_, *p, args, [](sqlite3_stmt*) -> Status { return {}; }); !r) return r;
    if (pk && !withKey) {
        // The last row id belongs to this connection, so inserts on other connections cannot get
        // in between.
        auto set = pk->set(rec, static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn_->db.getHandle())));
        if (!set) return Fail(set.error());
    }
    return {};
}

// Inserts in batches of multi-row statements and writes generated keys back. Each batch is a
// statement of its own, so outside a transaction a failure leaves earlier batches in the table.
Status Session::insertMany(const MappingBase& m, std::string_view table, std::size_t n,
                           const std::function<void*(std::size_t)>& at) {
    if (n == 0) return {};
    // One time for the whole call, so all records carry the same stamps however many batches it
    // takes.
    Time now = Now();
    const FieldInfo* pk = m.PrimaryKey();
    std::size_t i = 0;
    while (i < n) {
        // A batch of consecutive records that all carry a key, or all leave it to the database.
        bool withKey = pk && !pk->empty(at(i));
        std::vector<const FieldInfo*> fields;
        for (const auto& f : m.Fields())
            if (&f != pk || withKey) fields.push_back(&f);
        if (fields.empty()) {  // only a generated key: one row at a time
            if (auto r = insertOne(m, table, at(i)); !r) return r;
            ++i;
            continue;
        }
        if (fields.size() > kMaxParameters) return Fail("sql: record has more columns than parameters allowed");
        // Each row uses one parameter per field. With a limit of 1000 and 7 fields that would be
        // 142 rows, 994 parameters. The check above ensures at least one row per statement, so the
        // loop always moves on.
        std::size_t perStmt = kMaxParameters / fields.size();
        std::size_t j = i;
        while (j < n && j - i < perStmt && (pk && !pk->empty(at(j))) == withKey) ++j;
        std::size_t rows = j - i;
        std::string row = "(";
        for (std::size_t k = 0; k < fields.size(); ++k) row += k ? ",?" : "?";
        row += ")";
        std::string sql = "INSERT INTO " + quoteIdent(table) + " (" + columnList(fields) + ") VALUES ";
        sql.reserve(sql.size() + rows * (row.size() + 1) + 16);
        std::vector<Value> args;
        args.reserve(rows * fields.size());
        for (std::size_t k = i; k < j; ++k) {
            void* rec = at(k);
            setStamps(m, rec, true, now);
            if (k > i) sql += ',';
            sql += row;
            for (const auto* f : fields) args.push_back(f->get(rec));
        }
        std::vector<std::int64_t> ids;
        if (pk && !withKey) {
            // SQLite does not promise an order for returned rows, which is why the ids are
            // collected first and sorted before they are assigned.
            sql += " RETURNING " + quoteIdent(pk->column);
            ids.reserve(rows);
        }
        auto r = run(*conn_, sql, args, [&](sqlite3_stmt* st) -> Status {
            ids.push_back(sqlite3_column_int64(st, 0));
            return {};
        });
        if (!r) return r;
        if (pk && !withKey) {
            // New row ids grow in the order the rows were inserted.
            if (ids.size() != rows) return Fail("sql: multi-row insert returned a wrong number of ids");
            // For example ids 12, 11, 13 are sorted and go to the first, second and third record
            // of the batch as 11, 12, 13.
            std::sort(ids.begin(), ids.end());
            for (std::size_t k = 0; k < rows; ++k) {
                if (auto s = pk->set(at(i + k), ids[k]); !s) return Fail(s.error());
            }
        }
        i = j;
    }
    return {};
}

namespace {
// The SET part of an update: columns and values by the mode. The key, the creation time and the
// deletion mark are never written; the change time always is.
void setClause(const MappingBase& m, const void* rec, UpdateMode mode, Time now, std::string& sql,
               std::vector<Value>& args) {
    // The mode decides which fields count. NonEmpty leaves out booleans altogether, because false
    // looks the same as not set; NonEmptyAndBools writes them whatever their value. Setting
    // another field back to its empty value takes AllColumns.
    const FieldInfo* pk = m.PrimaryKey();
    bool any = false;
    for (const auto& f : m.Fields()) {
        if (&f == pk || f.stamp == Stamp::Created || f.stamp == Stamp::Deleted) continue;
        Value v;
        if (f.stamp == Stamp::Updated) {
            // The new time goes into the statement only; the record is const here and keeps its
            // old one.
            v = FormatTime(now);
        } else {
            bool write = false;
            switch (mode) {
                case UpdateMode::NonEmpty: write = f.kind != Kind::Boolean && !f.empty(rec); break;
                case UpdateMode::NonEmptyAndBools: write = f.kind == Kind::Boolean || !f.empty(rec); break;
                case UpdateMode::AllColumns: write = true; break;
            }
            if (!write) continue;
            v = f.get(rec);
        }
        sql += any ? "," : "";
        sql += quoteIdent(f.column) + "=?";
        args.push_back(std::move(v));
        any = true;
    }
    if (!any) {
        // Nothing to write: still touch the row so that the count says whether it exists.
        std::string col = pk ? pk->column : m.Fields().front().column;
        // Setting a column to itself changes nothing, but SQLite counts each matched row as
        // changed, so the caller still gets 1 or 0. A mapping without a key needs at least one
        // field for this.
        sql += quoteIdent(col) + "=" + quoteIdent(col);
    }
}
}  // namespace

// Returns 0 when no row has the id or when the row carries a deletion mark; neither is an error
// here.
std::expected<std::int64_t, Error> Session::updateByID(const MappingBase& m, std::string_view table, const void* rec,
                                                       UpdateMode mode) {
    const FieldInfo* pk = m.PrimaryKey();
    if (!pk) return Fail("sql: update by id of a record without a key");
    std::string sql = "UPDATE " + quoteIdent(table) + " SET ";
    std::vector<Value> args;
    setClause(m, rec, mode, Now(), sql, args);
    sql += " WHERE " + quoteIdent(pk->column) + "=?";
    // The key is added after the SET values because its placeholder comes last in the text.
    args.push_back(pk->get(rec));
    if (const FieldInfo* d = m.StampField(Stamp::Deleted)) sql += " AND " + quoteIdent(d->column) + " IS NULL";
    return execChanges(*conn_, sql, args);
}

// Creates the table, or adds the columns it lacks, then makes the indexes. Existing columns are
// left alone even if their declaration has changed, and columns unknown to the mapping stay.
Status Session::createOrExtend(const MappingBase& m, std::string_view table) {
    // SQLite's ADD COLUMN allows neither PRIMARY KEY nor UNIQUE, so both are dropped when adding:
    // a missing key column is refused below, and uniqueness comes from a separate index. An added
    // NOT NULL column needs a default other than NULL, or SQLite refuses it.
    auto columnDef = [](const FieldInfo& f, bool adding) {
        std::string d = quoteIdent(f.column) + " " + f.sqlType;
        if (f.primaryKey && !adding) {
            d += " PRIMARY KEY";
            if (f.autoIncrement) d += " AUTOINCREMENT";
        }
        if (f.notNull) d += " NOT NULL";
        if (f.defaultSQL) d += " DEFAULT " + *f.defaultSQL;
        if (f.unique && !adding) d += " UNIQUE";
        return d;
    };
    // Schema changes are transactional in SQLite, so a failure half-way leaves nothing behind. If
    // the caller has a transaction open, this works inside it and leaves commit or rollback to the
    // caller.
    bool ownTx = !conn_->inTx;
    if (ownTx) {
        // The write lock is taken before looking, so no other process can create the table between
        // the check and the CREATE.
        if (auto b = Begin(TxMode::Write); !b) return b;
    }
    auto body = [&]() -> Status {
        auto has = HasTable(table);
        if (!has) return std::unexpected(has.error());
        if (!*has) {
            std::string sql = "CREATE TABLE " + quoteIdent(table) + " (";
            for (std::size_t i = 0; i < m.Fields().size(); ++i) {
                if (i) sql += ", ";
                sql += columnDef(m.Fields()[i], false);
            }
            sql += ")";
            if (auto r = ExecScript(sql); !r) return r;
        } else {
            auto cols = TableColumns(table);
            if (!cols) return std::unexpected(cols.error());
            for (const auto& f : m.Fields()) {
                if (std::find(cols->begin(), cols->end(), f.column) != cols->end()) continue;
                if (f.primaryKey)
                    return Fail(fmt::format("sql: cannot add key column {} to table {}", f.column, table));
                if (auto r = ExecScript("ALTER TABLE " + quoteIdent(table) + " ADD COLUMN " + columnDef(f, true)); !r)
                    return r;
                if (f.unique) {
                    // Index names are shared across the whole database, so the table is part of
                    // the name.
                    std::string idx = "uix_" + std::string(table) + "_" + f.column;
                    if (auto r = ExecScript("CREATE UNIQUE INDEX IF NOT EXISTS " + quoteIdent(idx) + " ON " +
                                            quoteIdent(table) + " (" + quoteIdent(f.column) + ")");
                        !r)
                        return r;
                }
            }
        }
        // Runs for new and existing tables alike; IF NOT EXISTS makes a repeated call harmless and
        // also adds an index declared later.
        for (const auto& f : m.Fields()) {
            if (!f.index) continue;
            std::string idx = "idx_" + std::string(table) + "_" + f.column;
            if (auto r = ExecScript("CREATE INDEX IF NOT EXISTS " + quoteIdent(idx) + " ON " + quoteIdent(table) +
                                    " (" + quoteIdent(f.column) + ")");
                !r)
                return r;
        }
        return {};
    };
    auto r = body();
    if (!ownTx) return r;
    if (!r) {
        (void)Rollback();
        // The error of the failed step is the one returned; the outcome of the rollback is
        // dropped.
        return r;
    }
    return Commit();
}

// ---------------------------------------------------------------------------------------------
// Query

Query& Query::WhereValues(std::string condition, std::vector<Value> args) {
    // Several conditions are joined with AND when the plan is made. The text goes into the
    // statement as written, so values belong in the arguments.
    conds_.push_back({std::move(condition), std::move(args)});
    return *this;
}

Query& Query::InValues(std::string column, std::vector<Value> values) {
    // Called only for its check: a bad name throws here, at the call that gave it, and not later
    // when the statement is built. The ordering methods do the same.
    quoteIdent(column);
    ins_.push_back({std::move(column), std::move(values)});
    return *this;
}

Query& Query::OrderBy(std::string column) {
    quoteIdent(column);
    orders_.push_back({std::move(column), false});
    return *this;
}

Query& Query::OrderByDesc(std::string column) {
    quoteIdent(column);
    orders_.push_back({std::move(column), true});
    return *this;
}

Query& Query::Limit(std::int64_t n) {
    // A negative number means no limit, as in SQLite; the code that merges split results keeps to
    // that.
    limit_ = n;
    return *this;
}

Query& Query::Distinct() {
    distinct_ = true;
    return *this;
}

Query& Query::Unscoped() {
    // Lifts the filter on the deletion mark. It also changes what a delete does: rows are then
    // really removed instead of marked.
    unscoped_ = true;
    return *this;
}

// The statements a query runs: its WHERE clause and arguments, one per chunk of the split
// in-list (one when nothing needs splitting; none when an in-list is empty).
struct Query::Plan {
    std::vector<std::pair<std::string, std::vector<Value>>> wheres;  // " WHERE ..." (or "") + args
    bool conditioned = false;  // whether the caller gave any condition (the deletion mark aside)
};

// Gathers the conditions from the example, the free conditions, the deletion mark and the
// in-lists. Text and arguments grow in step, because placeholders are matched by position. When
// one in-list does not fit, the plan holds several clauses, and the callers run each and merge the
// results.
std::expected<Query::Plan, Error> Query::plan(const MappingBase* m, const void* example) const {
    Plan p;
    std::string fixed;
    std::vector<Value> args;
    auto addCond = [&](const std::string& c) {
        fixed += fixed.empty() ? "" : " AND ";
        fixed += c;
    };
    if (m && example) {
        for (const auto& f : m->Fields()) {
            // Empty fields and booleans do not take part, as an unset value cannot be told from a
            // wanted empty or false one. To look for false, a written condition is needed.
            if (f.kind == Kind::Boolean || f.empty(example)) continue;
            addCond(quoteIdent(f.column) + "=?");
            args.push_back(f.get(example));
        }
    }
    for (const auto& c : conds_) {
        // The brackets keep a condition with OR together: a=1 OR b=2 followed by AND would
        // otherwise tie the deletion mark to b=2 alone.
        addCond("(" + c.sql + ")");
        args.insert(args.end(), c.args.begin(), c.args.end());
    }
    // Noted before the deletion mark is added, so that the mark alone does not pass for a
    // condition of the caller and let an unrestricted update or delete through.
    p.conditioned = !fixed.empty() || !ins_.empty();
    if (!unscoped_ && m) {
        if (const FieldInfo* d = m->StampField(Stamp::Deleted)) addCond(quoteIdent(d->column) + " IS NULL");
    }
    std::vector<InList> ins = ins_;
    for (auto& in : ins) {
        if (in.values.empty()) return p;  // matches nothing: no statement at all
        // Without this a value repeated in a long list could land in two chunks, and its rows
        // would be returned or counted twice.
        dedupe(in.values);
    }
    auto inClause = [](const std::string& col, std::size_t n) {
        std::string s = quoteIdent(col) + " IN (";
        s.reserve(s.size() + 2 * n + 1);
        for (std::size_t k = 0; k < n; ++k) s += k ? ",?" : "?";
        return s + ")";
    };
    // Every in-list but the longest goes whole into each statement; the longest is split.
    std::size_t longest = 0;
    for (std::size_t i = 0; i < ins.size(); ++i)
        if (ins[i].values.size() > ins[longest].values.size()) longest = i;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        if (i == longest) continue;
        addCond(inClause(ins[i].column, ins[i].values.size()));
        args.insert(args.end(), ins[i].values.begin(), ins[i].values.end());
    }
    if (ins.empty()) {
        if (args.size() > kMaxParameters) return Fail("sql: too many parameters in one statement");
        p.wheres.push_back({fixed.empty() ? "" : " WHERE " + fixed, std::move(args)});
        return p;
    }
    const auto& big = ins[longest].values;
    // At least one parameter must be left for the split list; with none, the step of the loop
    // below would be 0 and it would not end.
    if (args.size() >= kMaxParameters) return Fail("sql: too many parameters in one statement");
    std::size_t room = kMaxParameters - args.size();
    // Each chunk repeats the fixed conditions and takes as many values as still fit. With a limit
    // of 1000, 10 fixed arguments and 2500 values, room is 990 and the chunks have 990, 990 and
    // 520 values.
    for (std::size_t start = 0; start < big.size(); start += room) {
        std::size_t n = std::min(room, big.size() - start);
        std::string w = fixed;
        w += w.empty() ? "" : " AND ";
        w += inClause(ins[longest].column, n);
        std::vector<Value> a = args;
        a.insert(a.end(), big.begin() + static_cast<std::ptrdiff_t>(start),
                 big.begin() + static_cast<std::ptrdiff_t>(start + n));
        p.wheres.push_back({" WHERE " + w, std::move(a)});
    }
    return p;
}

namespace {
std::string orderClause(const std::vector<std::pair<std::string, bool>>& orders) {
    std::string s;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        s += i ? ", " : " ORDER BY ";
        s += quoteIdent(orders[i].first);
        if (orders[i].second) s += " DESC";
    }
    return s;
}

std::vector<std::pair<std::string, bool>> ordersOf(const auto& orders) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& o : orders) out.push_back({o.column, o.desc});
    return out;
}
}  // namespace

// Reads at most one row into the record and says whether there was one. With byExample the record
// also supplies the conditions, and fields left empty take no part. A simple lookup uses a
// statement kept per shape; the rest goes through a plan.
std::expected<bool, Error> Query::get(const MappingBase& m, void* rec, bool byExample) {
    // The common lookup (example fields only, no other clause) runs a statement kept per shape.
    if (conds_.empty() && ins_.empty() && orders_.empty() && !limit_ && m.Fields().size() <= 63) {
        // Bit i stands for field i, hence the bound of 63 fields above. Fields 0 and 2 set give
        // mask 5, and each lookup with these two fields set reuses the same statement.
        std::uint64_t mask = 0;
        std::vector<Value> args;
        const auto& fs = m.Fields();
        if (byExample) {
            for (std::size_t i = 0; i < fs.size(); ++i) {
                if (fs[i].kind == Kind::Boolean || fs[i].empty(rec)) continue;
                mask |= std::uint64_t{1} << i;
                args.push_back(fs[i].get(rec));
            }
            // An example with nothing set finds nothing; without this line it would return the
            // first row of the table.
            if (mask == 0) return false;
        }
        const FieldInfo* soft = unscoped_ ? nullptr : m.StampField(Stamp::Deleted);
        // The key tells apart lookups with and without a deletion mark, which have different texts
        // for the same mask.
        auto p = prepareOp(*s_->conn_, {&m, table_, (byExample ? OpGet : OpFirst) + (soft ? 16 : 0), mask}, [&] {
            std::string sql = "SELECT " + m.SelectList() + " FROM " + quoteIdent(table_);
            std::string where;
            for (std::size_t i = 0; i < fs.size(); ++i) {
                if (!(mask & (std::uint64_t{1} << i))) continue;
                where += where.empty() ? "" : " AND ";
                where += fs[i].quoted + "=?";
            }
            if (soft) {
                where += where.empty() ? "" : " AND ";
                where += soft->quoted + " IS NULL";
            }
            if (!where.empty()) sql += " WHERE " + where;
            // Ordering by the key makes the choice repeatable when several rows match.
            if (m.PrimaryKey()) sql += " ORDER BY " + m.PrimaryKey()->quoted;
            return sql + " LIMIT 1";
        });
        if (!p) return std::unexpected(p.error());
        bool found = false;
        // The record is overwritten while its own values serve as conditions. That works because
        // the bound arguments are copies taken before.
        auto r = runPrepared(*s_->conn_, *p, args, [&](sqlite3_stmt* st) -> Status {
            found = true;
            for (std::size_t i = 0; i < fs.size(); ++i) {
                auto set = fs[i].set(rec, readColumn(st, static_cast<int>(i)));
                if (!set) return Fail(fmt::format("sql: reading {}.{}: {}", table_, fs[i].column, set.error()));
            }
            return {};
        });
        if (!r) return std::unexpected(r.error());
        return found;
    }
    auto plan = this->plan(&m, byExample ? rec : nullptr);
    if (!plan) return std::unexpected(plan.error());
    // Same rule as in the short path: an example that sets nothing matches nothing.
    if (byExample && !plan->conditioned) return false;
    if (plan->wheres.empty()) return false;
    auto fields = allFields(m);
    auto orders = ordersOf(orders_);
    // The key order applies only if the caller asked for none.
    if (orders.empty() && m.PrimaryKey()) orders.push_back({m.PrimaryKey()->column, false});
    std::string head = "SELECT " + columnList(fields) + " FROM " + quoteIdent(table_);
    if (plan->wheres.size() == 1) {
        std::string sql = head + plan->wheres[0].first + orderClause(orders) + " LIMIT 1";
        bool found = false;
        auto r = run(*s_->conn_, sql, plan->wheres[0].second, [&](sqlite3_stmt* st) -> Status {
            found = true;
            return fill(m, rec, st, fields);
        });
        if (!r) return std::unexpected(r.error());
        return found;
    }
    // Split in-list: the first row of each chunk, then the first of those.
    std::vector<std::vector<Value>> best;
    // One row per chunk is enough, since the first row overall is also the first of the chunk it
    // lies in.
    for (const auto& [w, a] : plan->wheres) {
        auto r = run(*s_->conn_, head + w + orderClause(orders) + " LIMIT 1", a, [&](sqlite3_stmt* st) -> Status {
            std::vector<Value> row;
            for (int i = 0; i < static_cast<int>(fields.size()); ++i) row.push_back(readColumn(st, i));
            best.push_back(std::move(row));
            return {};
        });
        if (!r) return std::unexpected(r.error());
    }
    if (best.empty()) return false;
    std::vector<std::pair<std::size_t, bool>> keys;
    for (const auto& [col, desc] : orders) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i]->column == col) keys.push_back({i, desc});
    }
    // Compares by the order columns in turn and goes to the next only on a tie. A descending
    // column flips the result. Rows equal in all of them compare as not less, as min_element
    // requires, and then the earlier chunk wins.
    auto less = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
        for (auto [i, desc] : keys) {
            int c = compareValues(a[i], b[i]);
            if (c != 0) return desc ? c > 0 : c < 0;
        }
        return false;
    };
    auto& first = *std::min_element(best.begin(), best.end(), less);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto s = fields[i]->set(rec, std::move(first[i]));
        if (!s) return Fail(fmt::format("sql: reading {}.{}: {}", m.TableName(), fields[i]->column, s.error()));
    }
    return true;
}

// Appends a record per matching row. An example that sets nothing gives no rows, and so does an
// empty in-list; neither is an error.
Status Query::find(const MappingBase& m, const void* example, const std::function<void*()>& append) {
    auto plan = this->plan(&m, example);
    if (!plan) return std::unexpected(plan.error());
    if (example && !plan->conditioned) return {};
    auto fields = allFields(m);
    auto orders = ordersOf(orders_);
    std::string head = "SELECT " + columnList(fields) + " FROM " + quoteIdent(table_);
    std::string tail = orderClause(orders);
    // With a single statement SQLite does the ordering and the limit, and rows go straight into
    // records.
    if (plan->wheres.size() == 1) {
        if (limit_) tail += " LIMIT " + std::to_string(*limit_);
        return run(*s_->conn_, head + plan->wheres[0].first + tail, plan->wheres[0].second,
                   [&](sqlite3_stmt* st) -> Status { return fill(m, append(), st, fields); });
    }
    std::vector<std::vector<Value>> rows;
    // Split case: the rows of all chunks are held in memory as plain values, without a limit,
    // because which ones survive is known only after sorting them together. No record is appended
    // before that.
    for (const auto& [w, a] : plan->wheres) {
        auto r = run(*s_->conn_, head + w + tail, a, [&](sqlite3_stmt* st) -> Status {
            std::vector<Value> row;
            row.reserve(fields.size());
            for (int i = 0; i < static_cast<int>(fields.size()); ++i) row.push_back(readColumn(st, i));
            rows.push_back(std::move(row));
            return {};
        });
        if (!r) return r;
    }
    if (!orders.empty()) {
        std::vector<std::pair<std::size_t, bool>> keys;
        for (const auto& [col, desc] : orders) {
            bool found = false;
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i]->column == col) {
                    keys.push_back({i, desc});
                    found = true;
                }
            // The merge can compare only columns it has read, so ordering by one outside the
            // mapping works with a single statement but fails here.
            if (!found) return Fail(fmt::format("sql: cannot order a split in-list by {}", col));
        }
        std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
            for (auto [i, desc] : keys) {
                int c = compareValues(a[i], b[i]);
                if (c != 0) return desc ? c > 0 : c < 0;
            }
            return false;
        });
    }
    std::size_t n = rows.size();
    // Applied after the merge, as each chunk alone may hold rows that belong to the first n.
    if (limit_ && *limit_ >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(*limit_));
    for (std::size_t k = 0; k < n; ++k) {
        void* rec = append();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto s = fields[i]->set(rec, std::move(rows[k][i]));
            if (!s) return Fail(fmt::format("sql: reading {}.{}: {}", m.TableName(), fields[i]->column, s.error()));
        }
    }
    return {};
}

// Reads a single column. Duplicates, order and limit are left to SQLite for one statement and
// repeated here when the in-list was split.
std::expected<std::vector<Value>, Error> Query::pluck(std::string column) {
    auto plan = this->plan(model_, nullptr);
    if (!plan) return std::unexpected(plan.error());
    std::string head =
        std::string("SELECT ") + (distinct_ ? "DISTINCT " : "") + quoteIdent(column) + " FROM " + quoteIdent(table_);
    auto orders = ordersOf(orders_);
    std::string tail = orderClause(orders);
    bool split = plan->wheres.size() > 1;
    // With a split list the limit is held back; inside each chunk it could cut off rows that come
    // first once the chunks are merged.
    if (limit_ && !split) tail += " LIMIT " + std::to_string(*limit_);
    std::vector<Value> out;
    for (const auto& [w, a] : plan->wheres) {
        auto r = run(*s_->conn_, head + w + tail, a, [&](sqlite3_stmt* st) -> Status {
            out.push_back(readColumn(st, 0));
            return {};
        });
        if (!r) return std::unexpected(r.error());
    }
    if (split) {
        // DISTINCT works within one statement only, so the same value may come from two chunks.
        if (distinct_) dedupe(out);
        if (!orders.empty()) {
            // Only the plucked column is at hand for sorting, so a split query can be ordered by
            // that column and no other.
            if (orders.size() != 1 || orders[0].first != column)
                return Fail(fmt::format("sql: cannot order a split in-list by {}", orders[0].first));
            bool desc = orders[0].second;
            std::stable_sort(out.begin(), out.end(), [&](const Value& a, const Value& b) {
                int c = compareValues(a, b);
                return desc ? c > 0 : c < 0;
            });
        }
        // Comes last, so that it counts values after duplicates are gone and the order is settled.
        if (limit_ && *limit_ >= 0 && out.size() > static_cast<std::size_t>(*limit_))
            out.resize(static_cast<std::size_t>(*limit_));
    }
    return out;
}

// Adds up the counts of the chunks; an empty in-list has none and gives 0. Limit, Distinct and the
// order have no effect on the number.
std::expected<std::int64_t, Error> Query::Count() {
    auto plan = this->plan(model_, nullptr);
    if (!plan) return std::unexpected(plan.error());
    std::int64_t total = 0;
    for (const auto& [w, a] : plan->wheres) {
        auto r = run(*s_->conn_, "SELECT COUNT(*) FROM " + quoteIdent(table_) + w, a, [&](sqlite3_stmt* st) -> Status {
            total += sqlite3_column_int64(st, 0);
            return {};
        });
        if (!r) return std::unexpected(r.error());
    }
    return total;
}

std::expected<bool, Error> Query::Exists() {
    auto plan = this->plan(model_, nullptr);
    if (!plan) return std::unexpected(plan.error());
    // Stops at the first chunk with a match, so the remaining statements are not run.
    for (const auto& [w, a] : plan->wheres) {
        bool found = false;
        auto r =
            run(*s_->conn_, "SELECT 1 FROM " + quoteIdent(table_) + w + " LIMIT 1", a, [&](sqlite3_stmt*) -> Status {
                found = true;
                return {};
            });
        if (!r) return std::unexpected(r.error());
        if (found) return true;
    }
    return false;
}

// Marks rows as deleted if the mapping has a deletion time and the query is not unscoped;
// otherwise removes them. The plan leaves out rows already marked, so they keep their first
// deletion time and are not counted. Chunks run one by one, so only a surrounding transaction
// makes them all or nothing.
std::expected<std::int64_t, Error> Query::del(const MappingBase* m, const void* example) {
    if (!m) m = model_;
    auto plan = this->plan(m, example);
    if (!plan) return std::unexpected(plan.error());
    if (!plan->conditioned) {
        // An empty record matches nothing, as in lookups; no condition at all is a slip.
        if (example) return 0;
        return Fail("sql: delete without a condition refused");
    }
    const FieldInfo* d = m ? m->StampField(Stamp::Deleted) : nullptr;
    std::int64_t total = 0;
    for (auto& [w, a] : plan->wheres) {
        std::string sql;
        std::vector<Value> args;
        if (d && !unscoped_) {
            sql = "UPDATE " + quoteIdent(table_) + " SET " + quoteIdent(d->column) + "=?" + w;
            // The time goes in front because its placeholder, in the SET part, precedes those of
            // the WHERE clause.
            args.push_back(FormatTime(Session::Now()));
            args.insert(args.end(), a.begin(), a.end());
        } else {
            sql = "DELETE FROM " + quoteIdent(table_) + w;
            args = a;
        }
        auto r = execChanges(*s_->conn_, sql, args);
        if (!r) return r;
        total += *r;
    }
    return total;
}

// Here the record supplies new values only, never conditions; those must come from the query
// itself. An in-list alone counts as one, and an empty in-list updates nothing and returns 0.
std::expected<std::int64_t, Error> Query::update(const MappingBase& m, const void* rec, UpdateMode mode) {
    auto plan = this->plan(&m, nullptr);
    if (!plan) return std::unexpected(plan.error());
    if (!plan->conditioned) return Fail("sql: update without a condition refused");
    std::string set;
    std::vector<Value> setArgs;
    // Built once, so each chunk writes the same values and the same change time.
    setClause(m, rec, mode, Session::Now(), set, setArgs);
    std::int64_t total = 0;
    for (auto& [w, a] : plan->wheres) {
        std::vector<Value> args = setArgs;
        args.insert(args.end(), a.begin(), a.end());
        auto r = execChanges(*s_->conn_, "UPDATE " + quoteIdent(table_) + " SET " + set + w, args);
        if (!r) return r;
        total += *r;
    }
    return total;
}

// Writes exactly the columns given, empty values and NULL included. Unlike update it does not set
// the change time, so a caller who wants that must pass the column too.
std::expected<std::int64_t, Error> Query::Set(const std::vector<std::pair<std::string, Value>>& columns) {
    auto plan = this->plan(model_, nullptr);
    if (!plan) return std::unexpected(plan.error());
    if (!plan->conditioned) return Fail("sql: update without a condition refused");
    if (columns.empty()) return Fail("sql: update without columns");
    std::string set;
    std::vector<Value> setArgs;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        set += i ? "," : "";
        set += quoteIdent(columns[i].first) + "=?";
        setArgs.push_back(columns[i].second);
    }
    std::int64_t total = 0;
    for (auto& [w, a] : plan->wheres) {
        std::vector<Value> args = setArgs;
        args.insert(args.end(), a.begin(), a.end());
        auto r = execChanges(*s_->conn_, "UPDATE " + quoteIdent(table_) + " SET " + set + w, args);
        if (!r) return r;
        total += *r;
    }
    return total;
}

}  // namespace qrv::platform::sql
