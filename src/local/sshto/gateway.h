// What the in-process client needs of an access gateway: the gateway client
// and its SSH transport are made from a GatewayDial by the function in
// detail::newGatewayTransport (DefaultGatewayTransport: the gateway client
// of local/gwclient); tests install their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/sdk/connection_info.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "local/portforward/portforward.h"
#include "local/sshclient/client.h"
#include "sshutils/client_config.h"

namespace local::sshto {

struct GatewayDial {
  // Where the gateway is dialled: its own address, or the listen address of
  // the local forward through the SSH hops before it.
  std::string Address;
  // The gateway must present exactly one of these.
  std::vector<keyutil::Certificate> HostCertificates;
  // Its certificate and key authenticate the client to the gateway.
  client::sdk::BrokerCredential Broker;
  std::string Mode;
  std::string EncryptedHops;
  std::optional<client::sdk::UserAccessMethod> ChosenMethod;
  sshutils::BannerCallback Banner;
  // The forward through the SSH hops before the gateway (none without
  // them), not yet running: the transport starts it when it connects and
  // keeps it until its own end.
  std::unique_ptr<portforward::Service> Forward;
};

using GatewayTransportFunc = std::function<errors::Result<std::shared_ptr<sshclient::Transport>>(
    const ctx::Context& c, GatewayDial dial)>;

namespace detail {
// The gateway client for d with its SSH transport. Fails when the broker
// credential's key pair cannot be read.
errors::Result<std::shared_ptr<sshclient::Transport>> DefaultGatewayTransport(const ctx::Context& c,
                                                                              GatewayDial d);
extern GatewayTransportFunc newGatewayTransport;
}  // namespace detail

}  // namespace local::sshto
