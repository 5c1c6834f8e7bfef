// The ssh package's parsers of outside input. The first byte picks one:
// 0 a public key or certificate blob, 1 an authorized_keys text, 2 a private
// key file, 3 a signature, 4 the bytes a server sends to our client (version
// line, packets, key exchange messages), 5 an encrypted packet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/certificate.h"
#include "ssh/cipher.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/transport.h"
#include "ssh/transport_test_util.h"

namespace {

void Handshake(ssh::ByteView server_bytes) {
  auto [client, server] = vdktest_ssh::SocketPair();
  // Small inputs fit the socket buffer, so one write then EOF.
  if (!server->Write(ctx::Background(), server_bytes)) return;
  server->Close();
  ssh::ClientConfig cfg;
  cfg.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
  (void)ssh::Transport::NewClient(c, client, cfg);
  cancel();
}

void OpenPacket(ssh::ByteView data) {
  static const ssh::Bytes key(64, 1), iv(16, 2), mac(64, 3);
  for (const char* cipher :
       {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr"}) {
    auto open = ssh::detail::NewPacketCipher(cipher, "hmac-sha2-256", key, iv, mac, false);
    if (!open) continue;
    ssh::Bytes packet(data.begin(), data.end());
    size_t first = (*open)->LengthBytes();
    if (packet.size() < first) continue;
    auto len = (*open)->PacketLength(7, std::span(packet).first(first));
    if (!len || packet.size() != first + (*open)->RestBytes(*len)) continue;
    (void)(*open)->Open(7, packet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  ssh::ByteView in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 6) {
    case 0:
      if (auto k = ssh::ParsePublicKey(in)) {
        (void)k->FingerprintSHA256();
        if (k->Cert()) (void)k->Cert()->VerifySignature();
      }
      break;
    case 1:
      (void)ssh::ParseAuthorizedKey(text);
      break;
    case 2:
      (void)ssh::ParseRawPrivateKey(text);
      break;
    case 3:
      (void)ssh::ParseSignature(in);
      break;
    case 4:
      Handshake(in);
      break;
    case 5:
      OpenPacket(in);
      break;
  }
  return 0;
}
