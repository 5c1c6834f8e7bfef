#include "local/state/store/store.h"

#include <charconv>
#include <utility>

#include "errors/syserr.h"

namespace local::state::store {
namespace {

constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";
constexpr std::string_view kBeginRead = "BEGIN";
// How long a rollback may take; it runs even when the caller's context has
// ended, since a connection left inside a transaction must not be reused.
constexpr auto kRollbackTimeout = std::chrono::seconds(10);

constexpr std::string_view kListAccounts = "SELECT id, seq, doc FROM accounts ORDER BY seq";
// A new id gets one more than the largest number present; an existing one
// keeps its number and only takes the new document.
constexpr std::string_view kPutAccount =
    "\nINSERT INTO accounts(id, seq, doc)"
    "\nVALUES(?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM accounts), ?)"
    "\nON CONFLICT(id) DO UPDATE SET doc = excluded.doc";
constexpr std::string_view kDeleteAccount = "DELETE FROM accounts WHERE id = ?";
constexpr std::string_view kReadMeta = "SELECT v FROM meta WHERE k = ?";
constexpr std::string_view kSetMeta =
    "INSERT INTO meta(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";
constexpr std::string_view kDeleteMeta = "DELETE FROM meta WHERE k = ?";

constexpr std::string_view kCreateAccounts =
    "CREATE TABLE IF NOT EXISTS accounts("
    "id TEXT NOT NULL PRIMARY KEY, seq INTEGER NOT NULL, doc BLOB NOT NULL)";
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta(k TEXT NOT NULL PRIMARY KEY, v TEXT NOT NULL)";

const errors::Error& ErrClosed() {
  static const errors::Error err = errors::New("store is closed");
  return err;
}

const errors::Error& ErrWriteInView() {
  static const errors::Error err = errors::New("store: write inside View");
  return err;
}

errors::Error ReservedKey(std::string_view key) {
  return errors::Errorf("store: meta key %q is reserved", std::string(key));
}

// Runs one statement with text parameters bound in order.
errors::Status ExecWith(Conn& conn, std::string_view sql,
                        std::initializer_list<std::string_view> texts) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return errors::Fail(stmt.error());
  int i = 1;
  for (std::string_view t : texts) {
    if (auto b = stmt->BindText(i++, t); !b) return b;
  }
  return stmt->Exec();
}

errors::Result<std::optional<std::string>> ReadMeta(Conn& conn, std::string_view key) {
  auto stmt = conn.Prepare(kReadMeta);
  if (!stmt) return errors::Fail(stmt.error());
  if (auto b = stmt->BindText(1, key); !b) return errors::Fail(b.error());
  auto row = stmt->Step();
  if (!row) return errors::Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->ColumnBytes(0));
}

// Rolls back, bounded by a context of its own. Returns false when the
// connection may still be inside a transaction and must be dropped.
bool Rollback(Conn& conn, const ctx::Context& c) {
  auto [rc, cancel] = ctx::Detached(c, kRollbackTimeout);
  conn.SetContext(rc);
  auto st = conn.Exec("ROLLBACK");
  cancel();
  // A failed statement may already have ended the transaction.
  return st.has_value() || !conn.InTransaction();
}

// Creates the tables and checks the schema's version.
errors::Status Setup(Conn& conn) {
  if (auto st = conn.Exec(kBeginWrite); !st) return st;
  auto body = [&]() -> errors::Status {
    if (auto st = conn.Exec(kCreateAccounts); !st) return st;
    if (auto st = conn.Exec(kCreateMeta); !st) return st;
    auto v = ReadMeta(conn, kSchemaVersionKey);
    if (!v) return errors::Fail(v.error());
    if (!*v) {
      return ExecWith(conn, kSetMeta, {kSchemaVersionKey, std::to_string(kSchemaVersion)});
    }
    int64_t n = 0;
    const auto [end, ec] = std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
    if (ec != std::errc() || end != (*v)->data() + (*v)->size() || n < 1) {
      return errors::Fail(errors::Errorf("store: unrecognised schema version %q", **v));
    }
    if (n > kSchemaVersion) return errors::Fail(ErrSchemaTooNew());
    return {};
  };
  auto st = body();
  if (st) st = conn.Exec("COMMIT");
  if (!st) (void)Rollback(conn, ctx::Background());
  return st;
}

}  // namespace

const errors::Error& ErrNotReadable() {
  static const errors::Error err =
      errors::New("store: file is not a readable database (wrong key, wrong mode or corrupt)");
  return err;
}

const errors::Error& ErrSchemaTooNew() {
  static const errors::Error err =
      errors::New("store: database schema is newer than this client supports");
  return err;
}

errors::Error Classify(const errors::Error& err) {
  if (!err || errors::Is(err, ErrNotReadable())) return err;
  if (auto e = errors::As<SqliteError>(err)) {
    if (e->PrimaryCode() == SQLITE_NOTADB || e->PrimaryCode() == SQLITE_CORRUPT) {
      return errors::Errorf("%w: %w", ErrNotReadable(), err);
    }
  }
  return err;
}

errors::Status Tx::CheckWritable() const {
  if (read_only_) return errors::Fail(ErrWriteInView());
  return {};
}

errors::Result<std::vector<Account>> Tx::Accounts() {
  auto list_failed = [](const errors::Error& e) {
    return errors::Fail(errors::Errorf("store: list accounts: %w", e));
  };
  auto stmt = conn_.Prepare(kListAccounts);
  if (!stmt) return list_failed(stmt.error());
  std::vector<Account> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return list_failed(row.error());
    if (!*row) return out;
    if (stmt->ColumnIsNull(0) || stmt->ColumnIsNull(1)) {
      return errors::Fail(errors::Errorf("store: scan account: %w",
                                         errors::New("converting NULL to string is unsupported")));
    }
    out.push_back(Account{
        .ID = stmt->ColumnBytes(0), .Seq = stmt->ColumnInt64(1), .Doc = stmt->ColumnBytes(2)});
  }
}

errors::Status Tx::Put(std::string_view id, std::string_view doc) {
  if (auto w = CheckWritable(); !w) return w;
  auto st = [&]() -> errors::Status {
    auto stmt = conn_.Prepare(kPutAccount);
    if (!stmt) return errors::Fail(stmt.error());
    if (auto b = stmt->BindText(1, id); !b) return b;
    if (auto b = stmt->BindBlob(2, doc); !b) return b;
    return stmt->Exec();
  }();
  if (!st) return errors::Fail(errors::Errorf("store: put account: %w", st.error()));
  return {};
}

errors::Status Tx::Delete(std::string_view id) {
  if (auto w = CheckWritable(); !w) return w;
  if (auto st = ExecWith(conn_, kDeleteAccount, {id}); !st) {
    return errors::Fail(errors::Errorf("store: delete account: %w", st.error()));
  }
  return {};
}

errors::Result<std::optional<std::string>> Tx::Meta(std::string_view key) {
  auto v = ReadMeta(conn_, key);
  if (!v)
    return errors::Fail(errors::Errorf("store: read meta %q: %w", std::string(key), v.error()));
  return v;
}

errors::Status Tx::SetMeta(std::string_view key, std::string_view value) {
  if (key == kSchemaVersionKey) return errors::Fail(ReservedKey(key));
  if (auto w = CheckWritable(); !w) return w;
  if (auto st = ExecWith(conn_, kSetMeta, {key, value}); !st) {
    return errors::Fail(errors::Errorf("store: set meta %q: %w", std::string(key), st.error()));
  }
  return {};
}

errors::Status Tx::DeleteMeta(std::string_view key) {
  if (key == kSchemaVersionKey) return errors::Fail(ReservedKey(key));
  if (auto w = CheckWritable(); !w) return w;
  if (auto st = ExecWith(conn_, kDeleteMeta, {key}); !st) {
    return errors::Fail(errors::Errorf("store: delete meta %q: %w", std::string(key), st.error()));
  }
  return {};
}

errors::Result<std::shared_ptr<Store>> Store::Open(const ctx::Context& c, std::string path,
                                                   Options opts) {
  std::shared_ptr<Store> s(new Store(std::move(path), opts));
  auto conn = s->Acquire(c);
  if (!conn) return errors::Fail(Classify(conn.error()));
  conn->SetContext(c);
  if (auto st = Setup(*conn); !st) return errors::Fail(Classify(st.error()));
  s->Release(std::move(*conn));
  return s;
}

Store::~Store() { Close(); }

errors::Result<Conn> Store::Acquire(const ctx::Context& c) {
  if (auto e = c.Err()) return errors::Fail(e);
  {
    std::lock_guard lock(pool_mu_);
    if (closed_) return errors::Fail(ErrClosed());
    if (!idle_.empty()) {
      Conn conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return Conn::Open(path_, opts_.BusyTimeout);
}

void Store::Release(Conn conn) {
  conn.SetContext(ctx::Background());
  std::lock_guard lock(pool_mu_);
  if (!closed_) idle_.push_back(std::move(conn));
}

void Store::Close() {
  std::lock_guard tx_lock(tx_mu_);
  std::vector<Conn> conns;
  {
    std::lock_guard lock(pool_mu_);
    closed_ = true;
    conns.swap(idle_);
  }
}

errors::Status Store::Tx(const ctx::Context& c, const TxFunc& fn) {
  return Run(c, kBeginWrite, fn);
}

errors::Status Store::View(const ctx::Context& c, const TxFunc& fn) {
  return Run(c, kBeginRead, fn);
}

errors::Status Store::Run(const ctx::Context& c, std::string_view begin, const TxFunc& fn) {
  std::lock_guard tx_lock(tx_mu_);
  auto conn = Acquire(c);
  if (!conn) {
    return errors::Fail(Classify(errors::Errorf("store: acquire connection: %w", conn.error())));
  }
  conn->SetContext(c);
  if (auto st = conn->Exec(begin); !st) {
    Release(std::move(*conn));
    return errors::Fail(Classify(errors::Errorf("store: %s: %w", std::string(begin), st.error())));
  }

  // From here on the transaction is open: every way out that does not
  // commit rolls back, an exception from fn included, and a connection
  // whose rollback failed is dropped instead of going back to the pool.
  struct Guard {
    Store* store;
    Conn* conn;
    const ctx::Context& c;
    bool done = false;
    ~Guard() {
      if (!done && !Rollback(*conn, c)) return;  // dropped with conn
      store->Release(std::move(*conn));
    }
  } guard{this, &*conn, c};

  store::Tx handle(c, *conn, begin == kBeginRead);
  if (auto st = fn(handle); !st) return errors::Fail(Classify(st.error()));
  if (auto st = conn->Exec("COMMIT"); !st) {
    return errors::Fail(Classify(errors::Errorf("store: commit: %w", st.error())));
  }
  guard.done = true;
  return {};
}

}  // namespace local::state::store
