#include "local/state/store/sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "errors/syserr.h"
#include "sysfd/sysfd.h"

namespace local::state::store {
namespace {

constexpr mode_t kFileMode = 0600;

// Statements of the store are small; longer texts are a programming error
// that SQLite would reject anyway.
int SqlSize(std::string_view sql) { return static_cast<int>(sql.size()); }

// Pointer to the bytes of s that SQLite accepts for an empty value too: a
// null pointer would bind NULL instead of an empty text or blob.
const char* NonNullData(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

}  // namespace

errors::Error NewSqliteError(int code, std::string_view message) {
  SqliteError e{.Code = code, .Text = std::string(message)};
  std::string text = std::string(message) + " (" + std::to_string(code) + ")";
  return errors::MakeWithMessage(std::move(e), std::move(text));
}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

errors::Error Stmt::LastError(int rc) const {
  // The connection's message belongs to the last failing call; fall back to
  // the code's generic text when it does not match.
  const int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) == (rc & 0xff)) return NewSqliteError(ext, sqlite3_errmsg(db_));
  return NewSqliteError(rc, sqlite3_errstr(rc));
}

errors::Status Stmt::BindText(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, NonNullData(value), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Stmt::BindBlob(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_blob64(stmt_, index, NonNullData(value), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errors::Fail(LastError(rc));
}

errors::Status Stmt::Exec() {
  while (true) {
    auto row = Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) return {};
  }
}

bool Stmt::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t Stmt::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Stmt::ColumnBytes(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

errors::Result<Conn> Conn::Open(const std::string& path, std::chrono::milliseconds max_busy_wait) {
  // SQLite would create the file with 0644 under the umask; the accounts are
  // private, so the file exists with 0600 before SQLite sees it.
  sysfd::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd) return errors::Fail(errors::PathErrno("open", path, errno));
  fd.Reset();

  Conn conn;
  conn.busy_ = std::make_unique<Busy>();
  conn.busy_->max_wait = max_busy_wait;
  const int rc = sqlite3_open_v2(path.c_str(), &conn.db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto err = conn.db_ != nullptr
                   ? NewSqliteError(sqlite3_extended_errcode(conn.db_), sqlite3_errmsg(conn.db_))
                   : NewSqliteError(rc, sqlite3_errstr(rc));
    return errors::Fail(err);
  }
  sqlite3_extended_result_codes(conn.db_, 1);
  sqlite3_busy_handler(conn.db_, &Conn::OnBusy, conn.busy_.get());
  return conn;
}

Conn::Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)), busy_(std::move(o.busy_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    busy_ = std::move(o.busy_);
  }
  return *this;
}

Conn::~Conn() { sqlite3_close_v2(db_); }

errors::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), SqlSize(sql), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return errors::Fail(NewSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
  }
  return Stmt(db_, stmt);
}

errors::Status Conn::Exec(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return errors::Fail(stmt.error());
  return stmt->Exec();
}

void Conn::SetContext(ctx::Context c) { busy_->c = std::move(c); }

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

int Conn::OnBusy(void* arg, int attempts) {
  auto* busy = static_cast<Busy*>(arg);
  // Short sleeps first, since most holders commit within milliseconds.
  const auto pause = std::chrono::milliseconds(std::min(1 << std::min(attempts, 5), 25));
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) busy->since = now;
  if (now - busy->since >= busy->max_wait) return 0;
  return ctx::Sleep(busy->c, pause) ? 1 : 0;
}

}  // namespace local::state::store
