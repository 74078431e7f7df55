/*
 * Builds the executor's two typed errors: a dial failure wrapping its cause, and a refused
 * session.
 */
#include "internal/executor/errors.h"

namespace halyx::executor {

Error MakeSSHConnectError(const Error& cause) {
  return Error::WithPayload("SSHConnectError: " + cause.Message(), ErrSSHConnect{cause}, cause);
}

Error MakeSessionRefusedError(std::string message) {
  return Error::WithPayload(std::move(message), ErrSessionRefused{});
}

}  // namespace halyx::executor
