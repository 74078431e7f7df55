#pragma once
// The error kind of a failed SSH connection.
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

}  // namespace halyx::executor
