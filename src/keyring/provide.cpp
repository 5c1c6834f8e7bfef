// Choosing the keyring kind and building it.
#include <cstdlib>

#include "client/useragent/useragent.h"
#include "keyring/keyring.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "slog/slog.h"
#include "terminal/writer.h"
#include "text/fold.h"
#include "text/sprintf.h"
#include "version/version.h"

namespace keyring {
namespace {

constexpr std::string_view kDefaultKind = "keychain";
constexpr std::string_view kDefaultsTool = "defaults";

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The kind text: VDK_KEYRING when set and not empty, else the desktop app's
// user default, else "keychain".
std::string FindKeyringName() {
  const slog::Logger log = slog::Default();
  const char* env = std::getenv(std::string(kKeyringEnv).c_str());
  if (env != nullptr && *env != '\0') {
    log.Debug("VDK_KEYRING set", slog::String("value", env));
    return env;
  }
  process::Command cmd;
  cmd.name = std::string(kDefaultsTool);
  cmd.args = {"read", std::string(version::kDesktopAppBundleID), std::string(kKeyringDefaultKey)};
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (!out) {
    log.Debug("macOS User Defaults check returned error", logfields::Error(out.error()));
    return std::string(kDefaultKind);
  }
  const std::string value(TrimSpace(out->out));
  log.Debug(std::string(version::kDesktopAppBundleID) + " VDKKeyring is set",
            slog::String("value", value));
  return value.empty() ? std::string(kDefaultKind) : value;
}

}  // namespace

errors::Result<std::shared_ptr<Keyring>> ProvideKeyringOfKind(std::string_view kind_text) {
  const std::string lowered = text::ToLower(TrimSpace(kind_text));
  const std::string kind = lowered.substr(0, lowered.find(':'));

  std::shared_ptr<Keyring> k;
  std::string_view letter;
  if (kind == "keychain") {
    k = SystemKeyring(lowered);
    letter = "k";
  } else if (kind == "system") {
    k = SystemKeyring(lowered);
    letter = "s";
  } else if (kind == "noop") {
    k = InsecureNoopKeyring();
    letter = "n";
  } else if (kind == "compat") {
    k = CompatKeyring();
    letter = "c";
    const std::string warning =
        text::Sprintf("deprecated keyring provided %q; use %q instead - see %s", "compat", "system",
                      kKeyringHelpURL);
    slog::Default().Warn(warning);
    (void)terminal::Stderr().Printf("warn: %s\n", warning);
  } else if (kind == "dbus") {
    return errors::Fail(errors::New("D-Bus Keyring not supported on this platform"));
  } else if (kind == "dpapi") {
    return errors::Fail(errors::New("Windows Data Protection API not supported on this platform"));
  } else if (kind == "wincred") {
    return errors::Fail(errors::New("Windows Credential Manager not supported on this platform"));
  } else {
    return errors::Fail(errors::Errorf("%w: no such keyring implementation %q - see %s",
                                       ErrInvalidKeyringType(), kind, kKeyringHelpURL));
  }
  client::useragent::Default().SetAttribute(std::string(client::useragent::kKeyKeyring),
                                            std::string(letter));
  return k;
}

errors::Result<std::shared_ptr<Keyring>> ProvideKeyring() {
  return ProvideKeyringOfKind(FindKeyringName());
}

}  // namespace keyring
