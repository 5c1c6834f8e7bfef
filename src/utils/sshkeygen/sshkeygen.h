// RSA key pairs for SSH: the private key as PEM text (optionally under
// legacy PEM encryption) and the public key as an authorized_keys key text.
// The bridge's host key is made with it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"

namespace utils::sshkeygen {

// A new RSA key of bits bits: the private key as an "RSA PRIVATE KEY" PEM
// block (PKCS#1), encrypted the legacy PEM way with AES-128-CBC when
// passphrase is not empty, and the public key as "ssh-rsa " followed by the
// base64 of its wire form (no comment, no line end). Fails with the key
// generator's error or an encoding error.
errors::Result<std::pair<std::string, std::string>> GenerateRSAKeyPairWithPassphrase(
    int bits, std::string_view passphrase);
// The same without a passphrase.
errors::Result<std::pair<std::string, std::string>> GenerateRSAKeyPair(int bits);

}  // namespace utils::sshkeygen
