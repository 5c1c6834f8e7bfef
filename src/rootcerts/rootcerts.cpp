#include "rootcerts/rootcerts.h"

#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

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

// The pool of the store file at path, named source.
errors::Result<std::shared_ptr<const CertPool>> ReadStore(const std::string& path,
                                                          std::string source) {
  auto text = safefile::ReadFile(path, detail::kMaxStoreFileSize);
  if (!text && errors::Is(text.error(), safefile::ErrFileTooLarge())) {
    return errors::Fail(errors::Errorf("read %s: trust store larger than %d bytes", path,
                                       static_cast<int64_t>(detail::kMaxStoreFileSize)));
  }
  if (!text) return errors::Fail(text.error());
  auto pool = detail::LoadRoots(*text, std::move(source));
  if (pool->Size() == 0) {
    return errors::Fail(errors::Errorf("%s: no certificates in the system trust store", path));
  }
  return pool;
}

// SSL_CERT_FILE's value; empty when unset.
std::string CertFileEnv() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env != nullptr ? env : "";
}

std::string SystemStoreSource() { return "the roots of the system store " + SystemStoreFile(); }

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
    return ReadStore(env, "the roots of " + env + " (" + X509_get_default_cert_file_env() + ")");
  }
  return ReadStore(X509_get_default_cert_file(), SystemStoreSource());
}

errors::Result<std::shared_ptr<const CertPool>> TrustedRoots(bool use_bundle) {
  if (use_bundle) {
    if (auto pool = SystemCertPool(true); pool && (*pool)->Size() > 0) return pool;
  }
  auto pool = SystemCertPool(false);
  const std::string env = CertFileEnv();
  if (pool || env.empty()) return pool;
  return ReadStore(X509_get_default_cert_file(),
                   text::Sprintf("%s (%s names %s, which cannot be used: %s)", SystemStoreSource(),
                                 X509_get_default_cert_file_env(), env, pool.error().Message()));
}

}  // namespace rootcerts
