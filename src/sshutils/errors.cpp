#include "sshutils/errors.h"

namespace sshutils {

#define VDK_SSHUTILS_SENTINEL(Name, Text)             \
  const errors::Error& Name() {                       \
    static const errors::Error e = errors::New(Text); \
    return e;                                         \
  }

VDK_SSHUTILS_SENTINEL(ErrNoAgentFound, "No SSH Agent Found")
VDK_SSHUTILS_SENTINEL(ErrHostIPMismatch, "Hostkey matched but Remote IP Address has changed")
VDK_SSHUTILS_SENTINEL(ErrHostNotFound, "No prior hostkey found in known-hosts")
VDK_SSHUTILS_SENTINEL(ErrHostkeyChanged, "Non-matching Hostkey of the same type found for host")
VDK_SSHUTILS_SENTINEL(ErrHostkeyChangedType,
                      "Only Non-matching Hostkeys of different type(s) found for host")
VDK_SSHUTILS_SENTINEL(ErrHostRevoked, "hostkey found, but is revoked")
VDK_SSHUTILS_SENTINEL(ErrInvalidCertificate,
                      "Invalid certificate/signature missmatch, cannot continue")
VDK_SSHUTILS_SENTINEL(ErrInvalidHash, "Invalid hash")
VDK_SSHUTILS_SENTINEL(ErrLocked, "agent: locked")
VDK_SSHUTILS_SENTINEL(ErrNoMorePrompts, "Maximum number of password prompts exceeded")
VDK_SSHUTILS_SENTINEL(ErrInvalidConfigNoUser, "Must specify user in config")

#undef VDK_SSHUTILS_SENTINEL

errors::Error NewInvalidCertFileError(std::string path) {
  return errors::Make(InvalidCertFileError{std::move(path)});
}

}  // namespace sshutils
