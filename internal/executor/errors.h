#pragma once
// The error kinds of a failed SSH connection and of a refused session.
//
// `ErrSSHConnect` is the typed payload of the error that every failed dial returns; its text
// is "SSHConnectError", a colon, a blank and the cause. Callers recognise an unreachable host
// with `errx::As<ErrSSHConnect>(err)`, which finds it after any number of wraps.
//
// Thread safety: values.

#include "internal/errx/error.h"

namespace halyx::executor {

struct ErrSSHConnect {
  Error err;  // the dial error
};

// An error carrying ErrSSHConnect{cause}: "SSHConnectError: <cause>".
Error MakeSSHConnectError(const Error& cause);

// A session the server turned down on a connection that is otherwise fine: nothing reached
// the host, so the work may be tried again on another connection. sshd counts a session
// until its process has ended, which can be after the client has given it up.
struct ErrSessionRefused {};
Error MakeSessionRefusedError(std::string message);

}  // namespace halyx::executor
