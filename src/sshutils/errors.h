// The expected failures of the SSH code: sentinel errors made on first use
// and compared by identity (errors::Is, which also sees through wrapping), and
// the one error that carries a value, InvalidCertFileError. Safe from any
// thread.
#pragma once

#include <string>

#include "errors/errors.h"

namespace sshutils {

// "No SSH Agent Found": no local agent could be reached.
const errors::Error& ErrNoAgentFound();
// "Hostkey matched but Remote IP Address has changed"
const errors::Error& ErrHostIPMismatch();
// "No prior hostkey found in known-hosts"
const errors::Error& ErrHostNotFound();
// "Non-matching Hostkey of the same type found for host"
const errors::Error& ErrHostkeyChanged();
// "Only Non-matching Hostkeys of different type(s) found for host"
const errors::Error& ErrHostkeyChangedType();
// "hostkey found, but is revoked"
const errors::Error& ErrHostRevoked();
// "Invalid certificate/signature missmatch, cannot continue"
const errors::Error& ErrInvalidCertificate();
// "Invalid hash": a hashed known_hosts name that cannot be read.
const errors::Error& ErrInvalidHash();
// "agent: locked": the agent keyring refuses while it is locked.
const errors::Error& ErrLocked();
// "Maximum number of password prompts exceeded": nobody can be asked any
// more, or the tries have run out.
const errors::Error& ErrNoMorePrompts();
// "Must specify user in config"
const errors::Error& ErrInvalidConfigNoUser();

// A certificate file beside an identity file that holds no certificate. Its
// text is the path and nothing else.
struct InvalidCertFileError {
  std::string f;
  std::string Error() const { return f; }
};

// An error carrying InvalidCertFileError for path (found with errors::As).
errors::Error NewInvalidCertFileError(std::string path);

}  // namespace sshutils
