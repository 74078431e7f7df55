#pragma once
// Process-wide console switches: the progress-bar flag and the console spinner.
//
// The flag is on at process start; `DisableProgressBar` turns it off for good (the service
// does so before it parses its command line), and then neither progress bars nor the
// spinner are shown. The spinner shows eight braille frames in turn every 300 ms,
// followed by " executing...", on standard output with the cursor hidden while it runs.
//
// Thread safety: the flag and the spinner each have their own lock; any thread may call.

#include <functional>
#include <string_view>

namespace halyx::internal {

bool IsEnableProgressBar();
void DisableProgressBar();

// Starts the spinner unless it runs (or progress bars are off).
void TryLockSpinner();
// Stops the spinner if it runs.
void UnlockSpinner();
bool SpinnerRunning();

// Where the spinner draws (standard output unless a test replaces it; empty restores it).
void SetSpinnerOutput(std::function<void(std::string_view)> out);

}  // namespace halyx::internal
