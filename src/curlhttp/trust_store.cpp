#include "curlhttp/trust_store.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include "curlhttp/libcurl.h"

namespace curlhttp::detail {
namespace {

// OpenSSL 3 keeps a root's decoded fields, cached extensions and key beside
// its DER, about 6 KiB for the usual roots; its text is counted already.
constexpr size_t kParsedRootBytes = 8 << 10;

struct LoadedOpenSSL {
  CurlOpenSSL api{};
  bool ok = false;
};

LoadedOpenSSL LoadOpenSSL() {
  LoadedOpenSSL out;
  auto lib = LoadLibCurl();
  if (!lib) return out;
  const curl_version_info_data* v = (*lib)->version_info(CURLVERSION_NOW);
  if (v == nullptr || v->ssl_version == nullptr ||
      !std::string_view(v->ssl_version).starts_with("OpenSSL/")) {
    return out;
  }
  // Looked up through libcurl's handle: the libraries it loaded, its OpenSSL
  // among them, whatever the program links itself.
  void* h = (*lib)->handle;
  CurlOpenSSL& a = out.api;
  std::string missing;
  Bind(h, "X509_STORE_new", a.X509_STORE_new, missing);
  Bind(h, "X509_STORE_free", a.X509_STORE_free, missing);
  Bind(h, "X509_STORE_add_cert", a.X509_STORE_add_cert, missing);
  Bind(h, "X509_STORE_set_flags", a.X509_STORE_set_flags, missing);
  Bind(h, "X509_STORE_add_lookup", a.X509_STORE_add_lookup, missing);
  Bind(h, "X509_LOOKUP_hash_dir", a.X509_LOOKUP_hash_dir, missing);
  Bind(h, "X509_LOOKUP_ctrl", a.X509_LOOKUP_ctrl, missing);
  Bind(h, "d2i_X509", a.d2i_X509, missing);
  Bind(h, "X509_free", a.X509_free, missing);
  Bind(h, "X509_subject_name_hash", a.X509_subject_name_hash, missing);
  Bind(h, "SSL_CTX_set1_cert_store", a.SSL_CTX_set1_cert_store, missing);
  Bind(h, "ERR_clear_error", a.ERR_clear_error, missing);
  out.ok = missing.empty();
  return out;
}

// The text of a folder's certificate file, as OpenSSL's lookup reads it
// (through links); nullopt when there is none at path, or it is no regular
// file (a pipe would block the reader) or larger than any store.
std::optional<std::string> ReadCertFile(const std::string& path) {
  constexpr off_t kMaxFileBytes = 16 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

const CurlOpenSSL* LoadCurlOpenSSL() {
  static const LoadedOpenSSL loaded = LoadOpenSSL();
  return loaded.ok ? &loaded.api : nullptr;
}

TrustStores::~TrustStores() {
  for (Entry& e : entries_) ssl_.X509_STORE_free(e.store);
}

X509_STORE* TrustStores::Build(const Roots& roots, size_t* certs) const {
  X509_STORE* store = ssl_.X509_STORE_new();
  if (store == nullptr) return nullptr;
  // What libcurl sets on the store it fills itself: chains are built from
  // the trusted roots first, and a trusted intermediate is an anchor of its
  // own (libcurl's default, since it is handed no revocation list).
  ssl_.X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  *certs = 0;
  const std::vector<std::string> ders = roots.Certificates(*roots.PEM);
  std::set<unsigned long> subjects;  // the text's subject names, by their hash
  auto add = [&](const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = ssl_.d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return;
    subjects.insert(ssl_.X509_subject_name_hash(cert));
    // The same root listed twice is not an error for anyone.
    if (ssl_.X509_STORE_add_cert(store, cert) == 1) ++*certs;
    ssl_.X509_free(cert);
  };
  for (const std::string& der : ders) add(der);
  if (!roots.Folders.empty()) {
    // OpenSSL looks a subject up in the folders only when the store holds
    // none of that name, so a folder's root of a name the text has too (a
    // CA renewed under its old name) would never be found: the folders'
    // files under the text's subject hashes are taken in now, those the
    // text holds already skipped unparsed (a system's folder holds the very
    // files its store file was made of).
    const std::set<std::string_view> held(ders.begin(), ders.end());
    const std::set<unsigned long> text_subjects = subjects;
    for (const std::string& dir : roots.Folders) {
      for (unsigned long hash : text_subjects) {
        for (int n = 0;; ++n) {
          char name[32];  // eight hex digits, '.', a decimal count
          std::snprintf(name, sizeof name, "/%08lx.%d", hash, n);
          auto text = ReadCertFile(dir + name);
          if (!text) break;
          for (const std::string& der : roots.Certificates(*text)) {
            if (!held.contains(der)) add(der);
          }
        }
      }
    }
  }
  if (!roots.Folders.empty()) {
    // OpenSSL's own lookup of a folder by hash, as libcurl's CA path: a
    // folder's certificates are read only when a chain needs their subject.
    X509_LOOKUP* lookup = ssl_.X509_STORE_add_lookup(store, ssl_.X509_LOOKUP_hash_dir());
    if (lookup == nullptr) {
      ssl_.X509_STORE_free(store);
      ssl_.ERR_clear_error();
      return nullptr;
    }
    for (const std::string& dir : roots.Folders) {
      ssl_.X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, dir.c_str(), X509_FILETYPE_PEM, nullptr);
    }
  }
  ssl_.ERR_clear_error();
  return store;
}

errors::Status TrustStores::Install(const Roots& roots, SSL_CTX* ctx) {
  if (!roots.PEM || roots.Certificates == nullptr) {
    return errors::Fail(errors::New("roots without a text or its decoder"));
  }
  std::lock_guard lock(mu_);
  auto it = entries_.begin();
  while (it != entries_.end() && !SameStore(roots, it->roots)) ++it;
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
  } else {
    // Built under the lock: connections that need the same store wait for
    // this one rather than parse it beside it.
    size_t certs = 0;
    X509_STORE* store = Build(roots, &certs);
    if (store == nullptr) return errors::Fail(errors::New("OpenSSL: cannot make a trust store"));
    ++parses_;
    const size_t cost = roots.PEM->size() + certs * kParsedRootBytes;
    Roots kept{roots.PEM, nullptr, roots.Folders, roots.FoldersState, {}};
    entries_.push_front(Entry{std::move(kept), store, cost});
    held_bytes_ += cost;
    while (held_bytes_ > max_held_bytes_ && entries_.size() > 1) {
      held_bytes_ -= entries_.back().cost;
      ssl_.X509_STORE_free(entries_.back().store);
      entries_.pop_back();
    }
  }
  // The context takes a reference of its own: the store outlives its entry
  // for as long as a connection uses it.
  ssl_.SSL_CTX_set1_cert_store(ctx, entries_.front().store);
  return {};
}

int TrustStores::Parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

TrustStores* ProcessTrustStores() {
  static TrustStores* stores = [] {
    const CurlOpenSSL* ssl = LoadCurlOpenSSL();
    return ssl != nullptr ? new TrustStores(*ssl) : nullptr;
  }();
  return stores;
}

int TrustStoreParses() {
  TrustStores* s = ProcessTrustStores();
  return s != nullptr ? s->Parses() : 0;
}

}  // namespace curlhttp::detail
