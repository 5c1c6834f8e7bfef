// The console prompt commands of sshkit: the password prompt and the
// host-key decision of the in-process SSH client, on the controlling
// terminal when there is one.
#include <cstdio>
#include <cstdlib>

#include "local/sshclient/console.h"
#include "ssh/keys.h"
#include "sshutils/errors.h"
#include "testing/sshkit/commands.h"

namespace sshkit {

namespace {

// Refusals before the password check gives up, as the SSH library's three
// tries would.
constexpr int kPasswordTries = 3;

// Any key: the decision does not look at it.
constexpr char kEntryKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMzcuWsKUxBALmokxLcSK982GUtOffTlHfy/SPL7Gqyb";

}  // namespace

int AskPassword(const Args& args) {
  if (args.size() != 3) return Fail("usage: ask-password USER TARGET SECRET");
  auto entry = local::sshclient::NewAuthenticationEntry();
  if (!entry) return Fail(entry.error().Message());
  int refused = 0;
  auto st = (*entry)->PasswordCallback(ctx::Background(), args[1], args[0],
                                       [&](const std::string& password) -> errors::Result<bool> {
                                         if (password == args[2]) return true;
                                         if (++refused == kPasswordTries)
                                           return errors::Fail(sshutils::ErrNoMorePrompts());
                                         return false;
                                       });
  if (!st) return Fail(st.error().Message());
  std::printf("accepted\n");
  return 0;
}

int AskHostkey(const Args& args) {
  char* end = nullptr;
  long status = args.size() == 1 ? std::strtol(args[0].c_str(), &end, 10) : 0;
  if (args.size() != 1 || args[0].empty() || *end != '\0') {
    return Fail("usage: ask-hostkey STATUS");
  }
  auto key = ssh::ParseAuthorizedKey(kEntryKey);
  if (!key) return Fail(key.error().Message());
  const sshutils::KnownHost host_entry("", {"srv1"}, key->Key, "", "/tmp/known_hosts", 3);
  const sshutils::KnownHost address_entry("", {"192.0.2.7"}, key->Key, "", "/tmp/known_hosts", 4);
  auto entry = local::sshclient::NewAuthenticationEntry();
  if (!entry) return Fail(entry.error().Message());
  auto accept = (*entry)->AllowAddHostkeyCallback(
      ctx::Background(), "srv1", "192.0.2.7:22", "SHA256:test", "ssh-ed25519",
      static_cast<sshutils::HostkeyPromptStatus>(status), host_entry, address_entry);
  if (!accept) return Fail(accept.error().Message());
  std::printf("%s\n", *accept ? "accept" : "refuse");
  return 0;
}

}  // namespace sshkit
