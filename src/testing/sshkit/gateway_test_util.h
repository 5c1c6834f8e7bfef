// What the gateway tests of sshkit share: a test CA whose client
// certificate sshkit presents, the gateway's own self-signed identity
// pinned in "pin.crt", and python3-grpcio gateway peers in directories of
// their own, each presenting that identity and requiring client
// certificates from the CA unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/gateway_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace sshkit_test {

class GatewayPeerTest : public ::testing::Test {
 protected:
  // Skips without python3-grpcio; writes client.crt, client.key, pin.crt.
  void SetUp() override {
    if (!vdktest::GatewayPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
    Write("client.crt", client_.cert_pem);
    Write("client.key", client_.key_pem);
    Write("pin.crt", gwid_.cert_pem);
  }

  void Write(const std::string& name, const std::string& text) {
    vdktest::WriteFile(dir_.Path() / name, text);
  }

  // A gateway peer in a directory of its own; an empty identity or client
  // CA in opts gets the test's.
  vdktest::GatewayPeer& Peer(vdktest::GatewayPeerOptions opts) {
    if (opts.cert_chain_pem.empty()) {
      opts.cert_chain_pem = gwid_.cert_pem;
      opts.key_pem = gwid_.key_pem;
    }
    if (opts.client_ca_pem.empty()) opts.client_ca_pem = ca_.CertPEM();
    peer_dirs_.push_back(std::make_unique<vdktest::TempDir>());
    peers_.push_back(std::make_unique<vdktest::GatewayPeer>(peer_dirs_.back()->Path(), opts));
    return *peers_.back();
  }

  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  vdktest::CertAndKey gwid_ = vdktest::OpensslSelfSigned(dir_.Path(), "gateway.test");
  std::vector<std::unique_ptr<vdktest::TempDir>> peer_dirs_;
  std::vector<std::unique_ptr<vdktest::GatewayPeer>> peers_;
};

}  // namespace sshkit_test
