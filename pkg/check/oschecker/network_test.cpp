// The network-card and firewall checks against scripted host answers.
#include "pkg/check/oschecker/network.h"

#include <re2/re2.h>

#include <optional>
#include <tuple>

#include "internal/util/util.h"
#include "pkg/check/oschecker/checks_test.h"

namespace halyx::oschecker {
namespace {

using testutil::CheckTest;
using testutil::Host;
using testutil::Show;
using V = std::vector<std::string>;

// Adds only the Ifconfig helper to CheckTest; every test below builds its own Host, so no fake
// rule or log line carries from one case to the next.
class NetworkTest : public CheckTest {
 protected:
  // ifconfig of a host whose address sits on `card`.
  static std::string Ifconfig(const std::string& card, const std::string& ip) {
    // The inet line carries `ip`, which the rows pass as the Host's own address, and a loopback
    // stanza follows. The card that holds the address is the one graded, as the row "no card
    // carries the address" shows when the address differs.
    return card + ": flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n        inet " + ip +
           "  netmask 255.255.255.0  broadcast 10.77.0.255\n        ether 52:54:00:12:34:56  "
           "txqueuelen 1000  (Ethernet)\n\nlo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        "
           "inet 127.0.0.1  netmask 255.0.0.0\n";
  }
};

// One scripted host for the card check: each field becomes the answer of one fake command, and
// `want` holds the shown result as "level|message|fix", one string per message in the order the
// check emits them.
struct NicRow {
  const char* name;
  std::string card = "eth0";
  std::string conf_file;  // "" when the host has none
  std::string bonding_opts;
  // "1" says /proc/net/bonding has the card's file; rows with bonding options set it, since
  // options without that file end in the bonding error tested in CardFailures.
  std::string bonding_exists = "0";
  std::string slaves;
  std::string ethtool;                         // path, "" for none
  std::map<std::string, std::string> ethinfo;  // card → the three lines
  std::map<std::string, std::string> mtu;      // card → value
  V want;
  std::string log;
};

// Traced rows: a speed of 10000 makes the rings graded, so RX 1024 is reported against 4096 while
// the other two messages pass. At speed 1000, or a speed parsed as 0 (unit, nan), only the MTU is
// graded, and 9000 passes as 1500 does while 1450 does not. A bond yields one message for itself
// and one per slave in list order. A slave " -a" gets a level-4 message and no fix, while ens1f0
// beside it is still graded.
TEST_F(NetworkTest, CardConfiguration) {
  const std::vector<NicRow> rows = {
      {.name = "MTU too small, no ethtool",
       .mtu = {{"eth0", "1450"}},
       .want = {"2|network card(eth0): mtu=1450, expect 1500|ifconfig eth0 mtu 1500"},
       .log = "not found ethtool, skip check net card RX/TX value"},
      {.name = "a fast card's rings",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0", "10000\n1024\n4096"}},
       .mtu = {{"eth0", "1500"}},
       .want = {"1||", "2|network card(eth0): rx=1024, expect 4096|ethtool -G eth0 rx 4096",
                "1||"}},
      {.name = "a slow card's rings are not compared",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0", "1000\n256\n256"}},
       .mtu = {{"eth0", "9000"}},
       .want = {"1||"}},
      {.name = "a speed with its unit reads as 0",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0", "10000Mb/s\n256\n256"}},
       .mtu = {{"eth0", "1500"}},
       .want = {"1||"}},
      {.name = "ethtool of another shape",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0", "10000\n256"}},
       .mtu = {{"eth0", "1500"}},
       .want = {"1||"},
       .log = "invalid network card info, skip check rx/tx: 10000 256"},
      {.name = "a speed of nan grades no rings",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0", "nan\n256\n256"}},
       .mtu = {{"eth0", "1500"}},
       .want = {"1||"}},
      {.name = "ethtool's error text is no ring size",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"eth0",
                    "10000\nnetlink error: Operation not supported\nnetlink error: Operation not "
                    "supported"}},
       .mtu = {{"eth0", "1500"}},
       .want = {"1||"},
       .log = "invalid network card info, skip check rx/tx: 10000 netlink error"},
      {.name = "a slave named like an option reaches no command",
       .card = "bond0",
       .conf_file = "/etc/sysconfig/network-scripts/ifcfg-bond0",
       .bonding_opts = "BONDING_OPTS='mode=1'",
       .bonding_exists = "1",
       .slaves = " -a\n ens1f0\n",
       .ethtool = "/usr/sbin/ethtool",
       .ethinfo = {{"bond0", "1000\n256\n256"}, {"ens1f0", "1000\n256\n256"}},
       .mtu = {{"bond0", "1500"}, {"ens1f0", "1500"}},
       .want = {"1||", "4|invalid network card name \"-a\"|", "1||"}},
      {.name = "an odd MTU grades that value only",
       .mtu = {{"eth0", "n/a"}},
       .want = {"4|network card(eth0): mtu: parse \"n/a\" as an unsigned number failed|"}},
      {.name = "bonded cards",
       .card = "bond0",
       .conf_file = "/etc/sysconfig/network-scripts/ifcfg-bond0",
       .bonding_opts = "BONDING_OPTS=\"mode=4 miimon=100\"",
       .bonding_exists = "1",
       .slaves = " ens1f0\n ens1f1\n",
       .mtu = {{"bond0", "1500"}, {"ens1f0", "1500"}, {"ens1f1", "1400"}},
       .want = {"1||", "1||",
                "2|network card(ens1f1): mtu=1400, expect 1500|ifconfig ens1f1 mtu 1500"}},
      {.name = "a configuration file without bonding",
       .conf_file = "/etc/sysconfig/network-scripts/ifcfg-eth0",
       .mtu = {{"eth0", "1500"}},
       .want = {"1||"}},
      {.name = "a slave name from the host is quoted in its fix",
       .card = "bond0",
       .conf_file = "/etc/sysconfig/network-scripts/ifcfg-bond0",
       .bonding_opts = "BONDING_OPTS='mode=1'",
       .bonding_exists = "1",
       .slaves = "e$(reboot)",
       .mtu = {{"bond0", "1500"}, {"e$(reboot)", "1"}},
       .want = {"1||",
                "2|network card(e$(reboot)): mtu=1, expect 1500|ifconfig 'e$(reboot)' mtu 1500"}},
  };
  // A fresh Host per row keeps each row's fake rules, commands and log apart.
  for (const NicRow& row : rows) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // Each On maps a command regex to the text the fake prints; an empty row value stands for a
    // command that prints nothing, such as a host without ethtool or without a configuration file.
    h.fake->On("^command -v ifconfig ", Ifconfig(row.card, h.address))
        .On("find /etc/sysconfig/network-scripts -iname", row.conf_file)
        .On(R"(^\[ -f /proc/net/bonding/\S+ \] && echo 1)", row.bonding_exists)
        .On("^grep -iE 'BONDING_OPTS\\|BONDING_MODULE_OPTS' ", row.bonding_opts)
        .On("grep -w 'Slave Interface'", row.slaves)
        .On("^command -v ethtool", row.ethtool);
    // Only cards listed in `ethinfo` get an answer; the rule anchors the whole combined
    // speed/RX/TX command as literal text, so any change to that command's wording stops this rule
    // matching.
    for (const auto& [card, info] : row.ethinfo) {
      // The path matches what the rows give for `command -v ethtool`, since the check builds its
      // command from that path.
      const std::string e = "/usr/sbin/ethtool", c = card;
      h.fake->On(
          "^" +
              RE2::QuoteMeta(e + " " + c + " | grep Speed >/dev/null 2>&1 && " + e + " " + c +
                             " | grep Speed | awk -F':' '{print $2}' | sed "
                             "s/[[:space:]]//g || echo 0; " +
                             e + " -g " + c +
                             " | grep RX: | tail -n 1 | awk -F':' '{print $2}'| sed "
                             "s/[[:space:]]//g; " +
                             e + " -g " + c +
                             " | grep TX: | tail -n 1 | awk -F':' '{print $2}'| sed "
                             "s/[[:space:]]//g") +
              "$",
          info);
    }
    for (const auto& [card, v] : row.mtu) {
      // A card name that needs quoting comes quoted.
      h.fake->On("^cat '?/sys/class/net/" + RE2::QuoteMeta(card) + "/mtu'?$", v);
    }
    // The whole log is printed on a mismatch to show which commands ran and what was logged.
    EXPECT_EQ(Show(h.Run("Check_Network_Configure")), row.want) << h.log->All();
    // Only rows that set `log` check for a log line; an empty string would match any log.
    if (!row.log.empty()) {
      EXPECT_TRUE(h.log->Has(row.log)) << h.log->All();
    }
  }
}

TEST_F(NetworkTest, CardFailures) {
  {
    // The configuration names bonding options but /proc/net/bonding/bond0 is absent: one level-4
    // message carrying code 506003 and the options text, with no fix.
    SCOPED_TRACE("bonding options without the bonding file");
    Host h(testutil::kCentOS7);
    h.fake->On("^command -v ifconfig ", Ifconfig("bond0", h.address))
        .On("find /etc/sysconfig/network-scripts", "/etc/sysconfig/network-scripts/ifcfg-bond0")
        .On(R"(^\[ -f /proc/net/bonding/bond0 \] && echo 1)", "0")
        .On("^grep -iE", "BONDING_OPTS=\"miimon=100 mode=4\"");
    EXPECT_EQ(Show(h.Run("Check_Network_Configure")),
              V{"4|[HALYX-506003] failed to obtain network card bonding information, "
                "BONDING_OPTS=\"miimon=100 mode=4\"|"});
  }
  {
    SCOPED_TRACE("no card carries the address");
    Host h(testutil::kDebian12);
    h.fake->On("^command -v ifconfig ", Ifconfig("eth0", "10.1.1.1"));
    EXPECT_EQ(h.Run("Check_Network_Configure").Level(), MsgLevel::ExecuteError);
  }
  {
    // The slave list command exits 1, and the single message must start with the bonding error
    // code whatever follows it.
    SCOPED_TRACE("the slave list cannot be read");
    Host h(testutil::kCentOS7);
    h.fake->On("^command -v ifconfig ", Ifconfig("bond0", h.address))
        .On("find /etc/sysconfig/network-scripts", "/etc/sysconfig/network-scripts/ifcfg-bond0")
        .On(R"(^\[ -f /proc/net/bonding/bond0 \] && echo 1)", "1")
        .On("^grep -iE", "BONDING_OPTS=\"mode=4\"")
        .On("grep -w 'Slave Interface'", "denied", 1);
    CheckResult r = h.Run("Check_Network_Configure");
    ASSERT_EQ(r.Messages.size(), 1u);
    // rfind from position 0 only finds a match at the start, so comparing with 0 tests for a
    // prefix.
    EXPECT_EQ(r.Messages[0].Msg.rfind("[HALYX-506003] failed to obtain network card bonding", 0),
              0u)
        << r.Messages[0].Msg;
  }
}

// A row without speed expects no result at all; rows with one also expect the default ring sizes
// 4096 and 2048. In "ethtool's complaint among the values", the error line is left out, leaving
// 10000, 4096 and 2048. In "ring sizes that are complaints", both error lines go, so only one line
// is left and the parse fails.
TEST_F(NetworkTest, ParseNetworkInfo) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<double> speed;  // none: the card's information is unreadable
    std::string rx = "4096", tx = "2048";
  };
  for (const Row& row : std::vector<Row>{
           {"three values", "25000\n4096\n2048", 25000},
           {"a fraction", "2500.5\n4096\n2048", 2500.5},
           {"a unit", "10000Mb/s\n4096\n2048", 0},
           {"unknown", "Unknown!\n4096\n2048", 0},
           {"nan is no number", "nan\n4096\n2048", 0},
           {"nor is inf", "inf\n4096\n2048", 0},
           {"nor hexadecimal", "0x2710\n4096\n2048", 0},
           {"ethtool's complaint among the values",
            "10000\nnetlink error: Operation not supported\n4096\n2048", 10000},
           {"ring sizes that are complaints",
            "10000\nnetlink error: Operation not supported\nnetlink error: Operation not supported",
            std::nullopt},
           {"ring sizes not counts", "10000\nn/a\nn/a", std::nullopt},
           {"nothing", "", std::nullopt},
           {"four values", "1\n2\n3\n4", std::nullopt},
       }) {
    SCOPED_TRACE(row.name);
    auto info = ParseNetworkInfo(row.output);
    // ASSERT stops the row on a presence mismatch, so the dereferences below only run when both
    // sides agree.
    ASSERT_EQ(info.has_value(), row.speed.has_value());
    if (!info) continue;
    EXPECT_EQ(info->Speed, *row.speed);
    EXPECT_EQ(info->RX, row.rx);
    EXPECT_EQ(info->TX, row.tx);
  }
}

// Firewall checks are skipped in a container, so SetUp forces the probe to say "not in a
// container" and TearDown puts back util::IsInDocker; both run while no check runs, as the probe
// requires.
class FirewallTest : public CheckTest {
 protected:
  void SetUp() override {
    inDockerProbe() = [] { return false; };
  }
  void TearDown() override {
    inDockerProbe() = [] { return util::IsInDocker(); };
  }
};

// The OS picks the firewall probe: ufw on Ubuntu and Debian, firewalld on CentOS, openEuler and
// SUSE 15, SuSEfirewall2 on SUSE 12. An enabled firewall is level 3 with a disable-and-stop fix,
// "active (exited)" counting as enabled; a missing ufw is level 4 with no fix.
TEST_F(FirewallTest, ByFamily) {
  testutil::OS sles12{"NAME=\"SLES\"\nVERSION_ID=\"12\"\nID=\"sles\"\nID_LIKE=\"suse\"",
                      "SuSE-release\nVERSION = 12\nPATCHLEVEL = 0", "zypper"};
  const std::string ufw_on = "3|firewall status='enabled', expect 'disabled'.|sudo ufw disable";
  const std::string firewalld_on =
      "3|firewall status='enabled', expect 'disabled'.|systemctl disable firewalld\nsystemctl stop "
      "firewalld";
  struct Row {
    const char* name;
    testutil::OS os;
    // Each rule is a command regex, the text it prints and its exit status.
    std::vector<std::tuple<std::string, std::string, int>> rules;
    V want;
  };
  for (const Row& row : std::vector<Row>{
           {"ufw inactive",
            testutil::kUbuntu20,
            {{"^command -v ufw$", "/usr/sbin/ufw", 0},
             {"^sudo ufw status$", "Status: inactive", 0}},
            {"1|Normal|"}},
           {"ufw active",
            testutil::kUbuntu20,
            {{"^command -v ufw$", "/usr/sbin/ufw", 0},
             {"^sudo ufw status$", "Status: active\n\nTo Action From", 0}},
            {ufw_on}},
           {"no ufw",
            testutil::kDebian12,
            {{"^command -v ufw$", "", 1}},
            {"4|[HALYX-508005] not found 'ufw', please install it first|"}},
           {"firewalld running",
            testutil::kCentOS7,
            {{"^systemctl status firewalld \\| grep 'Active'$",
              "   Active: active (running) since Mon 2026-12-14 09:00:00 CST; 1 day ago", 0}},
            {firewalld_on}},
           {"firewalld dead",
            testutil::kOpenEuler22,
            {{"^systemctl status firewalld", "   Active: inactive (dead)", 0}},
            {"1|Normal|"}},
           {"SUSE 12",
            sles12,
            {{"^systemctl status SuSEfirewall2 \\| grep 'Active'$", "Active: active (exited)", 0}},
            {"3|firewall status='enabled', expect 'disabled'.|systemctl disable "
             "SuSEfirewall2\nsystemctl stop SuSEfirewall2"}},
           {"SUSE 15 has firewalld",
            testutil::kSles15,
            {{"^systemctl status firewalld", "Active: inactive (dead)", 0}},
            {"1|Normal|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(row.os);
    for (const auto& [p, out, status] : row.rules) h.fake->On(p, out, status);
    CheckResult r = h.Run("Check_Firewall_Status");
    EXPECT_EQ(Show(r), row.want);
  }
}

// An empty answer with exit status 1 yields exactly one message, graded as an execution error
// rather than as a firewall that is off.
TEST_F(FirewallTest, NoFirewalldUnit) {
  // Without the unit grep finds no "Active" line and fails.
  Host h(testutil::kOpenEuler22);
  h.fake->On("^systemctl status firewalld", "", 1);
  CheckResult r = h.Run("Check_Firewall_Status");
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Level, MsgLevel::ExecuteError);
}

TEST_F(FirewallTest, InAContainerNothingRuns) {
  // Set after SetUp, and TearDown still restores the real probe afterwards.
  inDockerProbe() = [] { return true; };
  Host h(testutil::kCentOS7);
  EXPECT_EQ(Show(h.Run("Check_Firewall_Status")), V{"1|Normal|"});
  // In a container no command reaches the host at all, and the result is still Normal.
  EXPECT_TRUE(h.fake->Commands().empty());
  EXPECT_TRUE(h.log->Has("skip check firewalld due to running in docker"));
}

}  // namespace
}  // namespace halyx::oschecker
