// sshkit gateway-ssh: SSH carried by an access gateway's stream, end to end:
// the pinned, mutually authenticated gateway client, its transport (through
// a local forward over an alias's hop chain with --via), and the in-process
// client over it logging in with the user and keys of the target's block.
#include <cstdio>
#include <memory>

#include "client/sdk/user_access_method.h"
#include "local/gwclient/gwclient.h"
#include "local/portforward/portforward.h"
#include "local/sshclient/dial.h"
#include "local/sshclient/transport_client.h"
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
    "usage: gateway-ssh [-F CONFIG] [--via ALIAS] --gateway HOST:PORT --pin FILE... --cert FILE "
    "--key FILE --mode MODE --hops TEXT [--vaulted] TARGET -- CMD...";

// The flags from args[*i] up to the target; false with *err.
bool ReadFlags(const Args& args, size_t* i, GatewayFlags* f, std::string* err) {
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
    } else if (flag == "--mode") {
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
      !f->mode_given || !f->hops_given) {
    *err = kUsage;
    return false;
  }
  return true;
}

}  // namespace

int GatewaySSH(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  GatewayFlags f;
  if (std::string err; !ReadFlags(args, &i, &f, &err)) return Fail(err);
  if (args.size() < i + 3 || args[i + 1] != "--") return Fail(kUsage);
  const std::string target = args[i];
  const std::string command = utils::UnixShellJoin(Args(args.begin() + long(i) + 2, args.end()));

  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(300)).first;
  std::string address = f.gateway;
  std::unique_ptr<local::portforward::Service> forward;
  if (!f.via.empty()) {
    auto hop = local::sshclient::Dial(c, f.via, cfg, false);
    if (!hop) return Fail(hop.error().Message());
    auto service = local::portforward::PortForwardViaV2(
        c, std::shared_ptr<local::sshclient::Client>(std::move(*hop)), f.gateway);
    if (!service) return Fail(service.error().Message());
    forward = std::move(*service);
    address = forward->ListenAddress();
  }

  local::gwclient::Callbacks callbacks;
  callbacks.Banner = [](const std::string& banner) -> errors::Status {
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
    return {};
  };
  auto gw = local::gwclient::New(slog::Default(), address, f.pins, f.cert, f.key, f.mode,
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
  const int status = RunCommand(c, **conn, command);
  (*conn)->Close();
  (void)(*client)->Close();
  return status;
}

}  // namespace sshkit
