/*
 * Implements the executor for the service's own machine: every command and transfer returns the
 * "never get here" error with empty output, and only GetUser looks anything up.
 */
#include "internal/executor/local.h"

#include <pwd.h>
#include <unistd.h>

namespace halyx::executor {
namespace {
Error NeverHere() { return Error::New("never get here"); }
}  // namespace

Error Local::Download(const Context&, const std::string&, const std::string&, bool) {
  return NeverHere();
}
ExecResult Local::Exec(const Context&, const std::string&) { return {"", NeverHere()}; }
ExecResult Local::ExecScript(const Context&, const std::string&, const std::string&) {
  return {"", NeverHere()};
}
Error Local::Transfer(const Context&, const std::string&, const std::string&, bool) {
  return NeverHere();
}

std::string Local::GetUser() const {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // Uses the effective uid; returns "" when the lookup fails or finds no entry, or when the entry
  // has no name.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return "";
  return out->pw_name ? out->pw_name : "";
}

}  // namespace halyx::executor
