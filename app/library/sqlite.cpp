/*
 * Wraps SQLite handles so that failures come back as values and handles are released by
 * destructors. A Connection owns the database handle and compiles SQL into Statements, which are
 * bound, stepped and read column by column. A Connection and its Statements share one FileHealth,
 * which keeps the first sign of file damage that SQLite reports to either. A Transaction only
 * points at its Connection, so that object must stay in place until the transaction ends. A
 * Statement that has been stepped needs a reset before new values are bound.
 */
#include "app/library/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "trevanoke/base/text.h"

namespace pelquora::app::library::sql {

namespace {

// The message belongs to the handle and is replaced by later calls on it, so it is copied here,
// before anything else uses or closes the handle. Without a handle only the code's general text is
// available.
SqlError connection_error(sqlite3* db, int code) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqlError{code, msg ? msg : "unknown SQLite error"};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// An extended code keeps its primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
// which is SQLITE_CORRUPT.
bool SqlError::is_damaged_file() const {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      health_(std::move(other.health_)) {}

// The statement held so far is finalized before its pointer is overwritten, or it would leak. The
// self check keeps a self-move from finalizing the very statement it should keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    health_ = std::move(other.health_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Failures of bind and step pass through here, which is how damage met while reading rows reaches
// the connection's health.
SqlError Statement::error(int code) const {
  SqlError e = connection_error(db_, code);
  if (health_) health_->note(e);
  return e;
}

// Builds, for a NULL in column 2 named size, "Invalid column type Null at index: 2, name: size
// (expected Integer)". It skips the health record, since a mismatch is not file damage.
SqlError Statement::type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqlError{SQLITE_MISMATCH, std::string("Invalid column type ") +
                                       storage_class_name(sqlite3_column_type(stmt_, column)) +
                                       " at index: " + std::to_string(column) + ", name: " +
                                       (name ? name : "?") + " (expected " + wanted + ")"};
}

SqlStatus Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// SQLite turns a NaN into NULL, so such a value reads back as empty through optional_real and is
// refused by real.
SqlStatus Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
// before the statement is stepped.
SqlStatus Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// SQLite never treats a TEXT and a BLOB as equal, so a lookup by file name must bind through this
// method too. A name holding the lone byte 0xE9, for example, is stored as a BLOB.
SqlStatus Statement::bind_file_bytes(int index, std::string_view bytes) {
  if (trevanoke::base::is_valid_utf8(bytes)) return bind(index, bytes);
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlStatus Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlStatus Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
SqlStatus Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}
SqlStatus Statement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

SqlStatus Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// The result of sqlite3_reset is dropped because it only repeats a failure that step has already
// returned. Bindings survive a reset, so they are cleared separately; a parameter left unbound in
// the next run is then NULL, not the previous run's value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

SqlResult<int64_t> Statement::integer(int column) const {
  // The type is tested first because sqlite3_column_int64 converts silently: NULL would read as 0
  // and the text "12abc" as 12.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(type_error(column, "Integer"));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<std::optional<int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  auto v = integer(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
}

SqlResult<double> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return std::unexpected(type_error(column, "Real"));
}

SqlResult<std::optional<double>> Statement::optional_real(int column) const {
  if (is_null(column)) return std::optional<double>();
  auto v = real(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

SqlResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(type_error(column, "Text"));
  }
  // The text is fetched before its byte count, so the count describes the UTF-8 form. Using the
  // count keeps embedded NULs, and the copy is needed because SQLite's pointer lasts only until
  // the next step, reset or finalize.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  // SQLite does not check the encoding of the TEXT it stores, so a bad value is caught here.
  if (!trevanoke::base::is_valid_utf8(s)) {
    return std::unexpected(
        SqlError{SQLITE_MISMATCH, "invalid UTF-8 text at index: " + std::to_string(column)});
  }
  return s;
}

SqlResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto v = text(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

SqlResult<std::string> Statement::file_bytes(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_TEXT) return text(column);
  if (type != SQLITE_BLOB) return std::unexpected(type_error(column, "Text or Blob"));
  // SQLite returns a null pointer for a zero-length BLOB, which becomes an empty string here.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

SqlResult<std::optional<std::string>> Statement::optional_file_bytes(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto v = file_bytes(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// ---- Connection ----

SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; it holds the message and must be closed, so the
    // error is taken first.
    SqlError e = connection_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

SqlResult<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // An encoded NUL (%00) would end the file name early inside SQLite, and a different file could
  // be opened.
  if (name.find('\0') != std::string::npos || !trevanoke::base::is_valid_utf8(name)) {
    return std::unexpected(SqlError{SQLITE_CANTOPEN, "the path is not valid UTF-8 text"});
  }
  // The file is opened as immutable: SQLite then takes no locks and never makes the "-wal" and
  // "-shm" files beside a database in WAL mode (or fails in a folder it cannot write). The URI
  // form is used for that one parameter; every byte of the path but the unreserved ones and "/"
  // is percent-encoded, so the path cannot add parameters of its own.
  std::string uri = "file:";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would be formatted with a minus
    // sign. With the cast, "/a b?.db" gives "file:/a%20b%3F.db" and a two-byte é gives "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", u);
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = connection_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

// The health record moves with the handle, since existing statements go on writing to it. The
// source gets a fresh one because health() dereferences the pointer even on a closed connection.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      health_(std::exchange(other.health_, std::make_shared<FileHealth>())) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    health_ = std::exchange(other.health_, std::make_shared<FileHealth>());
  }
  return *this;
}

// sqlite3_close_v2 puts off the real close until the last statement is finalized, so a Statement
// may outlive its Connection.
Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

SqlError Connection::closed_error() const {
  return SqlError{SQLITE_MISUSE, "the library database is closed"};
}

void Connection::set_busy_timeout(int milliseconds) {
  if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

// Statements run in order and stop at the first failure; outside a transaction, those already
// completed stay in effect.
SqlStatus Connection::execute_batch(SqlText sql) {
  if (!db_) return std::unexpected(closed_error());
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer.
    SqlError e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    health_->note(e);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(SqlText sql) {
  if (!db_) return std::unexpected(closed_error());
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, since the tail pointer is not asked for;
  // several statements belong in execute_batch.
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    SqlError e = connection_error(db_, rc);
    health_->note(e);
    return std::unexpected(std::move(e));
  }
  return Statement(db_, stmt, health_);
}

int64_t Connection::changes() const {
  return db_ ? sqlite3_changes64(db_) : 0;
}

int64_t Connection::total_changes() const {
  return db_ ? sqlite3_total_changes64(db_) : 0;
}

// SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK. It can also roll back by
// itself after some errors, such as a full disk, and this then turns false.
bool Connection::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& connection) {
  // A deferred BEGIN takes no lock, so a busy error can first appear at a later read or write.
  // Inside an open transaction BEGIN fails, and the outer transaction is left as it was.
  auto r = connection.execute_batch("BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

void Transaction::rollback() {
  // ROLLBACK fails when no transaction is open, so it is skipped if SQLite has already undone the
  // work.
  if (connection_ && connection_->in_transaction()) {
    (void)connection_->execute_batch("ROLLBACK");
  }
  connection_ = nullptr;
}

SqlStatus Transaction::commit() {
  if (!connection_) return std::unexpected(SqlError{0, "transaction already ended"});
  auto r = connection_->execute_batch("COMMIT");
  if (!r) {
    // A COMMIT that fails as busy leaves the transaction open, so it is undone here and cannot be
    // retried through this object. The result r keeps the COMMIT's own error, whatever the
    // rollback meets.
    rollback();
    return std::unexpected(r.error());
  }
  // Clearing the pointer makes the destructor's rollback do nothing, so it cannot undo a
  // transaction begun later on the same connection.
  connection_ = nullptr;
  return {};
}

}  // namespace pelquora::app::library::sql
