// A small RAII layer over SQLite 3: one owned connection, prepared statements with numbered
// parameters and typed, checked column reads, and deferred transactions that roll back when
// they are dropped uncommitted. SQL texts are compile-time constants; values are always bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pelquora::app::library::sql {

// A failure of SQLite: its result code and its own description.
struct SqlError {
  int code = 0;
  std::string message;
  // The file is not a database or its pages are malformed (SQLite's CORRUPT and NOTADB); a
  // busy, locked or unreadable file is not damaged.
  bool is_damaged_file() const;
};
template <class T>
using SqlResult = std::expected<T, SqlError>;
using SqlStatus = SqlResult<void>;

// A SQL text that is a string literal: statements are never assembled from values.
class SqlText {
 public:
  template <std::size_t N>
  consteval SqlText(const char (&text)[N]) : text_(text) {}  // NOLINT: implicit by design
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Connection;

// What a connection has met of its file's damage, shared with its statements.
struct FileHealth {
  bool damaged = false;
  std::string message;  // SQLite's description of the first damage met
  void note(const SqlError& error) {
    if (damaged || !error.is_damaged_file()) return;
    damaged = true;
    message = error.message;
  }
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ...
  SqlStatus bind(int index, int64_t value);
  SqlStatus bind(int index, double value);
  SqlStatus bind(int index, std::string_view text);
  SqlStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlStatus bind_null(int index);
  // A file name's own bytes: TEXT when they are valid UTF-8 (the form rows always had), else a
  // BLOB of the same bytes, so no two names share a value and the stored name reaches the file.
  SqlStatus bind_file_bytes(int index, std::string_view bytes);
  SqlStatus bind(int index, const std::optional<std::string>& text);
  SqlStatus bind(int index, const std::optional<int64_t>& value);
  SqlStatus bind(int index, const std::optional<double>& value);

  // One step: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps to the end, ignoring rows.
  SqlStatus run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Column reads (from 0). Each refuses a value of another storage class with an error that
  // names the column; text must be valid UTF-8.
  bool is_null(int column) const;
  SqlResult<int64_t> integer(int column) const;
  SqlResult<std::optional<int64_t>> optional_integer(int column) const;
  SqlResult<double> real(int column) const;  // REAL or INTEGER
  SqlResult<std::optional<double>> optional_real(int column) const;
  SqlResult<std::string> text(int column) const;
  SqlResult<std::optional<std::string>> optional_text(int column) const;
  // What bind_file_bytes stored: the bytes of a TEXT or BLOB value.
  SqlResult<std::string> file_bytes(int column) const;
  SqlResult<std::optional<std::string>> optional_file_bytes(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<FileHealth> health)
      : db_(db), stmt_(stmt), health_(std::move(health)) {}
  SqlError error(int code) const;
  SqlError type_error(int column, const char* wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<FileHealth> health_;
};

class Connection {
 public:
  // Opens read-write, creating the file, with URI names and without SQLite's own mutex: the
  // owner serialises every use.
  static SqlResult<Connection> open(const std::filesystem::path& path);
  // Opens an existing file read-only and immutable (no locks, no "-wal" or "-shm" file is ever
  // made beside it, whatever its journal mode), without SQLite's own mutex. The path is only a
  // path (percent-encoded into the URI that sets the flag); one that is not valid UTF-8 or holds
  // a NUL is refused. Changes made by another program while it is open are not seen.
  static SqlResult<Connection> open_read_only(const std::filesystem::path& path);

  // A closed connection: every statement is answered with an error.
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before it fails as busy.
  void set_busy_timeout(int milliseconds);
  SqlStatus execute_batch(SqlText sql);
  SqlResult<Statement> prepare(SqlText sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Rows changed through this connection since it was opened: it moves with every write.
  int64_t total_changes() const;
  bool in_transaction() const;
  // Whether any statement of this connection was answered that its file is damaged (SQLite's
  // CORRUPT or NOTADB), and SQLite's words for the first such answer.
  const FileHealth& health() const { return *health_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqlError closed_error() const;
  sqlite3* db_ = nullptr;
  std::shared_ptr<FileHealth> health_ = std::make_shared<FileHealth>();
};

// A count or size as SQLite's signed 64-bit integer, saturated at INT64_MAX.
constexpr int64_t saturating_int64(uint64_t v) {
  return v > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(v);
}

// "BEGIN DEFERRED" ... "COMMIT"; dropped before a successful commit, it rolls back when the
// connection is still inside a transaction (a failing rollback is ignored).
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  SqlStatus commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  void rollback();
  Connection* connection_ = nullptr;
};

}  // namespace pelquora::app::library::sql
