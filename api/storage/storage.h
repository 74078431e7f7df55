#pragma once
// The service's own key/value store: the deploy status of each background install and the
// create request behind it, kept across restarts.
//
// `Storage` is the store interface; drivers register themselves by name in a process-wide
// registry (`Register`) while the process initialises, and the server takes its driver from
// it (`Driver`). Keys and values are byte strings; `Get` of a key never written gives ""
// and no error.
//
// Thread safety: the registry is filled before `main` and only read afterwards. A driver's
// `Delete`, `Get`, `Keys` and `Set` may be called from any thread at once, and beside
// `Close`.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::storage {

class Storage {
 public:
  virtual ~Storage() = default;

  // Closes the store when it is open; otherwise does nothing.
  virtual void Close() = 0;
  // Removes the value under `key`; an absent key is no error. Also works in a full store, so
  // that a full store can always be emptied.
  virtual Error Delete(std::string_view key) = 0;
  // The value under `key`, a copy that outlives the store's transaction; "" when absent.
  virtual Result<std::string> Get(std::string_view key) = 0;
  // Opens the store. While another process holds it, waits until it is released or `ctx`
  // ends (then `ctx`'s error is returned).
  virtual Error Init(const Context& ctx) = 0;
  // Every key stored, in byte order.
  virtual Result<std::vector<std::string>> Keys() = 0;
  // Stores `value` under `key`, replacing an earlier value; a failure leaves the earlier
  // value in place.
  virtual Error Set(std::string_view key, std::string_view value) = 0;
  // As Set, for a value already stored under `key` (a new key is refused as a full store
  // refuses it): a replacement keeps the count of records, so a driver may give it room that
  // new records never get. By default, Set.
  virtual Error Replace(std::string_view key, std::string_view value) { return Set(key, value); }
};

using StoragePtr = std::shared_ptr<Storage>;

// The cause of every write a driver refuses because the store has no room (compare with
// errx::Is): only a smaller record, or removals, can help.
const Error& ErrFull();

// Adds a driver under `name`. A name registered twice is a programming error: throws
// std::logic_error "driver %s is already registered".
void Register(const std::string& name, StoragePtr driver);
// The driver registered under `name`, or nullptr.
StoragePtr Driver(const std::string& name);
// Every registered driver by name.
const std::map<std::string, StoragePtr>& Drivers();

}  // namespace halyx::storage
