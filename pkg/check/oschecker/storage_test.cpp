// The storage and I/O checks against scripted device answers.
#include "pkg/check/oschecker/storage.h"

#include "pkg/check/oschecker/checks_test.h"

namespace halyx::oschecker {
namespace {

using testutil::CheckTest;
using testutil::Host;
using testutil::Show;
using V = std::vector<std::string>;

class StorageTest : public CheckTest {};

// Mount output with no xfs entry, used as a base that rows extend by appending lines after it.
const char* const kDebianMounts =
    "sysfs on /sys type sysfs (rw,nosuid,nodev,noexec,relatime)\n"
    "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n"
    "/dev/sda1 on / type ext4 (rw,relatime,errors=remount-ro)\n";

TEST_F(StorageTest, ParseMounts) {
  // The second line has neither word and the third ends right after "type" with no type, so the
  // test expects both to be skipped; /dev/sdc1 appears twice, on the first and last lines.
  Mounts m = ParseMounts(
      "/dev/sdc1 on /mnt/my disk type xfs (rw,inode64)\n"
      "odd line without the words\n"
      "/dev/sdd1 on /x type\n"
      "/dev/sdb1 on /data type xfs (rw,noquota)\n"
      "/dev/sdc1 on /again type ext4 (ro)\n");
  // Ordered follows first appearance, so /dev/sdc1 comes before /dev/sdb1 even though its values
  // come from the last line.
  std::vector<GSMount> all = m.Ordered();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Partition, "/dev/sdc1");  // first place, last values
  EXPECT_EQ(all[0].Dir, "/again");
  EXPECT_EQ(all[0].Type, "ext4");
  // The options of a repeated partition are replaced rather than merged: only "ro" remains, and
  // the earlier inode64 is gone.
  EXPECT_EQ(all[0].Options, std::set<std::string>{"ro"});
  EXPECT_EQ(all[1].Dir, "/data");
  // The parenthesised list is split on commas into a set, so the order of options does not matter.
  EXPECT_EQ(all[1].Options, (std::set<std::string>{"rw", "noquota"}));
  // A mount point holds blanks and even the words themselves; a device holds neither.
  struct Row {
    const char* line;
    const char* device;
    const char* dir;
    const char* type;
  } rows[] = {
      {"/dev/a on /m b type xfs (rw)", "/dev/a", "/m b", "xfs"},
      {"/dev/sdc1 on /srv/backup on disk type xfs (rw)", "/dev/sdc1", "/srv/backup on disk", "xfs"},
      {"/dev/sdc2 on /srv/a type b type ext4 (rw)", "/dev/sdc2", "/srv/a type b", "ext4"},
      {"/dev/sdc3 on on type type xfs (rw)", "/dev/sdc3", "on type", "xfs"},
  };
  // Each line is parsed alone; the expected values split the device at the first " on " and the
  // type at the last " type ", so "on type" between them stays in the mount point.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::vector<GSMount> one = ParseMounts(row.line).Ordered();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Partition, row.device);
    EXPECT_EQ(one[0].Dir, row.dir);
    EXPECT_EQ(one[0].Type, row.type);
    EXPECT_EQ(one[0].Options, std::set<std::string>{"rw"});
  }
}

// Each xfs mount needs the inode64 option; a host with no xfs mount at all is graded Normal.
TEST_F(StorageTest, DiskConfigure) {
  struct Row {
    const char* name;
    std::string mounts;
    V want;
  };
  const std::string inode = "/dev/sdb1 on /data type xfs (rw,relatime,attr2,inode64,noquota)\n";
  const std::string bare = "/dev/sdb1 on /data type xfs (rw,relatime,attr2,noquota)\n";
  // The finding for /dev/sdb1 in the bare line, at level 3 with no fix command.
  const std::string abnormal =
      "3|XFS filesystem on device /dev/sdb1 is missing the recommended mount option "
      "'inode64'.|";
  // The last two rows expect the walk to stop at the first xfs mount without inode64: a later bare
  // mount adds nothing, but an OK message from an earlier mount is kept before the finding.
  for (const Row& row : std::vector<Row>{
           {"no xfs", kDebianMounts, {"1|Normal|"}},
           {"xfs with inode64", kDebianMounts + inode, {"1|inode64|"}},
           {"xfs without", kDebianMounts + bare, {abnormal}},
           {"the first missing one ends the walk",
            bare + "/dev/sdc1 on /d2 type xfs (rw)\n",
            {abnormal}},
           {"an OK before it stays",
            "/dev/sdc1 on /d2 type xfs (rw,inode64)\n" + bare,
            {"1|inode64|", abnormal}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // Each On pairs a command pattern with the text the fake host answers.
    h.fake->On("^mount$", row.mounts);
    EXPECT_EQ(Show(h.Run("Check_Disk_Configure")), row.want);
  }
  Host h(testutil::kCentOS7);
  // "mount" exits with status 32, and the whole check is expected to come out as an ExecuteError.
  h.fake->On("^mount$", "", 32);
  EXPECT_EQ(h.Run("Check_Disk_Configure").Level(), MsgLevel::ExecuteError);
}

TEST_F(StorageTest, BlockDevReadAhead) {
  struct Row {
    const char* name;
    std::string devices, root;
    std::vector<std::pair<std::string, std::string>> ra;  // command pattern, answer
    V want;
  };
  // Expected rules: the root disk is never graded; 16384 is the wanted read-ahead; an unparsable
  // value grades only its own device at level 4 while the others are still graded; at most one
  // sign is accepted; a repeated device is graded once, in first-seen order; a name with shell
  // characters is single-quoted in the command and in the fix.
  for (const Row& row : std::vector<Row>{
           {"the root disk is left out",
            "sda\nsdb",
            "sda",
            {{"--getra /dev/sdb$", "8192"}},
            {"2|device(/dev/sdb) readahead value=8192, expect 16384.|blockdev --setra 16384 "
             "/dev/sdb"}},
           {"enough read-ahead",
            "sda\nsdb",
            "sda",
            {{"--getra /dev/sdb$", "16384"}},
            {"1|Normal|"}},
           {"an odd value grades its device only",
            "sda\nsdb\nsdc",
            "sda",
            {{"--getra /dev/sdb$", "lots"}, {"--getra /dev/sdc$", "256"}},
            {"4|strconv.Atoi: parsing \"lots\": invalid syntax|",
             "2|device(/dev/sdc) readahead value=256, expect 16384.|blockdev --setra 16384 "
             "/dev/sdc"}},
           {"one sign at most",
            "sda\nsdb",
            "sda",
            {{"--getra /dev/sdb$", "+-5"}},
            {"4|strconv.Atoi: parsing \"+-5\": invalid syntax|"}},
           {"a device listed twice is graded once, in list order",
            "sdb\nsdc\nsda\nsdb",
            "sda",
            {{"--getra /dev/sdb$", "8192"}, {"--getra /dev/sdc$", "256"}},
            {"2|device(/dev/sdb) readahead value=8192, expect 16384.|blockdev --setra 16384 "
             "/dev/sdb",
             "2|device(/dev/sdc) readahead value=256, expect 16384.|blockdev --setra 16384 "
             "/dev/sdc"}},
           {"a device name from the host is quoted",
            "sda\nsd$(id)",
            "sda",
            {{"--getra '/dev/sd\\$\\(id\\)'$", "8"}},
            {"2|device(/dev/sd$(id)) readahead value=8, expect 16384.|blockdev --setra 16384 "
             "'/dev/sd$(id)'"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // "fdisk -l" supplies the device list and the "mount | awk" pipeline supplies the root disk's
    // name.
    h.fake->On("^fdisk -l", row.devices).On(R"(^mount \| awk)", row.root);
    // Each read-ahead pattern is anchored right after "blockdev ", and the "$" ties it to the end
    // of the device path.
    for (const auto& [p, out] : row.ra) h.fake->On("^blockdev " + p, out);
    EXPECT_EQ(Show(h.Run("Check_BlockDev_Configure")), row.want);
  }
  // Each of the three commands is made to fail in turn, and every case expects a single
  // ExecuteError message.
  for (const char* failing : {"^fdisk -l", R"(^mount \| awk)", "^blockdev"}) {
    SCOPED_TRACE(failing);
    Host h(testutil::kCentOS7);
    h.fake->On(failing, "", 1)
        .On("^fdisk -l", "sda\nsdb")
        .On(R"(^mount \| awk)", "sda")
        .On("^blockdev", "1");
    CheckResult r = h.Run("Check_BlockDev_Configure");
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].Level, MsgLevel::ExecuteError);
  }
  Host h(testutil::kCentOS7);
  // The root-disk lookup exits with status 2 after the device list has been read.
  h.fake->On("^fdisk -l", "sda").On(R"(^mount \| awk)", "", 2);
  // rfind with position 0 is a prefix test, so this asserts that the message starts with "failed
  // to get devices: ".
  EXPECT_EQ(
      h.Run("Check_BlockDev_Configure").Messages.at(0).Msg.rfind("failed to get devices: ", 0), 0u);
}

TEST_F(StorageTest, LogicalBlock) {
  struct Row {
    const char* name;
    std::string ls;
    std::vector<std::pair<std::string, std::string>> sizes;
    V want;
  };
  // The ls output lists sdb before sda and names sda twice, so the expected messages below show
  // sorting by name and grading each device once.
  const std::string two =
      "/sys/block/sdb/queue/logical_block_size\n/sys/block/sda/queue/logical_block_size\n"
      "/sys/block/sda/queue/logical_block_size";
  // 512 is a lower bound, so 4096 passes; an ls error text gives a level 2 "not find" message; an
  // unparsable size grades only its own device, at level 4.
  for (const Row& row : std::vector<Row>{
           {"all 512", two, {{"sda", "512"}, {"sdb", "4096"}}, {"1|Normal|"}},
           {"too small, in name order",
            two,
            {{"sda", "256"}, {"sdb", "128"}},
            {"2|device(sda) logical block size=256, expect 512|echo 512 >> "
             "/sys/block/sda/queue/logical_block_size",
             "2|device(sdb) logical block size=128, expect 512|echo 512 >> "
             "/sys/block/sdb/queue/logical_block_size"}},
           {"no file",
            "ls: cannot access",
            {},
            {"2|not find logical block file, please check it|"}},
           {"an odd size grades its device only",
            two,
            {{"sda", "n/a"}, {"sdb", "256"}},
            {"4|device(sda) logical block size: strconv.Atoi: parsing \"n/a\": invalid syntax|",
             "2|device(sdb) logical block size=256, expect 512|echo 512 >> "
             "/sys/block/sdb/queue/logical_block_size"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kOpenEuler22);
    // The asterisk is escaped because the check sends a literal glob for the shell to expand.
    h.fake->On(R"(^ls /sys/block/\*/queue/logical_block_size$)", row.ls);
    for (const auto& [dev, v] : row.sizes) {
      h.fake->On("^cat /sys/block/" + dev + "/queue/logical_block_size$", v);
    }
    EXPECT_EQ(Show(h.Run("Check_Logical_Block")), row.want);
  }
  Host h(testutil::kOpenEuler22);
  // The ls command exits with status 2, and the result is expected to be an ExecuteError.
  h.fake->On("^ls /sys/block", "", 2);
  EXPECT_EQ(h.Run("Check_Logical_Block").Level(), MsgLevel::ExecuteError);
}

TEST_F(StorageTest, IORequest) {
  struct Row {
    const char* name;
    std::string out;
    V want;
  };
  // All devices at 256 yields no message at all, not "1|Normal|"; a repeated device keeps its
  // first place but takes its later value, so sda's 256 passes; lines without exactly two fields
  // are dropped, and when none remain the result is "not found".
  for (const Row& row : std::vector<Row>{
           {"one short queue",
            "sda 128\nsdb 256",
            {"2|device(sda) 'IO Request'=128, expect 256|echo 256 >> "
             "/sys/block/sda/queue/nr_requests 2>/dev/null"}},
           {"all 256", "sda 256\nsdb 256", {}},
           {"a repeated device keeps its place and takes the later value",
            "sda 128\nsdb 64\nsda 256",
            {"2|device(sdb) 'IO Request'=64, expect 256|echo 256 >> "
             "/sys/block/sdb/queue/nr_requests 2>/dev/null"}},
           {"no device", "", {"2|not found IO request file|"}},
           {"lines of another shape are left out",
            "sda\nsdb 1 2",
            {"2|not found IO request file|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    h.fake->On(R"(^grep -H "" /sys/block/\*/queue/nr_requests \| awk)", row.out);
    EXPECT_EQ(Show(h.Run("Check_IO_Request")), row.want);
  }
}

TEST_F(StorageTest, AsyncIO) {
  // Builds a config with one DBServer per role given; only the number of roles shows in the
  // expected fixes.
  auto cfg = [](std::vector<std::string> roles) {
    v1::Config c;
    for (const std::string& r : roles) {
      auto s = std::make_shared<v1::DBServer>();
      s->Role = r;
      c.DBServers.push_back(s);
    }
    return c;
  };
  struct Row {
    const char* name;
    std::string value;
    v1::Config config;
    V want;
  };
  std::vector<std::string> many(150, "standby");
  // A value of "0" counts as an empty limit, and the suggested limit grows with the number of
  // servers: 104857600 for three servers and 157286400 for 150.
  for (const Row& row : std::vector<Row>{
           {"a limit is set", "65536", cfg({"primary"}), {"1|Normal|"}},
           {"empty, three servers",
            "0",
            cfg({"primary", "standby", "cascade_standby"}),
            {"3|/proc/sys/fs/aio-max-nr is empty|echo 104857600 >> /proc/sys/fs/aio-max-nr"}},
           {"empty, many servers",
            "0",
            cfg(many),
            {"3|/proc/sys/fs/aio-max-nr is empty|echo 157286400 >> /proc/sys/fs/aio-max-nr"}},
           {"not a number", "lots", cfg({}), {"4|strconv.Atoi: parsing \"lots\": invalid syntax|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    h.fake->On("^cat /proc/sys/fs/aio-max-nr$", row.value);
    CheckOption opt;
    // The option points into the row, which lives until the loop body ends, so the pointer stays
    // valid for the whole Run call.
    opt.cfg = &row.config;
    EXPECT_EQ(Show(h.Run("Check_Asynchronous_IO_Request", opt)), row.want);
  }
}

TEST_F(StorageTest, IOScheduler) {
  // The parser returns the bracketed name and the list with the brackets removed; text without
  // brackets, with two pairs, or with a "]" before the "[" gives none.
  EXPECT_EQ(ParseScheduler("[none] mq-deadline kyber"),
            std::make_pair(std::string("none"), std::string("none mq-deadline kyber")));
  EXPECT_FALSE(ParseScheduler("none").has_value());
  EXPECT_FALSE(ParseScheduler("[a] [b]").has_value());
  EXPECT_FALSE(ParseScheduler("a] [b").has_value());

  {
    Host h(testutil::kCentOS7);
    // Only sda is expected in the output: "none" is not the wanted mq-deadline, sdb's deadline
    // passes, sdc's unbracketed text brings no message, and mapper/x has no scripted answer and no
    // message.
    h.fake->On("^fdisk -l", "sda\nsdb\nsdc\nmapper/x\nsda")
        .On("^cat /sys/block/sda/queue/scheduler$", "[none] mq-deadline kyber")
        .On("^cat /sys/block/sdb/queue/scheduler$", "noop [deadline] cfq")
        .On("^cat /sys/block/sdc/queue/scheduler$", "none");
    EXPECT_EQ(Show(h.Run("Check_IO_Configure")),
              V{"2|device(sda) 'IO scheduler'='none', expect 'mq-deadline'|echo mq-deadline >> "
                "/sys/block/sda/queue/scheduler"})
        << "sda, listed twice, is graded once";
  }
  {
    SCOPED_TRACE("no device reads are made on Debian");
    Host h(testutil::kDebian12);
    // On Debian the check reports Normal and, as the next line asserts, sends no command to the
    // host.
    EXPECT_EQ(Show(h.Run("Check_IO_Configure")), V{"1|Normal|"});
    EXPECT_TRUE(h.fake->Commands().empty());
  }
  {
    Host h(testutil::kCentOS7);
    // The scheduler read exits with status 1, and the result is expected to be an ExecuteError.
    h.fake->On("^fdisk -l", "sda").On("^cat /sys/block/sda/queue/scheduler$", "", 1);
    EXPECT_EQ(h.Run("Check_IO_Configure").Level(), MsgLevel::ExecuteError);
  }
}

}  // namespace
}  // namespace halyx::oschecker
