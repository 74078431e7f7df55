/*
 * Reads an environment variable, answering the fallback when it is unset or empty.
 */
#include "internal/util/env/env.h"

#include <cstdlib>

namespace halyx::env {

std::string GetEnvFallback(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace halyx::env
