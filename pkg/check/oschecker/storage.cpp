// Items A8 to A10: XFS mount options, read-ahead and logical block size of the block devices,
// request-queue depth, the asynchronous-I/O limit and the I/O scheduler.
#include "pkg/check/oschecker/storage.h"

#include <set>

#include "internal/errx/gofmt.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"
#include "pkg/check/oschecker/checks.h"
#include "pkg/check/oschecker/kinds.h"

namespace halyx::oschecker {

namespace {

// A device reading below this is flagged, and its fix sets it to this value with blockdev --setra.
constexpr int64_t kReadAhead = 16384;
constexpr int64_t kLogicalBlockSize = 512;
// Compared as text against the sysfs value, so only the exact string "256" passes.
constexpr const char* kNrRequests = "256";
// Floor of the suggested fs.aio-max-nr. The per-server amount below raises it only when primaries
// and standbys number more than 100: 101 × 1048576 = 105906176.
constexpr int64_t kAioMaxNr = 104857600;
constexpr int64_t kAioPerServer = 1048576;

// Ordered name → value, a repeated name keeping its first place and its last value.
struct OrderedValues {
  std::vector<std::pair<std::string, std::string>> entries;
  void Set(const std::string& key, std::string value) {
    for (auto& [k, v] : entries) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    entries.emplace_back(key, std::move(value));
  }
};

// The block devices, white space trimmed, each once at its first place: a disk that fdisk
// lists twice is graded, and given a fix, once.
std::vector<std::string> uniqueDevices(const std::vector<std::string>& devs) {
  // Trimming happens before the seen check, so "sda" and "sda " count as one device.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& d : devs) {
    std::string name = strings::TrimSpace(d);
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

class LinuxMountsChecker : public baseChecker {
 public:
  LinuxMountsChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Disk_Configure", std::move(inst), std::move(lg)) {}

  // Only XFS mounts are examined. Each one with inode64 adds an OK message, and the first one
  // without it adds an Abnormal message and ends the scan, so at most one device is reported, and
  // with no fix.
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto out = exec(ctx, "mount");
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    Mounts mounts = ParseMounts(*out);
    CheckResult result{name_, {}};
    for (const GSMount& m : mounts.Ordered()) {
      if (m.Type != "xfs") continue;
      if (m.Options.count("inode64")) {
        result.Append({MsgLevel::OK, "inode64", ""});
        continue;
      }
      std::string msg =
          Sprintf("XFS filesystem on device %s is missing the recommended mount option '%s'.",
                  m.Partition, "inode64");
      lg_->Errorf("%s", msg);
      result.Append({MsgLevel::Abnormal, msg, ""});
      break;
    }
    // No XFS mount at all yields the normal result.
    if (result.Messages.empty()) return NormalResult(name_);
    return result;
  }
};

class BlockDevConfiguresChecker : public baseChecker {
 public:
  BlockDevConfiguresChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_BlockDev_Configure", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto devs = inst_->GetBlockDevices(ctx);
    if (!devs.ok()) return ErrResult(name_, devs.error());
    // The root disk comes from the device mounted on "/": "/dev/sda1" loses "/dev/" and then its
    // first digit, giving "sda", which matches the block-device name and is skipped.
    auto root = exec(ctx,
                     "mount | awk '{if( $3==\"/\" ) print $1}' | sed 's/\\/dev\\///' | sed "
                     "'s/[0-9]//'");
    if (!root.ok()) return ErrResult(name_, Wrap(root.error(), "failed to get devices"));
    std::vector<std::pair<std::string, std::string>> values;  // path, read-ahead text
    for (const std::string& name : uniqueDevices(*devs)) {
      if (name == *root) continue;
      std::string path = "/dev/" + name;
      auto ra = exec(ctx, Sprintf("blockdev --getra %s", fixWord(path)));
      // Every read-ahead is collected before any is graded, so a failed blockdev call gives a
      // single error result with no findings.
      if (!ra.ok()) {
        lg_->Errorf("%s", ra.error().Message());
        return ErrResult(name_, ra.error());
      }
      values.emplace_back(path, *ra);
    }
    CheckResult result{name_, {}};
    for (const auto& [path, text] : values) {
      // Unparsable output grades that device ExecuteError, and the remaining devices are still
      // graded.
      auto value = parseInt(text);
      if (!value) {
        result.Append({MsgLevel::ExecuteError, atoiError(text).Message(), ""});
        continue;
      }
      // Only values below the target are flagged and a larger read-ahead passes; 8192, for
      // example, yields a warning whose fix sets 16384.
      if (*value < kReadAhead) {
        std::string msg =
            Sprintf("device(%s) readahead value=%d, expect %d.", path, *value, kReadAhead);
        lg_->Warnf("%s", msg);
        result.Append(
            {MsgLevel::Warning, msg, Sprintf("blockdev --setra %d %s", kReadAhead, fixWord(path))});
      }
    }
    if (result.Messages.empty()) return NormalResult(name_);
    return result;
  }
};

class LogicalBlockChecker : public baseChecker {
 public:
  LogicalBlockChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Logical_Block", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    lg_->Debugf("checking logical block size value");
    auto out = exec(ctx, "ls /sys/block/*/queue/logical_block_size");
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    std::vector<std::string> devs;
    for (const std::string& line : strings::SplitLines(*out)) {
      // Each line is a path such as /sys/block/sda/queue/logical_block_size; splitting on "/"
      // gives six parts, the first empty, with the device name at index 3.
      std::vector<std::string> parts = strings::Split(line, "/");
      if (parts.size() == 6 && !strings::TrimSpace(parts[3]).empty())
        devs.push_back(strings::TrimSpace(parts[3]));
    }
    // Duplicates are dropped. If no line has that shape, the check warns instead of passing.
    devs = util::RemoveDuplicate(std::move(devs));
    if (devs.empty())
      return {name_, {{MsgLevel::Warning, "not find logical block file, please check it", ""}}};

    CheckResult result{name_, {}};
    for (const std::string& dev : devs) {
      std::string file = Sprintf("/sys/block/%s/queue/logical_block_size", dev);
      auto text = exec(ctx, Sprintf("cat %s", fixWord(file)));
      // A read that fails aborts the whole check.
      if (!text.ok()) return ErrResult(name_, text.error());
      auto value = parseInt(*text);
      if (!value) {
        // One odd file grades its own device; the others are still examined.
        result.Append(
            {MsgLevel::ExecuteError,
             Sprintf("device(%s) logical block size: %s", dev, atoiError(*text).Message()), ""});
        continue;
      }
      // Only sizes under 512 are flagged; larger sizes such as 4096 pass.
      if (*value < kLogicalBlockSize) {
        result.Append(
            {MsgLevel::Warning,
             Sprintf("device(%s) logical block size=%d, expect %d", dev, *value, kLogicalBlockSize),
             Sprintf("echo %d >> %s", kLogicalBlockSize, fixWord(file))});
      }
    }
    lg_->Debugf("successfully checked logical block size");
    if (result.Messages.empty()) return NormalResult(name_);
    return result;
  }
};

class ioRequest : public baseChecker {
 public:
  ioRequest(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_IO_Request", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // grep -H prefixes each value with its file, as in "/sys/block/sda/queue/nr_requests:128". awk
    // then splits on / and :, taking field 4 as the device and the last field as the value, which
    // gives "sda 128".
    auto out = exec(ctx,
                    "grep -H \"\" /sys/block/*/queue/nr_requests | awk -F'[/:]' '{print "
                    "$4,$NF}'");
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    OrderedValues devs;
    for (const std::string& line : strings::SplitLines(*out)) {
      std::vector<std::string> parts = strings::Split(line, " ");
      // Lines that are not exactly two space-separated fields are ignored. A device listed twice
      // keeps its first position and its last value.
      if (parts.size() == 2) devs.Set(strings::TrimSpace(parts[0]), strings::TrimSpace(parts[1]));
    }
    // Finding no readable file at all is a Warning, not a pass.
    if (devs.entries.empty()) {
      lg_->Warnf("not found IO request file");
      return {name_, {{MsgLevel::Warning, "not found IO request file", ""}}};
    }
    CheckResult result{name_, {}};
    for (const auto& [dev, value] : devs.entries) {
      // Any value other than "256", higher or lower, is flagged, so both 128 and 1024 are.
      if (value == kNrRequests) continue;
      std::string msg = Sprintf("device(%s) 'IO Request'=%s, expect %s", dev, value, kNrRequests);
      lg_->Warnf("%s", msg);
      result.Append({MsgLevel::Warning, msg,
                     Sprintf("echo %s >> %s 2>/dev/null", kNrRequests,
                             fixWord(Sprintf("/sys/block/%s/queue/nr_requests", dev)))});
    }
    return result;
  }
};

class asyncIoRequest : public baseChecker {
 public:
  asyncIoRequest(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Asynchronous_IO_Request", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption& option) override {
    // Counts the configured servers whose role is primary or standby; with no config, or none with
    // those roles, one server's worth is used.
    int64_t servers = 0;
    if (option.cfg) {
      for (const auto& s : option.cfg->DBServers) {
        if (s && (s->Role == "primary" || s->Role == "standby")) servers++;
      }
    }
    // Example: three such servers give 3 × 1048576 = 3145728, which is under the floor, so the fix
    // writes 104857600.
    int64_t base = servers > 0 ? servers * kAioPerServer : kAioPerServer;
    auto out = exec(ctx, "cat /proc/sys/fs/aio-max-nr");
    if (!out.ok()) return ErrResult(name_, out.error());
    auto value = parseInt(*out);
    if (!value) return ErrResult(name_, atoiError(*out));
    // Any nonzero limit passes. The value is not compared with the computed amount, which only
    // goes into the fix.
    if (*value != 0) {
      lg_->Debugf("fs.aio-max-nr: %d", *value);
      return NormalResult(name_);
    }
    lg_->Errorf("/proc/sys/fs/aio-max-nr is empty");
    return {name_,
            {{MsgLevel::Abnormal, "/proc/sys/fs/aio-max-nr is empty",
              Sprintf("echo %d >> /proc/sys/fs/aio-max-nr", base > kAioMaxNr ? base : kAioMaxNr)}}};
  }
};

class ioConfigure : public baseChecker {
 public:
  ioConfigure(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_IO_Configure", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto distro = inst_->GetDistro(ctx);
    if (!distro.ok()) {
      lg_->Errorf("%s", distro.error().Message());
      return ErrResult(name_, distro.error());
    }
    // Debian hosts are not checked and always pass.
    if (distro->Vendor == "debian") return NormalResult(name_);
    auto devs = inst_->GetBlockDevices(ctx);
    if (!devs.ok()) return ErrResult(name_, devs.error());

    struct Scheduler {
      std::string dev, current, available;
    };
    std::vector<Scheduler> found;
    for (const std::string& dev : uniqueDevices(*devs)) {
      // Names that are empty or contain "/" are skipped, so every path built below stays one level
      // under /sys/block.
      if (dev.empty() || strings::Contains(dev, "/")) continue;
      auto out =
          exec(ctx, Sprintf("cat %s", fixWord(Sprintf("/sys/block/%s/queue/scheduler", dev))));
      if (!out.ok()) return ErrResult(name_, out.error());
      // A file whose text ParseScheduler rejects adds no finding; only a failed read aborts the
      // check.
      if (auto s = ParseScheduler(*out)) found.push_back({dev, s->first, s->second});
    }
    CheckResult result{name_, {}};
    for (const Scheduler& s : found) {
      // mq-deadline is wanted when the device offers it and plain deadline otherwise: "[none]
      // mq-deadline kyber" wants mq-deadline and flags none.
      std::string want = strings::Contains(s.available, "mq-deadline") ? "mq-deadline" : "deadline";
      if (s.current == want) continue;
      std::string msg =
          Sprintf("device(%s) 'IO scheduler'='%s', expect '%s'", s.dev, s.current, want);
      lg_->Warnf("%s", msg);
      result.Append({MsgLevel::Warning, msg,
                     Sprintf("echo %s >> %s", want,
                             fixWord(Sprintf("/sys/block/%s/queue/scheduler", s.dev)))});
    }
    return result;
  }
};

}  // namespace

// Rebuilds the mounts in the order each partition was first seen. A partition whose entry was
// replaced appears at its first place with the data of its last line.
std::vector<GSMount> Mounts::Ordered() const {
  std::vector<GSMount> out;
  for (const std::string& p : order) {
    if (auto it = Entries.find(p); it != Entries.end()) out.push_back(it->second);
  }
  return out;
}

Mounts ParseMounts(std::string_view output) {
  Mounts mounts;
  for (const std::string& line : strings::SplitLines(strings::TrimSpace(output))) {
    std::vector<std::string> tokens = strings::Split(line, " ");
    // "<device> on <mount point> type <type> (<options>)": a mount point may hold " on " or
    // " type " itself, a device name neither; so the first "on" and the last "type".
    size_t on = tokens.size(), type = tokens.size();
    for (size_t i = 0; i < tokens.size(); i++) {
      if (tokens[i] == "on" && on == tokens.size()) on = i;
      if (tokens[i] == "type") type = i;
    }
    // Lines missing either keyword, with "type" before "on", or with nothing after "type" are
    // dropped. Example: "/dev/sdb1 on /data type xfs (rw,inode64)" gives on=1 and type=3, so the
    // partition is /dev/sdb1, the dir /data and the type xfs.
    if (on >= tokens.size() || type >= tokens.size() || on >= type || type + 1 >= tokens.size()) {
      continue;
    }
    GSMount m;
    m.Partition = strings::Join({tokens.begin(), tokens.begin() + on}, " ");
    m.Dir = strings::Join({tokens.begin() + on + 1, tokens.begin() + type}, " ");
    m.Type = tokens[type + 1];
    // Options are everything after the type word, rejoined with spaces, stripped of parentheses
    // and split on commas, so "(rw,inode64)" becomes rw and inode64.
    std::string opts = strings::Join({tokens.begin() + type + 2, tokens.end()}, " ");
    std::erase_if(opts, [](char c) { return c == '(' || c == ')'; });
    for (const std::string& o : strings::Split(strings::TrimSpace(opts), ",")) m.Options.insert(o);
    // A partition mounted twice keeps its first place in order while its entry takes the last
    // line.
    if (!mounts.Entries.count(m.Partition)) mounts.order.push_back(m.Partition);
    mounts.Entries[m.Partition] = std::move(m);
  }
  return mounts;
}

std::optional<std::pair<std::string, std::string>> ParseScheduler(std::string_view output) {
  size_t open = output.find('[');
  size_t close = output.find(']');
  // Output without a bracketed pair, or with ] before [, has no current scheduler.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // A second [ or ] also rejects the output, so only output with exactly one bracketed name is
  // accepted.
  if (output.find('[', open + 1) != std::string_view::npos ||
      output.find(']', close + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // Example: "noop [deadline] cfq" gives current "deadline" and available "noop deadline cfq",
  // with the brackets removed.
  std::string current = strings::TrimSpace(output.substr(open + 1, close - open - 1));
  std::string available(output);
  std::erase_if(available, [](char c) { return c == '[' || c == ']'; });
  return std::make_pair(current, strings::TrimSpace(available));
}

factory newLinuxMountsChecker() { return makeFactory<LinuxMountsChecker>(); }
factory newBlockDevConfiguresChecker() { return makeFactory<BlockDevConfiguresChecker>(); }
factory newLogicalBlockChecker() { return makeFactory<LogicalBlockChecker>(); }
factory newIoRequest() { return makeFactory<ioRequest>(); }
factory newAsyncIoRequest() { return makeFactory<asyncIoRequest>(); }
factory newIoConfigure() { return makeFactory<ioConfigure>(); }

}  // namespace halyx::oschecker
