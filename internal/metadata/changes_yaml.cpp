// The record's file form: its YAML, written and read. What is read may have been written by
// anyone who could write the file: every entry that reaches a host command is refused when no
// install writes it so.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/util/path.h"
#include "internal/util/validate.h"

namespace halyx::metadata {
namespace {

// The end of every line the tool adds to a shared host file.
constexpr std::string_view kLimitsMarker = "  # halyx added";

// Writes `map` under `key` unless it is empty, in one line (`flow`) or an entry a line; each
// name and value quoted, so that none reads back as another type (a user "null").
void TextMap(YAML::Emitter& out, const char* key, const std::map<std::string, std::string>& map,
             bool flow) {
  // An empty map writes no key at all, and the reader treats an absent key as an empty map, so the
  // two forms read back the same.
  if (map.empty()) return;
  out << YAML::Key << key << YAML::Value;
  if (flow) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [k, v] : map) {
    // Both sides are quoted, so a name such as null or a value such as 0755 reads back as text and
    // not as a YAML null or number; for example, the uids reader sees a quoted "null" as a scalar,
    // not as IsNull.
    out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::DoubleQuoted << v;
  }
  out << YAML::EndMap;
}

}  // namespace

// Walks record.Hosts and writes one map per host under the single top key hosts. nodes, users,
// dirs and found are written for every host, even when empty; every later key is written only when
// it holds something or its optional is set. The result is the text that HostChangesFromYAML reads
// back.
std::string ToYAML(const HostChanges& record) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap << YAML::Key << "hosts" << YAML::Value << YAML::BeginMap;
  for (const auto& [host, c] : record.Hosts) {
    out << YAML::Key << host << YAML::Value << YAML::BeginMap;
    // The emitter writes the vectors as one-line lists. The reader takes each entry as plain text,
    // with no path check for these two.
    out << YAML::Key << "nodes" << YAML::Value << YAML::Flow << c.Nodes;
    out << YAML::Key << "users" << YAML::Value << YAML::Flow << c.Users;
    // dirs and found are written as block lists, one entry a line, even when empty. The reader
    // later checks each entry with IsRecordedDir.
    for (const auto& [key, list] : {std::pair{"dirs", &c.Dirs}, std::pair{"found", &c.Found}}) {
      out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
      for (const auto& d : *list) out << d;
      out << YAML::EndSeq;
    }
    // Written only when there is something, so a record without them reads as it always did.
    TextMap(out, "uids", c.Uids, true);
    if (!c.HomesFound.empty()) {
      out << YAML::Key << "homes_found" << YAML::Value << YAML::Flow << c.HomesFound;
    }
    TextMap(out, "groups_found", c.GroupsFound, true);
    // found_before is written one entry a line. Its keys are paths and its values are
    // owner-and-mode texts, which the reader checks with IsOwnerAndMode.
    TextMap(out, "found_before", c.FoundBefore, false);
    TextMap(out, "removed", c.Removed, true);
    TextMap(out, "removing", c.Removing, true);
    // The three settings are always written together. The reader refuses a core map that lacks any
    // of them or has one that is not text.
    if (c.Core) {
      out << YAML::Key << "core" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, value] : {std::pair{"pattern_before", &c.Core->PatternBefore},
                                       std::pair{"uses_pid_before", &c.Core->UsesPidBefore},
                                       std::pair{"pattern", &c.Core->Pattern}}) {
        // Quoted, so a pattern that starts with a YAML sign, or a pid flag such as 1, reads back
        // as the same text.
        out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << *value;
      }
      // earlier and the two first_* keys are written only together. The reader demands
      // first_pattern_before and first_uses_pid_before exactly when earlier has at least one
      // entry.
      if (!c.Core->Earlier.empty()) {
        out << YAML::Key << "earlier" << YAML::Value << YAML::BeginSeq;
        for (const auto& [cluster, pattern] : c.Core->Earlier) {
          // Each earlier entry is a one-line map of cluster and pattern inside a list, so the
          // order of Earlier is kept across a write and a read.
          out << YAML::Flow << YAML::BeginMap << YAML::Key << "cluster" << YAML::Value
              << YAML::DoubleQuoted << cluster << YAML::Key << "pattern" << YAML::Value
              << YAML::DoubleQuoted << pattern << YAML::EndMap;
        }
        out << YAML::EndSeq;
        out << YAML::Key << "first_pattern_before" << YAML::Value << YAML::DoubleQuoted
            << c.Core->FirstPatternBefore;
        out << YAML::Key << "first_uses_pid_before" << YAML::Value << YAML::DoubleQuoted
            << c.Core->FirstUsesPidBefore;
      }
      out << YAML::EndMap;
    }
    // Each entry must pass IsRecordedDir when read back, and it is stored in cleaned form.
    if (!c.EarlierDirs.empty()) {
      out << YAML::Key << "earlier_dirs" << YAML::Value << YAML::BeginSeq;
      for (const auto& d : c.EarlierDirs) out << YAML::DoubleQuoted << d;
      out << YAML::EndSeq;
    }
    // One line-list of file names per user, written only for a non-empty map. The reader requires
    // each name to pass IsHomeFile.
    for (const auto& [key, map] : {std::pair{"home_files", &c.HomeFiles},
                                   std::pair{"home_files_intended", &c.HomeFilesIntended}}) {
      if (map->empty()) continue;
      out << YAML::Key << key << YAML::Value << YAML::BeginMap;
      for (const auto& [user, files] : *map) {
        out << YAML::Key << YAML::DoubleQuoted << user << YAML::Value << YAML::Flow
            << YAML::BeginSeq;
        for (const auto& f : files) out << YAML::DoubleQuoted << f;
        out << YAML::EndSeq;
      }
      out << YAML::EndMap;
    }
    // Skipped when empty. The reader treats an absent key as an empty list, so nothing is lost.
    for (const auto& [key, list] : {std::pair{"dirs_intended", &c.DirsIntended},
                                    std::pair{"cron_allow_intended", &c.CronAllowIntended}}) {
      if (list->empty()) continue;
      out << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const auto& v : *list) out << YAML::DoubleQuoted << v;
      out << YAML::EndSeq;
    }
    TextMap(out, "found_intended", c.FoundIntended, false);
    // given_back is written in block form. Like dirs, it is path-checked and cleaned on reading.
    if (!c.GivenBack.empty()) {
      out << YAML::Key << "given_back" << YAML::Value << YAML::BeginSeq;
      for (const auto& d : c.GivenBack) out << d;
      out << YAML::EndSeq;
    }
    // Written even when empty: an empty list says the install added no line.
    if (c.CronAllowAdded) {
      out << YAML::Key << "cron_allow" << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const auto& u : *c.CronAllowAdded) out << YAML::DoubleQuoted << u;
      out << YAML::EndSeq;
    }
    // Written whenever the optional is set, even with no users; for an empty map the emitter
    // writes {}. The reader sets CronAdded whenever the key is present, so "set but empty"
    // survives, as it does for cron_allow.
    if (c.CronAdded) {
      out << YAML::Key << "cron" << YAML::Value << YAML::BeginMap;
      for (const auto& [user, lines] : *c.CronAdded) {
        out << YAML::Key << YAML::DoubleQuoted << user << YAML::Value << YAML::BeginSeq;
        for (const auto& l : lines) out << YAML::DoubleQuoted << l;
        out << YAML::EndSeq;
      }
      out << YAML::EndMap;
    }
    // Written whenever Profiles is set. On reading, a user whose entry equals an empty
    // ProfileAdded is not put back into the map.
    if (c.Profiles) {
      out << YAML::Key << "profile" << YAML::Value << YAML::BeginMap;
      for (const auto& [user, p] : *c.Profiles) {
        out << YAML::Key << YAML::DoubleQuoted << user << YAML::Value << YAML::BeginMap;
        // The emitter writes the bool as true or false, the only two texts ReadProfiles accepts.
        out << YAML::Key << "env_made" << YAML::Value << p.EnvMade;
        out << YAML::Key << "blocks" << YAML::Value << YAML::BeginSeq;
        for (const auto& b : p.Blocks) {
          // lines is written as a bare number. The reader accepts 1 to 4 digits other than "0",
          // and a digest of exactly 64 lowercase hexadecimal characters.
          out << YAML::Flow << YAML::BeginMap << YAML::Key << "lines" << YAML::Value << b.Lines
              << YAML::Key << "sha256" << YAML::Value << YAML::DoubleQuoted << b.Sha256
              << YAML::EndMap;
        }
        out << YAML::EndSeq;
        // Both lists are written for every profile user, even when empty. Each entry must be
        // .bashrc or .profile to be read back.
        for (const auto& [key, list] :
             {std::pair{"sourced", &p.Sourced}, std::pair{"newline", &p.Newline}}) {
          out << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq;
          for (const auto& f : *list) out << YAML::DoubleQuoted << f;
          out << YAML::EndSeq;
        }
        out << YAML::EndMap;
      }
      out << YAML::EndMap;
    }
    // Written whenever set, so an empty list (the install added no limits line) stays distinct
    // from an absent key.
    if (c.LimitsAdded) {
      out << YAML::Key << "limits" << YAML::Value << YAML::BeginSeq;
      for (const auto& l : *c.LimitsAdded) out << YAML::DoubleQuoted << l;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

namespace {

// A recorded directory, as an install records one: absolute, not the root, of no character a
// directory the install makes may not have. They reach removals and changes of owner.
bool IsRecordedDir(const std::string& dir) {
  // For example, "/", "//" and "/." are refused because they clean to the root, and "opt/x" is
  // refused because it is not absolute. ValidatePath must give a result that tests false, and a
  // NUL byte anywhere refuses the entry.
  return dir.starts_with("/") && util::CleanPath(dir) != "/" && !util::ValidatePath(dir) &&
         dir.find('\0') == std::string::npos;
}

// Drops from `list` each entry it holds earlier, in time that grows as its length does: a
// record read from a file may repeat an entry many times over.
void KeepFirst(std::vector<std::string>& list) {
  // seen holds each text already kept. For example, ["a","b","a","b"] becomes ["a","b"], in
  // first-seen order. Kept strings are moved out, and then list is replaced as a whole.
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& v : list) {
    if (seen.insert(v).second) out.push_back(std::move(v));
  }
  list = std::move(out);
}
// Each list of a host read as a record's lists are kept: without repeats.
void KeepFirstOfEach(HostChange& c) {
  // Covers every plain list of a host. The per-user lists and the optional lists are handled
  // below.
  for (auto* list : {&c.Nodes, &c.Users, &c.Dirs, &c.Found, &c.HomesFound, &c.GivenBack,
                     &c.DirsIntended, &c.CronAllowIntended, &c.EarlierDirs}) {
    KeepFirst(*list);
  }
  for (auto* map : {&c.HomeFiles, &c.HomeFilesIntended}) {
    for (auto& [user, files] : *map) KeepFirst(files);
  }
  // An unset optional stays unset; only a present list is thinned.
  if (c.LimitsAdded) KeepFirst(*c.LimitsAdded);
  if (c.CronAllowAdded) KeepFirst(*c.CronAllowAdded);
  if (c.CronAdded) {
    for (auto& [user, lines] : *c.CronAdded) KeepFirst(lines);
  }
}

// A core setting as the kernel shows it: one line (a pattern), or a number (the pid flag).
// They are written back to the kernel.
bool IsOneLine(const std::string& text) {
  // The two-character string is built with an explicit length, because a plain literal would end
  // at the NUL; this way both a newline and a NUL refuse the text.
  return text.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}
bool IsNumber(const std::string& text) {
  // One leading minus is allowed. For example, "-1" and "0" pass, while "", "-" and "1a" fail: "-"
  // fails because its size 1 is not above from=1.
  const size_t from = text.starts_with("-") ? 1 : 0;
  return text.size() > from && text.find_first_not_of("0123456789", from) == std::string::npos;
}

// The "profile" entry of one host. Its start-up file names go into paths in the home, its
// digests into a comparison: only those two names, only hexadecimal digests.
Error ReadProfiles(const YAML::Node& n, const std::string& host, HostChange& c) {
  // An absent key leaves Profiles unset. A null value or a map sets it, possibly to an empty map.
  if (!n.IsDefined()) return {};
  if (!n.IsNull() && !n.IsMap()) return Errorf("hosts.%s.profile: not a map", host);
  c.Profiles.emplace();
  for (const auto& u : n) {
    if (!u.first.IsScalar() || !u.second.IsMap()) {
      return Errorf("hosts.%s.profile: an entry is not a user and a map", host);
    }
    const std::string user = u.first.Scalar();
    auto bad = [&](const char* what) {
      return Errorf("hosts.%s.profile.%s: %s", host, user, what);
    };
    ProfileAdded p;
    // env_made may be absent, which keeps the default in ProfileAdded. When present, it must be
    // exactly true or false.
    if (YAML::Node made = u.second["env_made"]; made.IsDefined()) {
      if (!made.IsScalar() || (made.Scalar() != "true" && made.Scalar() != "false")) {
        return bad("env_made is not true or false");
      }
      p.EnvMade = made.Scalar() == "true";
    }
    YAML::Node blocks = u.second["blocks"];
    if (blocks.IsDefined() && !blocks.IsNull()) {
      if (!blocks.IsSequence()) return bad("blocks is not a list");
      for (const auto& b : blocks) {
        // A malformed block gives empty strings here, which fail the test below, so every shape of
        // bad block gets the same error.
        const bool ok = b.IsMap() && b["lines"].IsScalar() && b["sha256"].IsScalar();
        const std::string lines = ok ? b["lines"].Scalar() : "";
        const std::string sum = ok ? b["sha256"].Scalar() : "";
        // For example, lines "12" with a 64-character lowercase hex digest passes; "0", "12345",
        // "-3" or an uppercase digest fails. With at most 4 digits, std::stoi stays within 9999.
        if (lines.empty() || lines.size() > 4 ||
            lines.find_first_not_of("0123456789") != std::string::npos || lines == "0" ||
            sum.size() != 64 || sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return bad("a block is not a count of lines and a SHA-256");
        }
        p.Blocks.push_back({std::stoi(lines), sum});
      }
    }
    for (const auto& [key, list] :
         {std::pair{"sourced", &p.Sourced}, std::pair{"newline", &p.Newline}}) {
      YAML::Node l = u.second[key];
      if (!l.IsDefined() || l.IsNull()) continue;
      if (!l.IsSequence()) return bad("a list of start-up files is not a list");
      for (const auto& f : l) {
        // Only these two names are accepted, since they become paths in the home.
        if (!f.IsScalar() || (f.Scalar() != ".bashrc" && f.Scalar() != ".profile")) {
          return bad("an entry is not .bashrc or .profile");
        }
        list->push_back(f.Scalar());
      }
      // Repeats are dropped per list: [".bashrc",".bashrc"] becomes [".bashrc"].
      KeepFirst(*list);
    }
    // A user whose entry read back as nothing at all is left out of Profiles.
    if (!(p == ProfileAdded())) (*c.Profiles)[user] = std::move(p);
  }
  return {};
}

}  // namespace

Result<HostChanges> HostChangesFromYAML(std::string_view text) {
  HostChanges record;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document, or one that is only null, reads as an empty record.
    if (doc.IsNull()) return record;
    if (!doc.IsMap()) return Error::New("host changes record is not a map");
    YAML::Node hosts = doc["hosts"];
    // A missing or null hosts key gives an empty record, not an error.
    if (!hosts.IsDefined() || hosts.IsNull()) return record;
    if (!hosts.IsMap()) return Error::New("hosts: not a map");
    for (const auto& h : hosts) {
      if (!h.first.IsScalar()) return Error::New("hosts: a key is not a text");
      const std::string host = h.first.Scalar();
      // The host entry is made before the null test, so "hosts: {h: }" gives host h with no
      // changes.
      HostChange& c = record.Hosts[host];
      if (h.second.IsNull()) continue;
      if (!h.second.IsMap()) return Errorf("hosts.%s: not a map", host);
      struct Field {
        const char* key;
        std::vector<std::string>* list;
      } fields[] = {{"nodes", &c.Nodes},
                    {"users", &c.Users},
                    {"dirs", &c.Dirs},
                    {"found", &c.Found},
                    {"homes_found", &c.HomesFound},
                    {"given_back", &c.GivenBack},
                    {"dirs_intended", &c.DirsIntended},
                    {"cron_allow_intended", &c.CronAllowIntended}};
      for (const Field& f : fields) {
        YAML::Node n = h.second[f.key];
        if (!n.IsDefined() || n.IsNull()) continue;
        if (!n.IsSequence()) return Errorf("hosts.%s.%s: not a list", host, f.key);
        for (const auto& v : n) {
          if (!v.IsScalar()) return Errorf("hosts.%s.%s: an entry is not a text", host, f.key);
          // Only these four lists hold directories. Their entries are checked and stored cleaned,
          // while nodes, users, homes_found and cron_allow_intended are kept as read.
          const bool path = f.list == &c.Dirs || f.list == &c.Found || f.list == &c.GivenBack ||
                            f.list == &c.DirsIntended;
          if (path && !IsRecordedDir(v.Scalar())) {
            return Errorf("hosts.%s.%s: %q is not a directory an install makes", host, f.key,
                          v.Scalar());
          }
          f.list->push_back(path ? util::CleanPath(v.Scalar()) : v.Scalar());
        }
      }
      YAML::Node uids = h.second["uids"];
      if (uids.IsDefined() && !uids.IsNull()) {
        if (!uids.IsMap()) return Errorf("hosts.%s.uids: not a map", host);
        for (const auto& u : uids) {
          if (!u.first.IsScalar() || !(u.second.IsScalar() || u.second.IsNull())) {
            return Errorf("hosts.%s.uids: an entry is not a user and a uid", host);
          }
          // Null or "": the creation was recorded, its uid never read.
          const std::string uid = u.second.IsNull() ? "" : u.second.Scalar();
          // Only digits are allowed, and the empty text is allowed too. For example, "1001" passes
          // and "-1" or "10a" is refused.
          if (uid.find_first_not_of("0123456789") != std::string::npos) {
            return Errorf("hosts.%s.uids.%s: %q is not a uid", host, u.first.Scalar(), uid);
          }
          c.Uids[u.first.Scalar()] = uid;
        }
      }
      YAML::Node groups = h.second["groups_found"];
      if (groups.IsDefined() && !groups.IsNull()) {
        if (!groups.IsMap()) return Errorf("hosts.%s.groups_found: not a map", host);
        for (const auto& g : groups) {
          // Unlike uids, a gid may not be empty: "100" passes, while "" and "x1" are refused.
          if (!g.first.IsScalar() || !g.second.IsScalar() || g.second.Scalar().empty() ||
              g.second.Scalar().find_first_not_of("0123456789") != std::string::npos) {
            return Errorf("hosts.%s.groups_found: an entry is not a user and a gid", host);
          }
          c.GroupsFound[g.first.Scalar()] = g.second.Scalar();
        }
      }
      // Only what the take-over read: it goes into a chown and a chmod.
      for (const auto& [key, map] : {std::pair{"found_before", &c.FoundBefore},
                                     std::pair{"found_intended", &c.FoundIntended}}) {
        YAML::Node n = h.second[key];
        if (!n.IsDefined() || n.IsNull()) continue;
        if (!n.IsMap()) return Errorf("hosts.%s.%s: not a map", host, key);
        for (const auto& b : n) {
          // The key must be a recorded directory and the value must pass IsOwnerAndMode. The entry
          // is stored under the cleaned path.
          if (!b.first.IsScalar() || !IsRecordedDir(b.first.Scalar()) || !b.second.IsScalar() ||
              !IsOwnerAndMode(b.second.Scalar())) {
            return Errorf("hosts.%s.%s: an entry is not a directory and its owner and mode", host,
                          key);
          }
          (*map)[util::CleanPath(b.first.Scalar())] = b.second.Scalar();
        }
      }
      for (const auto& [key, map] :
           {std::pair{"removed", &c.Removed}, std::pair{"removing", &c.Removing}}) {
        YAML::Node removed = h.second[key];
        if (!removed.IsDefined() || removed.IsNull()) continue;
        if (!removed.IsMap()) return Errorf("hosts.%s.%s: not a map", host, key);
        for (const auto& r : removed) {
          // A null value reads as "". Any other non-scalar becomes "?", which the allowed set
          // below refuses.
          const std::string what = r.second.IsScalar() ? r.second.Scalar()
                                   : r.second.IsNull() ? ""
                                                       : "?";
          if (!r.first.IsScalar() ||
              (what != "" && what != "data" && what != "user" && what != "data user")) {
            return Errorf("hosts.%s.%s: an entry is not a user and what went with it", host, key);
          }
          (*map)[r.first.Scalar()] = what;
        }
      }
      YAML::Node core = h.second["core"];
      if (core.IsDefined() && !core.IsNull()) {
        if (!core.IsMap()) return Errorf("hosts.%s.core: not a map", host);
        CoreSetting cs;
        for (const auto& [key, value] :
             {std::pair{"pattern_before", &cs.PatternBefore},
              std::pair{"uses_pid_before", &cs.UsesPidBefore}, std::pair{"pattern", &cs.Pattern}}) {
          YAML::Node n = core[key];
          // All three settings are required, as text.
          if (!n.IsDefined() || !n.IsScalar())
            return Errorf("hosts.%s.core.%s: not a text", host, key);
          *value = n.Scalar();
        }
        // Both patterns must be one line each, and the pid flag a signed number, since these are
        // written back to the kernel.
        if (!IsOneLine(cs.PatternBefore) || !IsOneLine(cs.Pattern) || !IsNumber(cs.UsesPidBefore)) {
          return Errorf("hosts.%s.core: a setting is not as the kernel shows it", host);
        }
        YAML::Node earlier = core["earlier"];
        if (earlier.IsDefined() && !earlier.IsNull()) {
          if (!earlier.IsSequence()) return Errorf("hosts.%s.core.earlier: not a list", host);
          for (const auto& e : earlier) {
            // The cluster must pass ValidateClusterName (a false result), and its pattern must be
            // one line.
            if (!e.IsMap() || !e["cluster"].IsScalar() || !e["pattern"].IsScalar() ||
                ValidateClusterName(e["cluster"].Scalar()) || !IsOneLine(e["pattern"].Scalar())) {
              return Errorf("hosts.%s.core.earlier: an entry is not a cluster and its pattern",
                            host);
            }
            cs.Earlier.emplace_back(e["cluster"].Scalar(), e["pattern"].Scalar());
          }
          for (const auto& [key, value] :
               {std::pair{"first_pattern_before", &cs.FirstPatternBefore},
                std::pair{"first_uses_pid_before", &cs.FirstUsesPidBefore}}) {
            YAML::Node n = core[key];
            // Required only when earlier has an entry. With an empty earlier list, each one is
            // still read if it is text, but not checked.
            if (!cs.Earlier.empty() && (!n.IsDefined() || !n.IsScalar())) {
              return Errorf("hosts.%s.core.%s: not a text", host, key);
            }
            if (n.IsScalar()) *value = n.Scalar();
          }
          // The first settings face the same kernel-form checks as the current ones.
          if (!cs.Earlier.empty() &&
              (!IsOneLine(cs.FirstPatternBefore) || !IsNumber(cs.FirstUsesPidBefore))) {
            return Errorf("hosts.%s.core: a first setting is not as the kernel shows it", host);
          }
        }
        // Core is set only after every check has passed, so a refused core leaves no half-read
        // setting.
        c.Core = std::move(cs);
      }
      YAML::Node earlier_dirs = h.second["earlier_dirs"];
      if (earlier_dirs.IsDefined() && !earlier_dirs.IsNull()) {
        if (!earlier_dirs.IsSequence()) return Errorf("hosts.%s.earlier_dirs: not a list", host);
        for (const auto& d : earlier_dirs) {
          if (!d.IsScalar() || !IsRecordedDir(d.Scalar())) {
            return Errorf("hosts.%s.earlier_dirs: an entry is not a directory an install makes",
                          host);
          }
          // Stored cleaned, like the other directory lists.
          c.EarlierDirs.push_back(util::CleanPath(d.Scalar()));
        }
      }
      // Names relative to the home, never leaving it: they go into an rm in the home.
      for (const auto& [key, map] : {std::pair{"home_files", &c.HomeFiles},
                                     std::pair{"home_files_intended", &c.HomeFilesIntended}}) {
        YAML::Node home_files = h.second[key];
        if (!home_files.IsDefined() || home_files.IsNull()) continue;
        if (!home_files.IsMap()) return Errorf("hosts.%s.%s: not a map", host, key);
        for (const auto& u : home_files) {
          if (!u.first.IsScalar() || !u.second.IsSequence()) {
            return Errorf("hosts.%s.%s: an entry is not a user and a list", host, key);
          }
          for (const auto& f : u.second) {
            if (!f.IsScalar() || !IsHomeFile(f.Scalar())) {
              return Errorf("hosts.%s.%s.%s: an entry is not a file of the home", host, key,
                            u.first.Scalar());
            }
            (*map)[u.first.Scalar()].push_back(f.Scalar());
          }
        }
      }
      // Whole marked lines of one user each: they go into a sed address as text.
      YAML::Node limits = h.second["limits"];
      // Any present key, even null, sets LimitsAdded, and iterating a null node yields nothing; so
      // "limits:" reads as an empty list, matching what ToYAML writes.
      if (limits.IsDefined()) {
        if (!limits.IsNull() && !limits.IsSequence()) {
          return Errorf("hosts.%s.limits: not a list", host);
        }
        c.LimitsAdded.emplace();
        for (const auto& l : limits) {
          // Each entry must hold a tab, hold no newline, and end with kLimitsMarker; a line
          // without the marker is refused.
          if (!l.IsScalar() || l.Scalar().find('\t') == std::string::npos ||
              l.Scalar().find('\n') != std::string::npos || !l.Scalar().ends_with(kLimitsMarker)) {
            return Errorf("hosts.%s.limits: an entry is not a marked limits line", host);
          }
          c.LimitsAdded->push_back(l.Scalar());
        }
      }
      // One crontab line each: they are compared as text with the user's crontab.
      YAML::Node cron_lines = h.second["cron"];
      if (cron_lines.IsDefined()) {
        if (!cron_lines.IsNull() && !cron_lines.IsMap()) {
          return Errorf("hosts.%s.cron: not a map", host);
        }
        c.CronAdded.emplace();
        for (const auto& u : cron_lines) {
          if (!u.first.IsScalar() || !u.second.IsSequence()) {
            return Errorf("hosts.%s.cron: an entry is not a user and a list", host);
          }
          for (const auto& l : u.second) {
            // A crontab line must be non-empty and one line.
            if (!l.IsScalar() || l.Scalar().empty() || l.Scalar().find('\n') != std::string::npos) {
              return Errorf("hosts.%s.cron.%s: an entry is not one line", host, u.first.Scalar());
            }
            (*c.CronAdded)[u.first.Scalar()].push_back(l.Scalar());
          }
        }
      }
      // ReadProfiles returns its first error, which ends the whole read.
      if (Error e = ReadProfiles(h.second["profile"], host, c)) return e;
      YAML::Node cron = h.second["cron_allow"];
      // A present key, even null, sets CronAllowAdded. Each entry only needs to be text; nothing
      // else is checked here.
      if (cron.IsDefined()) {
        if (!cron.IsNull() && !cron.IsSequence()) {
          return Errorf("hosts.%s.cron_allow: not a list", host);
        }
        c.CronAllowAdded.emplace();
        for (const auto& u : cron) {
          if (!u.IsScalar()) return Errorf("hosts.%s.cron_allow: an entry is not a text", host);
          c.CronAllowAdded->push_back(u.Scalar());
        }
      }
      // Runs after every field of the host is read, so cleaned paths and repeated entries collapse
      // to their first occurrence.
      KeepFirstOfEach(c);
    }
  } catch (const std::exception& e) {
    // Parse errors and failed conversions from yaml-cpp end up here as an Error with the library's
    // message.
    return Error::New(e.what());
  }
  return record;
}

}  // namespace halyx::metadata
