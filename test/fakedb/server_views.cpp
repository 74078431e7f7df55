// What the server answers about itself: the text of gs_ctl query, the WAL views and the
// few statements the service sends.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/server.h"
#include "test/fakedb/sha256.h"

namespace fakedb::server {

namespace {

// This is the column order of the senders view. It is the full list for "*" and the printing order
// of gs_ctl query. Each name must also be a key that SenderRows fills, because Pick reads every
// requested column with at().
const std::vector<std::string> kSenderCols = {"sender_pid",
                                              "local_role",
                                              "peer_role",
                                              "peer_state",
                                              "state",
                                              "sender_sent_location",
                                              "sender_write_location",
                                              "sender_flush_location",
                                              "sender_replay_location",
                                              "receiver_received_location",
                                              "receiver_write_location",
                                              "receiver_flush_location",
                                              "receiver_replay_location",
                                              "sync_percent",
                                              "sync_state",
                                              "sync_priority",
                                              "sync_most_available",
                                              "channel"};
// Receiver counterpart of kSenderCols, under the same rule: every name must be set by
// ReceiverRows. It has no sync_state, sync_priority or sync_most_available, so asking the receiver
// view for them fails as an unknown column.
const std::vector<std::string> kReceiverCols = {"receiver_pid",
                                                "local_role",
                                                "peer_role",
                                                "peer_state",
                                                "state",
                                                "sender_sent_location",
                                                "sender_write_location",
                                                "sender_flush_location",
                                                "sender_replay_location",
                                                "receiver_received_location",
                                                "receiver_write_location",
                                                "receiver_flush_location",
                                                "receiver_replay_location",
                                                "sync_percent",
                                                "channel"};

// Projects row maps onto the requested columns in request order, and a lone "*" expands to every
// known column. Any name not in known fails the whole call with ok false and that name in bad,
// before any row is built. Example: {"state","channel"} over two senders gives two rows of two
// strings, and {"state","nope"} gives no rows with bad "nope".
std::vector<std::vector<std::string>> Pick(
    const std::vector<std::map<std::string, std::string>>& all,
    const std::vector<std::string>& cols, const std::vector<std::string>& known, bool* ok,
    std::string* bad) {
  std::vector<std::string> want = cols;
  if (want.size() == 1 && want[0] == "*") want = known;
  for (const std::string& c : want) {
    bool found = false;
    for (const std::string& k : known) found = found || k == c;
    if (!found) {
      *ok = false;
      *bad = c;
      return {};
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : all) {
    std::vector<std::string> row;
    for (const std::string& c : want) row.push_back(m.at(c));
    rows.push_back(row);
  }
  *ok = true;
  return rows;
}

}  // namespace

// Builds one row per entry of senders_ under mu_. Every row shares the current Lsn() for all eight
// location columns, so each sender reports itself fully caught up. The sync columns depend only on
// this server's role and its most_available_sync setting.
std::vector<std::vector<std::string>> Server::SenderRows(const std::vector<std::string>& cols,
                                                         bool* ok, std::string* bad) {
  std::vector<std::map<std::string, std::string>> all;
  std::lock_guard<std::mutex> l(mu_);
  std::string lsn = Lsn();
  // The setting is unquoted and lowercased before the comparison, so on, 'on' and ON all give
  // "On"; any other value gives "Off".
  bool mas = strings::ToLower(Unquote(conf_["most_available_sync"])) == "on";
  for (const auto& [id, s] : senders_) {
    std::map<std::string, std::string> m;
    m["sender_pid"] = std::to_string(s.pid);
    m["local_role"] = RoleTitle(role_);
    m["peer_role"] = RoleTitle(s.peer_role);
    m["peer_state"] = "Normal";
    m["state"] = "Streaming";
    for (const char* c :
         {"sender_sent_location", "sender_write_location", "sender_flush_location",
          "sender_replay_location", "receiver_received_location", "receiver_write_location",
          "receiver_flush_location", "receiver_replay_location"}) {
      m[c] = lsn;
    }
    m["sync_percent"] = "100%";
    // Only a primary reports its senders as Sync with priority 1; every other role reports Async
    // with priority 0.
    bool sync = role_ == "primary";
    m["sync_state"] = sync ? "Sync" : "Async";
    m["sync_priority"] = sync ? "1" : "0";
    m["sync_most_available"] = mas ? "On" : "Off";
    m["channel"] = s.channel;
    all.push_back(m);
  }
  // Pick runs while mu_ is still held, since the lock_guard lives until the function returns.
  return Pick(all, cols, kSenderCols, ok, bad);
}

// Produces at most one row, present only while receiver_.attached is set. Otherwise the result is
// empty, which Query prints as "No information".
std::vector<std::vector<std::string>> Server::ReceiverRows(const std::vector<std::string>& cols,
                                                           bool* ok, std::string* bad) {
  std::vector<std::map<std::string, std::string>> all;
  std::lock_guard<std::mutex> l(mu_);
  if (receiver_.attached) {
    std::map<std::string, std::string> m;
    std::string lsn = Lsn();
    m["receiver_pid"] = std::to_string(receiver_.pid);
    m["local_role"] = RoleTitle(role_);
    m["peer_role"] = RoleTitle(receiver_.peer_role);
    m["peer_state"] = "Normal";
    m["state"] = "Normal";
    for (const char* c :
         {"sender_sent_location", "sender_write_location", "sender_flush_location",
          "sender_replay_location", "receiver_received_location", "receiver_write_location",
          "receiver_flush_location", "receiver_replay_location"}) {
      m[c] = lsn;
    }
    m["sync_percent"] = "100%";
    m["channel"] = receiver_.channel;
    all.push_back(m);
  }
  return Pick(all, cols, kReceiverCols, ok, bad);
}

// Renders the text of gs_ctl query: an HA state block, then a senders block and a receiver block.
// State, detail and role are copied under mu_, and the lock is released before SenderRows and
// ReceiverRows take mu_ themselves.
std::string Server::Query() {
  std::string state, detail, role;
  {
    std::lock_guard<std::mutex> l(mu_);
    state = db_state_;
    detail = detail_;
    role = role_;
  }
  // A test may force what the instance reports ("Coredump", "Starting|Catchup", ...).
  if (auto forced = ReadFile(datadir_ + "/.fakedb_force_state")) {
    // A file holding "Starting|Catchup" gives db_state Starting and detail Catchup, and one
    // holding only "Coredump" gives Coredump for both. Each part is trimmed.
    std::vector<std::string> p = strings::Split(strings::TrimSpace(*forced), "|");
    state = strings::TrimSpace(p[0]);
    detail = p.size() > 1 ? strings::TrimSpace(p[1]) : state;
  }
  // Each line is a tab, then the key right-padded with spaces to 31 characters, then ": " and the
  // value. For example, "db_state" (8 characters) gets 23 spaces, and keys longer than 31 are kept
  // whole.
  auto field = [](const std::string& k, const std::string& v) {
    std::string pad = k;
    pad.resize(std::max<size_t>(k.size(), 31), ' ');
    return "\t" + pad + ": " + v + "\n";
  };
  std::string title = RoleTitle(role);
  // A primary that has no peers configured runs as a single instance.
  if (role == "primary" && peers_.empty()) title = "Normal";
  std::string out = " HA state:           \n";
  out += field("local_role", title);
  out += field("static_connections", std::to_string(peers_.size()));
  out += field("db_state", state);
  out += field("detail_information", detail);
  // ok and bad are not checked here: with "*" Pick asks only for known columns, so it cannot fail.
  bool ok;
  std::string bad;
  out += "\n Senders info:       \n";
  auto senders = SenderRows({"*"}, &ok, &bad);
  if (senders.empty()) out += "No information \n";
  for (size_t i = 0; i < senders.size(); ++i) {
    // A blank line separates consecutive senders; none comes before the first.
    if (i) out += "\n";
    // Indexing by kSenderCols position matches each row because "*" expanded to that same list in
    // that order.
    for (size_t c = 0; c < kSenderCols.size(); ++c) out += field(kSenderCols[c], senders[i][c]);
  }
  out += "\n Receiver info:      \n";
  auto receivers = ReceiverRows({"*"}, &ok, &bad);
  if (receivers.empty()) out += "No information \n";
  for (const auto& r : receivers) {
    for (size_t c = 0; c < kReceiverCols.size(); ++c) out += field(kReceiverCols[c], r[c]);
  }
  return out;
}

namespace {

// Reads a single-quoted SQL literal starting at s[*i] == '\''; '' is a quote inside it.
bool SqlLiteral(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '\'') return false;
  // Example: from 'it''s' x the loop appends i, t, one quote for the doubled pair and s. It then
  // stops at the closing quote, leaving *i on the space after it. Without a closing quote it
  // returns false, with *i unchanged and the text read so far left in out.
  for (size_t j = *i + 1; j < s.size(); ++j) {
    if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        *out += '\'';
        ++j;
        continue;
      }
      *i = j + 1;
      return true;
    }
    *out += s[j];
  }
  return false;
}

}  // namespace

// Answers bare SELECTs of four expressions, SELECTs from the two WAL views, SHOW of a
// configuration key and ALTER ROLE ... PASSWORD. Each result row is one string with its columns
// joined by "|". tag gets the command tag on success or an ERROR text on failure, matching the
// return value.
bool Server::Sql(const std::string& raw, std::vector<std::string>* rows, std::string* tag) {
  // After trimming, trailing semicolons and spaces are stripped in any mix, so "SHOW port ;;"
  // reads as "SHOW port".
  std::string sql = strings::TrimSpace(raw);
  while (!sql.empty() &&
         (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) {
    sql.pop_back();
  }
  // Keywords are searched in this upper-cased copy, and the positions found are used to slice sql,
  // so values keep their case.
  std::string up = strings::ToUpper(sql);
  std::vector<std::string> words = strings::Fields(sql);
  // An empty or all-semicolon statement succeeds with an empty tag and no rows.
  if (words.empty()) {
    *tag = "";
    return true;
  }
  auto join = [](const std::vector<std::string>& row) {
    std::string r;
    for (size_t i = 0; i < row.size(); ++i) r += (i ? "|" : "") + row[i];
    return r;
  };
  if (strings::ToUpper(words[0]) == "SELECT") {
    // Only " FROM " with a plain space on each side splits the statement.
    size_t from = up.find(" FROM ");
    // Offset 6 skips SELECT, which sql starts with since it is words[0]. For "SELECT state FROM
    // x", FROM sits at 12, so substr(6, 6) is " state", trimmed to "state".
    std::string cols =
        strings::TrimSpace(sql.substr(6, from == std::string::npos ? std::string::npos : from - 6));
    // Without FROM, only four expressions are known, compared in lower case; anything else is an
    // error.
    if (from == std::string::npos) {
      std::string e = strings::ToLower(cols);
      std::lock_guard<std::mutex> l(mu_);
      if (e == "1") {
        rows->push_back("1");
      } else if (e == "version()") {
        rows->push_back(product_ + " (fakedb) on x86_64-unknown-linux-gnu");
      } else if (e == "pg_is_in_recovery()") {
        rows->push_back(role_ == "primary" ? "f" : "t");
      } else if (e == "current_user") {
        rows->push_back(superuser_);
      } else {
        *tag = "ERROR:  function or column \"" + cols + "\" is not supported";
        return false;
      }
      *tag = "SELECT " + std::to_string(rows->size());
      return true;
    }
    // from + 6 skips " FROM ". The lowercased source matches the view names in any case, but the
    // parentheses must be present.
    std::string source = strings::ToLower(strings::TrimSpace(sql.substr(from + 6)));
    std::vector<std::string> names;
    // Names are split on commas and lowercased, and a lone "*" stays "*" for Pick to expand.
    for (const std::string& c : strings::Split(cols, ","))
      names.push_back(strings::ToLower(strings::TrimSpace(c)));
    bool ok = false;
    std::string bad;
    std::vector<std::vector<std::string>> result;
    if (source == "pg_stat_get_wal_senders()") {
      result = SenderRows(names, &ok, &bad);
    } else if (source == "pg_stat_get_wal_receiver()") {
      result = ReceiverRows(names, &ok, &bad);
    } else {
      *tag = "ERROR:  relation \"" + source + "\" does not exist";
      return false;
    }
    if (!ok) {
      *tag = "ERROR:  column \"" + bad + "\" does not exist";
      return false;
    }
    // Example: "SELECT state, channel FROM pg_stat_get_wal_senders()" with two senders gives two
    // rows of "Streaming|" plus each channel, with tag "SELECT 2".
    for (const auto& r : result) rows->push_back(join(r));
    *tag = "SELECT " + std::to_string(rows->size());
    return true;
  }
  // The name is lowercased to find it in conf_, but the error quotes it as written. The stored
  // value is unquoted before it is returned.
  if (words.size() >= 2 && strings::ToUpper(words[0]) == "SHOW") {
    auto it = conf_.find(strings::ToLower(words[1]));
    if (it == conf_.end()) {
      *tag = "ERROR:  unrecognized configuration parameter \"" + words[1] + "\"";
      return false;
    }
    rows->push_back(Unquote(it->second));
    *tag = "SHOW";
    return true;
  }
  if (words.size() >= 4 && strings::ToUpper(words[0]) == "ALTER" &&
      (strings::ToUpper(words[1]) == "ROLE" || strings::ToUpper(words[1]) == "USER")) {
    std::string name = words[2];
    // A double-quoted name loses its quotes; either way it must equal superuser_ exactly.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    // kw + 10 skips the ten characters of " PASSWORD ", and any further spaces are skipped before
    // the opening quote.
    size_t kw = up.find(" PASSWORD ");
    if (kw == std::string::npos) {
      *tag = "ERROR:  only ALTER ROLE ... PASSWORD is supported";
      return false;
    }
    size_t i = sql.find_first_not_of(' ', kw + 10);
    std::string password;
    // The password must be a single-quoted literal; a bare word or an unterminated quote is a
    // syntax error.
    if (i == std::string::npos || !SqlLiteral(sql, &i, &password)) {
      *tag = "ERROR:  syntax error at or near \"PASSWORD\"";
      return false;
    }
    std::lock_guard<std::mutex> l(mu_);
    // A non-primary refuses before the role name is checked, and both checks run under mu_.
    if (role_ != "primary") {
      *tag = "ERROR:  cannot execute ALTER ROLE in a read-only transaction";
      return false;
    }
    if (name != superuser_) {
      *tag = "ERROR:  role \"" + name + "\" does not exist";
      return false;
    }
    // A password change advances the LSN by 0x100. The state file is read, updated with the
    // password's SHA-256 and the new LSN, then written back, so its other keys survive.
    lsn_ += 0x100;
    KV st = ReadKV(StatePath(datadir_));
    st["password_sha256"] = Sha256Hex(password);
    char hex[32];
    // The LSN is written as upper-case hex without leading zeros. The 32-byte buffer holds a
    // 64-bit value's 16 digits plus the terminator.
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(lsn_));
    st["lsn"] = hex;
    WriteKV(StatePath(datadir_), st);
    Log("password of role " + name + " changed");
    *tag = "ALTER ROLE";
    return true;
  }
  *tag = "ERROR:  syntax error at or near \"" + words[0] + "\"";
  return false;
}

}  // namespace fakedb::server
