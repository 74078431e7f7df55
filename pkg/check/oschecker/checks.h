#pragma once
// What the check kinds share: the record every checker holds (its name, its instance and its
// host logger), the command helper, and the number and name tests of their parsers (their
// text helpers are the strings library's).
//
// Parsers here never index past what the host answered: splitting gives vectors whose size is
// tested before any field is read.
//
// Thread safety: a checker is used by one thread; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/check/oschecker/checker.h"

namespace halyx::oschecker {

// The fields every check record has.
class baseChecker : public Checker {
 public:
  baseChecker(std::string name, clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : name_(std::move(name)), inst_(std::move(inst)), lg_(std::move(lg)) {}
  std::string Name() const override { return name_; }

 protected:
  // Runs one shell line on the host; the output with surrounding white space removed.
  Result<std::string> exec(const Context& ctx, const std::string& command);
  // The "Normal" result carrying what the host reported, for the runner to compare.
  CheckResult reported(std::string value) const {
    CheckResult r = NormalResult(name_);
    r.Value = std::move(value);
    return r;
  }

  std::string name_;
  clusterinfo::InstancePtr inst_;
  logger::LoggerPtr lg_;
};

// Makes the factory of a check record whose constructor takes (inst, lg).
template <class T>
factory makeFactory() {
  return [](const clusterinfo::InstancePtr& inst, logger::LoggerPtr lg) -> CheckerPtr {
    return std::make_unique<T>(inst, std::move(lg));
  };
}

// A signed decimal integer, the whole text; none otherwise.
std::optional<int64_t> parseInt(std::string_view text);
// As strconv.Atoi's error: "strconv.Atoi: parsing %q: invalid syntax".
Error atoiError(std::string_view text);

// A word of a fix command: left bare when it holds only characters no shell treats
// specially, else single-quoted, so a text from a host never becomes shell code.
std::string fixWord(std::string_view word);

// Names that may reach a command: package and tool names, kernel-parameter names.
bool isPackageName(std::string_view name);
bool isSysctlName(std::string_view name);

}  // namespace halyx::oschecker
