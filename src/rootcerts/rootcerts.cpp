#include "rootcerts/rootcerts.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "errors/syserr.h"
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

std::shared_ptr<const CertPool> LoadRoots(std::string_view pem, std::string source) {
  std::vector<keyutil::Certificate> certs;
  while (auto block = keyutil::DecodePEM(pem)) {
    pem = block->second;
    if (block->first.Type != "CERTIFICATE") continue;
    const std::string& der = block->first.Bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto cert = keyutil::Certificate::Adopt(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) certs.push_back(std::move(cert));
  }
  ossl::ClearErrors();
  return std::make_shared<const CertPool>(std::move(certs), std::move(source));
}

int BundleLoads() { return bundle_loads.load(); }

namespace {
std::atomic<int> store_parses{0};

// Parsing is nearly all that reading a store costs (OpenSSL 3 decodes each
// certificate's key through its provider machinery, under locks every
// thread shares), and a run asks for the system's roots once for every
// client it makes. The files are still read on every call, so a store that
// changed is seen at once; only a text parsed before is not parsed again.
// The texts are the keys, whole: nothing but the same bytes gives the same
// certificates. Bounded by what the entries hold, so that a process reading
// stores that keep changing holds a few of them at most: a parsed root
// weighs several times its text, and bounding the texts alone let a store
// of a few hundred KiB hold a MiB beside its key.
class ParsedStores {
 public:
  std::vector<keyutil::Certificate> Certificates(const std::string& text) {
    std::lock_guard lock(mu_);
    if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
    // One thread parses while the others wait: parsing the same text side
    // by side would only contend for OpenSSL's locks.
    std::vector<keyutil::Certificate> certs = LoadRoots(text)->Certificates();
    store_parses.fetch_add(1);
    const size_t cost = Cost(text, certs);
    if (cost > kMaxHeldBytes) return certs;
    if (held_ + cost > kMaxHeldBytes) {
      parsed_.clear();
      held_ = 0;
    }
    held_ += cost;
    parsed_.emplace(text, certs);
    return certs;
  }

 private:
  // What an entry holds: its text, kept as the key, and its parsed roots.
  // OpenSSL 3 keeps a root's decoded fields, cached extensions and key
  // beside its DER, about 6 KiB for the usual roots; a root's text is
  // already counted, so a fixed charge covers the rest.
  static constexpr size_t kParsedRootBytes = 8 << 10;
  static size_t Cost(const std::string& text, const std::vector<keyutil::Certificate>& certs) {
    return text.size() + certs.size() * kParsedRootBytes;
  }

  // A system store of the usual few hundred KiB parsed weighs about 1.4 MiB:
  // room for it, a second one, their folders and the tests' own.
  static constexpr size_t kMaxHeldBytes = 8 << 20;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<keyutil::Certificate>> parsed_;
  size_t held_ = 0;
};

ParsedStores& Parsed() {
  static ParsedStores* parsed = new ParsedStores;  // never destroyed: used up to exit
  return *parsed;
}
}  // namespace

std::vector<keyutil::Certificate> StoreCertificates(const std::string& text) {
  return Parsed().Certificates(text);
}

int StoreParses() { return store_parses.load(); }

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

// The store file at path; users_file: SSL_CERT_FILE's, which the errors
// then call so rather than the system's store.
errors::Result<StoreFile> ReadStore(const std::string& path, bool users_file) {
  auto text = safefile::ReadFile(path, detail::kMaxStoreFileSize);
  if (!text && errors::Is(text.error(), safefile::ErrFileTooLarge())) {
    return errors::Fail(errors::Errorf("read %s: %s larger than %d bytes", path,
                                       users_file ? "file" : "trust store",
                                       static_cast<int64_t>(detail::kMaxStoreFileSize)));
  }
  if (!text) return errors::Fail(text.error());
  std::vector<keyutil::Certificate> certs = detail::StoreCertificates(*text);
  if (certs.empty()) {
    return errors::Fail(
        users_file ? errors::Errorf("%s holds no certificate", path)
                   : errors::Errorf("%s: no certificates in the system trust store", path));
  }
  return StoreFile{std::move(*text), std::move(certs)};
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

// What SSL_CERT_DIR's folders hold: their certificates, the folders that
// gave some and what was wrong with the others.
struct FolderRoots {
  std::vector<keyutil::Certificate> certs;
  std::vector<std::string> read;
  std::vector<std::string> unusable;  // "<folder>, which cannot be used: <why>"
};

// SSL_CERT_DIR's folders as OpenSSL reads them: ':' separates them, and a
// folder's certificates are the files under hashed names, as `openssl
// rehash` links them (the files the links point to are read through the
// links alone). Together the folders are read up to the store file's cap.
// A file whose text the store file holds as it is adds nothing and is not
// parsed again: a system's folder (SSL_CERT_DIR=/etc/ssl/certs) holds the
// very files its store file was made of.
FolderRoots ReadCertDirs(std::string_view value, const std::string& store_text) {
  FolderRoots out;
  size_t budget = detail::kMaxStoreFileSize;
  while (!value.empty()) {
    const size_t colon = value.find(':');
    const std::string dir(value.substr(0, colon));
    value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (std::string name = it->path().filename().string(); HashedName(name)) {
        names.push_back(std::move(name));
      }
    }
    if (ec) {
      out.unusable.push_back(text::Sprintf("%s, which cannot be used: %s", dir,
                                           errors::PathErrno("open", dir, ec.value()).Message()));
      continue;
    }
    std::sort(names.begin(), names.end());
    bool gave = false;
    std::string why = "no certificate under a hashed name (run openssl rehash on it)";
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      // Only regular files (through the links): a pipe or a device under
      // such a name would block or never end.
      std::error_code kind;
      if (!std::filesystem::is_regular_file(path, kind)) continue;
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
      if (!text->empty() && store_text.find(*text) != std::string::npos) {
        gave = true;
        continue;
      }
      for (keyutil::Certificate& c : detail::StoreCertificates(*text)) {
        out.certs.push_back(std::move(c));
        gave = true;
      }
    }
    if (gave) {
      out.read.push_back(dir);
    } else {
      out.unusable.push_back(text::Sprintf("%s, which cannot be used: %s", dir, why));
    }
  }
  return out;
}

// The pool of the store file's certificates (file, or the error that file
// could not be read with) named source, together with those of
// SSL_CERT_DIR's folders when it is set. The folders add to the file and
// never stand in for it: a store file that cannot be read fails the pool.
errors::Result<std::shared_ptr<const CertPool>> WithCertDirs(errors::Result<StoreFile> file,
                                                             std::string source) {
  if (!file) return errors::Fail(file.error());
  std::vector<keyutil::Certificate>& certs = file->certs;
  const std::string env = Env(X509_get_default_cert_dir_env());
  if (env.empty()) return std::make_shared<const CertPool>(std::move(certs), std::move(source));
  FolderRoots dirs = ReadCertDirs(env, file->text);
  // The same root may be in the file and a folder in other texts, or
  // linked twice (old- and new-style hashes).
  std::set<std::string> seen;
  for (const keyutil::Certificate& c : certs) seen.insert(c.Raw());
  for (keyutil::Certificate& c : dirs.certs) {
    if (seen.insert(c.Raw()).second) certs.push_back(std::move(c));
  }
  const char* name = X509_get_default_cert_dir_env();
  if (!dirs.read.empty()) {
    source += " and of ";
    for (size_t i = 0; i < dirs.read.size(); ++i) source += (i ? ", " : "") + dirs.read[i];
    source += text::Sprintf(" (%s)", name);
  }
  for (const std::string& u : dirs.unusable) source += text::Sprintf(" (%s names %s)", name, u);
  return std::make_shared<const CertPool>(std::move(certs), std::move(source));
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
  if (const std::string env = CertFileEnv(); !env.empty()) {
    return WithCertDirs(ReadStore(env, true), UsersFileSource(env));
  }
  return WithCertDirs(ReadStore(X509_get_default_cert_file(), false), SystemStoreSource());
}

errors::Result<std::shared_ptr<const CertPool>> TrustedRoots(bool use_bundle) {
  if (use_bundle) {
    if (auto pool = SystemCertPool(true); pool && (*pool)->Size() > 0) return pool;
  }
  const std::string env = CertFileEnv();
  if (env.empty()) return SystemCertPool(false);
  auto users = ReadStore(env, true);
  if (users) return WithCertDirs(std::move(users), UsersFileSource(env));
  return WithCertDirs(
      ReadStore(X509_get_default_cert_file(), false),
      text::Sprintf("%s (%s names %s, which cannot be used: %s)", SystemStoreSource(),
                    X509_get_default_cert_file_env(), env, users.error().Message()));
}

}  // namespace rootcerts
