// The client's own host-key check: the skip callback may waive it, else the
// key is looked up in the block's known_hosts files, an unknown or changed
// key goes to the add-host-key callback, and an accepted new key is
// recorded so the next connection asks nothing.
#include <string>
#include <vector>

#include "local/sshclient/client.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/known_hosts.h"
#include "text/sprintf.h"

namespace local::sshclient {

VDK_DEFINE_SENTINEL(ErrHostkeyRejected, "host key rejected")

namespace {

errors::Status debugFail(const errors::Error& err) {
  slog::Default().Debug("error", logfields::Error(err));
  return errors::Fail(err);
}

bool strictHostKeyChecking(const sshutils::conf::Host& block) {
  return block.StrictHostKeyChecking == sshutils::conf::YesNoAskAlwaysEtc::Yes;
}

}  // namespace

std::pair<std::string, std::string> InProcessClient::fingerprint(const ssh::PublicKey& key) const {
  const std::string hash = cfg_->FingerprintHash.value_or("sha256");
  if (hash == "md5") return {"MD5:" + key.FingerprintMD5(), key.Type()};
  if (hash != "sha256" && callbacks_.WarningCallback) {
    const text::Arg args[] = {text::MakeArg(hash)};
    callbacks_.WarningCallback("Unknown FingerprintHash: %s, using sha256", args);
  }
  return {key.FingerprintSHA256(), key.Type()};
}

errors::Status InProcessClient::hostKeyCallbackFunc(const ctx::Context& c,
                                                    const sshutils::conf::Host& block,
                                                    const std::string& host,
                                                    const netaddr::Addr& remote,
                                                    const ssh::PublicKey& key) {
  slog::Default().Debug("Validating hostkeys");
  const std::string address = remote.String();

  if (callbacks_.AllowSkipHostKeyVerificationCallback) {
    auto skip = callbacks_.AllowSkipHostKeyVerificationCallback(host, address);
    if (!skip) return debugFail(skip.error());
    if (*skip) return {};
  }

  auto checker = sshutils::NewHostkeyChecker(block);
  if (!checker) return debugFail(checker.error());
  auto found = (*checker)->GetHostkeyStatus(host, remote, key);
  const auto status = sshutils::GetHostkeyPromptStatus(found.HostErr, found.AddrErr);
  if (status == sshutils::PromptKnown) return {};

  auto [fp, key_type] = fingerprint(key);
  // With strict checking a host we hold no key for is never learnt: a
  // pinned known_hosts file must not decay into trust on first use.
  const bool strict = strictHostKeyChecking(block);
  if (strict && status == sshutils::PromptNewHost) {
    if (callbacks_.WarningCallback) {
      const text::Arg args[] = {text::MakeArg(key_type), text::MakeArg(host)};
      callbacks_.WarningCallback(
          "No %s host key is known for %s and strict host key checking is on.\n", args);
    }
    return errors::Fail(ErrHostkeyRejected());
  }
  if (!callbacks_.AllowAddHostKeyCallback) return errors::Fail(ErrHostkeyRejected());
  auto yes = callbacks_.AllowAddHostKeyCallback(c, host, address, fp, key_type, status,
                                                found.HostEntry, found.AddrEntry);
  if (!yes) return debugFail(yes.error());
  if (!*yes) return errors::Fail(ErrHostkeyRejected());
  // Strict checking lets only a new address of a known key be added; for a
  // changed or revoked key the question shows its warnings, but a yes
  // cannot override the pinned file.
  if (strict && status != sshutils::PromptAddressNew) return errors::Fail(ErrHostkeyRejected());

  // Recorded as OpenSSH spells it ("[host]:port" off port 22, HostKeyAlias
  // as it is), so that the next lookup, ours or ssh's, finds it.
  const std::vector<std::string> names = (*checker)->RecordNames(host, remote);

  std::vector<sshutils::HostKeyEntry> entries;
  if (block.HashKnownHosts.value_or(false)) {
    for (const auto& n : names) {
      auto [hashed, err] = sshutils::HashHostEntry(n, std::nullopt);
      if (err) return debugFail(err);
      entries.push_back(sshutils::HostKeyEntry{"", {hashed}, key, ""});
    }
  } else {
    entries.push_back(sshutils::HostKeyEntry{"", names, key, ""});
  }

  const auto& files = block.UserKnownHostsFile;
  if (!files || files->empty()) return debugFail(errors::New("no UserKnownHostsFile to record to"));
  for (const auto& entry : entries) {
    if (auto s = sshutils::AddToKnownHosts(c, files->front(), entry); !s)
      return debugFail(s.error());
  }
  return {};
}

}  // namespace local::sshclient
