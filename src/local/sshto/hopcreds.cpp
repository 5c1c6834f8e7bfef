// Hop credentials and the planning around them: the service's warnings
// (confirmed by the user when needed), each SSH credential written into the
// stores, the user's ssh_config read, the hop blocks built and written as
// this client's short-lived temporary configuration.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "keyutil/keyutil.h"
#include "local/sshto/launcher.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "ssh/keys.h"
#include "sshutils/conf/defaults.h"
#include "text/sprintf.h"
#include "utils/utils.h"
#include "vdk/interaction/activities.h"

namespace local::sshto {

namespace {

constexpr std::string_view kSHA1Warning = "This connection uses the deprecated ssh-rsa algorithm";

// The latest moment an expiry line can hold (RFC 3339 ends with the year
// 9999): 9999-12-31T23:59:59Z.
constexpr int64_t kLatestExpiryUnix = 253402300799;

// The end of a certificate's validity (seconds). One valid for ever (all
// bits set), or past the signed range or the latest expiry, ends at the
// latest expiry instead of wrapping into 1970 and being swept at once.
timestamp::Time certificateEnd(uint64_t validBefore) {
  if (validBefore >= static_cast<uint64_t>(kLatestExpiryUnix)) {
    return timestamp::Unix(kLatestExpiryUnix, 0);
  }
  return timestamp::Unix(static_cast<int64_t>(validBefore), 0);
}

// The expiry of a known-hosts file: the reference time plus the grace,
// no later than the latest expiry.
timestamp::Time knownHostsExpiry(const timestamp::Time& reference) {
  return std::min(reference.Add(kKnownHostsGrace), timestamp::Unix(kLatestExpiryUnix, 0)).UTC();
}

// The hop list's target and bastions as the records name them; a final
// gateway leaves the hop before it as the target.
struct TargetHops {
  const client::sdk::ConnectionHop* target = nullptr;
  size_t bastions = 0;
};

// A hop's server options for the log, as a JSON object ({} for none).
std::string optionsOf(const client::sdk::ConnectionHop& hop) {
  const auto* ssh = std::get_if<client::sdk::SSHConnectionHop>(&hop.HopDetails);
  return detail::optionsText(ssh != nullptr ? ssh->ClientConfigOptions : apiclient::AnyMap{});
}

// Shows the warnings; those that need an answer are asked in one question.
errors::Status confirmWarnings(const ctx::Context& c, const client::sdk::ConnectionInfo& info) {
  if (!info.Metadata.Warnings) return {};
  const bool sha1Allowed = sshutils::conf::allowInsecureSHA1SSH();
  auto user = vdk::interaction::User();
  std::string question;
  for (const auto& warning : *info.Metadata.Warnings) {
    slog::Default().Warn(slog::Message(warning));
    if (sha1Allowed && warning.find(kSHA1Warning) != std::string::npos) {
      std::string note = text::Sprintf("%s\nWarning ignored as %s is set. Continuing...\n\n",
                                       warning, sshutils::conf::kAllowInsecureSHA1Env);
      if (auto st = user->WarningWithoutPrompt(c, std::move(note)); !st) {
        slog::Default().Warn("failed to send warning to user", slog::String("warning", warning),
                             logfields::Error(st.error()));
      }
      continue;
    }
    question += warning + "\n";
  }
  if (question.empty()) return {};
  question += "\nDo you want to continue";
  auto answer = vdk::interaction::Receive(c, user->ConfirmWithWarning(c, std::move(question)));
  if (!answer) return errors::Fail(errors::Errorf("SSH cancelled: %w", answer.error()));
  if (answer->Err) {
    if (utils::IsContextCanceledError(answer->Err)) {
      return errors::Fail(errors::New("SSH cancelled"));
    }
    return errors::Fail(errors::Errorf("SSH cancelled: %w", answer->Err));
  }
  if (!answer->Result) return errors::Fail(vdk::interaction::ErrUserCancelled());
  return {};
}

}  // namespace

errors::Result<SSHConnOnDisk> VDKSSHClient::WriteSSHCredential(
    const ctx::Context& c, const client::sdk::ConnectionCredential& cred) {
  SSHConnOnDisk disk;
  timestamp::Time reference;
  const std::string& type = cred.Type.Value();
  if (type == client::sdk::CredentialTypeSSHCertificate ||
      type == client::sdk::CredentialTypeEmptyLegacySSHCertificate) {
    const auto* details = std::get_if<client::sdk::SSHCertificateCredentialDetails>(&cred.Details);
    static const client::sdk::SSHCertificateCredentialDetails kNone;
    if (details == nullptr) details = &kNone;
    auto cert = keyutil::UnmarshalSSHCertificate(details->Certificate);
    if (!cert) {
      slog::Default().Error("Failed to parse SSH certificate", logfields::Error(cert.error()));
      return errors::Fail(cert.error());
    }
    auto line = ssh::ParseAuthorizedKey(details->Certificate);
    if (!line) {
      slog::Default().Error("Failed to parse SSH certificate", logfields::Error(line.error()));
      return errors::Fail(line.error());
    }
    auto key = keyutil::UnmarshalPrivateKey(details->PrivateKey);
    if (!key) {
      // The parser's message never quotes the key.
      slog::Default().Error("Failed to parse SSH Private Key", logfields::Error(key.error()));
      return errors::Fail(key.error());
    }
    auto id = sshStore->SSHImport(c, {line->Key, *key});
    if (!id) {
      slog::Default().Error("Failed to import SSH Certificate and Private key into disk store",
                            slog::String("sshPath", sshStore->SSHKeyPathByID("")),
                            slog::String("cert", details->Certificate),
                            logfields::Error(id.error()));
      return errors::Fail(id.error());
    }
    disk.UserName = details->Username;
    disk.CertificatePath = sshStore->SSHCertPathByID(*id);
    disk.PrivateKeyPath = sshStore->SSHKeyPathByID(*id);
    reference = certificateEnd(cert->ValidBefore);
  } else if (type == client::sdk::CredentialTypeSSHPassword) {
    if (const auto* details = std::get_if<client::sdk::PasswordCredentialDetails>(&cred.Details)) {
      disk.UserName = details->Username;
    }
    disk.EncryptedPasswordAccess = true;
    reference = timestamp::Now();
  } else {
    return errors::Fail(
        errors::Errorf("non-SSH credential type %s found when writing SSH credentials", type));
  }

  if (cred.SSHKnownHosts && !cred.SSHKnownHosts->empty()) {
    const std::string dir = (std::filesystem::path(dataDir) / "ssh_known_hosts").string();
    auto store = pkistore::NewKnownHostsDiskStore(dir);
    auto id = store->KnownHostsImport(*cred.SSHKnownHosts, knownHostsExpiry(reference));
    if (!id) {
      slog::Default().Error("Failed to import Known Hosts into disk store",
                            slog::String("knownHostsPath", dir), logfields::Error(id.error()));
      return errors::Fail(id.error());
    }
    disk.KnownHostsPath = store->PathByID(*id);
  }
  return disk;
}

errors::Result<HopPlan> VDKSSHClient::CreateConfig(const ctx::Context& c,
                                                   const client::sdk::ConnectionInfo& info) {
  if (auto st = confirmWarnings(c, info); !st) return errors::Fail(st.error());

  if (!info.Hops || info.Hops->empty()) {
    return errors::Fail(errors::New("the connection information holds no hops"));
  }
  const auto& hops = *info.Hops;
  // Before anything is written: a bad address never reaches a file.
  if (auto st = detail::checkHopAddresses(hops); !st) return errors::Fail(st.error());
  TargetHops th{&hops.back(), hops.size() - 1};
  if (hops.back().Type == client::sdk::kHopTypeGateway) {
    // A gateway alone carries the session itself: nothing to plan.
    if (hops.size() < 2) return HopPlan{};
    th = {&hops[hops.size() - 2], hops.size() - 2};
  }
  slog::Default().Info("Preparing SSH Hop Configuration",
                       slog::String("target", th.target->GetAddress()),
                       slog::Int64("bastionCount", static_cast<int64_t>(th.bastions)));
  for (size_t i = 0; i < hops.size(); ++i) {
    const auto& hop = hops[i];
    slog::Default().Info(slog::Message(text::Sprintf("hop[%d]", static_cast<int64_t>(i))),
                         slog::Int64("hopN", static_cast<int64_t>(i)),
                         slog::String("hopType", hop.Type),
                         slog::String("hopAddress", hop.GetAddress()),
                         slog::String("hopClientConfigOptions", optionsOf(hop)),
                         slog::String("hopCredentialKey", hop.GetCredentialKey()));
    if (hop.Type != client::sdk::kHopTypeSSH || hop.GetCredentialKey().empty()) continue;
    if (auto cred = info.GetSSHConnectionCred(hop.GetCredentialKey())) {
      slog::Default().Info(slog::Message(text::Sprintf("creds[%s]", hop.GetCredentialKey())),
                           slog::String("credSSHUserName", cred->SSHUserName));
    }
  }
  if (th.target->GetCredentialKey().empty()) {
    slog::Default().Warn(
        "Vardeko was unable to resolve this host, falling back to locally supported auth "
        "methods",
        slog::String("hostname", th.target->GetAddress()));
  }

  std::map<std::string, SSHConnOnDisk> written;
  if (info.Creds) {
    for (const auto& [key, raw] : *info.Creds) {
      auto cred = info.GetSSHConnectionCred(key);
      if (!cred) continue;  // broker and RDP credentials are not for the SSH blocks
      auto disk = WriteSSHCredential(c, *cred);
      if (!disk) return errors::Fail(disk.error());
      written.emplace(key, std::move(*disk));
    }
  }

  auto user = readUserConfig();
  if (!user) return errors::Fail(user.error());
  return generateHopConfig(c, info, written, *user);
}

errors::Result<std::string> VDKSSHClient::PrepareConfig(const ctx::Context& c,
                                                        const client::sdk::ConnectionInfo& info) {
  auto plan = CreateConfig(c, info);
  if (!plan) return errors::Fail(plan.error());
  auto written = sshStore->SSHConfigImport(c, plan->Config, tmpCfgID,
                                           timestamp::Now().Add(kTempConfigLifetime));
  if (!written) return errors::Fail(written.error());
  return plan->Alias;
}

}  // namespace local::sshto
