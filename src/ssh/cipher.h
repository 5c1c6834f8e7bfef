// Packet protection of the binary packet protocol (RFC 4253 section 6):
// framing with random padding, encryption and integrity for one direction of
// one set of keys. Made by the transport after each key exchange; each object
// is used by one thread at a time (the transport's reader or its writer).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "errors/errors.h"
#include "ssh/wire.h"

namespace ssh {

// The largest packet_length accepted from a peer: the protocol requires
// 35000; 256 KiB is what peers use for bulk data.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// A packet whose integrity check failed.
const errors::Error& ErrMACMismatch();  // "ssh: message authentication code incorrect"

namespace detail {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // The size of the protected packet that carries a payload of n bytes.
  virtual size_t SealedSize(size_t n) const = 0;
  // Writes that packet to out, SealedSize(payload.size()) bytes. The cipher
  // reads the payload where it lies and writes its output straight to out:
  // the payload is never copied first.
  virtual void SealTo(uint32_t seq, ByteView payload, uint8_t* out) = 0;
  // Appends the packet to out.
  void Seal(uint32_t seq, ByteView payload, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + SealedSize(payload.size()));
    SealTo(seq, payload, out.data() + at);
  }
  // How many bytes to read before the packet length is known.
  virtual size_t LengthBytes() const = 0;
  // The packet length from the first LengthBytes() bytes (which it may
  // decrypt in place). Fails when it is out of bounds or misaligned.
  virtual errors::Result<uint32_t> PacketLength(uint32_t seq, std::span<uint8_t> first) = 0;
  // How many bytes follow the first ones for a packet of this length.
  virtual size_t RestBytes(uint32_t packet_length) const = 0;
  // Checks and decrypts the whole packet (in place) and returns its payload,
  // a view into packet. Fails with ErrMACMismatch or a malformed error.
  virtual errors::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) = 0;
};

struct CipherSizes {
  size_t key = 0;
  size_t iv = 0;
  size_t mac_key = 0;
};
// The key material a cipher and MAC need (the MAC is ignored for AEADs).
CipherSizes SizesFor(std::string_view cipher, std::string_view mac);

// Packets before the first key exchange: no encryption, no MAC.
std::unique_ptr<PacketCipher> NewNoneCipher();
// A cipher and MAC with their keys; encrypt chooses the direction.
errors::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher,
                                                              std::string_view mac, ByteView key,
                                                              ByteView iv, ByteView mac_key,
                                                              bool encrypt);

}  // namespace detail
}  // namespace ssh
