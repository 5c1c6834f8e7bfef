// Test support: a compact JWE sealed by hand (RSA-OAEP-256 and A256GCM), so
// that the header and the payload can be anything a sender might put there,
// also a "zip" payload that does not inflate. Header-only, for tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "jose/primitives.h"
#include "keyutil/keyutil.h"
#include "ossl/ossl.h"

namespace jose::testutil {

inline std::string SealCompact(const keyutil::Key& rsa, const nlohmann::json& header,
                               std::string_view payload) {
  const std::string cek = ossl::RandomBytes(32).value();
  const std::string iv = ossl::RandomBytes(12).value();
  const std::string prot = base64::EncodeURL(header.dump());
  auto sealed = jose::detail::GCMSeal(cek, iv, prot, payload).value();
  return prot + "." + base64::EncodeURL(ossl::RSAOAEP256Encrypt(rsa.get(), cek).value()) + "." +
         base64::EncodeURL(iv) + "." + base64::EncodeURL(sealed.ciphertext) + "." +
         base64::EncodeURL(sealed.tag);
}

}  // namespace jose::testutil
