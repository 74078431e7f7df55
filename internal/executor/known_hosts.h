#pragma once
// The service's record of SSH host keys. Private to this folder.
//
// The file is in the OpenSSH known_hosts format, 0600 in a 0700 directory made on first use.
// It is never followed through a link: a link (or anything but a plain file) in its place
// fails the check, so nothing planted there gets another file written.
//
// Thread safety: one lock orders every check and write of the file in this process.

#include <libssh/libssh.h>

#include <string>

#include "internal/errx/error.h"

namespace halyx::executor {

// Compares the key `session` was offered with the record: a recorded key is accepted, a key
// met for the first time recorded and accepted, a changed key refused. `who` names the peer
// in errors ("host:port").
Error CheckHostKey(ssh_session session, const std::string& who);

}  // namespace halyx::executor
