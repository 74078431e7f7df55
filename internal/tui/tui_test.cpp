/*
 * Tests the prompt and table helpers of the tui package against a scripted console. FakeConsole
 * answers ReadLine and ReadSecret from a queue, fails with ErrInputClosed once the queue is empty,
 * and collects everything written to Out and Err, so each test can compare the exact prompt text
 * and error messages. TuiTest installs a fresh fake through Answers before each prompt call and
 * resets the console after every test. One test instead points the real standard input at
 * /dev/null, and the table test writes to a string stream through PrintTableTo.
 */
#include "internal/tui/tui.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <sstream>

#include "gtest/gtest.h"
#include "internal/consts/consts.h"

namespace halyx::tui {
namespace {

// Answers from a list, then end of input; records what was printed.
class FakeConsole : public Console {
 public:
  explicit FakeConsole(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  // Each call consumes one queued answer. Once the queue is empty, every further read fails with
  // ErrInputClosed, which is how these tests model input that has ended.
  Result<std::string> ReadLine() override {
    if (lines_.empty()) return ErrInputClosed();
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  // The count lets tests check how many password attempts were actually read; the answer itself
  // comes from the same queue as ReadLine.
  Result<std::string> ReadSecret() override {
    ++secret_reads;
    return ReadLine();
  }
  void Out(std::string_view t) override { out.append(t); }
  void Err(std::string_view t) override { err.append(t); }
  std::string out, err;
  int secret_reads = 0;

 private:
  std::deque<std::string> lines_;
};

class TuiTest : public ::testing::Test {
 protected:
  // Set before every test. TearDown passes nullptr so the next test starts from the real console.
  void SetUp() override { consts::NoColor = true; }
  void TearDown() override { SetConsole(nullptr); }
  // Replaces the installed console, so each prompt call needs its own Answers. The returned
  // pointer keeps the captured output readable after the prompt returns.
  std::shared_ptr<FakeConsole> Answers(std::deque<std::string> lines) {
    auto c = std::make_shared<FakeConsole>(std::move(lines));
    SetConsole(c);
    return c;
  }
};

TEST_F(TuiTest, Confirmations) {
  struct Case {
    std::string answer;
    std::string trimmed;
    bool yes;  // PromptForConfirmYes
    bool no;   // PromptForConfirmNo
  } cases[] = {
      {" YES ", "YES", true, false}, {"y", "y", true, false},   {"", "", false, false},
      {"n", "n", false, true},       {"No", "No", false, true}, {"yess", "yess", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A console holds only this one answer, so the second prompt below installs a fresh console
    // with the same answer.
    auto con = Answers({c.answer});
    auto [yes, answer] = PromptForConfirmYes("Remove %s? ", "c1");
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(answer, c.trimmed);
    // The format argument is filled in and the default marker is appended, whatever the answer
    // was.
    EXPECT_EQ(con->out, "Remove c1? (default=N) ");
    Answers({c.answer});
    EXPECT_EQ(PromptForConfirmNo("Keep? ").first, c.no);
  }
  // A refusal becomes an error whose message quotes the answer; a yes gives an ok error.
  Answers({"no"});
  EXPECT_EQ(PromptForConfirmOrAbortError("Go on? ").Message(),
            "operation aborted by user (with answer 'no')");
  Answers({"yes"});
  EXPECT_TRUE(PromptForConfirmOrAbortError("Go on? ").ok());
  Answers({});  // no input: the empty answer, a refusal
  EXPECT_EQ(PromptForConfirmOrAbortError("Go on? ").Message(),
            "operation aborted by user (with answer '')");
}

TEST_F(TuiTest, PromptsAskAgainUntilValid) {
  // The empty first answer is reported and asked again. The second answer is returned trimmed of
  // its spaces.
  auto c = Answers({"", "  x  "});
  EXPECT_EQ(PromptForNotEmpty("Name:").value_or("?"), "x");
  EXPECT_EQ(c->err, "Error: Empty input, please retype again\n");

  // "1.5" is refused just like "abc". A leading sign, minus or plus, is accepted.
  c = Answers({"abc", "1.5", "-12"});
  EXPECT_EQ(PromptForInt("Count:").value_or(0), -12);
  EXPECT_EQ(c->err,
            "Error: Invalid value abc, please input an integer\n"
            "Error: Invalid value 1.5, please input an integer\n");
  Answers({"+5"});
  EXPECT_EQ(PromptForInt("Count:").value_or(0), 5);

  // With three options, "4" is out of range, so the menu is printed twice: once before each
  // answer.
  c = Answers({"4", "2"});
  EXPECT_EQ(PromptForChoice({"a", "b", "c"}, "Pick one of %d", 3).value_or("?"), "b");
  const std::string menu =
      "Pick one of 3\n  1: a\n  2: b\n  3: c\nEnter your choice:  ";  // Ask adds its blank
  EXPECT_EQ(c->out, menu + menu);
  EXPECT_EQ(c->err, "Error: Invalid choice '4', please retype again\n\n");

  // An octet above 255 makes the address invalid.
  c = Answers({"300.1.1.1", "10.0.0.1"});
  EXPECT_EQ(PromptForIPv4("IP:").value_or("?"), "10.0.0.1");
  EXPECT_EQ(c->err, "Error: It's not a valid IPv4: '300.1.1.1'\n");
}

// Each prompt gets one answer it rejects, and then the input ends. The loop must return
// ErrInputClosed instead of asking again.
TEST_F(TuiTest, EndedInputEndsEveryAskingLoop) {
  Answers({""});
  EXPECT_TRUE(errx::Is(PromptForNotEmpty("Name:").error(), ErrInputClosed()));
  Answers({"x"});
  EXPECT_TRUE(errx::Is(PromptForInt("Count:").error(), ErrInputClosed()));
  Answers({"9"});
  EXPECT_TRUE(errx::Is(PromptForChoice({"a"}, "Pick").error(), ErrInputClosed()));
  Answers({"bad"});
  EXPECT_TRUE(errx::Is(PromptForIPv4("IP:").error(), ErrInputClosed()));
}

TEST_F(TuiTest, Password) {
  // With the policy on and only one attempt, "abcde" is rejected and the empty string comes back
  // after a single secret read.
  auto c = Answers({"abcde"});
  EXPECT_EQ(PromptForPassword(true, 1, "Password: "), "");
  EXPECT_EQ(c->secret_reads, 1);
  EXPECT_NE(c->err.find("Error: BAD PASSWORD"), std::string::npos) << c->err;
  EXPECT_EQ(c->out, "Password: \n\n");

  // The empty first try uses one of the three attempts. The second try is trimmed of its spaces
  // and the carriage return.
  c = Answers({"", " Secret_123 \r"});
  EXPECT_EQ(PromptForPassword(true, 3, "Password: "), "Secret_123");
  EXPECT_EQ(c->err, "Error: Password cannot be empty\n");
  EXPECT_EQ(c->out, "Password: \nPassword: \n");

  c = Answers({"x"});
  EXPECT_EQ(PromptForPassword(false, 1, "Password: "), "x");  // no policy
  c = Answers({});
  EXPECT_EQ(PromptForPassword(false, 5, "Password: "), "");  // unreadable: at once
  EXPECT_EQ(c->secret_reads, 1);
  EXPECT_EQ(c->out, "Password: \n");
}

TEST_F(TuiTest, ClosedStandardInput) {
  // Standard input is saved, replaced by /dev/null, and restored before any check, so a failing
  // expectation still leaves the process's input intact.
  int saved = ::dup(STDIN_FILENO);
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  SetConsole(nullptr);  // the real standard input
  auto got = PromptForNotEmpty("Name:");
  auto choice = PromptForChoice({"a", "b"}, "Pick");
  std::string pw = PromptForPassword(true, 3, "Password: ");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // Reading /dev/null gives end of file, which the real console reports under this message.
  EXPECT_EQ(got.error().Message(), "read standard input: end of file");
  EXPECT_FALSE(choice.ok());
  EXPECT_EQ(pw, "");
}

TEST_F(TuiTest, TableMergesFirstColumn) {
  std::ostringstream out;
  // When consecutive rows share the same first cell, it is shown only once: the second "h1" is
  // blanked, but the last "h1", which follows "h2", is printed again. The short last row ends at
  // its separator with no trailing space.
  PrintTableTo(out, {"host", "user", "result"},
               {{"h1", "a", "ok"}, {"h1", "bb", "failed"}, {"h2", "c", "ok"}, {"h1", "d"}});
  // Each column is padded to its widest cell. The dashes are that width plus one for the outer
  // columns and plus two for inner ones: "host" 4 gives 5, "user" 4 gives 6, and "result" or
  // "failed" 6 gives 7.
  EXPECT_EQ(out.str(),
            "host | user | result\n"
            "-----+------+-------\n"
            "h1   | a    | ok\n"
            "     | bb   | failed\n"
            "h2   | c    | ok\n"
            "h1   | d    |\n");

  std::ostringstream utf;
  PrintTableTo(utf, {"名前", "x"}, {{"ä", "1"}, {}});  // widths count characters
  // "名前" fills four columns, two per wide character, so "ä" is padded with three spaces to match.
  // The empty row still gets a blank, padded first cell.
  EXPECT_EQ(utf.str(),
            "名前 | x\n"
            "-----+--\n"
            "ä    | 1\n"
            "     |\n");
}

}  // namespace
}  // namespace halyx::tui
