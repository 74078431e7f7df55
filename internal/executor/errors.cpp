#include "internal/executor/errors.h"

namespace halyx::executor {

Error MakeSSHConnectError(const Error& cause) {
  return Error::WithPayload("SSHConnectError: " + cause.Message(), ErrSSHConnect{cause}, cause);
}

}  // namespace halyx::executor
