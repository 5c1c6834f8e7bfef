/*
 * Imports SSH certificates and known_hosts lines into stores on disk, and sweeps what has expired
 * out of them. Each command checks its argument count and parses its inputs before it opens a
 * store, so bad input leaves the directory untouched. It returns the process's exit code: 0, or 1
 * through Fail. An import prints the new id on stdout.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkistore/pkistore.h"
#include "safefile/readfile.h"
#include "ssh/keys.h"
#include "testing/sshkit/commands.h"

namespace sshkit {

namespace {
// Fixture files are small; this only keeps a wrong argument from eating
// memory.
constexpr size_t kMaxInput = 16 << 20;
}  // namespace

// Returns 1 so that a command can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "sshkit: %s\n", message.c_str());
  return 1;
}

bool ReadWhole(const std::string& path, std::string* out, std::string* err) {
  auto data = safefile::ReadFile(path, kMaxInput);
  if (!data) {
    *err = data.error().Message();
    return false;
  }
  *out = std::move(*data);
  return true;
}

int SSHImport(const Args& all) {
  // The flag counts only in first place; elsewhere it is taken as an ordinary argument.
  const bool hold = !all.empty() && all[0] == "--hold";
  const Args args(all.begin() + (hold ? 1 : 0), all.end());
  if (args.size() != 3) return Fail("usage: ssh-import [--hold] DIR CERT KEY");
  std::string cert_text, key_text, err;
  if (!ReadWhole(args[1], &cert_text, &err) || !ReadWhole(args[2], &key_text, &err)) {
    return Fail(err);
  }
  auto cert = ssh::ParseAuthorizedKey(cert_text);
  if (!cert) return Fail(cert.error().Message());
  auto key = keyutil::ParseRawPrivateKeyWithPassphrase(key_text, std::nullopt);
  if (!key) return Fail(key.error().Message());
  auto id = pkistore::NewSSHDiskStore(args[0])->SSHImport(ctx::Background(), {cert->Key, *key});
  if (!id) return Fail(id.error().Message());
  std::printf("%s\n", id->c_str());
  if (!hold) return 0;
  // As a run whose connection lasts until its input ends.
  std::fflush(stdout);
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // What is read is thrown away. An interrupted read is tried again, while end of input or
    // another error ends the hold.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // Reached only with --hold: a plain import returns earlier and leaves its files for a sweep.
  if (auto st = pkistore::RemoveRunFiles(); !st) return Fail(st.error().Message());
  return 0;
}

int KnownHostsImport(const Args& args) {
  if (args.size() != 3) return Fail("usage: known-hosts-import DIR EXPIRES LINES-FILE");
  auto expires = timestamp::Parse(args[1]);
  if (!expires) return Fail(expires.error().Message());
  std::string text, err;
  if (!ReadWhole(args[2], &text, &err)) return Fail(err);
  std::vector<std::string> lines;
  // Lines end at line feeds only: a carriage return stays in its line, for
  // the store to judge.
  size_t start = 0;
  // "a\n\nb" gives "a", "" and "b". Without a final line feed nl becomes the text's size, so start
  // moves past it and the loop ends; "a\n" adds no empty last line.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  auto id = pkistore::NewKnownHostsDiskStore(args[0])->KnownHostsImport(lines, *expires);
  if (!id) return Fail(id.error().Message());
  std::printf("%s\n", id->c_str());
  return 0;
}

int Sweep(const Args& args) {
  if (args.size() != 3 || (args[0] != "ssh" && args[0] != "known_hosts")) {
    return Fail("usage: sweep ssh|known_hosts DIR TIME");
  }
  auto t = timestamp::Parse(args[2]);
  if (!t) return Fail(t.error().Message());
  // The common base lets one RemoveOlderThan call serve both kinds.
  std::shared_ptr<pkistore::StoreRemoveOlderThan> store;
  if (args[0] == "ssh") {
    store = pkistore::NewSSHDiskStore(args[1]);
  } else {
    store = pkistore::NewKnownHostsDiskStore(args[1]);
  }
  if (auto st = store->RemoveOlderThan(ctx::Background(), *t); !st)
    return Fail(st.error().Message());
  return 0;
}

}  // namespace sshkit
