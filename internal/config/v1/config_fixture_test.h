#pragma once
// What the configuration tests share: the test data files, parsing a YAML text, encrypting
// a secret, and a metadata home that answers with the clusters a test stores.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"

namespace halyx::v1::testutil {

inline std::string Fixture(const std::string& name) {
  const char* root = std::getenv("HALYX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/internal/config/v1/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Config Load(const std::string& yaml) {
  auto c = ParseYAML(yaml);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Config();
}

inline std::string Enc(const std::string& plain) { return *encrypt::Encrypt(plain); }

class FakeMeta : public IMeta {
 public:
  Result<std::vector<StoredUsePtr>> GetStoredUses() override {
    if (err) return err;
    std::vector<StoredUsePtr> out;
    for (const auto& [name, c] : clusters) {
      out.push_back(std::make_shared<StoredUse>(StoredUseOf(name, c)));
    }
    return out;
  }
  std::map<std::string, Config> clusters;
  Error err;
};

}  // namespace halyx::v1::testutil
