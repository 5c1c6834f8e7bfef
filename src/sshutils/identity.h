// Identity files: a private key on disk, with its certificate beside it,
// turned into an SSH signer for the client settings and the in-memory
// agent. A key under legacy PEM encryption loads without its passphrase and
// asks for it only when it signs: from the keyring first, then through the
// caller's prompt (with the signature's context), saving an answer that
// worked when asked to.
//
// Signers may sign from several threads at once; each signature asks on its
// own. Nothing here keeps a decrypted key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "sshutils/callbacks.h"

namespace sshutils {

// The largest identity file, ".pub" or "-cert.pub" file read.
inline constexpr size_t kMaxIdentityFileBytes = 1 << 20;
// What a passphrase question asks: this, the key's path, and ":".
inline constexpr std::string_view kPassphrasePromptPrefix = "Enter passphrase for ";
// Answers a passphrase question tries; the next call of its checker ends it.
inline constexpr int kPassphraseTries = 2;

// The signer of the identity file at path: a plain key (PEM or the OpenSSH
// format), or a key under legacy PEM encryption (a "DEK-Info" header) whose
// public half is read from path + ".pub"; with a certificate when path +
// "-cert.pub" holds one (an empty file counts as none). prompt may be
// empty; save stores a passphrase that worked in the context's keyring.
// Fails, with an error record naming "path", when a file cannot be read or
// parsed (a passphrase-protected key in the OpenSSH format fails with the
// parser's error), when the certificate is for another key, or with
// InvalidCertFileError naming the "-cert.pub" path when it holds a plain key.
errors::Result<std::shared_ptr<ssh::Signer>> LoadIdentityFile(const ctx::Context& c,
                                                              std::string_view path,
                                                              KBInteractiveCallbackFunc prompt,
                                                              bool save);

// The signer of a protected key: pub is the ".pub" text (its first key line),
// private_key the protected file's bytes. Fails with the line's parse error,
// or with "sshutils: EncryptedSigner: unsupported key type: <type>" for a
// type other than RSA, DSA, ECDSA and Ed25519 (certificates included).
errors::Result<std::shared_ptr<ssh::Signer>> NewEncryptedSigner(const ctx::Context& c,
                                                                std::string path,
                                                                std::string_view pub,
                                                                KBInteractiveCallbackFunc prompt,
                                                                bool save, std::string private_key);

}  // namespace sshutils
