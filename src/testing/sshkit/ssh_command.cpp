// sshkit ssh: the in-process client end to end, from an ssh_config alias to
// a remote command's output and exit status, through the alias's hop chain.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client/sdk/connection_info.h"
#include "internal/internal.h"
#include "local/sshclient/dial.h"
#include "local/sshclient/ondemand/ondemand.h"
#include "ssh/connection_msgs.h"
#include "sshutils/conf/parser.h"
#include "testing/sshkit/commands.h"
#include "urlparse/urlparse.h"
#include "utils/utils.h"

namespace sshkit {

// Reads a leading "-F FILE" and sets *next to the index of the first argument after it: 2 when the
// option was there, otherwise 0 with *cfg left as it was. False means the file did not parse, with
// the reason in *err.
bool ConfigFlag(const Args& args, size_t* next, sshutils::conf::Config* cfg, std::string* err) {
  *next = 0;
  // A lone "-F" without a file is no error here; it stays in place for the caller's own check of
  // the arguments.
  if (args.size() < 2 || args[0] != "-F") return true;
  auto parsed = sshutils::conf::ParseSSHConfig(args[1], false);
  if (!parsed) {
    *err = parsed.error().Message();
    return false;
  }
  *cfg = std::move(*parsed);
  *next = 2;
  return true;
}

namespace {

// The broker options (--broker HOST:PORT, --broker-pin FILE (repeatable),
// --broker-cert FILE, --broker-key FILE, --payload TEXT) from args[*i] on,
// as the on-demand record of alias's block; none without --broker.
bool BrokerFlags(const Args& args, size_t* i, const std::string& alias, sshutils::conf::Config* cfg,
                 std::string* err) {
  // Both records are filled while the flags are read but reach the configuration only at the end,
  // so a failure on the way leaves *cfg unchanged.
  auto opts = std::make_shared<local::sshclient::ondemand::Options>();
  auto cred = std::make_shared<client::sdk::BrokerCredential>();
  std::string broker;
  auto read = [err](const std::string& path, std::string* out) {
    return ReadWhole(path, out, err);
  };
  // Flags come in pairs, and the walk stops at the alias or at "--". SSH skips the same pairs with
  // the same condition to find the alias, so the two loops must change together.
  while (*i + 1 < args.size() && args[*i].starts_with("--") && args[*i] != "--") {
    const std::string& flag = args[*i];
    const std::string& value = args[*i + 1];
    *i += 2;
    std::string text;
    if (flag == "--broker") {
      broker = value;
    } else if (flag == "--broker-pin") {
      if (!read(value, &text)) return false;
      // Each --broker-pin adds one certificate; the other options keep the last value given.
      opts->HostCerts.push_back(text);
    } else if (flag == "--broker-cert") {
      if (!read(value, &cred->Details.Certificate)) return false;
    } else if (flag == "--broker-key") {
      if (!read(value, &cred->Details.PrivateKey)) return false;
    } else if (flag == "--payload") {
      opts->Payload = value;
    } else {
      *err = "unknown option " + flag;
      return false;
    }
  }
  // The files named by the other options have been read by now, so an unreadable one is an error
  // even without --broker.
  if (broker.empty()) return true;
  auto hp = urlparse::SplitHostPort(broker);
  if (!hp) {
    *err = hp.error().Message();
    return false;
  }
  opts->BrokerAddress = hp->Host;
  opts->BrokerPort = std::strtoll(hp->Port.c_str(), nullptr, 10);
  opts->Credentials = cred;
  // A block of its own for the alias: evaluation merges its record in.
  auto block = sshutils::conf::ParseStringWithSourceFilename("Host " + alias + "\n",
                                                             "broker options", false);
  // The block wanted is the last one parsed; fewer than two are taken to mean that the Host line
  // produced none.
  if (!block || block->size() < 2) {
    *err = "cannot make a block for " + alias;
    return false;
  }
  local::sshclient::ondemand::SetOptions(*block->back(), opts);
  cfg->push_back(block->back());
  return true;
}

}  // namespace

// The options have a fixed order: -F, then --upload, then the broker's. An --upload after --broker
// would reach BrokerFlags and be refused as unknown.
int SSH(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  uint64_t upload = 0;
  if (std::string err; !UploadFlag(args, &i, &upload, &err)) return Fail(err);
  // BrokerFlags needs the alias, which stands after its flags, so they are first skipped here and
  // read later from this index.
  const size_t flags = i;
  while (i + 1 < args.size() && args[i].starts_with("--") && args[i] != "--") i += 2;
  // At least three arguments must remain: the alias, "--" and one word of the command. For "-F
  // config target -- sh", i is 2, args[3] is "--" and the command starts at args[4].
  if (args.size() < i + 3 || args[i + 1] != "--") {
    return Fail(
        "usage: ssh [-F CONFIG] [--upload BYTES] [--broker HOST:PORT --broker-pin FILE... "
        "--broker-cert FILE --broker-key FILE --payload TEXT] ALIAS -- CMD...");
  }
  const std::string alias = args[i];
  size_t f = flags;
  if (std::string err; !BrokerFlags(args, &f, alias, &cfg, &err)) return Fail(err);
  // An exec request carries a single string, so the words are joined with shell quoting; "echo hi
  // there; exit 3" after "sh -c" has to arrive as one word.
  const std::string command = utils::UnixShellJoin(Args(args.begin() + long(i) + 2, args.end()));

  // One deadline of 120 seconds is shared by dialling, connecting and the command with its upload.
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120)).first;
  auto client = local::sshclient::Dial(c, alias, cfg, false);
  if (!client) return Fail(client.error().Message());
  auto conn = (*client)->Connect(c);
  if (!conn) return Fail(conn.error().Message());

  const int status = RunCommand(c, **conn, command, upload);
  (*conn)->Close();
  (*client)->Close();
  return status;
}

// Takes "--upload BYTES" at *i and steps past it. Without the option both *i and *upload stay as
// they are, and the result is still true.
bool UploadFlag(const Args& args, size_t* i, uint64_t* upload, std::string* err) {
  if (*i + 1 >= args.size() || args[*i] != "--upload") return true;
  auto n = internal::ParseUint(args[*i + 1], 64);
  if (!n) {
    *err = "--upload needs a number of bytes, not " + args[*i + 1];
    return false;
  }
  *upload = *n;
  *i += 2;
  return true;
}

// Returns the remote command's exit status, or the result of Fail when the channel, the exec
// request or the upload fails or no status arrives.
int RunCommand(const ctx::Context& c, ssh::Client& conn, const std::string& command,
               uint64_t upload) {
  auto ch = conn.OpenChannel(c, ssh::kChannelSession, {}, ssh::ChannelRequests::kRead);
  if (!ch) return Fail(ch.error().Message());
  // Negative until an exit-status request arrives, which tells a missing status from a status of
  // 0.
  int status = -1;
  // An error while sending and a refusal by the server are treated alike.
  if (!(*ch)->SendRequest(c, "exec", true, ssh::StringPayload(command)).value_or(false)) {
    return Fail("exec refused");
  }
  // The upload goes beside the output, which is read meanwhile: a command
  // that answers as it reads would otherwise stall both ways.
  bool sent = true;
  std::thread uploader;
  // With a count of 0 nothing is written and the input is not closed here either, so a command
  // that reads to the end of its input would keep waiting.
  if (upload > 0) {
    // The thread uses c and sent by reference, so every path after this point has to reach the
    // join before returning; destroying a joinable std::thread also terminates the program.
    uploader = std::thread([&, channel = *ch] {
      static const std::vector<uint8_t> zeros(32768, 0);
      // For 3000000 bytes this makes 91 writes of 32768 and a last one of 18112. A failed write
      // ends the loop.
      for (uint64_t left = upload; left > 0 && sent;) {
        const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
        sent = bool(channel->Write(c, ssh::ByteView(zeros.data(), n)));
        left -= n;
      }
      // The end of input is sent only after a complete upload; a command such as wc prints nothing
      // until it sees it.
      if (sent) sent = bool(channel->CloseWrite(c));
    });
  }
  uint8_t buf[32768];
  for (;;) {
    auto n = (*ch)->Read(c, buf);
    if (!n || *n == 0) break;
    std::fwrite(buf, 1, *n, stdout);
  }
  std::fflush(stdout);
  // The exit status travels as a channel request, apart from the output, so requests are read
  // until there are no more. Other types are passed over.
  for (;;) {
    auto req = (*ch)->NextRequest(c);
    if (!req) break;
    if (req->Type == "exit-status") {
      if (auto v = ssh::ParseUint32Payload(req->Payload)) status = int(*v);
    }
  }
  // Only after the join may sent be read here, as the uploader writes it without a lock.
  if (uploader.joinable()) uploader.join();
  // A failed upload outranks the exit status, even one of 0.
  if (!sent) return Fail("the upload did not go through");
  return status < 0 ? Fail("remote command ended without exit status") : status;
}

}  // namespace sshkit
