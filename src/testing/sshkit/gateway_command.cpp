// sshkit gateway-ssh: SSH carried by an access gateway's stream, end to end:
// the pinned, mutually authenticated gateway client, its transport (through
// a local forward over an alias's hop chain with --via), and the in-process
// client over it logging in with the user and keys of the target's block.
//
// sshkit gateway-rdp: the RDP stream's handshake (credential questions at
// the console, or refused without a terminal), then standard input and
// output relayed through it as a viewer's bytes would be.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "client/sdk/user_access_method.h"
#include "local/gwclient/gwclient.h"
#include "local/portforward/portforward.h"
#include "local/sshclient/dial.h"
#include "local/sshclient/transport_client.h"
#include "ossl/ossl.h"
#include "stream/fdconn.h"
#include "testing/sshkit/commands.h"
#include "utils/ugrpc/tls.h"
#include "utils/utils.h"

namespace sshkit {

namespace {

struct GatewayFlags {
  std::string via, gateway, cert, key, mode, hops;
  std::vector<std::shared_ptr<X509>> pins;
  bool vaulted = false;
  bool mode_given = false, hops_given = false;
};

constexpr char kUsage[] =
    "usage: gateway-ssh [-F CONFIG] [--upload BYTES] [--via ALIAS] --gateway HOST:PORT "
    "--pin FILE... --cert FILE --key FILE --mode MODE --hops TEXT [--vaulted] TARGET -- CMD...";
constexpr char kRDPUsage[] =
    "usage: gateway-rdp [-F CONFIG] [--via ALIAS] --gateway HOST:PORT --pin FILE... --cert FILE "
    "--key FILE --hops TEXT [--vaulted]";
constexpr size_t kRelayBuffer = 32768;

// The flags from args[*i] up to the target (the RDP form takes no --mode);
// false with *err.
bool ReadFlags(const Args& args, size_t* i, bool rdp, GatewayFlags* f, std::string* err) {
  while (*i < args.size() && args[*i].starts_with("--") && args[*i] != "--") {
    const std::string flag = args[(*i)++];
    if (flag == "--vaulted") {
      f->vaulted = true;
      continue;
    }
    if (*i >= args.size()) {
      *err = flag + " needs a value";
      return false;
    }
    const std::string& value = args[(*i)++];
    if (flag == "--via") {
      f->via = value;
    } else if (flag == "--gateway") {
      f->gateway = value;
    } else if (flag == "--pin") {
      std::string pem;
      if (!ReadWhole(value, &pem, err)) return false;
      auto cert = utils::ugrpc::UnmarshalX509Certificate(pem);
      if (!cert) {
        *err = value + ": " + cert.error().Message();
        return false;
      }
      f->pins.push_back(*cert);
    } else if (flag == "--cert") {
      if (!ReadWhole(value, &f->cert, err)) return false;
    } else if (flag == "--key") {
      if (!ReadWhole(value, &f->key, err)) return false;
    } else if (flag == "--mode" && !rdp) {
      f->mode = value;
      f->mode_given = true;
    } else if (flag == "--hops") {
      f->hops = value;
      f->hops_given = true;
    } else {
      *err = "unknown option " + flag;
      return false;
    }
  }
  if (f->gateway.empty() || f->pins.empty() || f->cert.empty() || f->key.empty() ||
      (!f->mode_given && !rdp) || !f->hops_given) {
    *err = rdp ? kRDPUsage : kUsage;
    return false;
  }
  return true;
}

// The address to dial for the gateway: its own, or with --via a local
// forward over the alias's hop chain (kept in *forward).
errors::Result<std::string> GatewayAddress(const ctx::Context& c, const GatewayFlags& f,
                                           const sshutils::conf::Config& cfg,
                                           std::unique_ptr<local::portforward::Service>* forward) {
  if (f.via.empty()) return f.gateway;
  auto hop = local::sshclient::Dial(c, f.via, cfg, false);
  if (!hop) return errors::Fail(hop.error());
  auto service = local::portforward::PortForwardViaV2(
      c, std::shared_ptr<local::sshclient::Client>(std::move(*hop)), f.gateway);
  if (!service) return errors::Fail(service.error());
  *forward = std::move(*service);
  return (*forward)->ListenAddress();
}

}  // namespace

int GatewaySSH(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  uint64_t upload = 0;
  if (std::string err; !UploadFlag(args, &i, &upload, &err)) return Fail(err);
  GatewayFlags f;
  if (std::string err; !ReadFlags(args, &i, false, &f, &err)) return Fail(err);
  if (args.size() < i + 3 || args[i + 1] != "--") return Fail(kUsage);
  const std::string target = args[i];
  const std::string command = utils::UnixShellJoin(Args(args.begin() + long(i) + 2, args.end()));

  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(300)).first;
  std::unique_ptr<local::portforward::Service> forward;
  auto address = GatewayAddress(c, f, cfg, &forward);
  if (!address) return Fail(address.error().Message());

  local::gwclient::Callbacks callbacks;
  callbacks.Banner = [](const std::string& banner) -> errors::Status {
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
    return {};
  };
  auto gw = local::gwclient::New(slog::Default(), *address, f.pins, f.cert, f.key, f.mode,
                                 std::move(callbacks));
  if (!gw) return Fail(gw.error().Message());
  std::optional<client::sdk::UserAccessMethod> method;
  if (f.vaulted) {
    method.emplace();
    method->AccessCredential = "encrypted-ssh-password";
  }
  auto transport =
      local::gwclient::NewGatewayTransport(std::move(*gw), f.hops, std::move(forward), method);

  auto block = local::sshclient::GetConfigForHost(c, target, cfg);
  auto client = local::sshclient::NewInProcessClientWithTransport(
      c, target, std::move(block), std::move(transport), false, nullptr, nullptr);
  if (!client) return Fail(client.error().Message());
  auto conn = (*client)->Connect(c);
  if (!conn) {
    (void)(*client)->Close();
    return Fail(conn.error().Message());
  }
  const int status = RunCommand(c, **conn, command, upload);
  (*conn)->Close();
  (void)(*client)->Close();
  return status;
}

int GatewayRDP(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  GatewayFlags f;
  if (std::string err; !ReadFlags(args, &i, true, &f, &err)) return Fail(err);
  if (i != args.size()) return Fail(kRDPUsage);

  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(300)).first;
  std::unique_ptr<local::portforward::Service> forward;
  auto address = GatewayAddress(c, f, cfg, &forward);
  if (!address) return Fail(address.error().Message());
  auto created =
      local::gwclient::New(slog::Default(), *address, f.pins, f.cert, f.key, "forward", {});
  if (!created) return Fail(created.error().Message());
  std::unique_ptr<local::gwclient::GatewayClient> gw = std::move(*created);
  auto result = gw->ConnectRDP(c, f.hops, f.vaulted);
  if (!result) {
    (void)gw->Close();
    return Fail(result.error().Message());
  }
  std::printf("prompted=%s user=%s cert=%s\n", result->PromptedCreds ? "true" : "false",
              result->Username.c_str(), ossl::Sha256Hex(result->PublicCert.Raw()).c_str());
  std::fflush(stdout);

  // Standard input and output as the viewer's connection: one task sends
  // what is read, this one writes what is received. The end of the input
  // half-closes the stream, and the gateway's end of it ends the relay.
  auto io = stream::FdConn::FromPipes(::dup(0), ::dup(1));
  if (!io) {
    (void)gw->Close();
    return Fail(io.error().Message());
  }
  std::thread up([&] {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      auto r = (*io)->Read(buf);
      if (r.n > 0 && !gw->Send(std::string(buf.data(), r.n))) break;
      if (!r.err.IsNil()) break;
    }
    (void)gw->CloseSend();
  });
  errors::Error failure;
  for (;;) {
    auto data = gw->Recv();
    if (!data) {
      if (!errors::Is(data.error(), stream::ErrEOF())) failure = data.error();
      break;
    }
    if (auto w = (*io)->Write(*data); !w.err.IsNil()) {
      failure = w.err;
      break;
    }
  }
  (void)(*io)->Close();
  up.join();
  (void)gw->Close();
  if (!failure.IsNil()) return Fail(failure.Message());
  return 0;
}

}  // namespace sshkit
