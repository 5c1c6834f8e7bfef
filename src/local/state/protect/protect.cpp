#include "local/state/protect/protect.h"

namespace local::state::protect {

VDK_DEFINE_SENTINEL(ErrKeyUnavailable, "state encryption key temporarily unavailable")
VDK_DEFINE_SENTINEL(ErrKeyMissing, "state encryption key missing")
VDK_DEFINE_SENTINEL(ErrKeyMismatch, "state encryption key does not match this state")
VDK_DEFINE_SENTINEL(ErrDBCorrupt, "state is corrupt")
VDK_DEFINE_SENTINEL(ErrModeMismatch, "state mode mismatch")
VDK_DEFINE_SENTINEL(ErrUnencryptedNotConfirmed, "unencrypted state requires confirmation")
VDK_DEFINE_SENTINEL(ErrUnencryptedUnsupported, "unencrypted state not supported")
VDK_DEFINE_SENTINEL(ErrBackendUnsuitable, "keyring unsuitable for state encryption")

namespace detail {
const errors::Error& ErrNoKeyFile() {
  static const errors::Error err =
      errors::Errorf("%w: %s not found", ErrKeyMissing(), std::string(kKeyFileName));
  return err;
}
}  // namespace detail

}  // namespace local::state::protect
