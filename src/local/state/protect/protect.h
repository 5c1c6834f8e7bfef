// The error values of protecting the account store with a key: the
// vocabulary callers test for by identity (errors::Is) when the store is
// kept encrypted. The sentinels are made on first use and never change, so
// any thread may use them.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace local::state::protect {

// The name of the file that holds the state key.
inline constexpr std::string_view kKeyFileName = "state.key";

// "state encryption key temporarily unavailable"
const errors::Error& ErrKeyUnavailable();
// "state encryption key missing"
const errors::Error& ErrKeyMissing();
// "state encryption key does not match this state"
const errors::Error& ErrKeyMismatch();
// "state is corrupt"
const errors::Error& ErrDBCorrupt();
// "state mode mismatch"
const errors::Error& ErrModeMismatch();
// "unencrypted state requires confirmation"
const errors::Error& ErrUnencryptedNotConfirmed();
// "unencrypted state not supported"
const errors::Error& ErrUnencryptedUnsupported();
// "keyring unsuitable for state encryption"
const errors::Error& ErrBackendUnsuitable();

namespace detail {
// ErrKeyMissing wrapped: "state encryption key missing: state.key not found".
const errors::Error& ErrNoKeyFile();
}  // namespace detail

}  // namespace local::state::protect
