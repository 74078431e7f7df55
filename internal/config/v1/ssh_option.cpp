// SSH login operations: encrypting, decrypting and checking the key files along the
// jump-host chain. Every walk along the chain is a bounded loop.

#include <filesystem>

#include "internal/config/v1/config.h"
#include "internal/config/v1/schema.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"

namespace halyx::v1 {
namespace {

Error EncryptField(std::string& field) {
  if (field.empty() || encrypt::IsEncrypted(field)) return {};
  auto value = encrypt::Encrypt(field);
  if (!value.ok()) return value.error();
  field = std::move(*value);
  return {};
}

Error DecryptField(std::string& field) {
  if (field.empty()) return {};
  auto value = encrypt::Decrypt(field);
  if (!value.ok()) return value.error();
  field = std::move(*value);
  return {};
}

Error TooDeep() {
  return Errorf("ssh option: jump hosts nested deeper than %d levels",
                static_cast<int64_t>(kMaxProxyDepth));
}

}  // namespace

Error SSHOption::EncryptPass() {
  auto f = [](std::string& v) { return EncryptField(v); };
  return schema::ForEachSecret(*this, f);
}

Error SSHOption::DecryptPass() {
  // Each login's mark is set only once its whole remaining chain is plain, as a
  // recursive walk would leave it.
  std::vector<SSHOption*> chain;
  for (SSHOption* o = this; o != nullptr && !o->isDecrypt; o = o->Proxy.get()) {
    if (chain.size() > static_cast<size_t>(kMaxProxyDepth)) return TooDeep();
    chain.push_back(o);
  }
  auto f = [](std::string& v) { return DecryptField(v); };
  for (SSHOption* o : chain) {
    if (Error err = schema::ForEachSecret(*o, f, /*descend=*/false)) return err;
  }
  for (SSHOption* o : chain) o->isDecrypt = true;
  return {};
}

Error SSHOption::Validate() const {
  const SSHOption* o = this;
  for (int depth = 0; o != nullptr; ++depth, o = o->Proxy.get()) {
    if (depth > kMaxProxyDepth) return TooDeep();
    if (o->KeyFile.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::exists(o->KeyFile, ec)) {
      return errx::ErrFileNotExist.WithArgs(o->KeyFile);
    }
  }
  return {};
}

}  // namespace halyx::v1
