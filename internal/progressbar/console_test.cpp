// The process-wide console switches; one binary of its own, since switching progress bars
// off lasts for the rest of the process.
#include "internal/console.h"

#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "internal/progressbar/progressbar.h"

namespace halyx::internal {
namespace {

TEST(ConsoleTest, SpinnerStartsOnceAndStops) {
  std::mutex mu;
  std::string drawn;
  SetSpinnerOutput([&](std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    drawn.append(s);
  });
  UnlockSpinner();  // not running: nothing happens
  EXPECT_FALSE(SpinnerRunning());
  auto start = std::chrono::steady_clock::now();
  TryLockSpinner();
  TryLockSpinner();
  EXPECT_TRUE(SpinnerRunning());
  // The second frame is due after 300 ms; a loaded machine (a sanitizer build) may draw it
  // later, so wait for it rather than for a fixed time.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mu);
    if (i >= 35 && drawn.find("⣽ executing...") != std::string::npos) break;
  }
  UnlockSpinner();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  EXPECT_FALSE(SpinnerRunning());
  UnlockSpinner();
  SetSpinnerOutput(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(drawn.rfind("\x1b[?25l", 0), 0u);
  EXPECT_NE(drawn.find("⣾ executing..."), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("⣽ executing..."), std::string::npos) << drawn;
  size_t frames = 0;
  for (size_t at = 0; (at = drawn.find(" executing...", at)) != std::string::npos; ++at) ++frames;
  EXPECT_LE(frames, static_cast<size_t>(elapsed / 300 + 1)) << drawn;  // one per 300 ms
  EXPECT_NE(drawn.find("\x1b[?25h"), std::string::npos);
}

class Empty : public progressbar::Reader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

TEST(ConsoleTest, DisabledForTheRestOfTheProcess) {
  EXPECT_TRUE(IsEnableProgressBar());
  DisableProgressBar();
  EXPECT_FALSE(IsEnableProgressBar());
  TryLockSpinner();
  EXPECT_FALSE(SpinnerRunning());
  auto inner = std::make_shared<Empty>();
  auto got = progressbar::NewProxyReader("file", inner, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), inner.get());
}

}  // namespace
}  // namespace halyx::internal
