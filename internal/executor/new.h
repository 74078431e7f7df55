#pragma once
// `New`: the executor of one host.
//
// Thread safety: any thread.

#include <string>
#include <vector>

#include "internal/config/v1/config.h"
#include "internal/executor/executor.h"

namespace halyx::executor {

// An executor for `host`: Local for the service's own machine ("127.0.0.1", "localhost" or
// one of its addresses), else an SSH executor for the host named in `option`. The option is
// copied, its defaults filled and its secrets decrypted; the caller's record is unchanged.
// An option with a user other than exactly "root" (an empty one included) runs its commands
// through sudo.
Result<ExecutorPtr> New(const std::string& host, const v1::SSHOptionPtr& option,
                        const std::vector<std::string>& envs = {});

}  // namespace halyx::executor
