#include "local/sshclient/console.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::sshclient {

namespace {

using sshutils::HostkeyPromptStatus;
using sshutils::KnownHost;

// The note that points at an offending known_hosts line. Without the entry
// there is no line to point at, and the note is left out.
void warnOffending(consoleInteraction& in, terminal::OwnText format, const std::string& key_type,
                   const std::optional<KnownHost>& entry) {
  if (entry) in.Warnf(format, key_type, entry->File(), entry->Line());
}

}  // namespace

void warnChanged(consoleInteraction& interaction, const std::string& key_type,
                 const std::string& fingerprint) {
  interaction.Warnf(kChangedBanner, key_type, fingerprint);
}

errors::Result<bool> allowAddHostkeyCallback(const ctx::Context& c, consoleInteraction& in,
                                             const std::string& host, const std::string& address,
                                             const std::string& fingerprint,
                                             const std::string& key_type,
                                             HostkeyPromptStatus status,
                                             const std::optional<KnownHost>& host_entry,
                                             const std::optional<KnownHost>& address_entry) {
  switch (static_cast<int>(status)) {
    case sshutils::PromptKnown:
      slog::Default().Debug("host key known and matching", slog::String("targetHostname", host),
                            slog::String("fingerprintType", key_type),
                            slog::String("hostFile", host_entry ? host_entry->File() : ""),
                            slog::Int64("hostLine", host_entry ? host_entry->Line() : 0));
      return true;
    case sshutils::PromptChanged:
      warnChanged(in, key_type, fingerprint);
      warnOffending(in, kOffendingKey, key_type, host_entry);
      return false;
    case sshutils::PromptChangedType:
      warnChanged(in, key_type, fingerprint);
      in.Warnf(kDifferentTypeKnown, host, key_type, fingerprint);
      return false;
    case sshutils::PromptAddressNew:
      in.Warnf(kPermanentlyAdded, key_type, address);
      return true;
    case sshutils::PromptAddressChanged:
      warnChanged(in, key_type, fingerprint);
      warnOffending(in, kOffendingKey, key_type, address_entry);
      return false;
    case sshutils::PromptRevoked:
      in.Warnf(kRevokedBanner, key_type, host);
      warnOffending(in, kOffendingKey, key_type, host_entry);
      return false;
    case sshutils::PromptNewHost: {
      in.Warnf(kAddToKnownHosts, host, key_type, fingerprint);
      auto yes = in.YesNo(c);
      if (!yes) {
        slog::Default().Debug("error", logfields::Error(yes.error()));
        return errors::Fail(yes.error());
      }
      return *yes;
    }
    case sshutils::PromptMismatchAddressSame:
    case sshutils::PromptMismatchAddressNew:
    case sshutils::PromptMismatchAddressDiffers: {
      const char* phrase = status == sshutils::PromptMismatchAddressSame  ? kAddressUnchanged
                           : status == sshutils::PromptMismatchAddressNew ? kAddressUnknown
                                                                          : kAddressDiffers;
      in.Warnf(kSpoofingBanner, key_type, host, address, phrase);
      if (address_entry) {
        warnOffending(in, kOffendingKeyForIP, key_type, address_entry);
      } else {
        warnChanged(in, key_type, fingerprint);
        warnOffending(in, kOffendingKey, key_type, host_entry);
      }
      return false;
    }
    case sshutils::PromptInvalidCertificate:
      in.Warnf(kInvalidCertBanner, host);
      return false;
    default:
      return false;
  }
}

}  // namespace local::sshclient
