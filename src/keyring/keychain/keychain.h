// The user's keychain as the keyring code sees it: a store of generic-password
// items (service, account, label, data, accessibility, synchronisable),
// identified by service and account, whose operations answer with numeric
// status codes as the platform's keychain does. Linux has no such keychain,
// so the program keeps its own: a per-user keychain file (FileKeychain,
// 0600 in a 0700 directory, replaced atomically, serialised between
// processes by a lock file). MemoryKeychain keeps the items in memory and
// can be told to answer any status, for tests. OpenDefault is the one place
// that chooses which one the program uses.
//
// Keychains are safe from any thread; each operation is atomic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace keyring::keychain {

// Status codes of keychain operations.
using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;
// An item whose access-control list cannot be read.
inline constexpr OSStatus errSecInvalidItemACL = -67671;

// The keychain's message for a status, or nothing for a status it does not
// know.
std::optional<std::string> StatusMessage(OSStatus status);

// The answer of a keychain operation: its status, and for a failure the
// keychain can explain (a keychain file that cannot be read, written or
// trusted) why, naming the file and what to do. Converts to and from the
// bare status, so code that only needs the status reads it as one.
class Outcome {
 public:
  Outcome(OSStatus status) : status_(status) {}  // NOLINT: a bare status is an outcome
  Outcome(OSStatus status, errors::Error why) : status_(status), why_(std::move(why)) {}
  operator OSStatus() const { return status_; }  // NOLINT
  OSStatus Status() const { return status_; }
  // Nil when the keychain has nothing to add to the status.
  const errors::Error& Why() const { return why_; }

 private:
  OSStatus status_;
  errors::Error why_;
};

// The accessibility value the keyring writes.
inline constexpr std::string_view kAccessibleWhenUnlockedThisDeviceOnly = "ak";

// One generic-password item.
struct Item {
  std::string Service;
  std::string Account;
  std::string Label;
  std::string Data;
  std::string Accessible;  // empty when not set
  bool Synchronizable = false;
  friend bool operator==(const Item&, const Item&) = default;
};

// A set of attributes: as a match, an item matches when it has every
// attribute that is set (the data is a value, never matched); as an item to
// add or as changes, the attributes to write.
struct Attributes {
  std::optional<std::string> Service;
  std::optional<std::string> Account;
  std::optional<std::string> Label;
  std::optional<std::string> Data;
  std::optional<std::string> Accessible;
  std::optional<bool> Synchronizable;

  bool Matches(const Item& item) const;
};

// Each operation takes the caller's context: a keychain that has to wait
// (for another process's write of its file) gives up when it ends.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds an item. errSecDuplicateItem when an item with its service and
  // account exists; errSecParam without a service or an account.
  virtual Outcome Add(const ctx::Context& c, const Attributes& item) = 0;
  // The matching items (the first only with limit_one), in the order they
  // were added. errSecItemNotFound when none matches.
  virtual Outcome Find(const ctx::Context& c, const Attributes& match, bool limit_one,
                       std::vector<Item>* out) = 0;
  // Writes changes into every matching item. errSecItemNotFound when none
  // matches; errSecDuplicateItem when the change would give two items the
  // same service and account.
  virtual Outcome Update(const ctx::Context& c, const Attributes& match,
                         const Attributes& changes) = 0;
  // Deletes every matching item. errSecItemNotFound when none matches.
  virtual Outcome Delete(const ctx::Context& c, const Attributes& match) = 0;
};

// Items in memory. Every operation can be made to answer a given status
// instead (before touching the items), to stand for a user who denies
// access, a locked keychain or a damaged item.
class MemoryKeychain : public Keychain {
 public:
  enum class Op { kAdd, kFind, kUpdate, kDelete };

  Outcome Add(const ctx::Context& c, const Attributes& item) override;
  Outcome Find(const ctx::Context& c, const Attributes& match, bool limit_one,
               std::vector<Item>* out) override;
  Outcome Update(const ctx::Context& c, const Attributes& match,
                 const Attributes& changes) override;
  Outcome Delete(const ctx::Context& c, const Attributes& match) override;

  // Makes every later call of op answer status (errSecSuccess restores the
  // normal behaviour).
  void SetStatus(Op op, OSStatus status);
  // How many times op was called.
  int Calls(Op op) const;
  // A copy of the items.
  std::vector<Item> Items() const;

 private:
  std::optional<OSStatus> Forced(Op op);

  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::map<Op, OSStatus> forced_;
  std::map<Op, int> calls_;
};

// Items in a file of ours: JSON with the data in base64, mode 0600, its
// directory made 0700 when missing, replaced atomically; "<path>.lock"
// serialises processes. Its modes are its only protection, so a file that
// anyone else may read, write or run (mode & 077), a directory that anyone
// else may read or write (mode & 066), and either when another user owns it
// are refused with errSecIO, naming the path and the fix, as ssh refuses a
// private key with loose modes. A file that cannot be read or written gives
// errSecIO; one that is not a keychain file gives errSecDecode and is left
// as it was. Every failure's Why names the file, the system's error or the
// parser's, and what to do. The wait for the lock file ends with the
// caller's context: errSecIO, with the context's error as Why.
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::string path) : path_(std::move(path)) {}

  Outcome Add(const ctx::Context& c, const Attributes& item) override;
  Outcome Find(const ctx::Context& c, const Attributes& match, bool limit_one,
               std::vector<Item>* out) override;
  Outcome Update(const ctx::Context& c, const Attributes& match,
                 const Attributes& changes) override;
  Outcome Delete(const ctx::Context& c, const Attributes& match) override;

  const std::string& Path() const { return path_; }

 private:
  // Runs fn on the items under the lock, taken before c ends; writes them
  // back when fn says so.
  template <class Fn>
  Outcome WithItems(const ctx::Context& c, bool write, Fn&& fn);

  std::string path_;
  std::mutex mu_;  // the lock file serialises processes, this the threads
};

// A keychain file is a few kilobytes; anything near this is not ours.
inline constexpr size_t kMaxKeychainFileBytes = 4 * 1024 * 1024;

// The per-user keychain file: $HOME/Library/Keychains/vdk.keychain.json.
std::string DefaultPath();

// The user's default keychain: the one installed with SetDefault, else the
// per-user keychain file. errSecNoDefaultKeychain when HOME is not set.
std::pair<OSStatus, std::shared_ptr<Keychain>> OpenDefault();
// A keychain by name: the keychain file at that path.
std::pair<OSStatus, std::shared_ptr<Keychain>> Open(std::string_view name);

// Makes OpenDefault give k (null restores the keychain file); for tests.
// Returns the one it replaces.
std::shared_ptr<Keychain> SetDefault(std::shared_ptr<Keychain> k);

}  // namespace keyring::keychain
