/*
 * Implements add, find, update and delete once, as functions on a vector of items, and puts two
 * keychains on top of them. MemoryKeychain runs them on its own vector under a mutex, after
 * looking for a forced status. FileKeychain sends each operation through WithItems, which checks
 * the folder, takes the lock file, loads the whole file, runs the function and, for changes that
 * succeeded, writes the whole file back. OpenDefault hands out the installed keychain if there is
 * one, else a FileKeychain on the path under HOME.
 */
#include "keyring/keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "jsonw/parse_error.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "text/text.h"

namespace keyring::keychain {

std::optional<std::string> StatusMessage(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecIO:
      return "I/O error.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecUserCanceled:
      return "User canceled the operation.";
    case errSecAuthFailed:
      return "The user name or passphrase you entered is not correct.";
    case errSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecNoDefaultKeychain:
      return "A default keychain could not be found.";
    case errSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    case errSecDecode:
      return "Unable to decode the provided data.";
    case errSecInvalidItemACL:
      return "The access control list of the item is not valid.";
    default:
      // An unknown status such as -99999 has no text, which leaves the caller to show the number
      // alone.
      return std::nullopt;
  }
}

// An unset attribute accepts any value, so Service "SSH" alone matches every item of that service,
// and an Attributes with nothing set matches all items. Deleting with such a match empties the
// keychain.
bool Attributes::Matches(const Item& item) const {
  return (!Service || *Service == item.Service) && (!Account || *Account == item.Account) &&
         (!Label || *Label == item.Label) && (!Accessible || *Accessible == item.Accessible) &&
         (!Synchronizable || *Synchronizable == item.Synchronizable);
}

namespace {

// Unset and empty differ here: an unset Label keeps the item's label, while a Label set to ""
// clears it.
void Apply(Item& item, const Attributes& a) {
  if (a.Service) item.Service = *a.Service;
  if (a.Account) item.Account = *a.Account;
  if (a.Label) item.Label = *a.Label;
  if (a.Data) item.Data = *a.Data;
  if (a.Accessible) item.Accessible = *a.Accessible;
  if (a.Synchronizable) item.Synchronizable = *a.Synchronizable;
}

// Label, accessibility and the synchronizable flag are not part of the identity, so two items that
// differ in those alone still collide.
bool SameKey(const Item& a, const Item& b) {
  return a.Service == b.Service && a.Account == b.Account;
}

// The operations on a list of items, shared by both keychains.
OSStatus AddTo(std::vector<Item>& items, const Attributes& a) {
  // Only unset attributes are refused; a service or account set to the empty text is a valid key.
  if (!a.Service || !a.Account) return errSecParam;
  Item item;
  Apply(item, a);
  for (const Item& x : items) {
    if (SameKey(x, item)) return errSecDuplicateItem;
  }
  items.push_back(std::move(item));
  return errSecSuccess;
}

OSStatus FindIn(const std::vector<Item>& items, const Attributes& match, bool limit_one,
                std::vector<Item>* out) {
  // Collected apart from out, so the caller's vector keeps its old content when nothing matches. A
  // null out turns the call into a test for existence.
  std::vector<Item> found;
  for (const Item& x : items) {
    if (!match.Matches(x)) continue;
    found.push_back(x);
    if (limit_one) break;
  }
  if (found.empty()) return errSecItemNotFound;
  if (out != nullptr) *out = std::move(found);
  return errSecSuccess;
}

OSStatus UpdateIn(std::vector<Item>& items, const Attributes& match, const Attributes& changes) {
  // The changes go into a copy that replaces items after the duplicate check, so a refused update
  // leaves no item half changed.
  std::vector<Item> next = items;
  bool any = false;
  for (Item& x : next) {
    if (!match.Matches(x)) continue;
    Apply(x, changes);
    any = true;
  }
  if (!any) return errSecItemNotFound;
  // Changing a key can make matched items collide with each other as well as with untouched ones.
  // With (SSH, /a) and (SSH, /b), matching Service "SSH" and setting Account "/c" turns both into
  // (SSH, /c), and the answer is -25299.
  for (size_t i = 0; i < next.size(); ++i) {
    for (size_t j = i + 1; j < next.size(); ++j) {
      if (SameKey(next[i], next[j])) return errSecDuplicateItem;
    }
  }
  items = std::move(next);
  return errSecSuccess;
}

OSStatus DeleteFrom(std::vector<Item>& items, const Attributes& match) {
  const size_t before = items.size();
  std::erase_if(items, [&](const Item& x) { return match.Matches(x); });
  return items.size() == before ? errSecItemNotFound : errSecSuccess;
}

}  // namespace

// ---- MemoryKeychain ----

std::optional<OSStatus> MemoryKeychain::Forced(Op op) {
  // The caller must hold mu_. The call is counted before the status is looked up, so Calls
  // includes the operations that were forced to fail.
  ++calls_[op];
  auto it = forced_.find(op);
  if (it == forced_.end() || it->second == errSecSuccess) return std::nullopt;
  return it->second;
}

Outcome MemoryKeychain::Add(const ctx::Context&, const Attributes& item) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(Op::kAdd)) return *f;
  return AddTo(items_, item);
}

Outcome MemoryKeychain::Find(const ctx::Context&, const Attributes& match, bool limit_one,
                             std::vector<Item>* out) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(Op::kFind)) return *f;
  return FindIn(items_, match, limit_one, out);
}

Outcome MemoryKeychain::Update(const ctx::Context&, const Attributes& match,
                               const Attributes& changes) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(Op::kUpdate)) return *f;
  return UpdateIn(items_, match, changes);
}

Outcome MemoryKeychain::Delete(const ctx::Context&, const Attributes& match) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(Op::kDelete)) return *f;
  return DeleteFrom(items_, match);
}

void MemoryKeychain::SetStatus(Op op, OSStatus status) {
  std::lock_guard lock(mu_);
  forced_[op] = status;
}

int MemoryKeychain::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  // Looked up with find because operator[] would insert an entry, which a const method cannot do;
  // an operation not yet called counts as 0.
  return it == calls_.end() ? 0 : it->second;
}

std::vector<Item> MemoryKeychain::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// ---- FileKeychain ----

namespace {

// DecodeItems refuses any other number, so raising this makes existing files count as damaged
// unless decoding also accepts the old one.
constexpr int kFileFormatVersion = 1;

// What the user is told; %s are paths, %04o a mode, %d user ids.
constexpr const char kLooseFileFormat[] =
    "permissions %04o for the keychain file %s are too open: it holds the key that seals your "
    "tokens and must be readable and writable by you alone (chmod 600 %s)";
constexpr const char kLooseFolderFormat[] =
    "permissions %04o for the keychain folder %s are too open: only you may read or write it "
    "(chmod 700 %s)";
// Unprotected picks the file or folder text and passes both the same arguments, so each pair must
// keep the same placeholders in the same order: path, owner, caller here; mode, path, quoted path
// above.
constexpr const char kForeignFileFormat[] =
    "the keychain file %s belongs to user %d, not to you (user %d): move it aside and enroll "
    "again";
constexpr const char kForeignFolderFormat[] =
    "the keychain folder %s belongs to user %d, not to you (user %d): move it aside and enroll "
    "again";
constexpr const char kNotAFileFormat[] =
    "the keychain file %s is not a regular file: move it aside and enroll again";
constexpr const char kDamagedFormat[] =
    "the keychain file %s is damaged (%w): restore it from a backup, or move it aside and enroll "
    "again";
// %w takes the underlying error. It comes before the path here but after it in kDamagedFormat, so
// the argument order at the calls differs too.
constexpr const char kUnreadableFormat[] =
    "cannot read the keychain file: %w: make sure it is yours and readable (chmod 600 %s), or "
    "restore it from a backup";
constexpr const char kUnwritableFormat[] =
    "cannot write the keychain file: %w: make sure its folder %s is yours and writable "
    "(chmod 700) and the disk has room";

// A failure of the keychain file: logged, then answered with its reason.
Outcome Failed(OSStatus status, const errors::Error& err) {
  slog::Default().Debug("keychain file failed", logfields::Error(err));
  return Outcome(status, err);
}

// The refusal of a file or folder whose owner or modes let others in; none
// for one that is the user's alone.
errors::Error Unprotected(const struct stat& st, const std::string& path, bool folder) {
  const uid_t me = ::geteuid();
  const std::string quoted = text::ShellQuote(path);
  // Ownership comes before the modes because the chmod that the mode texts advise would fail for
  // someone who does not own the path.
  if (st.st_uid != me) {
    return errors::Errorf(folder ? kForeignFolderFormat : kForeignFileFormat, path,
                          static_cast<int64_t>(st.st_uid), static_cast<int64_t>(me));
  }
  // Drops the file type bits, so the message shows a mode the way chmod takes it, for example
  // 0644.
  const mode_t mode = st.st_mode & 07777;
  // A folder may let others pass through but not list or write it: 0711 & 066 is 0 and passes,
  // 0755 & 066 is 044 and is refused. A file may grant nothing at all, so 0711 & 077 gives 011 and
  // is refused.
  if (folder ? (mode & 066) != 0 : (mode & 077) != 0) {
    return errors::Errorf(folder ? kLooseFolderFormat : kLooseFileFormat,
                          static_cast<int64_t>(mode), path, quoted);
  }
  return {};
}

// One bad entry fails the whole file. Skipping it instead would lose that item for good at the
// next write, since WithItems writes back just what was decoded.
errors::Result<std::vector<Item>> DecodeItems(const std::string& data) {
  std::vector<Item> items;
  try {
    const nlohmann::json doc = nlohmann::json::parse(data);
    if (doc.at("version").get<int>() != kFileFormatVersion) {
      return errors::Fail(errors::New("unknown keychain file version"));
    }
    for (const auto& j : doc.at("items")) {
      Item item;
      item.Service = j.at("service").get<std::string>();
      item.Account = j.at("account").get<std::string>();
      // These three fields may be missing and then take defaults, while a missing service, account
      // or data throws and ends in the catch below.
      item.Label = j.value("label", "");
      item.Accessible = j.value("accessible", "");
      item.Synchronizable = j.value("synchronizable", false);
      auto bytes = base64::DecodeStd(j.at("data").get<std::string>());
      if (!bytes) return errors::Fail(bytes.error());
      item.Data = std::move(*bytes);
      items.push_back(std::move(item));
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(jsonw::ParseErrorText(e)));
  }
  return items;
}

// Fails for texts that are not UTF-8, which the file cannot hold.
errors::Result<std::string> EncodeItems(const std::vector<Item>& items) {
  // The ordered type keeps keys in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json doc;
  doc["version"] = kFileFormatVersion;
  doc["items"] = nlohmann::ordered_json::array();
  for (const Item& i : items) {
    nlohmann::ordered_json j;
    j["service"] = i.Service;
    j["account"] = i.Account;
    j["label"] = i.Label;
    j["accessible"] = i.Accessible;
    j["synchronizable"] = i.Synchronizable;
    // Data may hold any bytes, and JSON text must be UTF-8, so it is stored as base64.
    j["data"] = base64::EncodeStd(i.Data);
    doc["items"].push_back(std::move(j));
  }
  // dump throws on text that is not UTF-8. The service, account, label and accessibility can cause
  // that; the encoded data cannot.
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

}  // namespace

template <class Fn>
Outcome FileKeychain::WithItems(const ctx::Context& c, bool write, Fn&& fn) {
  // mu_ covers this one object. Two FileKeychain objects on the same path, as two calls of
  // OpenDefault give, have just the lock file in common.
  std::lock_guard guard(mu_);
  const std::string dir = pathutil::Dir(path_);
  // The folder is judged before the lock file is created in it. When stat fails for whatever
  // reason, creating the folder is tried, and its error is the one reported.
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0) {
    if (errors::Error why = Unprotected(st, dir, /*folder=*/true)) return Failed(errSecIO, why);
  } else if (auto s = mkdirperms::MakeDirsWithPerms(dir, 0700); !s) {
    return Failed(errSecIO, errors::Errorf(kUnwritableFormat, s.error(), dir));
  }
  // Finds take the exclusive lock too, so a read waits for a running write. The lock is a separate
  // file because each write replaces the keychain file, and a lock on that file would stay with
  // the replaced one.
  auto lock = filelock::Acquire(c, path_ + ".lock", filelock::Mode::kExclusive);
  // Given up because the caller stopped: nothing is wrong with the folder.
  if (!lock && c.Err() && errors::Is(lock.error(), c.Err())) return Failed(errSecIO, lock.error());
  if (!lock) return Failed(errSecIO, errors::Errorf(kUnwritableFormat, lock.error(), dir));

  // Stays empty when the file does not exist yet, so a find answers errSecItemNotFound and the
  // first add creates the file.
  std::vector<Item> items;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the regular
  // file check below then refuses it. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const sysfd::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd) {
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file whose owner and modes are checked
    // is the very one that is read.
    if (::fstat(fd.get(), &st) != 0) {
      return Failed(errSecIO,
                    errors::Errorf(kUnreadableFormat, errors::PathErrno("stat", path_, errno),
                                   text::ShellQuote(path_)));
    }
    if (!S_ISREG(st.st_mode)) return Failed(errSecIO, errors::Errorf(kNotAFileFormat, path_));
    if (errors::Error why = Unprotected(st, path_, /*folder=*/false)) {
      return Failed(errSecIO, why);
    }
    auto data = safefile::ReadAll(fd.get(), path_, kMaxKeychainFileBytes);
    if (!data) {
      return Failed(errSecIO,
                    errors::Errorf(kUnreadableFormat, data.error(), text::ShellQuote(path_)));
    }
    auto decoded = DecodeItems(*data);
    if (!decoded)
      return Failed(errSecDecode, errors::Errorf(kDamagedFormat, path_, decoded.error()));
    items = std::move(*decoded);
  } else if (errno != ENOENT) {
    return Failed(errSecIO,
                  errors::Errorf(kUnreadableFormat, errors::PathErrno("open", path_, errno),
                                 text::ShellQuote(path_)));
  }

  const Outcome status = fn(items);
  // A refused change, such as adding a duplicate, returns before anything is written, so the file
  // stays untouched.
  if (status != errSecSuccess || !write) return status;
  // The full text is built before the file is touched, so a name that cannot be encoded gives
  // errSecParam and leaves the old content in place.
  auto encoded = EncodeItems(items);
  if (!encoded) return Failed(errSecParam, encoded.error());
  // The mode must satisfy Unprotected: with 0640 this write would succeed and the next operation
  // would refuse the file.
  if (auto s = safefile::WriteFile(path_, *encoded, safefile::WithPerm(0600)); !s) {
    return Failed(errSecIO, errors::Errorf(kUnwritableFormat, s.error(), dir));
  }
  return errSecSuccess;
}

Outcome FileKeychain::Add(const ctx::Context& c, const Attributes& item) {
  return WithItems(c, true, [&](std::vector<Item>& items) { return AddTo(items, item); });
}

Outcome FileKeychain::Find(const ctx::Context& c, const Attributes& match, bool limit_one,
                           std::vector<Item>* out) {
  return WithItems(c, false,
                   [&](std::vector<Item>& items) { return FindIn(items, match, limit_one, out); });
}

Outcome FileKeychain::Update(const ctx::Context& c, const Attributes& match,
                             const Attributes& changes) {
  return WithItems(c, true,
                   [&](std::vector<Item>& items) { return UpdateIn(items, match, changes); });
}

Outcome FileKeychain::Delete(const ctx::Context& c, const Attributes& match) {
  return WithItems(c, true, [&](std::vector<Item>& items) { return DeleteFrom(items, match); });
}

// ---- choice ----

namespace {

struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Keychain> installed;
};

DefaultSlot& Slot() {
  // Built at first use, which C++ makes thread-safe, so the slot exists even for callers that run
  // during static initialisation.
  static DefaultSlot slot;
  return slot;
}

}  // namespace

std::string DefaultPath() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset. OpenDefault turns the empty path into errSecNoDefaultKeychain.
  if (home == nullptr || *home == '\0') return {};
  return pathutil::Join({home, "Library", "Keychains", "vdk.keychain.json"});
}

std::pair<OSStatus, std::shared_ptr<Keychain>> OpenDefault() {
  {
    DefaultSlot& slot = Slot();
    std::lock_guard lock(slot.mu);
    // The caller gets its own shared_ptr, so the keychain it is using outlives a SetDefault that
    // replaces it.
    if (slot.installed) return {errSecSuccess, slot.installed};
  }
  // HOME is read at each call, so a changed value takes effect at the next open.
  const std::string path = DefaultPath();
  if (path.empty()) return {errSecNoDefaultKeychain, nullptr};
  return {errSecSuccess, std::make_shared<FileKeychain>(path)};
}

std::pair<OSStatus, std::shared_ptr<Keychain>> Open(std::string_view name) {
  // An empty name is an error here, not the default keychain; callers that want the default must
  // choose OpenDefault. The file itself is not looked at, so a missing or refused one shows at the
  // first operation.
  if (name.empty()) return {errSecParam, nullptr};
  return {errSecSuccess, std::make_shared<FileKeychain>(std::string(name))};
}

std::shared_ptr<Keychain> SetDefault(std::shared_ptr<Keychain> k) {
  DefaultSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // The replaced keychain moves out to the caller, so if this was its last reference it is
  // destroyed after the slot's lock is released.
  return std::exchange(slot.installed, std::move(k));
}

}  // namespace keyring::keychain
