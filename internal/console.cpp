/*
 * Draws a terminal spinner on a background thread and keeps the process-wide progress-bar flag
 * that gates it. The public functions reach one Spinner through TheSpinner. Start spawns a thread
 * running Run, and Stop sets stop_, wakes the condition variable and joins that thread. mu_
 * serializes Start and Stop, while state_mu_ guards stop_ and the output sink; Run holds state_mu_
 * except while it waits between frames.
 */
#include "internal/console.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace halyx::internal {

namespace {

std::shared_mutex flag_mu;
bool progress_bar_enabled = true;

// Loops because write may accept only part of the buffer; a zero or negative return ends the loop
// and drops the rest without reporting it.
void WriteStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

class Spinner {
 public:
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    {
      std::lock_guard<std::mutex> l(state_mu_);
      stop_ = false;
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    {
      std::lock_guard<std::mutex> l(state_mu_);
      stop_ = true;
    }
    // Notifying after stop_ is set under state_mu_ wakes Run's wait at once instead of after its
    // 300 ms timeout; join runs with mu_ held, so a concurrent Start waits until the thread is
    // gone.
    cv_.notify_all();
    thread_.join();
    running_ = false;
  }

  bool Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }

  void SetOutput(std::function<void(std::string_view)> out) {
    std::lock_guard<std::mutex> l(state_mu_);
    out_ = std::move(out);
  }

 private:
  void Write(std::string_view s) {
    if (out_) {
      out_(s);
    } else {
      WriteStdout(s);
    }
  }

  void Run() {
    static const char* const kFrames[] = {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"};
    std::unique_lock<std::mutex> l(state_mu_);
    Write("\x1b[?25l");  // hide the cursor
    // The frame index wraps modulo 8, so i = 9 draws the second frame; each frame first returns to
    // column 0 and erases the line.
    for (size_t i = 0; !stop_; ++i) {
      Write(std::string("\r\x1b[K") + kFrames[i % 8] + " executing...");
      cv_.wait_for(l, std::chrono::milliseconds(300), [this] { return stop_; });
    }
    Write("\r\x1b[K\x1b[?25h");  // erase the line, show the cursor
  }

  std::mutex mu_;  // the spinner's lock: start and stop
  bool running_ = false;
  std::thread thread_;

  std::mutex state_mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::function<void(std::string_view)> out_;
};

Spinner& TheSpinner() {
  static Spinner* s = new Spinner();  // never destroyed: may be stopped at exit
  return *s;
}

}  // namespace

bool IsEnableProgressBar() {
  std::shared_lock<std::shared_mutex> lock(flag_mu);
  return progress_bar_enabled;
}

void DisableProgressBar() {
  {
    std::unique_lock<std::shared_mutex> lock(flag_mu);
    progress_bar_enabled = false;
  }
  TheSpinner().Stop();
}

void TryLockSpinner() {
  if (!IsEnableProgressBar()) return;
  TheSpinner().Start();
}

void UnlockSpinner() { TheSpinner().Stop(); }

bool SpinnerRunning() { return TheSpinner().Running(); }

void SetSpinnerOutput(std::function<void(std::string_view)> out) {
  TheSpinner().SetOutput(std::move(out));
}

}  // namespace halyx::internal
