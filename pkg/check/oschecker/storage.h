#pragma once
// The parsers of the storage checks, on their own for tests.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::oschecker {

// One mounted file system.
struct GSMount {
  std::string Partition;  // such as /dev/sda1
  std::string Dir;
  std::string Type;
  std::set<std::string> Options;
};

// The parsed mount table: partition → mount, and the partitions in output order.
struct Mounts {
  std::map<std::string, GSMount> Entries;
  std::string ErrorMsg;
  std::vector<std::string> order;
  // The entries in the order their partitions first appeared.
  std::vector<GSMount> Ordered() const;
};

// The output of "mount": a line without "on" before "type" and a type is skipped; a partition
// met again keeps its first place and takes the later values.
Mounts ParseMounts(std::string_view output);

// A scheduler file's current scheduler (between its one pair of brackets) and the whole list
// without brackets; none for a text of another shape.
std::optional<std::pair<std::string, std::string>> ParseScheduler(std::string_view output);

}  // namespace halyx::oschecker
