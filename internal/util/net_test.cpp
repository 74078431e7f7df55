/*
 * Table tests cover the address parsers and SameIP, and one more test runs GetLocalIP,
 * InterfaceAddrs and IsLocalIP against the real interfaces of the machine. The live test fixes no
 * expected address. Instead it recomputes the expected values from InterfaceAddrs with the same
 * selection rule that GetLocalIP uses.
 */
#include "internal/util/net.h"

#include <gtest/gtest.h>

namespace halyx::util {
namespace {

// The rows cover the bounds 0 and 255, the leading-zero rule even for small values, wrong part
// counts, stray separators, signs, blanks and an IPv6 form that holds an IPv4 address.
TEST(Net, IsIPv4) {
  struct {
    const char* text;
    bool want;
  } rows[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.5", true},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1..2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3", false},
      {"", false},
      {"+1.2.3.4", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1.2.3.a", false},
      {"1.2.3.00000000000000000001", false},
      {"1.2.3.00000000000000000000", false},
      {"::ffff:1.2.3.4", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsIPv4(r.text), r.want);
  }
}

// Zone suffixes and brackets are rejected because inet_pton reads neither, while an IPv4-mapped
// form counts as IPv6.
TEST(Net, IsIPv6) {
  struct {
    const char* text;
    bool want;
  } rows[] = {{"::1", true},
              {"fe80::1", true},
              {"2001:db8::8a2e:370:7334", true},
              {"::ffff:1.2.3.4", true},
              {"1.2.3.4", false},
              {"", false},
              {"[::1]", false},
              {"fe80::1%eth0", false},
              {"1:2:3:4:5:6:7:8:9", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsIPv6(r.text), r.want);
  }
}

TEST(Net, SameIP) {
  struct {
    const char* a;
    const char* b;
    bool want;
  } rows[] = {{"fd00:0:0:0:0:0:0:12", "fd00::12", true},
              {"FD00::12", "fd00::12", true},
              {"fd00::12", "fd00::13", false},
              {"::ffff:10.0.0.1", "::ffff:a00:1", true},
              {"10.0.0.1", "10.0.0.1", true},
              {"10.0.0.1", "10.0.0.12", false},
              {"10.0.0.1", "::ffff:10.0.0.1", true},
              {"db-one", "db-one", true},
              {"db-one", "DB-ONE", false},
              {"", "::", false}};
  // Each pair is checked in both orders so that argument order cannot matter. The rows mix equal
  // values in different spellings, differing values, letter case, and plain names that compare
  // only as text.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    EXPECT_EQ(SameIP(r.a, r.b), r.want);
    EXPECT_EQ(SameIP(r.b, r.a), r.want);
  }
}

TEST(Net, LoopbackIP) {
  EXPECT_TRUE(IsLoopbackIP("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackIP("127.5.0.1"));
  EXPECT_TRUE(IsLoopbackIP("::1"));
  EXPECT_FALSE(IsLoopbackIP("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("::2"));
}

TEST(Net, LocalAddresses) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  // Every machine here has a loopback interface.
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());

  // GetLocalIP caches its answer for the whole process, so the expected value is derived from the
  // same listing rather than fixed, and a second call must return the identical text.
  auto ip = GetLocalIP();
  ASSERT_TRUE(ip.ok());
  std::string want;
  for (const auto& a : *addrs) {
    if (IsIPv4(a) && !IsLoopbackIP(a)) {
      want = a;
      break;
    }
  }
  EXPECT_EQ(*ip, want);
  auto again = GetLocalIP();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *ip);

  // These two hosts take IsLocalIP's shortcut and must succeed whatever interfaces exist.
  for (const char* h : {"127.0.0.1", "localhost"}) {
    auto local = IsLocalIP(h);
    ASSERT_TRUE(local.ok());
    EXPECT_TRUE(*local) << h;
  }
  // Other loopback addresses are not the machine's own address for this test.
  auto lo2 = IsLocalIP("127.0.0.2");
  ASSERT_TRUE(lo2.ok());
  EXPECT_FALSE(*lo2);
  auto other = IsLocalIP("192.0.2.1");  // documentation range, never configured here
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
  // Every non-loopback address the system lists must count as local, which ties IsLocalIP to the
  // texts that InterfaceAddrs gives.
  for (const auto& a : *addrs) {
    if (IsLoopbackIP(a)) continue;
    auto mine = IsLocalIP(a);
    ASSERT_TRUE(mine.ok());
    EXPECT_TRUE(*mine) << a;
  }
}

}  // namespace
}  // namespace halyx::util
