// The private key of an SSH outbound, read when the outbound is made, in
// the form handed to libssh2 at login.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::outbound::sshdetail {

struct LoginKey {
  std::string text;        // what libssh2 reads
  std::string passphrase;  // what libssh2 is given with it (none once opened here)
};

// Checks a key text with its pass phrase. An encrypted OpenSSH-form key is
// opened here (a wrong or missing phrase fails now, not at every login)
// and handed on unencrypted, so every cipher ssh-keygen writes works,
// including those libssh2 cannot open itself; a PEM key must read with
// OpenSSL and goes on unchanged, with its phrase.
Result<LoginKey> ReadLoginKey(const std::string& text, const std::string& passphrase);

}  // namespace zarvo::outbound::sshdetail
