// Key exchange methods (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8731,
// RFC 8268): each side's message flow, the shared secret and the exchange
// hash. Run by the transport from its reading thread; the transport supplies
// packet I/O and checks the host key through its configuration.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/wire.h"

namespace ssh::detail {

// Packet I/O for one key exchange: send a payload; receive the next key
// exchange payload (the transport filters out what is not one).
struct KexIO {
  std::function<errors::Status(ByteView)> send;
  std::function<errors::Result<Bytes>()> recv;
};

// What both sides hash first: version strings and the two KEXINIT payloads.
struct KexMagics {
  std::string client_version, server_version;
  Bytes client_kexinit, server_kexinit;
};

struct KexResult {
  Bytes H;  // exchange hash
  Bytes K;  // shared secret, encoded as an mpint
  const EVP_MD* hash = nullptr;
  PublicKey host_key;        // client side: the server's key
  Signature host_signature;  // client side: the server's signature over H
};

// Whether the name is a key exchange this package runs.
bool KnownKex(std::string_view name);

// Client side: ends once the server's reply was read and its signature over
// H checked against its host key with host_key_algorithm (the callback that
// decides whether to trust the key runs in the transport afterwards).
errors::Result<KexResult> ClientKex(const std::string& name, KexIO& io, const KexMagics& m,
                                    const std::string& host_key_algorithm);
// Server side: signs H with host_key using host_key_algorithm.
errors::Result<KexResult> ServerKex(const ctx::Context& c, const std::string& name, KexIO& io,
                                    const KexMagics& m, Signer& host_key,
                                    const std::string& host_key_algorithm);

// Group sizes (bits) our client asks for in a group exchange, and that our
// server accepts.
inline constexpr uint32_t kGexMin = 2048;
inline constexpr uint32_t kGexPreferred = 3072;
inline constexpr uint32_t kGexMax = 8192;

// Checks a group a server offers in a group exchange, at a cost far below
// the exchange's own: p odd and of min_bits to max_bits bits, g in [2, p-2].
// p is not proven a safe prime: the proof costs seconds of CPU at the sizes
// a server may pick (half a minute at 8192 bits, on every exchange it
// starts), and it guards only against the server itself, since the group is
// inside the exchange hash the server's host key signs; a server we trust
// could as well give the session keys away. The server's public value is
// range-checked when the secret is derived. Fails with a key exchange error
// naming the fault.
errors::Status CheckServerGroup(const BIGNUM* p, const BIGNUM* g, uint32_t min_bits,
                                uint32_t max_bits);

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended to n
// bytes.
Bytes DeriveKey(const EVP_MD* hash, ByteView K, ByteView H, char letter, ByteView session_id,
                size_t n);

}  // namespace ssh::detail
