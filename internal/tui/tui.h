#pragma once
// Console questions and result tables.
//
// Every prompt prints its question (a Go format text filled with the values, looked up
// through i18n) in green on standard output, reads one line from standard input and trims
// it. Prompts that ask again until the answer is valid give up with an error when
// standard input has ended or cannot be read, so no prompt loops without a terminal.
// `PromptForPassword` reads without echo and restores the terminal on SIGINT/SIGTERM
// through the signal triggers.
//
// The console is replaceable (`SetConsole`) so the prompts can be driven by tests.
// Thread safety: prompts assume one asking thread at a time; tables may be printed from
// any thread (each call writes its own text).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errx/error.h"
#include "internal/errx/gofmt.h"

namespace halyx::tui {

// Where prompts read and write.
class Console {
 public:
  virtual ~Console() = default;
  // One line without its line break; at end of input an error (a last line without a
  // break is still returned).
  virtual Result<std::string> ReadLine() = 0;
  // The same without echo when the input is a terminal.
  virtual Result<std::string> ReadSecret() = 0;
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;
};

// Standard input, output and error.
std::shared_ptr<Console> StdConsole();
// Replaces the console of the prompts; nullptr restores the standard one.
void SetConsole(std::shared_ptr<Console> console);

// The error of a prompt whose input has ended.
const Error& ErrInputClosed();  // "read standard input: end of file"

// The formatted question (through the message lookup).
std::string Question(std::string_view format, const errx::Args& values);

// Prints the question (a blank appended unless empty) in green and reads the trimmed
// answer; a failed read gives "" and the error.
Result<std::string> Ask(const std::string& question);
// "Error: %s" in red with a line break, on standard error.
void PrintErrorPrompt(const std::string& message);

std::pair<bool, std::string> ConfirmYes(const std::string& question);
std::pair<bool, std::string> ConfirmNo(const std::string& question);
Error ConfirmOrAbortError(const std::string& question);
Result<std::string> NotEmpty(const std::string& question);
Result<int64_t> Int(const std::string& question);
Result<std::string> Choice(const std::vector<std::string>& options, const std::string& question);
Result<std::string> IPv4(const std::string& question);
std::string Password(bool policy, int tries, const std::string& question);

// True and the answer when the lowered answer is "y" or "yes" (asked with "(default=N)").
template <class... A>
std::pair<bool, std::string> PromptForConfirmYes(std::string_view format, A&&... values) {
  return ConfirmYes(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
// True and the answer when the lowered answer is "n" or "no" (asked with "(default=Y)").
template <class... A>
std::pair<bool, std::string> PromptForConfirmNo(std::string_view format, A&&... values) {
  return ConfirmNo(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
// No error on yes, else "operation aborted by user (with answer '%s')".
template <class... A>
Error PromptForConfirmOrAbortError(std::string_view format, A&&... values) {
  return ConfirmOrAbortError(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
template <class... A>
Result<std::string> PromptForNotEmpty(std::string_view format, A&&... values) {
  return NotEmpty(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
template <class... A>
Result<int64_t> PromptForInt(std::string_view format, A&&... values) {
  return Int(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
// Lists the options numbered from 1 and returns the chosen one's text.
template <class... A>
Result<std::string> PromptForChoice(const std::vector<std::string>& options,
                                    std::string_view format, A&&... values) {
  return Choice(options, Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
template <class... A>
Result<std::string> PromptForIPv4(std::string_view format, A&&... values) {
  return IPv4(Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}
// Up to `tries` reads without echo; with `policy` an empty text or one failing the
// password policy (8 to 16 characters, 3 classes) is refused and asked again. "" when the
// tries are used up or the input cannot be read.
template <class... A>
std::string PromptForPassword(bool policy, int tries, std::string_view format, A&&... values) {
  return Password(policy, tries,
                  Question(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
}

// A text table: the header row as given, no wrapping, no outer border; in the first column
// a cell equal to the one above it is shown once.
void PrintTableTo(std::ostream& out, const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows);
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace halyx::tui
