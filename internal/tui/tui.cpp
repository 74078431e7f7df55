/*
 * Implements the prompts over one process-wide Console, created on first use as the
 * standard-streams console and replaceable through SetConsole under a mutex. Each prompt fetches
 * the current console, prints its question through Out, reads with ReadLine or ReadSecret and
 * trims the answer. The validating prompts loop, printing a red message through PrintErrorPrompt,
 * until the answer passes or the read fails; Int builds on Ask, Choice on Int and IPv4 on
 * NotEmpty. PrintTableTo sizes columns by terminal display width and writes the whole table in one
 * stream insertion.
 */
#include "internal/tui/tui.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "internal/consts/consts.h"
#include "internal/i18n/i18n.h"
#include "internal/signal/signal.h"
#include "internal/util/net.h"
#include "internal/util/password/password.h"
#include "internal/util/strings/strings.h"

namespace halyx::tui {

namespace {

// write may take only part of the text, so it loops; EINTR retries, and any other error or a
// zero-byte write ends the loop.
void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

class StdConsoleImpl : public Console {
 public:
  Result<std::string> ReadLine() override {
    // Whatever std::cout holds must reach the terminal before the question's answer.
    std::cout.flush();
    std::string line;
    for (;;) {
      char c;
      // One byte per read, so nothing after the line break is taken from the descriptor; a "\r"
      // stays in the line until Ask trims it.
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(std::string("read standard input: ") + std::strerror(errno));
      // End of input with nothing read gives ErrInputClosed, the error that makes the validating
      // prompts stop asking.
      if (n == 0) {
        if (line.empty()) return ErrInputClosed();
        return line;
      }
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  Result<std::string> ReadSecret() override {
    struct termios saved {};
    // tcgetattr failing means standard input is not a terminal, so the answer is read normally,
    // with echo.
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return ReadLine();  // not a terminal
    // If a signal ends the process while echo is off, this exit trigger puts the saved settings
    // back.
    auto restore = signal::NewTrigger([saved] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
    signal::RegisterExitTrigger(restore);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    auto line = ReadLine();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    signal::RemoveExitTrigger(restore);
    return line;
  }

  void Out(std::string_view text) override {
    // Flushing std::cout first keeps text written through it and text written straight to the
    // descriptor in order.
    std::cout.flush();
    WriteFd(STDOUT_FILENO, text);
  }
  void Err(std::string_view text) override { WriteFd(STDERR_FILENO, text); }
};

std::mutex console_mu;
std::shared_ptr<Console>& ConsoleSlot() {
  // Allocated and never freed, so the slot stays usable during static destruction at exit.
  static auto* c = new std::shared_ptr<Console>();
  return *c;
}

std::shared_ptr<Console> Current() {
  std::lock_guard<std::mutex> lock(console_mu);
  // Empty at start or after SetConsole(nullptr), then filled with the standard console; the copy
  // returned keeps the console alive even if it is replaced meanwhile.
  if (!ConsoleSlot()) ConsoleSlot() = StdConsole();
  return ConsoleSlot();
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars rejects a leading "+", so one is stripped; a second ("++5") or an empty rest is
  // refused, and trailing text such as "5x" or blanks fails the full-length check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// East Asian wide characters take two columns of a terminal.
bool IsWide(uint32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF && r != 0x303F) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

// Display width of a cell in terminal columns.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Length comes from the UTF-8 lead byte; a stray continuation byte counts as one, and a
    // sequence cut short by the end of the text is taken byte by byte.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    // Keeps the lead byte's payload bits (0x7F >> 2 is 0x1F for a two-byte lead): bytes 0xC3 0xA9
    // give (0x03 << 6) | 0x29 = 0xE9, one column.
    uint32_t r = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    n += IsWide(r) ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace

std::shared_ptr<Console> StdConsole() {
  // Built once; every call returns the same console.
  static auto* c = new std::shared_ptr<Console>(std::make_shared<StdConsoleImpl>());
  return *c;
}

void SetConsole(std::shared_ptr<Console> console) {
  std::lock_guard<std::mutex> lock(console_mu);
  ConsoleSlot() = std::move(console);
}

const Error& ErrInputClosed() {
  static const Error e = Error::New("read standard input: end of file");
  return e;
}

std::string Question(std::string_view format, const errx::Args& values) {
  std::string msg = i18n::T(format);
  return values.empty() ? msg : errx::Sprintf(msg, values);
}

Result<std::string> Ask(const std::string& question) {
  auto c = Current();
  std::string q = question;
  if (!q.empty()) q += ' ';
  c->Out(consts::Colorize(32, q));
  auto line = c->ReadLine();
  if (!line.ok()) return line.error();
  return strings::TrimSpace(*line);
}

void PrintErrorPrompt(const std::string& message) {
  Current()->Err(consts::Colorize(31, errx::Sprintf(i18n::T("Error: %s"), message)) + "\n");
}

std::pair<bool, std::string> ConfirmYes(const std::string& question) {
  // A failed read becomes an empty answer, so it counts as no.
  std::string answer = Ask(question + i18n::T("(default=N)")).value_or("");
  std::string l = strings::ToLower(answer);
  return {l == "y" || l == "yes", answer};
}

std::pair<bool, std::string> ConfirmNo(const std::string& question) {
  // A failed read or empty answer is not "n" or "no", so it counts as yes here.
  std::string answer = Ask(question + i18n::T("(default=Y)")).value_or("");
  std::string l = strings::ToLower(answer);
  return {l == "n" || l == "no", answer};
}

Error ConfirmOrAbortError(const std::string& question) {
  auto [yes, answer] = ConfirmYes(question);
  if (yes) return {};
  return errx::Errorf(i18n::T("operation aborted by user (with answer '%s')"), answer);
}

Result<std::string> NotEmpty(const std::string& question) {
  for (;;) {
    auto answer = Ask(question);
    if (!answer.ok()) return answer.error();
    // Ask has already trimmed, so an all-blank answer is asked again too.
    if (!answer->empty()) return answer;
    PrintErrorPrompt(i18n::T("Empty input, please retype again"));
  }
}

Result<int64_t> Int(const std::string& question) {
  for (;;) {
    auto answer = Ask(question);
    if (!answer.ok()) return answer.error();
    if (auto v = ParseInt(*answer)) return *v;
    PrintErrorPrompt(errx::Sprintf(i18n::T("Invalid value %s, please input an integer"), *answer));
  }
}

Result<std::string> Choice(const std::vector<std::string>& options, const std::string& question) {
  auto c = Current();
  for (;;) {
    std::string menu = question + "\n";
    for (size_t i = 0; i < options.size(); ++i) {
      menu += errx::Sprintf("  %d: %s\n", static_cast<int64_t>(i + 1), options[i]);
    }
    // The whole menu is printed again before every retry.
    c->Out(menu);
    auto n = Int(i18n::T("Enter your choice: "));
    if (!n.ok()) return n.error();
    // The >= 1 test comes first, so the unsigned cast cannot turn a negative choice into a large
    // one.
    if (*n >= 1 && static_cast<uint64_t>(*n) <= options.size()) {
      return options[static_cast<size_t>(*n - 1)];
    }
    PrintErrorPrompt(errx::Sprintf(i18n::T("Invalid choice '%d', please retype again\n"), *n));
  }
}

Result<std::string> IPv4(const std::string& question) {
  for (;;) {
    auto answer = NotEmpty(question);
    if (!answer.ok()) return answer;
    if (util::IsIPv4(*answer)) return answer;
    PrintErrorPrompt(errx::Sprintf(i18n::T("It's not a valid IPv4: '%s'"), *answer));
  }
}

std::string Password(bool policy, int tries, const std::string& question) {
  auto c = Current();
  for (int i = 0; i < tries; ++i) {
    c->Out(consts::Colorize(32, question));
    auto line = c->ReadSecret();
    // A failed read ends all remaining tries at once and gives "".
    if (!line.ok()) break;
    std::string text = strings::TrimSpace(*line);
    if (policy) {
      if (text.empty()) {
        // The user's Enter was not echoed, so a line break is written before each message and
        // before returning.
        c->Out("\n");
        PrintErrorPrompt(i18n::T("Password cannot be empty"));
        continue;
      }
      // Each refused password uses up one try; without policy any text, even an empty one, is
      // taken.
      if (Error err = password::Check(8, 16, 3, text); err) {
        c->Out("\n");
        PrintErrorPrompt(err.Message());
        continue;
      }
    }
    c->Out("\n");
    return text;
  }
  c->Out("\n");
  return "";
}

void PrintTableTo(std::ostream& out, const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  size_t columns = header.size();
  // Columns are the most of the header and every row; shorter rows and the header are padded with
  // empty cells.
  for (const auto& r : rows) columns = std::max(columns, r.size());
  if (columns == 0) return;

  // Merge the first column: a cell equal to the one above shows blank.
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> r = rows[i];
    r.resize(columns);
    // Compares against the original rows, not the blanked copies, so first cells a, a, a show as
    // a, blank, blank.
    if (i > 0 && !rows[i - 1].empty() && !rows[i].empty() && rows[i][0] == rows[i - 1][0]) {
      r[0].clear();
    }
    shown.push_back(std::move(r));
  }
  std::vector<std::string> head = header;
  head.resize(columns);

  std::vector<size_t> width(columns, 0);
  for (size_t c = 0; c < columns; ++c) {
    width[c] = Width(head[c]);
    for (const auto& r : shown) width[c] = std::max(width[c], Width(r[c]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (size_t c = 0; c < columns; ++c) {
      if (c > 0) s += " | ";
      s += cells[c];
      // The last column is not padded, and trailing blanks are trimmed below, so no line ends in
      // spaces.
      if (c + 1 < columns) s.append(width[c] - Width(cells[c]), ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s + "\n";
  };
  std::string text = line(head);
  for (size_t c = 0; c < columns; ++c) {
    // "-+-" lines up with " | ": widths 3 and 2 give "----+---" under "abc | de".
    if (c > 0) text += "-+-";
    text.append(width[c], '-');
  }
  text += "\n";
  for (const auto& r : shown) text += line(r);
  // The table is built first and written in one insertion, so concurrent callers do not interleave
  // lines.
  out << text;
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  PrintTableTo(std::cout, header, rows);
  std::cout.flush();
}

}  // namespace halyx::tui
