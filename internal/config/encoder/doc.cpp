/*
 * Runs an example's one-time fill under std::call_once, reads its value under the shared lock, and
 * finds a Doc's entries by position or by a linear scan over names.
 */
#include "internal/config/encoder/doc.h"

namespace halyx::encoder {

void Example::Populate(int depth) {
  std::call_once(populate_, [&] {
    if (populate_fn_) populate_fn_(*this, depth);
  });
}

std::any Example::GetValue() const {
  std::shared_lock lock(valueMutex_);
  return value_;
}

std::string Doc::Describe(std::string_view field, bool short_form) const {
  std::string found;
  // There is no break, so a later entry with the same name replaces an earlier one: Login's two
  // "port" entries give the second description.
  for (const Doc& entry : Fields) {
    if (entry.Name == field) found = entry.Description;
  }
  if (short_form) {
    if (auto nl = found.find('\n'); nl != std::string::npos) found.resize(nl);
  }
  return found;
}

const Doc* Doc::Field(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Fields.size()) return nullptr;
  return &Fields[i];
}

const Doc* Doc::Entry(std::string_view key) const {
  if (key.empty()) return nullptr;
  for (const Doc& entry : Fields) {
    if (entry.Name == key) return &entry;
  }
  return nullptr;
}

}  // namespace halyx::encoder
