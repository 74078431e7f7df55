#pragma once
// A registry of functions to run on termination signals.
//
// Triggers are compared by identity (the shared pointer), so the same trigger may be
// registered twice and removed one entry at a time. Nothing here installs a signal
// handler: whoever handles a signal calls `RunTriggers` (the service never does; its
// signals belong to the server's shut-down).
//
// Thread safety: every function may be called from any thread; the registry is guarded
// by a read/write lock and triggers run outside it.

#include <functional>
#include <memory>
#include <vector>

namespace halyx::signal {

using Trigger = std::shared_ptr<const std::function<void()>>;
Trigger NewTrigger(std::function<void()> fn);

// SIGINT and SIGTERM, in this order.
const std::vector<int>& TermSignals();

// Appends the trigger to the signal's list.
void RegisterSignalTrigger(int sig, Trigger trigger);
// Takes out the first entry that is this very trigger; others keep their order.
void RemoveSignalTrigger(int sig, const Trigger& trigger);
// The same for each of TermSignals().
void RegisterExitTrigger(Trigger trigger);
void RemoveExitTrigger(const Trigger& trigger);

// The signal's triggers in order (a copy).
std::vector<Trigger> Triggers(int sig);
// Calls the signal's triggers in order.
void RunTriggers(int sig);

}  // namespace halyx::signal
