// The database form of the account store: the accounts in an SQLite file,
// one row per account (id, sequence number, JSON document), beside a small
// key and value table for bookkeeping. The store-backed state (load, save
// with a per-account merge) and the export to the state file build on it.
//
// A Store runs one transaction at a time within the process (each on a
// connection of its own); between processes SQLite's file locks apply, and
// "BEGIN IMMEDIATE" keeps two writers from interleaving. Store's methods are
// safe from any thread; a Tx handle belongs to the call that received it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/state/store/sqlite.h"

namespace local::state::store {

// The reserved meta key that holds the schema's version; SetMeta and
// DeleteMeta refuse it.
inline constexpr std::string_view kSchemaVersionKey = "schema_version";
// The schema this code creates and reads.
inline constexpr int64_t kSchemaVersion = 1;

// "store: file is not a readable database (wrong key, wrong mode or
// corrupt)": the file is not a database, is damaged or cannot be read.
const errors::Error& ErrNotReadable();
// "store: database schema is newer than this client supports".
const errors::Error& ErrSchemaTooNew();

// One row of the accounts table.
struct Account {
  std::string ID;
  int64_t Seq = 0;  // fixed for the row's life; new rows get one more than the largest
  std::string Doc;  // the account's JSON document
  friend bool operator==(const Account&, const Account&) = default;
};

// The handle a transaction function receives; valid only inside it. Every
// write fails with "store: write inside View" in a read-only transaction.
class Tx {
 public:
  const ctx::Context& Context() const { return ctx_; }
  bool ReadOnly() const { return read_only_; }

  // All rows in sequence order. Fails with "store: list accounts: <cause>"
  // or "store: scan account: <cause>".
  errors::Result<std::vector<Account>> Accounts();
  // Inserts the account with the next sequence number, or replaces the
  // document of an existing id keeping its number. Fails with "store: put
  // account: <cause>".
  errors::Status Put(std::string_view id, std::string_view doc);
  // Removes the row; an id without a row is no error. Fails with "store:
  // delete account: <cause>".
  errors::Status Delete(std::string_view id);
  // The value under key, or nothing when there is no row (no error). Fails
  // with "store: read meta \"<key>\": <cause>".
  errors::Result<std::optional<std::string>> Meta(std::string_view key);
  // Fails with "store: meta key \"schema_version\" is reserved" or "store:
  // set meta \"<key>\": <cause>".
  errors::Status SetMeta(std::string_view key, std::string_view value);
  // Removing a missing key is no error. Fails as SetMeta, "store: delete
  // meta ...".
  errors::Status DeleteMeta(std::string_view key);

 private:
  friend class Store;
  Tx(ctx::Context c, Conn& conn, bool read_only)
      : ctx_(std::move(c)), conn_(conn), read_only_(read_only) {}
  errors::Status CheckWritable() const;

  ctx::Context ctx_;
  Conn& conn_;
  const bool read_only_;
};

using TxFunc = std::function<errors::Status(Tx&)>;

struct Options {
  // How long a statement waits for another process's lock before failing
  // with SQLite's "database is locked" (the context may end it sooner).
  std::chrono::milliseconds BusyTimeout{10'000};
};

class Store {
 public:
  // Opens the database at path, creating the file (mode 0600) and the
  // tables when missing. Fails with ErrNotReadable (wrapped with SQLite's
  // error) for a file that is not a readable database, ErrSchemaTooNew for a
  // schema of a later version, or the system's error. The directory must
  // exist.
  static errors::Result<std::shared_ptr<Store>> Open(const ctx::Context& c, std::string path,
                                                     Options opts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Runs fn in a write transaction ("BEGIN IMMEDIATE") and commits when it
  // returns no error; otherwise, or when the commit fails, rolls back so
  // that nothing of it remains. Returns fn's error, "store: acquire
  // connection: <cause>", "store: BEGIN IMMEDIATE: <cause>" or "store:
  // commit: <cause>"; an error meeting an unreadable file is wrapped with
  // ErrNotReadable ("<sentinel's text>: <cause>").
  errors::Status Tx(const ctx::Context& c, const TxFunc& fn);
  // The same as a read transaction ("BEGIN"); writes through the handle
  // fail.
  errors::Status View(const ctx::Context& c, const TxFunc& fn);

  // Closes the connections; later transactions fail with "store: acquire
  // connection: store is closed". Waits for a running transaction.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}
  errors::Status Run(const ctx::Context& c, std::string_view begin, const TxFunc& fn);
  errors::Result<Conn> Acquire(const ctx::Context& c);
  void Release(Conn conn);

  const std::string path_;
  const Options opts_;
  std::mutex tx_mu_;  // one transaction of this Store at a time
  std::mutex pool_mu_;
  std::vector<Conn> idle_;  // guarded by pool_mu_
  bool closed_ = false;     // guarded by pool_mu_
};

// err unchanged, or err wrapped as "<ErrNotReadable>: <err>" when it stems
// from SQLite finding the file not a database or corrupt.
errors::Error Classify(const errors::Error& err);

}  // namespace local::state::store
