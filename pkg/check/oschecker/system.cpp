// Items A1 to A5, A7, A12, A14 and A16 to A18: the operating system, kernel, locale, time,
// memory, transparent huge pages, CPU flags, the database port and SELinux.
#include "pkg/check/oschecker/system.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "pkg/check/oschecker/checks.h"
#include "pkg/check/oschecker/kinds.h"

namespace halyx::oschecker {

namespace {

// Two GiB in bytes. MemInfo values are in bytes, so totals and available memory compare with this
// directly, and the messages divide by 1024 to print KB.
constexpr int64_t kMinMemory = 2147483648;  // bytes
// THPChecker and THPFixScript look for this path first and fall back to kTHP where it is absent.
constexpr const char* kTHPRedHat = "/sys/kernel/mm/redhat_transparent_hugepage/enabled";
constexpr const char* kTHP = "/sys/kernel/mm/transparent_hugepage/enabled";

// A check that runs one command and records it in the log.
class OSVersionChecker : public baseChecker {
 public:
  OSVersionChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_OS_Version", std::move(inst), std::move(lg)) {}
  // Takes the distro from the instance instead of running a command itself. A failure there
  // becomes an error result; otherwise Value carries PlatformText's text, such as centos_7_64bit,
  // for the hosts to compare.
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto d = inst_->GetDistro(ctx);
    if (!d.ok()) {
      lg_->Errorf("%s", d.error().Message());
      return ErrResult(name_, d.error());
    }
    CheckResult result = NormalResult(name_);
    result.Value = PlatformText(*d);
    lg_->Infof("platform: %s", *result.Value);
    return result;
  }
};

class OSUnameChecker : public baseChecker {
 public:
  OSUnameChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Kernel_Version", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // The kernel release, such as 6.1.0-18-amd64, becomes the result's value unchanged.
    auto out = exec(ctx, "uname -r");
    if (!out.ok()) {
      lg_->Errorf("failed to get kernel version: %s\n", out.error().Message());
      return ErrResult(name_, out.error());
    }
    lg_->Infof("kernel version: %s", *out);
    return reported(*out);
  }
};

class UnicodeChecker : public baseChecker {
 public:
  UnicodeChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Unicode", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // Sourcing /etc/profile first brings in the LANG a login shell would set, and grep keeps only
    // the LANG= line.
    auto out = exec(ctx, "source /etc/profile; locale | grep '^LANG='");
    if (!out.ok()) {
      lg_->Infof("Get unicode failed %s\n", out.error().Message());
      return ErrResult(name_, out.error());
    }
    lg_->Infof("locale: %s", *out);
    CheckResult result = reported(*out);
    // Value keeps the text as the host wrote it, while ValueKey holds LocaleKey's form, so
    // LANG=en_US.UTF-8 and LANG=en_US.utf8 count as one setting.
    result.ValueKey = LocaleKey(*out);
    return result;
  }
};

class TimeZoneChecker : public baseChecker {
 public:
  TimeZoneChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_TimeZone", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // date -R ends with the numeric offset, such as +0800, and awk prints that last field, so
    // hosts are compared by offset rather than by zone name.
    auto out = exec(ctx, "date -R | awk -F ' ' '{print $NF}'");
    if (!out.ok()) {
      lg_->Errorf("failed to get timezone: %s\n", out.error().Message());
      return ErrResult(name_, out.error());
    }
    lg_->Infof("timezone: %s", *out);
    return reported(*out);
  }
};

class timeConsistency : public baseChecker {
 public:
  timeConsistency(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Time_Consistency", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // The numeric zone of -R, unlike the zone name of a plain date, tells the instant.
    const int64_t before = nowSeconds();
    auto out = exec(ctx, "date -R");
    const int64_t after = nowSeconds();
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    auto at = ParseRFC2822Date(*out);
    if (!at) {
      Error err = Errorf("unrecognized date: %q", *out);
      lg_->Errorf("%s", err.Message());
      return ErrResult(name_, err);
    }
    CheckResult result = reported(*out);
    // Against the middle of the round trip, so hosts asked a little apart still compare.
    result.ClockOffset = *at - (before + after) / 2;
    return result;
  }

 private:
  // Whole seconds since the epoch, the same unit ParseRFC2822Date returns, so the two subtract
  // directly.
  static int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

class FileSystemConfigChecker : public baseChecker {
 public:
  FileSystemConfigChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_FileSystem_Configure", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context&, const CheckOption&) override { return {name_, {}}; }
};

class MemInfoChecker : public baseChecker {
 public:
  MemInfoChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Swap_Memory_Configure", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto out = exec(ctx, "cat /proc/meminfo | grep -E 'MemTotal|SwapTotal|MemAvailable'");
    if (!out.ok()) return ErrResult(name_, out.error());
    auto mem = ParseMemInfo(*out);
    if (!mem.ok()) return ErrResult(name_, mem.error());
    // The second command runs only when MemAvailable is missing. A MemAvailable of 0 still counts
    // as present and runs no fallback.
    if (!mem->HasAvailable) {
      // An older kernel gives no estimate: what is free and what the page cache and buffers
      // hold can be had.
      auto more = exec(ctx, "cat /proc/meminfo | grep -E '^(MemFree|Buffers|Cached):'");
      if (!more.ok()) return ErrResult(name_, more.error());
      auto parts = ParseMemInfo(*more);
      if (!parts.ok()) return ErrResult(name_, parts.error());
      int64_t sum = 0;
      for (int64_t part : {parts->Free, parts->Buffers, parts->Cached}) {
        // Treats a negative part as 0 and stops at INT64_MAX instead of overflowing. For 500000 kB
        // each, the sum is 1500000 kB, which the check below reports as under 2 GB.
        sum = part > INT64_MAX - sum ? INT64_MAX : sum + std::max<int64_t>(part, 0);
      }
      mem->Available = sum;
    }
    // All three values are in bytes. A line grep did not find stays 0, so a missing MemTotal reads
    // as 0 and raises the total-memory warning.
    const int64_t total = mem->Total, swap = mem->Swap, avail = mem->Available;
    lg_->Infof("swap memory %dkB, total memory %dkB", swap / 1024, total / 1024);
    CheckResult result{name_, {}};
    // The swap warning is independent of the size warnings, so one result can hold two messages,
    // as with 4000000 kB of swap over a 1900000 kB total.
    if (swap > total) {
      result.Append({MsgLevel::Warning,
                     Sprintf("swap memory (%d KB) is lager than total memory (%d KB)", swap / 1024,
                             total / 1024),
                     ""});
    }
    // Only one size warning is given. A total under 2 GiB, such as 1900000 kB (1945600000 bytes),
    // hides the available-memory warning.
    if (total < kMinMemory) {
      result.Append({MsgLevel::Warning,
                     Sprintf("total memory (%d KB) is less than 2 GB", total / 1024),
                     "# please expand the memory capacity"});
    } else if (avail < kMinMemory) {
      result.Append({MsgLevel::Warning,
                     Sprintf("available memory (%d KB) is less than 2 GB", avail / 1024),
                     "# please stop some unnecessary programs to free up more available memory"});
    }
    return result;
  }
};

class THPChecker : public baseChecker {
 public:
  THPChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_THP_Status", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // %[1]s and %[2]s are indexed arguments, so two arguments fill three places. The RedHat file
    // is read when it exists; otherwise, or if that cat fails, the standard file is read.
    auto out = exec(ctx, Sprintf("[ -f %[1]s ] && cat %[1]s || cat %[2]s", kTHPRedHat, kTHP));
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    std::optional<std::string> mode;
    // The file lists every mode with the active one in brackets, as in always [madvise] never. The
    // first bracketed token is taken, so that example yields madvise.
    for (const std::string& piece : strings::Split(*out, " ")) {
      std::string p = strings::TrimSpace(piece);
      if (p.size() >= 2 && p.front() == '[' && p.back() == ']') {
        mode = p.substr(1, p.size() - 2);
        break;
      }
    }
    // Text with no bracketed token becomes an error result that carries the raw text.
    if (!mode) {
      Error err = Errorf("invalid enabled value of transparent_hugepage: %s", *out);
      lg_->Errorf("%s", err.Message());
      return ErrResult(name_, err);
    }
    // Only always is abnormal; madvise and never both pass.
    if (*mode == "always") {
      std::string msg = Sprintf("transparent_hugepage status is '%s', expect '%s'", *mode, "never");
      lg_->Errorf("%s", msg);
      return {name_, {{MsgLevel::Abnormal, msg, THPFixScript()}}};
    }
    return NormalResult(name_);
  }
};

class CPUInstructionSetChecker : public baseChecker {
 public:
  CPUInstructionSetChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_CPU_Instruction_Set", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    auto d = inst_->GetDistro(ctx);
    if (!d.ok()) return ErrResult(name_, d.error());
    // The distro decides which flags are required. An empty list, as on the aarch64 hosts in the
    // tests, ends the check before any command runs.
    std::vector<std::string> required = d->RequiredInstructionSet();
    if (required.empty()) return NormalResult(name_);
    // Reads only the first flags line. awk keeps the text after the colon, so it starts with a
    // space, and the split yields an empty first token that no required name matches.
    auto out = exec(ctx, "grep -E '^flags.*' /proc/cpuinfo  | head -1 | awk -F':' '{print $2}'");
    if (!out.ok()) return ErrResult(name_, out.error());
    std::vector<std::string> flags = strings::Split(*out, " ");
    lg_->Debugf("get cpu flags: %s", flags);
    std::vector<std::string> missing;
    // Matches whole tokens only, so rdtscpx does not satisfy rdtscp. Missing names keep the order
    // of the required list.
    for (const std::string& f : required) {
      if (std::find(flags.begin(), flags.end(), f) == flags.end()) missing.push_back(f);
    }
    if (missing.empty()) return NormalResult(name_);
    // Missing names are joined into one bracketed argument, such as [bmi2 rdtscp].
    return {name_,
            {{MsgLevel::Abnormal,
              Error(errx::ErrCPUInstructionSet.WithArgs("[" + strings::Join(missing, " ") + "]"))
                  .Message(),
              ""}}};
  }
};

class PortChecker : public baseChecker {
 public:
  PortChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Port", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    const int64_t port = inst_->DBServer->DBPort;
    lg_->Infof("check port %d", port);
    // The range 1 to 65535 is checked before the cast to int and before any command, so 70000 runs
    // nothing on the host.
    if (port <= 0 || port > 65535) {
      return ErrResult(name_, Errorf("invalid port %d", port));
    }
    // The probe runs under the check's ctx. Its error, such as having no probe tool, becomes an
    // error result.
    auto free = inst_->IsPortFree(ctx, static_cast<int>(port));
    if (!free.ok()) {
      lg_->Errorf("failed to check port, error: %s", free.error().Message());
      return ErrResult(name_, free.error());
    }
    if (*free) {
      lg_->Infof("port %d is free", port);
      // A free port gives an OK message with empty text, which the tests show as 1|| rather than
      // NormalResult's 1|Normal|.
      return {name_, {{MsgLevel::OK, "", ""}}};
    }
    lg_->Errorf("port %d already in use", port);
    return {name_, {{MsgLevel::Abnormal, Error(errx::ErrPortInUse.WithArgs(port)).Message(), ""}}};
  }
};

class SelinuxChecker : public baseChecker {
 public:
  SelinuxChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Selinux", std::move(inst), std::move(lg)) {}
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // command -v prints the tool's path before getenforce prints the mode, so the output has two
    // lines when the tool exists and none when it does not.
    auto out = exec(ctx, "if command -v getenforce; then getenforce; fi");
    if (!out.ok()) return failed(out.error());
    // No output (no getenforce) gives no lines: the configuration file decides.
    std::vector<std::string> lines = strings::SplitLines(*out);
    // The last line holds the mode. A running Enforcing mode is reported at once, with a fix that
    // switches it off now and in the file.
    if (!lines.empty() && strings::TrimSpace(lines.back()) == "Enforcing") {
      lg_->Errorf("selinux mode is Enforcing");
      return {name_,
              {{MsgLevel::Abnormal, "selinux mode is Enforcing",
                "setenforce 0; sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' "
                "/etc/selinux/config"}}};
    }
    // Reached when the running mode is not Enforcing or is unknown; the file then decides. With no
    // file, the output is empty.
    auto conf = exec(ctx,
                     "if test -f /etc/selinux/config; then grep -Eo \"SELINUX=\\S.*\" "
                     "/etc/selinux/config; fi");
    if (!conf.ok()) return failed(conf.error());
    // Permissive at runtime with SELINUX=enforcing in the file is reported here, with a fix that
    // edits only the file.
    if (strings::Contains(*conf, "enforcing")) {
      std::string msg = "selinux mode in /etc/selinux/config is 'enforcing'";
      lg_->Errorf("%s", msg);
      return {name_,
              {{MsgLevel::Abnormal, msg,
                "sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' /etc/selinux/config"}}};
    }
    return {name_, {{MsgLevel::OK, "", ""}}};
  }

 private:
  // Both command failures go through here, so each logs the same prefix the tests look for.
  CheckResult failed(const Error& err) {
    lg_->Errorf("failed to check selinux, error: %s", err.Message());
    return ErrResult(name_, err);
  }
};

}  // namespace

// Accepts day, English month abbreviation, four-digit year, HH:MM:SS and a signed four-digit
// offset, with an optional leading day name. A zone name, a localized month or an unsigned zone
// yields none.
std::optional<int64_t> ParseRFC2822Date(std::string_view text) {
  // "Tue, 15 Dec 2026 21:46:13 +0000", as date -R prints it whatever the locale.
  std::vector<std::string> f = strings::Fields(text);
  // Six fields with a comma-ended first one means a day name, which is dropped; exactly five must
  // then remain.
  if (f.size() == 6 && strings::HasSuffix(f[0], ",")) f.erase(f.begin());
  if (f.size() != 5) return std::nullopt;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = -1;
  // The month becomes its index 0 to 11, as std::tm expects; a name not in the table leaves -1 and
  // rejects the text.
  for (int i = 0; i < 12; i++) {
    if (f[1] == kMonths[i]) month = i;
  }
  auto digits = [](const std::string& s, size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string& t = f[3];
  const std::string& z = f[4];
  // Every shape is checked before any std::stoi, so stoi sees only digits. The day may have one or
  // two digits, as in Thu, 1 Jan 1970.
  if (month < 0 || f[0].empty() || f[0].size() > 2 || !digits(f[0], f[0].size()) ||
      !digits(f[2], 4) || t.size() != 8 || t[2] != ':' || t[5] != ':' ||
      !digits(t.substr(0, 2), 2) || !digits(t.substr(3, 2), 2) || !digits(t.substr(6, 2), 2) ||
      z.size() != 5 || (z[0] != '+' && z[0] != '-') || !digits(z.substr(1), 4)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(f[2]) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = std::stoi(f[0]);
  tm.tm_hour = std::stoi(t.substr(0, 2));
  tm.tm_min = std::stoi(t.substr(3, 2));
  tm.tm_sec = std::stoi(t.substr(6, 2));
  // Seconds may reach 60 for a leap second; an hour of 25 is rejected here.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // +0800 gives (8*60+0)*60 = 28800 seconds.
  const int64_t zone = (std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2))) * 60;
  // timegm reads tm as UTC, so a plus offset is subtracted: 05:46:13 on 16 Dec at +0800, minus
  // 28800, equals 21:46:13 on 15 Dec at +0000. A minus offset is added.
  return static_cast<int64_t>(timegm(&tm)) - (z[0] == '-' ? -zone : zone);
}

std::string LocaleKey(std::string_view locale) {
  // The codeset starts after the first dot. Text with no dot, such as LANG=C or LANG=, comes back
  // unchanged.
  size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return std::string(locale);
  size_t at = locale.find('@', dot);
  std::string codeset;
  // The codeset runs to the @ or to the end (npos as a length means the rest); lower-casing and
  // dropping hyphens turns ISO-8859-15 into iso885915.
  for (char c : locale.substr(dot + 1, at == std::string_view::npos ? at : at - dot - 1)) {
    if (c != '-') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The prefix through the dot and the modifier from @ keep their case, so
  // LANG=de_DE.ISO-8859-15@euro becomes LANG=de_DE.iso885915@euro.
  std::string key(locale.substr(0, dot + 1));
  key += codeset;
  if (at != std::string_view::npos) key += locale.substr(at);
  return key;
}

std::string PlatformText(const platform::Distro& d) {
  if (d.IsSuseSeries()) {
    // A version without "." (such as 12) has service pack 0.
    size_t dot = d.Version.find('.');
    std::string major = d.Version.substr(0, dot);
    std::string sp = "0";
    if (dot != std::string::npos) {
      std::string rest = d.Version.substr(dot + 1);
      // Only the component after the first dot counts, so 15.3 and 15.3.1 both give SP3.
      sp = rest.substr(0, rest.find('.'));
    }
    return Sprintf("%s_%s_SP%s_%dbit", d.Vendor, major, sp, d.CPUBit);
  }
  // Other distros keep the full version, as in openEuler_22.03_64bit.
  return Sprintf("%s_%s_%dbit", d.Vendor, d.Version, d.CPUBit);
}

Result<MemInfo> ParseMemInfo(std::string_view output) {
  MemInfo mem;
  for (const std::string& line : strings::SplitLines(output)) {
    // Blank lines are skipped. Every other line must split into exactly name, number and unit, so
    // MemTotal: 16314532 with no unit is an error.
    if (strings::TrimSpace(line).empty()) continue;
    std::vector<std::string> f = strings::Fields(line);
    if (f.size() != 3) return Errorf("unrecognized memory data: %s", line);
    auto n = parseInt(f[1]);
    // Text parseInt rejects, such as 1e9, gives a wrapped atoi error that names it.
    if (!n) return Wrap(atoiError(f[1]), "atoi parse " + f[1]);
    int64_t bytes = *n;
    // Only kB is scaled to bytes; another unit leaves the number as it is.
    if (f[2] == "kB") {
      // Past these bounds the multiplication would overflow, so a value like 99999999999999999 kB
      // is rejected.
      if (bytes > INT64_MAX / 1024 || bytes < INT64_MIN / 1024) {
        return Errorf("unrecognized memory data: %s", line);
      }
      bytes *= 1024;
    }
    // Names match with their colon. Unknown names are ignored, and a repeated name keeps its last
    // value.
    if (f[0] == "MemTotal:") mem.Total = bytes;
    if (f[0] == "SwapTotal:") mem.Swap = bytes;
    // HasAvailable marks that the line was present, so a 0 here is kept as an answer.
    if (f[0] == "MemAvailable:") {
      mem.Available = bytes;
      mem.HasAvailable = true;
    }
    if (f[0] == "MemFree:") mem.Free = bytes;
    if (f[0] == "Buffers:") mem.Buffers = bytes;
    if (f[0] == "Cached:") mem.Cached = bytes;
  }
  return mem;
}

std::string THPFixScript() {
  // Writes never to whichever file exists, then installs a systemd oneshot unit that does the same
  // at boot, reloads systemd, and starts and enables the unit. The quoted THP_UNIT delimiter stops
  // expansion inside the unit text.
  return Sprintf(R"(
if test -f %[1]s; then echo never | sudo tee %[1]s >/dev/null; fi
if test -f %[2]s; then echo never | sudo tee %[2]s >/dev/null; fi
sudo tee /etc/systemd/system/disable-transparent-huge-pages.service >/dev/null <<'THP_UNIT'
[Unit]
Description=Disable Transparent Huge Pages (THP)
DefaultDependencies=no
After=sysinit.target local-fs.target
Before=mongod.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'if test -f %[1]s; then echo never > %[1]s; else echo never > %[2]s; fi'

[Install]
WantedBy=basic.target
THP_UNIT
sudo systemctl daemon-reload
sudo systemctl start disable-transparent-huge-pages
sudo systemctl enable disable-transparent-huge-pages
echo "WARNING: You should reboot host to diable transparent huge pages(THP) permanently!")",
                 kTHPRedHat, kTHP);
}

// Each factory builds one checker type; the tests fetch one from checkerFactories() by check name
// and call it with an instance and a logger.
factory newOSVersionChecker() { return makeFactory<OSVersionChecker>(); }
factory newOSUnameChecker() { return makeFactory<OSUnameChecker>(); }
factory newUnicodeChecker() { return makeFactory<UnicodeChecker>(); }
factory newTimeZoneChecker() { return makeFactory<TimeZoneChecker>(); }
factory newMemInfoChecker() { return makeFactory<MemInfoChecker>(); }
factory newFileSystemConfigChecker() { return makeFactory<FileSystemConfigChecker>(); }
factory newTimeConsistency() { return makeFactory<timeConsistency>(); }
factory newTHPChecker() { return makeFactory<THPChecker>(); }
factory newCPUInstructionSetChecker() { return makeFactory<CPUInstructionSetChecker>(); }
factory newPortChecker() { return makeFactory<PortChecker>(); }
factory newSelinuxChecker() { return makeFactory<SelinuxChecker>(); }

}  // namespace halyx::oschecker
