#include "hack/hack.h"

#include <cstdlib>
#include <cstring>

namespace halyx::hack {

bool UnitTestingFromEnv() {
  const char* v = std::getenv("__halyxUnitTesting");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::atomic<bool> DaemonMode{false};
std::atomic<bool> UnitTesting{UnitTestingFromEnv()};

}  // namespace halyx::hack
