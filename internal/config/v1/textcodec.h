#pragma once
// Private to the package: UTF-8 and Base64 helpers of the two writers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "internal/context/context.h"

namespace halyx::v1 {

bool ValidUTF8(std::string_view s);
// Calls `f` with each code point; an invalid byte is reported as U+FFFD.
void ForEachCodePoint(std::string_view s, const std::function<void(uint32_t)>& f);
void AppendUTF8(std::string& out, uint32_t cp);
// `s` with every byte that is not part of a valid UTF-8 sequence replaced: by U+FFFD, or,
// with `latin1`, by the code point of the same number (a lone 0x85 becomes U+0085).
std::string ToValidUTF8(std::string_view s, bool latin1 = false);
// The bytes of ToValidUTF8(s) one at a time, without making that copy (an input iterator
// for a parser): each byte that starts no valid sequence reads as the three bytes of U+FFFD.
// With `stop`, the text reads as ending early once that context has ended (looked at every
// kStopEvery bytes), so a parser given a long text gives up in time.
class ValidUTF8Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  static constexpr size_t kStopEvery = 64 * 1024;

  ValidUTF8Iterator() = default;
  // At the start of `s`, or at its end with `end`.
  ValidUTF8Iterator(std::string_view s, bool end, const Context* stop = nullptr);

  char operator*() const { return fill_ > 0 ? kReplacement[3 - fill_] : s_[at_]; }
  ValidUTF8Iterator& operator++() {
    // An ASCII byte after a whole sequence, the common case, is stepped to here.
    const size_t next = at_ + 1;
    if (fill_ == 0 && valid_ <= 1 && next < s_.size() &&
        static_cast<unsigned char>(s_[next]) < 0x80 && next % kStopEvery != 0) {
      at_ = next;
      valid_ = 1;
      return *this;
    }
    return Step();
  }
  ValidUTF8Iterator operator++(int) {
    ValidUTF8Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ValidUTF8Iterator& o) const { return at_ == o.at_ && fill_ == o.fill_; }
  bool operator!=(const ValidUTF8Iterator& o) const { return !(*this == o); }

 private:
  static constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};
  // Looks at the sequence that starts at `at_`.
  void Enter();
  // operator++ for every other case.
  ValidUTF8Iterator& Step();

  std::string_view s_;
  const Context* stop_ = nullptr;
  size_t at_ = 0;
  size_t valid_ = 0;  // bytes of the current valid sequence still to read, this one included
  int fill_ = 0;      // bytes of U+FFFD still to read in place of s_[at_]
};

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Ignores white space (YAML folds long !!binary values); nullopt when not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace halyx::v1
