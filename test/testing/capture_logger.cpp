/*
 * Stores each logged entry under a mutex. Every reader takes one locked copy through Entries and
 * builds its lines or messages from that copy, so no reader holds the lock while it formats.
 */
#include "test/testing/capture_logger.h"

#include <utility>

namespace halyx::testing {
namespace {

std::string LineOf(const CaptureLogger::Entry& e) {
  return std::string(logger::LevelText(e.level)) + " " + e.message;
}

}  // namespace

void CaptureLogger::Log(logger::Level level, std::string message) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, std::move(message)});
}

std::vector<CaptureLogger::Entry> CaptureLogger::Entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can iterate over it while other threads keep logging.
  return entries_;
}

std::vector<std::string> CaptureLogger::Lines() const {
  std::vector<std::string> out;
  for (const Entry& e : Entries()) out.push_back(LineOf(e));
  return out;
}

std::vector<std::string> CaptureLogger::Messages() const {
  std::vector<std::string> out;
  // Moves from the copy, which leaves the stored entries intact.
  for (Entry& e : Entries()) out.push_back(std::move(e.message));
  return out;
}

bool CaptureLogger::Has(std::string_view part) const {
  for (const std::string& line : Lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string CaptureLogger::All() const {
  std::string out;
  for (const std::string& line : Lines()) out += line + "\n";
  return out;
}

void CaptureLogger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace halyx::testing
