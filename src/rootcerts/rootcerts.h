// Trusted root certificates for the client's TLS connections: a bundle of
// public certification authorities' roots built into the program, or the
// operating system's trust store. The HTTP client factories ask for the
// built-in bundle when the configuration says so (its default) and then trust
// only the returned pool.
//
// The built-in pool is parsed on first use, once per process, and shared
// read-only afterwards; every function here is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "curlhttp/roots.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "ossl/ossl.h"

namespace rootcerts {

// The Source of the built-in pool.
inline constexpr std::string_view kBuiltInSource = "the built-in roots";

// An immutable set of trusted root certificates.
class CertPool {
 public:
  explicit CertPool(std::vector<keyutil::Certificate> certs, std::string source = "")
      : certs_(std::move(certs)), source_(std::move(source)) {}

  const std::vector<keyutil::Certificate>& Certificates() const { return certs_; }
  size_t Size() const { return certs_.size(); }
  // Where the certificates came from, as a message names them: "the
  // built-in roots", "the roots of <file> (SSL_CERT_FILE)", "the roots of
  // the system store <file>", either followed by " and of <folder>, ...
  // (SSL_CERT_DIR)" and by " (SSL_CERT_DIR names <folder>, which cannot be
  // used: <why>)" for each folder that gave none; "" for a pool made of the
  // caller's own.
  const std::string& Source() const { return source_; }

  // A new OpenSSL store trusting exactly these certificates, for a TLS
  // context of the caller's (which then owns it). Fails only when OpenSSL
  // is out of memory.
  errors::Result<ossl::X509StorePtr> NewX509Store() const;

  // The certificates as concatenated PEM blocks, for libraries that take a
  // CA bundle as text.
  std::string PEM() const;

 private:
  std::vector<keyutil::Certificate> certs_;
  std::string source_;
};

// The pool of trusted roots. use_bundle: the built-in bundle, parsed on the
// first such call and the same pool object on every later one. Otherwise
// the operating system's store, read anew (a text parsed before in this
// process and still kept is not parsed again; what the latest call read
// always is): the file OpenSSL is configured to
// trust (SSL_CERT_FILE when set), failing with the read error or when it
// holds no certificate, together with the certificates of the folders
// SSL_CERT_DIR names, as OpenSSL reads them (folders separated by ':',
// files under the hashed names `openssl rehash` gives them); a folder that
// gives none is named in the Source, and fails nothing.
errors::Result<std::shared_ptr<const CertPool>> SystemCertPool(bool use_bundle);

// The roots a TLS client of the program trusts: SystemCertPool's, except
// that an SSL_CERT_FILE that cannot be used (missing, a folder, no
// certificate in it) leaves the system store's file in force, as libcurl's
// own default would, and the pool's Source says so: "the roots of the
// system store <file> (SSL_CERT_FILE names <path>, which cannot be used:
// <why>)" (then SSL_CERT_DIR's part). Fails only when the system store
// cannot be read either.
errors::Result<std::shared_ptr<const CertPool>> TrustedRoots(bool use_bundle);

// The roots TrustedRoots chooses, read but not parsed, for a TLS client that
// parses a text once per process, when a connection first needs it, and
// looks the folders' certificates up by hash only when a chain needs one
// (curlhttp::Roots). The same choice and Source texts as TrustedRoots,
// except that a folder of SSL_CERT_DIR is named as read when its listing
// shows a regular file under a hashed name (none: "which cannot be used: no
// certificate under a hashed name ..."; cannot be listed: the open error),
// whatever those files hold. A store file counts as holding a certificate
// when one of its CERTIFICATE blocks parses, found by parsing blocks up to
// the first that does. Fails as TrustedRoots does.
errors::Result<curlhttp::Roots> TrustedRootsText(bool use_bundle);

// A client's RootCAs (curlhttp::ClientOptions): TrustedRootsText, read anew
// for every request.
std::function<errors::Result<curlhttp::Roots>()> TrustedRootsSource(bool use_bundle);

// Roots of the caller's own PEM text, named source in errors.
curlhttp::Roots RootsOfPEM(std::string pem, std::string source = "");

// The DER forms of pem's CERTIFICATE blocks, in order, whether or not they
// parse as certificates (the decoder of the Roots made here).
std::vector<std::string> CertificateBlocks(std::string_view pem);

// The system store's file: OpenSSL's default certificate file, through its
// links (on Debian "/etc/ssl/certs/ca-certificates.crt").
std::string SystemStoreFile();

namespace detail {
// The embedded PEM text.
std::string_view Bundle();
// The certificate of der; empty when it does not parse.
keyutil::Certificate ParseCertificate(std::string_view der);
// A new pool of every certificate of the PEM text; blocks that are not
// certificates or do not parse are skipped.
std::shared_ptr<const CertPool> LoadRoots(std::string_view pem, std::string source = "");
// How many times the built-in bundle has been parsed in this process.
int BundleLoads();
// How many store texts (a store file's, or one file's of a folder) the
// system-roots functions have parsed in this process (parsed_stores.h).
int StoreParses();
}  // namespace detail

}  // namespace rootcerts
