// The records themselves: SSH logins encrypted, decrypted, copied and checked, a
// configuration copied, and every secret reached by one walk.

#include "internal/config/v1/config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/config/v1/config_fixture_test.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"

namespace halyx::v1 {
namespace {

using namespace testutil;

TEST(SSHOptionTest, EncryptDecryptCopyValidate) {
  // NewSSHOption fills only the port and user defaults.
  auto o = NewSSHOption();
  EXPECT_EQ(o->Port, 22);
  EXPECT_EQ(o->User, "root");
  o->Password = "RootPass#1";
  o->Proxy = std::make_shared<SSHOption>();
  o->Proxy->Passphrase = "phrase#2";
  // A passphrase already in the encrypted form must come through EncryptPass unchanged, byte for
  // byte.
  const std::string kept = Enc("kept");
  o->Passphrase = kept;
  // An Error tests true only when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(o->EncryptPass());
  EXPECT_TRUE(encrypt::IsEncrypted(o->Password));
  // The jump host's passphrase is encrypted too, which shows that EncryptPass walks the Proxy
  // chain.
  EXPECT_TRUE(encrypt::IsEncrypted(o->Proxy->Passphrase));
  EXPECT_EQ(o->Passphrase, kept);
  ASSERT_FALSE(o->DecryptPass());
  EXPECT_EQ(o->Password, "RootPass#1");
  EXPECT_EQ(o->Proxy->Passphrase, "phrase#2");
  EXPECT_TRUE(o->isDecrypt);
  // A second DecryptPass finds isDecrypt set and leaves the plain values as they are.
  ASSERT_FALSE(o->DecryptPass());
  EXPECT_EQ(o->Password, "RootPass#1");
  // The copy holds plain values but starts with isDecrypt unset. The test expects DecryptPass on
  // it to succeed and keep the password plain.
  auto copy = o->Copy();
  EXPECT_FALSE(copy->isDecrypt);
  // A different Proxy pointer shows that the chain was copied, not shared.
  EXPECT_NE(copy->Proxy, o->Proxy);
  ASSERT_FALSE(copy->DecryptPass());
  EXPECT_EQ(copy->Password, "RootPass#1");

  auto bad = std::make_shared<SSHOption>();
  // This is a value DecryptPass cannot decrypt: the call fails and isDecrypt stays unset.
  bad->Password = "hLx6AAAA";
  EXPECT_TRUE(bad->DecryptPass());
  EXPECT_FALSE(bad->isDecrypt);

  // A chain built in code may even be a cycle: every walk is bounded.
  auto loop = std::make_shared<SSHOption>();
  // Copy must stop at the depth bound, and EncryptPass and Validate must report an error instead
  // of looping.
  loop->Proxy = loop;
  auto c = loop->Copy();
  EXPECT_TRUE(loop->EncryptPass());
  EXPECT_TRUE(loop->Validate());
  // The self-reference keeps the record's use count above zero, so it would never be freed without
  // this line.
  loop->Proxy = nullptr;  // break the cycle so the test does not leak

  // A login that names no key file has nothing to check and validates.
  EXPECT_FALSE(std::make_shared<SSHOption>()->Validate());
  auto key = std::make_shared<SSHOption>();
  key->Proxy = std::make_shared<SSHOption>();
  // Only the jump host names a missing key file, so the error shows that Validate reaches into
  // Proxy and names the path.
  key->Proxy->KeyFile = "/nonexistent/jump";
  Error err = key->Validate();
  EXPECT_TRUE(errx::Is(err, errx::ErrFileNotExist));
  EXPECT_NE(err.Message().find("/nonexistent/jump"), std::string::npos);
}

TEST(ConfigTest, CopyAndAccessors) {
  Config c = Load(Fixture("full.yml"));
  Config d = c.Copy();
  // Equal dumps show that every stored field came across, and the pointer checks that follow show
  // that none is shared.
  EXPECT_EQ(*DumpYAML(c), *DumpYAML(d));
  EXPECT_NE(d.Global, c.Global);
  EXPECT_NE(d.DBServers[0], c.DBServers[0]);
  EXPECT_NE(d.DBServers[3]->SSHOption->Proxy, c.DBServers[3]->SSHOption->Proxy);
  EXPECT_NE(d.CMServers[0]->CMOption, c.CMServers[0]->CMOption);
  // A change in the copy's DBConf must not show up in the original.
  d.DBServers[0]->DBConf["x"] = "1";
  EXPECT_EQ(c.DBServers[0]->DBConf.count("x"), 0u);

  // GetPrimary returns the stored pointer itself, so the fixture's first server must be the
  // primary.
  EXPECT_EQ(c.GetPrimary(), c.DBServers[0]);
  EXPECT_EQ(c.Hosts(),
            (std::vector<std::string>{"10.250.0.11", "10.250.0.12", "10.250.0.13", "10.250.0.14"}));
  EXPECT_EQ(c.HostPorts()[3], "10.250.0.14:26000");
  // Server 1 loses its upstream host, while server 3, whose role is not exactly "standby", keeps
  // it.
  c.DBServers[1]->UpstreamHost = "x";
  c.DBServers[3]->UpstreamHost = "10.250.0.12";
  c.Prune();
  EXPECT_EQ(c.DBServers[1]->UpstreamHost, "");
  EXPECT_EQ(c.DBServers[3]->UpstreamHost, "10.250.0.12");
}

// Every secret the format marks, at every depth: the global ones, each server's own, every
// SSH login's along its jump-host chain, and the CM servers' logins.
TEST(SecretsTest, OneWalkReachesEverySecret) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->UserPassword = "G_user#1";
  c.Global->DBPassword = "G_db#1";
  c.Global->SSHOption = std::make_shared<SSHOption>();
  c.Global->SSHOption->Passphrase = "G_phrase#1";
  auto db = std::make_shared<DBServer>();
  db->UserPassword = "D_user#1";
  db->SSHOption = std::make_shared<SSHOption>();
  db->SSHOption->Password = "D_ssh#1";
  db->SSHOption->Proxy = std::make_shared<SSHOption>();
  db->SSHOption->Proxy->Password = "Lvl1Secret";
  db->SSHOption->Proxy->Proxy = std::make_shared<SSHOption>();
  db->SSHOption->Proxy->Proxy->Password = "Lvl2Secret";
  db->SSHOption->Proxy->Proxy->Passphrase = "Lvl2Phrase";
  // The null entry checks that the walk skips missing servers.
  c.DBServers = {db, nullptr};
  auto cm = std::make_shared<CMServer>();
  cm->UserPassword = "C_user#1";
  cm->SSHOption = std::make_shared<SSHOption>();
  cm->SSHOption->Password = "C_ssh#1";
  cm->SSHOption->Proxy = std::make_shared<SSHOption>();
  cm->SSHOption->Proxy->Passphrase = "C_jump#1";
  c.CMServers = {cm};
  const std::vector<std::string> plain = {"G_user#1", "G_db#1",     "G_phrase#1", "D_user#1",
                                          "D_ssh#1",  "Lvl1Secret", "Lvl2Secret", "Lvl2Phrase",
                                          "C_user#1", "C_ssh#1",    "C_jump#1"};
  // A secret already encrypted must stay byte for byte, yet its plain form must still appear among
  // the mask values.
  const std::string kept = Enc("Already#1");
  c.Global->SSHOption->Password = kept;

  ASSERT_FALSE(EncryptSecrets(c));
  // These are listed in the same order as plain, so index i pairs each field with the value it
  // started with.
  const std::vector<std::string*> fields = {&c.Global->UserPassword,
                                            &c.Global->DBPassword,
                                            &c.Global->SSHOption->Passphrase,
                                            &db->UserPassword,
                                            &db->SSHOption->Password,
                                            &db->SSHOption->Proxy->Password,
                                            &db->SSHOption->Proxy->Proxy->Password,
                                            &db->SSHOption->Proxy->Proxy->Passphrase,
                                            &cm->UserPassword,
                                            &cm->SSHOption->Password,
                                            &cm->SSHOption->Proxy->Passphrase};
  ASSERT_EQ(fields.size(), plain.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(plain[i]);
    EXPECT_TRUE(encrypt::IsEncrypted(*fields[i]));
    // Decrypting each field must give back the original value, so no field was encrypted twice.
    EXPECT_EQ(*encrypt::Decrypt(*fields[i]), plain[i]);
  }
  EXPECT_EQ(c.Global->SSHOption->Password, kept);  // byte for byte
  EXPECT_TRUE(c.Global->SSHOption->User.empty());  // nothing but secrets is touched

  // The masks hold each secret in both forms, longest first.
  std::vector<std::string> values = SecretValues(c);
  // Each secret must appear both in its plain form and as the encrypted field.
  for (const std::string& p : plain) {
    EXPECT_NE(std::find(values.begin(), values.end(), p), values.end()) << p;
  }
  for (const std::string* f : fields) {
    EXPECT_NE(std::find(values.begin(), values.end(), *f), values.end()) << *f;
  }
  EXPECT_NE(std::find(values.begin(), values.end(), "Already#1"), values.end());
  // Longest first, so a secret that contains a shorter one is masked before the shorter one can
  // split it.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));

  // The same walk decrypts a login's whole chain.
  ASSERT_FALSE(db->SSHOption->DecryptPass());
  // The passphrase two Proxy steps down comes back plain.
  EXPECT_EQ(db->SSHOption->Proxy->Proxy->Passphrase, "Lvl2Phrase");

  // A chain longer than anything read is an error, not an endless walk.
  auto loop = std::make_shared<SSHOption>();
  // The loop sits in the global section's login, and EncryptSecrets must fail rather than walk
  // forever.
  loop->Proxy = loop;
  Config looped;
  looped.Global = std::make_shared<Global>();
  looped.Global->SSHOption = loop;
  EXPECT_TRUE(EncryptSecrets(looped));
  // Every secret here is empty, so SecretValues must return nothing, and must still finish.
  EXPECT_TRUE(SecretValues(looped).empty());
  // Breaking the self-reference lets the record be freed.
  loop->Proxy = nullptr;
}

}  // namespace
}  // namespace halyx::v1
