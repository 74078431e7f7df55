#pragma once
// Environment look-ups.
//
// Thread safety: any thread, as long as nothing changes the environment at the same time.

#include <string>

namespace halyx::env {

// The variable's value when it is set and not empty, else `fallback`.
std::string GetEnvFallback(const char* name, std::string fallback);

}  // namespace halyx::env
