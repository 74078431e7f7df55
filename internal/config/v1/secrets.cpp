// The secret fields of a configuration, walked by the field tables' mark.

#include <algorithm>

#include "internal/config/v1/config.h"
#include "internal/config/v1/schema.h"
#include "internal/encrypt/encrypt.h"

namespace halyx::v1 {
namespace {

// Gathers every non-empty secret of the record and of the records it holds. For an encrypted
// value, the decrypted form is added next to it, so each secret is listed in both the forms it can
// take.
template <class R>
std::vector<std::string> Collect(const R& record) {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) -> Error {
    if (v.empty()) return {};
    out.push_back(v);
    if (encrypt::IsEncrypted(v)) {
      auto plain = encrypt::Decrypt(v);
      if (plain.ok() && !plain->empty()) out.push_back(std::move(*plain));
    }
    return {};
  };
  // A chain too long to have been read only stops the walk: what it found is masked.
  (void)schema::ForEachSecret(record, add);
  // Merging with nothing still sorts the list and removes duplicates.
  MergeSecretValues(out, {});
  return out;
}

}  // namespace

// Encrypts each secret in place and skips empty or already encrypted values, so a second run
// changes nothing. The first failure stops the walk, leaving fields visited before it encrypted.
Error EncryptSecrets(Config& config) {
  auto encrypt = [](std::string& v) -> Error {
    if (v.empty() || encrypt::IsEncrypted(v)) return {};
    auto cipher = encrypt::Encrypt(v);
    if (!cipher.ok()) return cipher.error();
    v = std::move(*cipher);
    return {};
  };
  return schema::ForEachSecret(config, encrypt);
}

std::vector<std::string> SecretValues(const Config& config) { return Collect(config); }
std::vector<std::string> SecretValues(const Global& global) { return Collect(global); }

void MergeSecretValues(std::vector<std::string>& values, std::vector<std::string> more) {
  values.insert(values.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  // Longest first, with ties in byte order, so equal strings end up adjacent for unique. For
  // example, {"ab","abc","ab"} becomes {"abc","ab"}.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace halyx::v1
