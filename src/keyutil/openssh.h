// The OpenSSH private-key file ("openssh-key-v1"), internal to keyutil.
#pragma once

#include <optional>
#include <string_view>

#include "errors/errors.h"
#include "keyutil/keyutil.h"

namespace keyutil::detail {

// The key in the decoded body of an "OPENSSH PRIVATE KEY" block. With no
// passphrase an encrypted file fails with ErrPassphraseMissing(); with one,
// an unencrypted file fails with "ssh: key is not password protected" and a
// wrong passphrase with ErrIncorrectPassword(). Files of more than one key
// are refused.
errors::Result<Key> ParseOpenSSHPrivateKey(std::string_view body,
                                           std::optional<std::string_view> passphrase);

}  // namespace keyutil::detail
