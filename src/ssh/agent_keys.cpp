// The keys of add-identity messages: a key type, the private key's fields
// (after a certificate, only those it does not hold), a comment and, in the
// constrained form, the constraints.
#include "ssh/agent.h"
#include "ssh/certificate.h"
#include "ssh/crypto.h"
#include "text/text.h"

namespace ssh {

namespace {

// Certificate key types end in this.
constexpr std::string_view kCertTypeSuffix = "-cert-v01@openssh.com";

// Checks that a private key read from outside is whole: a mismatched
// public half would sign with signatures nothing verifies.
errors::Status CheckKeyPair(const std::shared_ptr<EVP_PKEY>& key) {
  detail::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Only 1 means the halves match. A failed allocation, or a negative result for a key type
  // without this check, is refused in the same way as a mismatch.
  if (!pctx || EVP_PKEY_pairwise_check(pctx.get()) != 1) {
    // OpenSSL queues errors per thread; entries left here could be taken for the failure of a
    // later, unrelated call on this thread.
    ERR_clear_error();
    return errors::Fail(Malformed("agent key: private and public halves differ"));
  }
  return {};
}

// Constraints carry no count, so this reads to the end of the message and must be the last field
// read. The bytes 1, 0 0 0 60, 2 give LifetimeSecs 60 and ConfirmBeforeUse. A repeated lifetime
// replaces the earlier one, while extensions add up in order.
errors::Status ReadConstraints(Reader& r, AddedKey& out) {
  while (!r.Empty()) {
    auto type = r.Byte();
    if (!type) return errors::Fail(type.error());
    switch (*type) {
      case kAgentConstrainLifetime: {
        auto secs = r.Uint32();
        if (!secs) return errors::Fail(secs.error());
        out.LifetimeSecs = *secs;
        break;
      }
      case kAgentConstrainConfirm:
        out.ConfirmBeforeUse = true;
        break;
      case kAgentConstrainExtension: {
        auto name = r.Text();
        if (!name) return errors::Fail(name.error());
        auto details = r.String();
        if (!details) return errors::Fail(details.error());
        out.ConstraintExtensions.push_back({*name, Bytes(details->begin(), details->end())});
        break;
      }
      default:
        // Its length is unknown, so nothing after it can be read either.
        return errors::Fail(Malformed(text::Sprintf("agent key constraint %d", *type)));
    }
  }
  return {};
}

}  // namespace

errors::Result<AddedKey> ParseAddedKey(ByteView message) {
  Reader r(message);
  auto msg = r.Byte();
  if (!msg) return errors::Fail(msg.error());
  if (*msg != kAgentAddIdentity && *msg != kAgentAddIDConstrained)
    return errors::Fail(Malformed("not an add-identity message"));
  auto type = r.Text();
  if (!type) return errors::Fail(type.error());
  AddedKey out;
  // The type name decides the layout: a certificate type is followed by the certificate blob and
  // then the private fields, a plain type by the key's fields directly.
  if (type->ends_with(kCertTypeSuffix)) {
    auto blob = r.String();
    if (!blob) return errors::Fail(blob.error());
    auto cert = ParsePublicKey(*blob);
    if (!cert) return errors::Fail(cert.error());
    // The type named outside the blob must be the blob's own. Requiring Cert() here also lets the
    // comparison below dereference it.
    if (cert->Type() != *type || !cert->Cert())
      return errors::Fail(Malformed("agent key: certificate of another type"));
    auto key = detail::ReadCertPrivateKeyFields(*cert, r);
    if (!key) return errors::Fail(key.error());
    out.PrivateKey = std::move(*key);
    out.Certificate = std::move(*cert);
  } else {
    auto key = detail::ReadPrivateKeyFields(*type, r);
    if (!key) return errors::Fail(key.error());
    out.PrivateKey = std::move(*key);
  }
  if (auto s = CheckKeyPair(out.PrivateKey); !s) return errors::Fail(s.error());
  // The pair check looks only at the key itself, so the certified key is compared with it
  // separately.
  if (!out.Certificate.Empty()) {
    auto pub = PublicKeyFromPkey(out.PrivateKey.get());
    if (!pub) return errors::Fail(pub.error());
    if (!(*pub == out.Certificate.Cert()->Key))
      return errors::Fail(Malformed("agent key: the certificate is for another key"));
  }
  auto comment = r.Text();
  if (!comment) return errors::Fail(comment.error());
  out.Comment = std::move(*comment);
  // In the plain form, bytes after the comment stay unread, and Finish refuses them.
  if (*msg == kAgentAddIDConstrained) {
    if (auto s = ReadConstraints(r, out); !s) return errors::Fail(s.error());
  }
  if (auto f = r.Finish("add-identity message"); !f) return errors::Fail(f.error());
  return out;
}

errors::Result<Bytes> MarshalAddedKey(const AddedKey& key) {
  if (!key.PrivateKey) return errors::Fail(errors::New("ssh: no private key to add"));
  // The type byte must agree with the constraints written at the end, since the parser reads them
  // only under kAgentAddIDConstrained: a lifetime of 60 gives 25, no constraints give 17.
  Writer w(key.Constrained() ? kAgentAddIDConstrained : kAgentAddIdentity);
  // A failed write may leave private fields in the buffer, so it is taken out and wiped. That
  // empties w, so callers must return at once.
  auto fail = [&](const errors::Error& e) {
    Bytes partial = std::move(w).Data();
    detail::Wipe(partial);
    return errors::Fail(e);
  };
  bool cert = !key.Certificate.Empty();
  std::string key_type;
  if (cert) {
    w.String(key.Certificate.Type()).String(key.Certificate.Blob());
    key_type = key.Certificate.KeyType();
  } else {
    auto pub = PublicKeyFromPkey(key.PrivateKey.get());
    // Nothing private has been written yet, so no wipe is needed.
    if (!pub) return errors::Fail(pub.error());
    key_type = pub->Type();
    w.String(key_type);
  }
  if (auto s = detail::WritePrivateKeyFields(key_type, key.PrivateKey.get(), cert, w); !s)
    return fail(s.error());
  w.String(key.Comment);
  // Zero means no limit and is left out; 5 is written as 1, 0 0 0 5.
  if (key.LifetimeSecs != 0) w.Byte(kAgentConstrainLifetime).Uint32(key.LifetimeSecs);
  if (key.ConfirmBeforeUse) w.Byte(kAgentConstrainConfirm);
  for (const auto& e : key.ConstraintExtensions)
    w.Byte(kAgentConstrainExtension).String(e.Name).String(e.Details);
  return std::move(w).Data();
}

}  // namespace ssh
