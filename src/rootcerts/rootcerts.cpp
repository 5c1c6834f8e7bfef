#include "rootcerts/rootcerts.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "errors/syserr.h"
#include "rootcerts/parsed_stores.h"
#include "safefile/readfile.h"
#include "text/text.h"

namespace rootcerts {
namespace detail {

extern const char kBundleData[];
extern const std::size_t kBundleSize;

namespace {
std::atomic<int> bundle_loads{0};

// The system store is a local file of a few hundred KiB; this bounds what a
// misconfigured SSL_CERT_FILE (a device, a huge file) can make us read.
constexpr size_t kMaxStoreFileSize = 16 << 20;
}  // namespace

std::string_view Bundle() { return std::string_view(kBundleData, kBundleSize); }

keyutil::Certificate ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return keyutil::Certificate::Adopt(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::shared_ptr<const CertPool> LoadRoots(std::string_view pem, std::string source) {
  std::vector<keyutil::Certificate> certs;
  for (const std::string& der : CertificateBlocks(pem)) {
    if (auto cert = ParseCertificate(der)) certs.push_back(std::move(cert));
  }
  ossl::ClearErrors();
  return std::make_shared<const CertPool>(std::move(certs), std::move(source));
}

int BundleLoads() { return bundle_loads.load(); }

int StoreParses() { return SystemStores().Parses(); }

}  // namespace detail

errors::Result<ossl::X509StorePtr> CertPool::NewX509Store() const {
  ossl::X509StorePtr store(X509_STORE_new());
  if (!store) return errors::Fail(ossl::Error("x509: new store"));
  for (const keyutil::Certificate& c : certs_) {
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) {
      // The same root listed twice is not an error for anyone.
      ossl::ClearErrors();
    }
  }
  return store;
}

std::string CertPool::PEM() const {
  std::string out;
  for (const keyutil::Certificate& c : certs_) out += keyutil::MarshalX509CertificateDER(c.Raw());
  return out;
}

namespace {

// A store file's text and its certificates.
struct StoreFile {
  std::string text;
  std::vector<keyutil::Certificate> certs;
};

using detail::ParsedStores;

// The text of the store file at path; users_file: SSL_CERT_FILE's, which
// the errors then call so rather than the system's store.
errors::Result<std::string> ReadStoreFile(const std::string& path, bool users_file) {
  auto text = safefile::ReadFile(path, detail::kMaxStoreFileSize);
  if (!text && errors::Is(text.error(), safefile::ErrFileTooLarge())) {
    return errors::Fail(errors::Errorf("read %s: %s larger than %d bytes", path,
                                       users_file ? "file" : "trust store",
                                       static_cast<int64_t>(detail::kMaxStoreFileSize)));
  }
  return text;
}

// Why the store file at path cannot be used: it holds no certificate.
errors::Error NoCertificate(const std::string& path, bool users_file) {
  return users_file ? errors::Errorf("%s holds no certificate", path)
                    : errors::Errorf("%s: no certificates in the system trust store", path);
}

// The store file at path, parsed through call.
errors::Result<StoreFile> ReadStore(ParsedStores::Call& call, const std::string& path,
                                    bool users_file) {
  auto text = ReadStoreFile(path, users_file);
  if (!text) return errors::Fail(text.error());
  std::vector<keyutil::Certificate> certs = call.Certificates(*text);
  if (certs.empty()) return errors::Fail(NoCertificate(path, users_file));
  return StoreFile{std::move(*text), std::move(certs)};
}

// Whether pem holds a certificate: a CERTIFICATE block that parses. Blocks
// are parsed only up to the first that does.
bool HoldsCertificate(std::string_view pem) {
  bool found = false;
  while (!found) {
    auto block = keyutil::DecodePEM(pem);
    if (!block) break;
    pem = block->second;
    found = block->first.Type == "CERTIFICATE" && detail::ParseCertificate(block->first.Bytes);
  }
  ossl::ClearErrors();  // of the blocks that did not parse
  return found;
}

// The text of the store file at path, when it holds a certificate.
errors::Result<std::string> ReadStoreText(const std::string& path, bool users_file) {
  auto text = ReadStoreFile(path, users_file);
  if (text && !HoldsCertificate(*text)) return errors::Fail(NoCertificate(path, users_file));
  return text;
}

// SSL_CERT_FILE's or SSL_CERT_DIR's value; empty when unset.
std::string Env(const char* name) {
  const char* env = std::getenv(name);
  return env != nullptr ? env : "";
}
std::string CertFileEnv() { return Env(X509_get_default_cert_file_env()); }

std::string SystemStoreSource() { return "the roots of the system store " + SystemStoreFile(); }
std::string UsersFileSource(const std::string& path) {
  return text::Sprintf("the roots of %s (%s)", path, X509_get_default_cert_file_env());
}

// The names OpenSSL looks certificates up by in a folder: the subject's
// hash in eight lower-case hex digits, ".", and a decimal count ("<hash>.r<n>"
// is a revocation list's).
bool HashedName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == dot) continue;
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || (i < dot && c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The store file's text, for finding the folders' files in it. Every file
// of a folder is looked for on every call, and searching the whole text for
// each was most of what a call cost with a folder of a thousand files. A
// file of PEM text starts with a block's BEGIN line, and so does the place
// in the store's text that holds it: such a file is looked up among the
// store's BEGIN lines by its first bytes, and any other is searched for.
class StoreText {
 public:
  explicit StoreText(std::string_view text) : text_(text) {
    for (size_t at = text.find(kBegin); at != std::string_view::npos;
         at = text.find(kBegin, at + 1)) {
      starts_.emplace(text.substr(at, kKeyBytes), at);
    }
  }

  // Whether the text holds part as it is, at any offset.
  bool Holds(std::string_view part) const {
    if (part.size() < kKeyBytes || !part.starts_with(kBegin)) {
      return text_.find(part) != std::string_view::npos;
    }
    auto [it, end] = starts_.equal_range(part.substr(0, kKeyBytes));
    for (; it != end; ++it) {
      if (text_.substr(it->second).starts_with(part)) return true;
    }
    return false;
  }

 private:
  static constexpr std::string_view kBegin = "-----BEGIN";
  // Past the boundary line, enough of a block's Base64 to tell most roots
  // apart; those alike so far are compared whole.
  static constexpr size_t kKeyBytes = 128;
  std::string_view text_;
  std::unordered_multimap<std::string_view, size_t> starts_;  // first bytes -> offset
};

// What SSL_CERT_DIR's folders hold: their certificates, the folders that
// gave some and what was wrong with the others.
struct FolderRoots {
  std::vector<keyutil::Certificate> certs;
  std::vector<std::string> read;
  std::string state;                  // the read folders' identities and change times
  std::vector<std::string> unusable;  // "<folder>, which cannot be used: <why>"
};

// SSL_CERT_DIR's folders as OpenSSL reads them: ':' separates them, and a
// folder's certificates are the files under hashed names, as `openssl
// rehash` links them (the files the links point to are read through the
// links alone). Together the folders are read up to the store file's cap.
// A file whose text the store file holds as it is adds nothing and is not
// parsed again: a system's folder (SSL_CERT_DIR=/etc/ssl/certs) holds the
// very files its store file was made of.
// SSL_CERT_DIR's folders, in order: ':' separates them; empty ones are none.
std::vector<std::string> CertDirs(std::string_view value) {
  std::vector<std::string> dirs;
  while (!value.empty()) {
    const size_t colon = value.find(':');
    std::string dir(value.substr(0, colon));
    value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

// The hashed names of dir's entries, sorted; or why dir cannot be listed, as
// the Source names such a folder.
errors::Result<std::vector<std::string>> HashedNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string name = it->path().filename().string(); HashedName(name)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return errors::Fail(errors::PathErrno("open", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Whether path is a file a folder's certificates are read from: only
// regular files (through the links), since a pipe or a device under such a
// name would block or never end.
bool CertFile(const std::string& path) {
  std::error_code kind;
  return std::filesystem::is_regular_file(path, kind);
}

std::string Unusable(const std::string& dir, std::string_view why) {
  return text::Sprintf("%s, which cannot be used: %s", dir, why);
}
constexpr std::string_view kNoHashedFile =
    "no certificate under a hashed name (run openssl rehash on it)";

FolderRoots ReadCertDirs(ParsedStores::Call& call, std::string_view value,
                         const std::string& store_text) {
  FolderRoots out;
  const StoreText store(store_text);
  size_t budget = detail::kMaxStoreFileSize;
  for (const std::string& dir : CertDirs(value)) {
    auto names = HashedNames(dir);
    if (!names) {
      out.unusable.push_back(Unusable(dir, names.error().Message()));
      continue;
    }
    bool gave = false;
    std::string why(kNoHashedFile);
    for (const std::string& name : *names) {
      const std::string path = dir + "/" + name;
      if (!CertFile(path)) continue;
      auto text = safefile::ReadFile(path, budget);
      if (!text && errors::Is(text.error(), safefile::ErrFileTooLarge())) {
        why = text::Sprintf("the folders hold more than %d bytes of certificates",
                            static_cast<int64_t>(detail::kMaxStoreFileSize));
        budget = 0;
        break;
      }
      if (!text) {
        why = text.error().Message();
        continue;
      }
      budget -= text->size();
      if (!text->empty() && store.Holds(*text)) {
        gave = true;
        continue;
      }
      for (keyutil::Certificate& c : call.Certificates(*text)) {
        out.certs.push_back(std::move(c));
        gave = true;
      }
    }
    if (gave) {
      out.read.push_back(dir);
    } else {
      out.unusable.push_back(Unusable(dir, why));
    }
  }
  return out;
}

// source followed by what SSL_CERT_DIR's folders gave: " and of <folder>,
// ... (SSL_CERT_DIR)" for those read, " (SSL_CERT_DIR names <folder>, which
// cannot be used: <why>)" for each of the others.
std::string DirsSource(std::string source, const FolderRoots& dirs) {
  const char* name = X509_get_default_cert_dir_env();
  if (!dirs.read.empty()) {
    source += " and of ";
    for (size_t i = 0; i < dirs.read.size(); ++i) source += (i ? ", " : "") + dirs.read[i];
    source += text::Sprintf(" (%s)", name);
  }
  for (const std::string& u : dirs.unusable) source += text::Sprintf(" (%s names %s)", name, u);
  return source;
}

// What a folder's own stat tells of its entries: the folder itself and
// when its entries last changed (added, removed or renamed, as a rehash
// does).
struct FolderStat {
  int64_t dev = 0, ino = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FolderStat& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return dev == o.dev && ino == o.ino && same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

std::optional<FolderStat> StatFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return FolderStat{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), st.st_mtim,
                    st.st_ctim};
}

// Whether a change of the folder after this stat will show in its times:
// a change stamps them with the coarse clock's present tick, so only once
// that clock has moved on past both. A change within the tick of the last
// one would leave them as they are. Times set ahead of the clock (by hand,
// or before the clock was set back) are taken as settled beyond a second:
// waiting for the clock to reach them would list the folder, and parse its
// store, at every request meanwhile.
bool Settled(const FolderStat& st) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const auto settled = [&](const timespec& t) {
    return ns(t) < ns(now) || ns(t) > ns(now) + 1'000'000'000;
  };
  return settled(st.mtime) && settled(st.ctime);
}

// Whether the folder's listing shows a regular file under a hashed name;
// or why it cannot be listed. Listing a folder of the system's size costs
// milliseconds, and every request asks: a listing is kept for as long as
// the folder's own stat is the one it was taken under, and settled.
// settled: Settled(*st).
errors::Result<bool> ListsCertFile(const std::string& dir, const std::optional<FolderStat>& st,
                                   bool settled) {
  struct Kept {
    FolderStat st;
    bool any = false;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Kept> kept;
  constexpr size_t kMaxKept = 64;  // SSL_CERT_DIR names a few folders
  if (st) {
    std::lock_guard lock(mu);
    if (auto it = kept.find(dir); it != kept.end() && it->second.st == *st) return it->second.any;
  }
  auto names = HashedNames(dir);
  if (!names) return errors::Fail(names.error());
  const bool any = std::any_of(names->begin(), names->end(),
                               [&](const std::string& n) { return CertFile(dir + "/" + n); });
  if (settled) {
    std::lock_guard lock(mu);
    if (kept.size() >= kMaxKept && !kept.contains(dir)) kept.clear();
    kept[dir] = Kept{*st, any};
  }
  return any;
}

// SSL_CERT_DIR's folders as a listing tells them, nothing read: a folder
// is read when it holds a certificate file under a hashed name.
FolderRoots ListCertDirs(std::string_view value) {
  static std::atomic<uint64_t> unsettled{0};
  FolderRoots out;
  for (const std::string& dir : CertDirs(value)) {
    // Taken before the listing: a change while it runs shows next time.
    const std::optional<FolderStat> st = StatFolder(dir);
    const bool settled = st && Settled(*st);
    auto any = ListsCertFile(dir, st, settled);
    if (!any) {
      out.unusable.push_back(Unusable(dir, any.error().Message()));
      continue;
    }
    if (!*any) {
      out.unusable.push_back(Unusable(dir, kNoHashedFile));
      continue;
    }
    out.read.push_back(dir);
    if (!st) continue;
    out.state += text::Sprintf("%d:%d:%d.%d:%d.%d;", st->dev, st->ino,
                               static_cast<int64_t>(st->mtime.tv_sec),
                               static_cast<int64_t>(st->mtime.tv_nsec),
                               static_cast<int64_t>(st->ctime.tv_sec),
                               static_cast<int64_t>(st->ctime.tv_nsec));
    // A folder changed within the clock's present tick may change again
    // under the same times: this state then equals no other, so nothing
    // made under it (a store, a TLS session) serves a later request.
    if (!settled) out.state += text::Sprintf("~%d;", ++unsettled);
  }
  return out;
}

// The pool of the store file's certificates (file, or the error that file
// could not be read with) named source, together with those of
// SSL_CERT_DIR's folders when it is set. The folders add to the file and
// never stand in for it: a store file that cannot be read fails the pool.
errors::Result<std::shared_ptr<const CertPool>> WithCertDirs(ParsedStores::Call& call,
                                                             errors::Result<StoreFile> file,
                                                             std::string source) {
  if (!file) return errors::Fail(file.error());
  std::vector<keyutil::Certificate>& certs = file->certs;
  const std::string env = Env(X509_get_default_cert_dir_env());
  if (env.empty()) return std::make_shared<const CertPool>(std::move(certs), std::move(source));
  FolderRoots dirs = ReadCertDirs(call, env, file->text);
  // The same root may be in the file and a folder in other texts, or
  // linked twice (old- and new-style hashes).
  std::set<std::string> seen;
  for (const keyutil::Certificate& c : certs) seen.insert(c.Raw());
  for (keyutil::Certificate& c : dirs.certs) {
    if (seen.insert(c.Raw()).second) certs.push_back(std::move(c));
  }
  return std::make_shared<const CertPool>(std::move(certs), DirsSource(std::move(source), dirs));
}

// The roots of the store file's text (text, or the error that file could
// not be used with) named source, with the folders SSL_CERT_DIR names when
// it is set, listed but not read.
errors::Result<curlhttp::Roots> TextWithCertDirs(errors::Result<std::string> text,
                                                 std::string source) {
  if (!text) return errors::Fail(text.error());
  curlhttp::Roots roots;
  roots.PEM = std::make_shared<const std::string>(std::move(*text));
  roots.Certificates = &CertificateBlocks;
  if (const std::string env = Env(X509_get_default_cert_dir_env()); !env.empty()) {
    FolderRoots dirs = ListCertDirs(env);
    roots.Folders = dirs.read;
    roots.FoldersState = std::move(dirs.state);
    source = DirsSource(std::move(source), dirs);
  }
  roots.Source = std::move(source);
  return roots;
}

// SystemCertPool's pool of the system store, read through call.
errors::Result<std::shared_ptr<const CertPool>> SystemStorePool(ParsedStores::Call& call) {
  if (const std::string env = CertFileEnv(); !env.empty()) {
    return WithCertDirs(call, ReadStore(call, env, true), UsersFileSource(env));
  }
  return WithCertDirs(call, ReadStore(call, X509_get_default_cert_file(), false),
                      SystemStoreSource());
}

}  // namespace

std::string SystemStoreFile() {
  const std::string path = X509_get_default_cert_file();
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

errors::Result<std::shared_ptr<const CertPool>> SystemCertPool(bool use_bundle) {
  if (use_bundle) {
    // A function-local static is initialised once even when several
    // threads ask at the same time; the others wait and share it.
    static const std::shared_ptr<const CertPool> cp = [] {
      detail::bundle_loads.fetch_add(1);
      return detail::LoadRoots(detail::Bundle(), std::string(kBuiltInSource));
    }();
    return cp;
  }
  ParsedStores::Call call(detail::SystemStores());
  return SystemStorePool(call);
}

// A cannot-be-used SSL_CERT_FILE's note after the system store's Source.
std::string FallbackSource(const std::string& env, const errors::Error& why) {
  return text::Sprintf("%s (%s names %s, which cannot be used: %s)", SystemStoreSource(),
                       X509_get_default_cert_file_env(), env, why.Message());
}

errors::Result<std::shared_ptr<const CertPool>> TrustedRoots(bool use_bundle) {
  if (use_bundle) {
    if (auto pool = SystemCertPool(true); pool && (*pool)->Size() > 0) return pool;
  }
  ParsedStores::Call call(detail::SystemStores());
  const std::string env = CertFileEnv();
  if (env.empty()) return SystemStorePool(call);
  auto users = ReadStore(call, env, true);
  if (users) return WithCertDirs(call, std::move(users), UsersFileSource(env));
  return WithCertDirs(call, ReadStore(call, X509_get_default_cert_file(), false),
                      FallbackSource(env, users.error()));
}

errors::Result<curlhttp::Roots> TrustedRootsText(bool use_bundle) {
  if (use_bundle) {
    // The built-in text, shared by every caller: the stores of a process
    // know it by its address as well as by its bytes.
    static const std::optional<curlhttp::Roots> bundle = []() -> std::optional<curlhttp::Roots> {
      if (!HoldsCertificate(detail::Bundle())) return std::nullopt;
      return RootsOfPEM(std::string(detail::Bundle()), std::string(kBuiltInSource));
    }();
    if (bundle) return *bundle;
  }
  const std::string env = CertFileEnv();
  if (env.empty()) {
    return TextWithCertDirs(ReadStoreText(X509_get_default_cert_file(), false),
                            SystemStoreSource());
  }
  auto users = ReadStoreText(env, true);
  if (users) return TextWithCertDirs(std::move(users), UsersFileSource(env));
  return TextWithCertDirs(ReadStoreText(X509_get_default_cert_file(), false),
                          FallbackSource(env, users.error()));
}

std::function<errors::Result<curlhttp::Roots>()> TrustedRootsSource(bool use_bundle) {
  return [use_bundle] { return TrustedRootsText(use_bundle); };
}

curlhttp::Roots RootsOfPEM(std::string pem, std::string source) {
  curlhttp::Roots roots;
  roots.PEM = std::make_shared<const std::string>(std::move(pem));
  roots.Certificates = &CertificateBlocks;
  roots.Source = std::move(source);
  return roots;
}

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> ders;
  while (auto block = keyutil::DecodePEM(pem)) {
    pem = block->second;
    if (block->first.Type == "CERTIFICATE") ders.push_back(std::move(block->first.Bytes));
  }
  return ders;
}

}  // namespace rootcerts
