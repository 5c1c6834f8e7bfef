// SSH public keys and signatures: the wire form of keys (RFC 4253, RFC 5656,
// RFC 8709, RFC 8332), authorized_keys lines, fingerprints, and signature
// checking for ssh-ed25519, ecdsa-sha2-nistp256/384/521, RSA (rsa-sha2-256,
// rsa-sha2-512, ssh-rsa), ssh-dss and the security keys sk-ssh-ed25519 and
// sk-ecdsa-sha2-nistp256 (OpenSSH's PROTOCOL.u2f). A PublicKey may also be
// a certificate (certificate.h), whose checks use the certified key. PublicKey and
// Signature are immutable values, safe to share between threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "ssh/wire.h"

namespace ssh {

// Key type names (also the signature algorithms of the same name).
inline constexpr char kKeyEd25519[] = "ssh-ed25519";
inline constexpr char kKeyECDSA256[] = "ecdsa-sha2-nistp256";
inline constexpr char kKeyECDSA384[] = "ecdsa-sha2-nistp384";
inline constexpr char kKeyECDSA521[] = "ecdsa-sha2-nistp521";
inline constexpr char kKeyRSA[] = "ssh-rsa";
inline constexpr char kKeyDSA[] = "ssh-dss";
// Security keys (FIDO authenticators; OpenSSH's PROTOCOL.u2f): the key
// holds an application text beside the public key, and a signature carries
// the authenticator's flags and counter. Their private halves never leave
// the authenticator, so they only verify here, and sign through an agent.
inline constexpr char kKeySKEd25519[] = "sk-ssh-ed25519@openssh.com";
inline constexpr char kKeySKECDSA256[] = "sk-ecdsa-sha2-nistp256@openssh.com";
// The authenticator's user-presence flag, which a signature must carry.
inline constexpr uint8_t kSKUserPresent = 0x01;
// RSA signature algorithms beside "ssh-rsa" (which signs with SHA-1).
inline constexpr char kSigRSASHA256[] = "rsa-sha2-256";
inline constexpr char kSigRSASHA512[] = "rsa-sha2-512";

// The smallest RSA modulus accepted, in bits: shorter keys are broken.
inline constexpr int kMinRSABits = 1024;
// The largest RSA modulus accepted, in bits (bounds the work a peer's key
// can cost us).
inline constexpr int kMaxRSABits = 16384;

class Certificate;

// A signature as it travels: the algorithm name and its blob.
struct Signature {
  std::string Format;
  Bytes Blob;
  // Security-key signatures only: the authenticator's flags and counter,
  // which travel after the blob.
  uint8_t SKFlags = 0;
  uint32_t SKCounter = 0;

  // string format, string blob (and byte flags, uint32 counter for a
  // security key's).
  Bytes Marshal() const;
};
errors::Result<Signature> ParseSignature(ByteView data);

class PublicKey {
 public:
  // An empty key (Type() is ""); only useful as a placeholder.
  PublicKey() = default;

  // The key type name: "ssh-ed25519", "ssh-rsa", or a certificate type such
  // as "ssh-ed25519-cert-v01@openssh.com".
  const std::string& Type() const { return type_; }
  // The wire encoding (what authorized_keys lines carry in base64).
  const Bytes& Blob() const { return blob_; }
  // The key itself as OpenSSL holds it; for a certificate, the certified key.
  EVP_PKEY* Pkey() const { return pkey_.get(); }
  const std::shared_ptr<EVP_PKEY>& SharedPkey() const { return pkey_; }
  bool Empty() const { return type_.empty(); }
  // A security key's application ("ssh:" by default); "" for other keys.
  // For a certificate, the certified key's.
  const std::string& SKApplication() const { return sk_application_; }

  // The certificate, or null when this is a plain key.
  const Certificate* Cert() const { return cert_.get(); }
  // The type of the key itself: the certified key's type for a certificate.
  const std::string& KeyType() const { return key_type_; }

  // Checks sig over data. The signature's algorithm must suit the key type
  // (for RSA any of ssh-rsa, rsa-sha2-256, rsa-sha2-512: whether SHA-1 is
  // acceptable is the caller's policy). A certificate checks with the
  // certified key. Fails with ErrBadSignature when the signature does not
  // verify, or with a malformed-data error.
  errors::Status Verify(ByteView data, const Signature& sig) const;

  // "type base64" with " comment" when a comment is given.
  std::string AuthorizedKey(std::string_view comment = "") const;
  // "SHA256:" and the unpadded base64 of the SHA-256 of the blob.
  std::string FingerprintSHA256() const;
  // The MD5 of the blob as lower-case hex pairs joined by ":" (no prefix).
  std::string FingerprintMD5() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob_ == b.blob_; }

  // For the parsers of this package.
  PublicKey(std::string type, Bytes blob, std::shared_ptr<EVP_PKEY> pkey,
            std::shared_ptr<const Certificate> cert, std::string sk_application = {});

 private:
  std::string sk_application_;
  std::string type_;
  std::string key_type_;
  Bytes blob_;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const Certificate> cert_;
};

// A signature that does not verify.
const errors::Error& ErrBadSignature();  // "ssh: signature verification failed"
// A key or signature type this package does not know.
const errors::Error& ErrUnknownKeyType();  // "ssh: unknown key type"

// Parses a public key or certificate from its wire encoding. The whole blob
// must be consumed. Fails with ErrUnknownKeyType for unknown types, or a
// malformed-data error.
errors::Result<PublicKey> ParsePublicKey(ByteView blob);

// The SSH public key of an OpenSSL key (public or private; RSA, DSA, ECDSA on
// P-256/384/521, Ed25519). Fails with ErrUnknownKeyType for other kinds.
errors::Result<PublicKey> PublicKeyFromPkey(EVP_PKEY* pkey);

// One line of an authorized_keys or known-keys file.
struct AuthorizedKey {
  PublicKey Key;
  // The text after the key, trimmed ("" when none).
  std::string Comment;
  // The options before the key, split at top-level commas (quotes kept as
  // written), e.g. {"no-pty", "command=\"echo hi\""}.
  std::vector<std::string> Options;
};

// Parses the first key line of text: blank lines and lines starting with "#"
// are skipped; a line is "[options] type base64 [comment]". Returns the key
// and the text after its line in rest (when rest is given). Fails when no
// line holds a key, or with the parse error of the first non-comment line.
errors::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text,
                                                 std::string_view* rest = nullptr);

// The signature algorithms a key of this type can make, most preferred first
// ("ssh-rsa" keys: rsa-sha2-512, rsa-sha2-256, ssh-rsa). For a certificate
// type, the certificate algorithm names.
std::vector<std::string> SignatureAlgorithmsFor(std::string_view key_type);
// The key type an algorithm belongs to: "rsa-sha2-256" gives "ssh-rsa",
// "rsa-sha2-256-cert-v01@openssh.com" gives "ssh-rsa-cert-v01@openssh.com";
// an unknown name is returned unchanged.
std::string KeyTypeForAlgorithm(std::string_view algorithm);
// The plain signature algorithm of a possibly certificate algorithm:
// "rsa-sha2-512-cert-v01@openssh.com" gives "rsa-sha2-512".
std::string UnderlyingAlgorithm(std::string_view algorithm);
// Whether the algorithm signs with SHA-1 ("ssh-rsa", "ssh-dss" and their
// certificate forms).
bool IsSHA1SignatureAlgorithm(std::string_view algorithm);
// Whether the key type or algorithm is a security key's (plain or
// certificate).
bool IsSecurityKeyType(std::string_view type);

namespace detail {
// Reads the key fields that follow the type name (plain keys and, after the
// nonce, certificates share them) and returns the OpenSSL key; a security
// key's application goes to sk_application.
errors::Result<std::shared_ptr<EVP_PKEY>> ReadKeyFields(std::string_view key_type, Reader& r,
                                                        std::string* sk_application = nullptr);
// The plain key type a certificate type certifies:
// "sk-ssh-ed25519-cert-v01@openssh.com" gives "sk-ssh-ed25519@openssh.com".
std::string CertifiedKeyType(std::string_view cert_type);
// Writes the key fields of an OpenSSL key of the given type.
errors::Status WriteKeyFields(std::string_view key_type, EVP_PKEY* pkey, Writer& w);
// Verifies with an OpenSSL key of the given plain type (a security key's
// with its application).
errors::Status VerifyWith(EVP_PKEY* pkey, std::string_view key_type, ByteView data,
                          const Signature& sig, std::string_view sk_application = {});
// The OpenSSL curve name for an ECDSA key type, or nullptr.
const char* CurveOf(std::string_view key_type);
const EVP_MD* ECDSADigest(std::string_view key_type);
}  // namespace detail

}  // namespace ssh
