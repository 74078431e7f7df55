#pragma once
// The home directory of an OS user on a host.
//
// Thread safety: any thread (the executor serialises its commands).

#include <string>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"

namespace halyx::homedir {

// The home field of the user's passwd entry (getent), else the last line that a login
// shell of the user prints for "cd && pwd" (login banners may come before it), else
// "/home/" followed by the name. A command error is returned; a user that does not exist
// gives the "/home/" fallback.
Result<std::string> GetUserHome(const Context& ctx, executor::Executor& exec,
                                const std::string& user);

}  // namespace halyx::homedir
