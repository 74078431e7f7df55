#include "api/storage/storage.h"

#include <stdexcept>

#include "internal/errx/gofmt.h"

namespace halyx::storage {
namespace {

// Function-local so that drivers registering from static initialisers in other files
// always find it constructed.
std::map<std::string, StoragePtr>& Registry() {
  static auto* drivers = new std::map<std::string, StoragePtr>();
  return *drivers;
}

}  // namespace

void Register(const std::string& name, StoragePtr driver) {
  if (!Registry().emplace(name, std::move(driver)).second) {
    throw std::logic_error(errx::Sprintf("driver %s is already registered", name));
  }
}

StoragePtr Driver(const std::string& name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

const std::map<std::string, StoragePtr>& Drivers() { return Registry(); }

const Error& ErrFull() {
  static const Error e = Error::New("the store is full");
  return e;
}

}  // namespace halyx::storage
