// Sealing and opening the two tokens of an account with the context's
// keyring.
#include "local/state/state.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::state {

const errors::Error& ErrMissingKeyAdvice() {
  static const errors::Error e = errors::New(
      "missing key in keyring to decrypt token - you will either need to fix your keyring or "
      "re-enroll to setup another key - run in debug mode for more details");
  return e;
}

namespace {

errors::Status Seal(const ctx::Context& c, std::string_view token, std::string& field) {
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto sealed = (*box)->Encrypt(c, token);
  if (!sealed) return errors::Fail(sealed.error());
  field = std::move(*sealed);
  return {};
}

errors::Result<std::string> Open(const ctx::Context& c, const std::string& field,
                                 std::string_view first_record) {
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto opened = (*box)->Decrypt(c, field);
  if (opened) return opened;

  const slog::Logger log = slog::Default();
  log.Debug(first_record, logfields::Error(opened.error()),
            slog::Bool("hasEncryptedPrefix", (*box)->IsTokenEncrypted(field)));
  keyring::DebugLogKeyring(c);
  if (errors::Is(opened.error(), keyring::ErrMissingSymmetricKey())) {
    log.Debug(
        "a key was used to encrypt your state.json file - this key is now missing (or you've "
        "changed configurations) - you will need to re-enroll and re-login to re-establish your "
        "access tokens securely");
    return errors::Fail(ErrMissingKeyAdvice());
  }
  return errors::Fail(opened.error());
}

}  // namespace

errors::Status TeamState::SetToken(const ctx::Context& c, std::string_view token) {
  return Seal(c, token, RawToken);
}

errors::Status TeamState::SetClientToken(const ctx::Context& c, std::string_view token) {
  return Seal(c, token, RawClientToken);
}

errors::Result<std::string> TeamState::GetDecryptedToken(const ctx::Context& c) const {
  return Open(c, RawToken, "could not decrypt raw token");
}

errors::Result<std::string> TeamState::GetDecryptedClientToken(const ctx::Context& c) const {
  return Open(c, RawClientToken, "could not decrypt raw client token");
}

errors::Status State::EncryptTokensForState(const ctx::Context& c, const keyring::SecretBox& box) {
  for (const TeamPtr& t : Teams) {
    if (!box.IsTokenEncrypted(t->RawToken)) {
      const std::string plain = t->RawToken;
      if (auto s = t->SetToken(c, plain); !s) return s;
    }
    if (!box.IsTokenEncrypted(t->RawClientToken)) {
      const std::string plain = t->RawClientToken;
      if (auto s = t->SetClientToken(c, plain); !s) return s;
    }
  }
  return {};
}

}  // namespace local::state
