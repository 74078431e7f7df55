#pragma once
// Small helpers for tests.
//
// ASSERT_OK(expr) / EXPECT_OK(expr): `expr` is an Error or a Result<T>; the check fails
// printing the error's text.
// `Eventually(done)`: polls a condition another thread or process makes true, until it holds
// or its patience (30 s) has passed.
// `ScopedTempDir`: a fresh private directory (0700), removed with everything in it when the
// holder goes. `ScopedEnv`: sets or unsets one environment variable and puts the old value
// back when the holder goes. `ScopedProcess`: a real process of this machine, killed with its
// process group when the holder goes.
//
// Thread safety: ScopedEnv changes the process environment; use it before starting threads.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::testing {

inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const errx::Result<T>& r) {
  return r.error();
}

// gtest's verdict for an Error or a Result: success, or a failure with the error's text.
template <class T>
::testing::AssertionResult IsOk(const T& value) {
  Error err = ErrorOf(value);
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << err.Message();
}

// Polls `done` every `every` until it holds or `patience` has passed; its last answer. The
// patience is generous: a loaded machine may take seconds where an idle one takes
// milliseconds, and a condition that holds ends the wait at once.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A private temporary directory; gtest fails the test when it cannot be made.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `value` nullopt unsets the variable; without a value the variable is only kept, so the
// test may change it freely.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name);
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A process run from `argv` (argv[0] is the file run, a link run under its own name) in
// `cwd`, in a process group of its own, for tests that read the host's process list. Once
// made, its command line is the new program's. gtest fails the test when it cannot start.
class ScopedProcess {
 public:
  explicit ScopedProcess(std::vector<std::string> argv, const std::string& cwd = "/");
  ~ScopedProcess();  // kills the group and reaps the process
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

  // Its process id as text; "" when it did not start.
  const std::string& pid() const { return pid_text_; }

 private:
  pid_t pid_ = 0;
  std::string pid_text_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes `data` to `path` (created or truncated) and gives it `mode`; gtest fails the test
// when it cannot.
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0600);

}  // namespace halyx::testing

#define ASSERT_OK(expr) ASSERT_TRUE(::halyx::testing::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::halyx::testing::IsOk(expr))
