// A thin owning layer over the SQLite C library for the account store: a
// connection (Conn) and a prepared statement (Stmt) that close themselves,
// and SQLite's failures as error values (SqliteError, with the result code
// callers classify on). A Conn and its statements belong to one thread at a
// time; different Conns may be used from different threads at once.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace local::state::store {

// The payload of an error that SQLite reported: its extended result code
// and its message. PrimaryCode is the code without the extended bits.
struct SqliteError {
  int Code = 0;
  std::string Text;
  int PrimaryCode() const { return Code & 0xff; }
};

// "<message> (<code>)" carrying a SqliteError; find it with
// errors::As<SqliteError>.
errors::Error NewSqliteError(int code, std::string_view message);

class Conn;

// A prepared statement. Bind* take 1-based parameter indexes, as SQLite
// does. Step runs it one row further. Move-only; finalised on destruction.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  errors::Status BindText(int index, std::string_view value);
  // Binds bytes as a blob; empty bytes stay an empty blob, never NULL.
  errors::Status BindBlob(int index, std::string_view value);

  // True when a row is ready to read, false when the statement is done.
  errors::Result<bool> Step();
  // Runs the statement to its end, ignoring any rows.
  errors::Status Exec();

  bool ColumnIsNull(int index) const;
  int64_t ColumnInt64(int index) const;
  // Text or blob content of the column as bytes ("" for NULL).
  std::string ColumnBytes(int index) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  errors::Error LastError(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One database connection. While a call runs, the connection waits for
// other processes' locks until the context set with SetContext ends or
// max_busy_wait has passed, whichever comes first; then the call fails with
// SQLITE_BUSY.
class Conn {
 public:
  // Opens (creating when missing) the database file at path. A new file is
  // made with mode 0600 before SQLite opens it. Fails with the system's or
  // SQLite's error.
  static errors::Result<Conn> Open(const std::string& path,
                                   std::chrono::milliseconds max_busy_wait);

  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  errors::Result<Stmt> Prepare(std::string_view sql);
  // Prepares and runs one statement without parameters.
  errors::Status Exec(std::string_view sql);

  // The context that bounds waiting for locks, until the next call.
  void SetContext(ctx::Context c);

  // Whether SQLite has an open transaction on this connection.
  bool InTransaction() const;

 private:
  struct Busy {
    ctx::Context c;
    std::chrono::milliseconds max_wait{0};
    std::chrono::steady_clock::time_point since;  // first busy answer of this wait
  };
  static int OnBusy(void* arg, int attempts);

  sqlite3* db_ = nullptr;
  // Boxed so the busy handler's pointer survives moves of the Conn.
  std::unique_ptr<Busy> busy_;
};

}  // namespace local::state::store
