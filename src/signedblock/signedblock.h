// Session recordings at the byte level: the five-byte file header and the
// forward-secure signed block that each length-framed record of a recording
// carries. The recording reader and verifier (gateway/gwd) build on these;
// the routines keep no state and are safe from any thread.
//
// Signed block layout, integers little-endian:
//   "S2" | key id length K (u16) | key id | period (u16) | counter (u32) |
//   payload | Ed25519 signature (64 bytes) over every byte before it.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "errors/errors.h"

namespace signedblock {

inline constexpr size_t kHeaderLength = 5;
inline constexpr std::string_view kHeaderStart = "YBX";
inline constexpr std::string_view blockPrefix = "S2";
inline constexpr size_t kSignatureLength = 64;
inline constexpr size_t kPublicKeyLength = 32;
// Prefix, key id length, period, counter and signature around an empty key
// id and payload.
inline constexpr size_t kMinBlockLength = 74;

// The format versions a reader accepts: 1 (no hash chain) and 2 (each block
// carries the SHA-512/256 of the one before it).
const std::set<int>& ValidFileFormatVersions();

// The format version of a five-byte header. Fails, testing in this order:
// "invalid file header length", "invalid header: invalid start of header",
// "invalid header: unsupported file version %d", "invalid end of header".
errors::Result<int> HeaderValid(std::string_view header);

// One parsed signed block. Every view points into the bytes given to Parse
// and is valid only while they stay unchanged.
struct Parsed {
  std::string_view raw;  // the whole signed block
  std::string_view KeyID;
  uint16_t PeriodIncrement = 0;
  uint32_t Counter = 0;
  std::string_view Data;       // the payload, a serialized Frames
  std::string_view Signature;  // 64 bytes

  // Checks Signature over every byte in front of it with a raw 32-byte
  // Ed25519 public key. Fails with "tarnwick: invalid signature" when it does
  // not hold (a key of another length never verifies).
  errors::Status Verify(std::string_view public_key) const;
};

// Splits one signed block into its fields; copies nothing and tests no
// signature, period or counter. Fails, in layout order, with
// "tarnwick.Parse: short data", "...: invalid block header", "...: short read
// on KeyID data", "...: short read on PeriodIncrement", "...: short read on
// Block Counter" or "...: short read on Signature".
errors::Result<Parsed> Parse(std::string_view block);

// The text of a failed signature test.
const errors::Error& ErrInvalidSignature();  // "tarnwick: invalid signature"

}  // namespace signedblock
