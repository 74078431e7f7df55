// The JSON form of the configuration (request bodies and answers).
//
// Reading binds keys to fields without regard to letter case (a key spelled exactly like a
// field names that field; of keys that name one field the last in the document wins),
// leaves a field as it is on null, refuses a value of the wrong type and ignores unknown
// keys. Document order is known only to ordered_json: a json value has its keys sorted.
// Writing keeps the record's field order.

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/config/v1/schema.h"
#include "internal/config/v1/textcodec.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using schema::Field;
using schema::Fields;

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <class J>
std::string Shown(const J& j) {
  switch (j.type()) {
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::object:
      return "object";
    case J::value_t::array:
      return "array";
    case J::value_t::null:
      return "null";
    default:
      break;
  }
  std::string text = j.dump();
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "number " + text;
}

template <class J>
Error TypeError(const J& j, std::string_view type, const std::string& path) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", Shown(j),
                path.empty() ? std::string("config") : path, type);
}

// The field a key binds: the one spelled exactly like it, else the first that matches it
// without regard to case; null when none.
template <class R>
const Field<R>* FieldOf(const std::string& key) {
  for (const Field<R>& f : Fields<R>()) {
    if (f.json == key) return &f;
  }
  for (const Field<R>& f : Fields<R>()) {
    if (FoldEqual(f.json, key)) return &f;
  }
  return nullptr;
}

// Binds one JSON value (json or ordered_json) to a record.
template <class J>
class Reader {
 public:
  template <class R>
  Error Record(const J& j, R& out, const std::string& path, int depth) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "v1." + std::string(schema::RecordName<R>()), path);
    // Keys in document order, each bound to the field spelled exactly like it or else to
    // the first that matches it without regard to case; of keys that name one field, the
    // last one wins, as in the other readers of these bodies.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const Field<R>* field = FieldOf<R>(it.key());
      if (field == nullptr) continue;
      const std::string sub =
          path.empty() ? std::string(field->json) : path + "." + std::string(field->json);
      Error err;
      std::visit(
          [&](auto member) {
            err = Read(it.value(), out.*member, sub, depth);
            if constexpr (std::is_same_v<R, Config>) {
              if (!err && it.value().is_array()) MarkGiven(out, member);
            }
          },
          field->member);
      if (err) return err;
    }
    return {};
  }

 private:
  template <class M>
  static void MarkGiven(Config& c, M member) {
    if constexpr (std::is_same_v<M, std::vector<DBServerPtr> Config::*>) {
      if (member == &Config::DBServers) c.DBServersGiven = true;
    } else if constexpr (std::is_same_v<M, std::vector<CMServerPtr> Config::*>) {
      if (member == &Config::CMServers) c.CMServersGiven = true;
    }
  }

  Error Read(const J& j, std::string& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", path);
    out = j.template get_ref<const std::string&>();
    return {};
  }
  static bool Int(const J& j, int64_t& out) {
    if (j.is_number_unsigned()) {
      const uint64_t v = j.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v);
      return true;
    }
    if (j.is_number_integer()) {
      out = j.template get<int64_t>();
      return true;
    }
    return false;
  }
  Error Read(const J& j, int64_t& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!Int(j, out)) return TypeError(j, "int64", path);
    return {};
  }
  Error Read(const J& j, bool& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError(j, "bool", path);
    out = j.template get<bool>();
    return {};
  }
  Error Read(const J& j, Duration& out, const std::string& path, int) {
    if (j.is_null()) return {};
    int64_t ns = 0;
    if (!Int(j, ns)) return TypeError(j, "time.Duration", path);
    out = Duration(ns);
    return {};
  }
  Error Read(const J& j, Time& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "time.Time", path);
    auto t = Time::Parse(j.template get_ref<const std::string&>());
    if (!t.ok()) return Errorf("json: %s (%s)", t.error().Message(), path);
    out = *t;
    return {};
  }
  Error Read(const J& j, std::vector<std::string>& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError(j, "[]string", path);
    std::vector<std::string> list;
    for (size_t i = 0; i < j.size(); ++i) {
      const J& item = j[i];
      if (!item.is_null() && !item.is_string()) {
        return TypeError(item, "string", Sprintf("%s[%d]", path, static_cast<int64_t>(i)));
      }
      list.push_back(item.is_null() ? std::string() : item.template get<std::string>());
    }
    out = std::move(list);
    return {};
  }
  Error Read(const J& j, std::map<std::string, std::string>& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "map[string]string", path);
    std::map<std::string, std::string> map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const J& v = it.value();
      if (!v.is_null() && !v.is_string()) return TypeError(v, "string", path + "." + it.key());
      map[it.key()] = v.is_null() ? std::string() : v.template get<std::string>();
    }
    out = std::move(map);
    return {};
  }
  template <class R>
  Error Read(const J& j, std::shared_ptr<R>& out, const std::string& path, int depth) {
    if (j.is_null()) return {};
    int sub_depth = depth;
    if constexpr (std::is_same_v<R, SSHOption>) {
      sub_depth = depth + 1;
      if (sub_depth > kMaxProxyDepth + 1) {
        return Errorf("json: %s: jump hosts nested deeper than %d levels", path,
                      static_cast<int64_t>(kMaxProxyDepth));
      }
    }
    if (!j.is_object()) return TypeError(j, "v1." + std::string(schema::RecordName<R>()), path);
    auto record = out ? out : std::make_shared<R>();
    if (Error err = Record(j, *record, path, sub_depth)) return err;
    out = std::move(record);
    return {};
  }
  template <class R>
  Error Read(const J& j, std::vector<std::shared_ptr<R>>& out, const std::string& path, int depth) {
    if (j.is_null()) return {};
    if (!j.is_array()) {
      return TypeError(j, "[]*v1." + std::string(schema::RecordName<R>()), path);
    }
    std::vector<std::shared_ptr<R>> list;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string sub = Sprintf("%s[%d]", path, static_cast<int64_t>(i));
      // A null entry is kept as none, as the request decoder of the API has it: the routes
      // answer it as a refused request, not as a body that cannot be read.
      if (j[i].is_null()) {
        list.push_back(nullptr);
        continue;
      }
      auto record = std::make_shared<R>();
      if (Error err = Record(j[i], *record, sub, depth)) return err;
      list.push_back(std::move(record));
    }
    out = std::move(list);
    return {};
  }
};

// An empty server list that was given as [] (written so, not as null).
template <class M>
bool Given(const Config& c, M member) {
  if constexpr (std::is_same_v<M, std::vector<DBServerPtr> Config::*>) {
    return member == &Config::DBServers && c.DBServers.empty() && c.DBServersGiven;
  } else if constexpr (std::is_same_v<M, std::vector<CMServerPtr> Config::*>) {
    return member == &Config::CMServers && c.CMServers.empty() && c.CMServersGiven;
  } else {
    return false;
  }
}

class Writer {
 public:
  template <class R>
  static ordered_json Record(const R& r, int depth) {
    ordered_json out = ordered_json::object();
    for (const Field<R>& f : Fields<R>()) {
      std::visit(
          [&](auto member) {
            const auto& v = r.*member;
            if (schema::OmittedInJSON(f.omit, schema::IsEmpty(v))) return;
            if constexpr (std::is_same_v<R, SSHOption> &&
                          std::is_same_v<std::remove_cvref_t<decltype(v)>, SSHOptionPtr>) {
              if (depth > kMaxProxyDepth) return;  // nothing read can be deeper
            }
            if constexpr (std::is_same_v<R, Config>) {
              if (Given(r, member)) {
                out[std::string(f.json)] = ordered_json::array();
                return;
              }
            }
            out[std::string(f.json)] = Write(v, depth);
          },
          f.member);
    }
    return out;
  }

 private:
  static ordered_json Write(const std::string& v, int) { return v; }
  static ordered_json Write(int64_t v, int) { return v; }
  static ordered_json Write(bool v, int) { return v; }
  static ordered_json Write(Duration v, int) { return static_cast<int64_t>(v.count()); }
  static ordered_json Write(const Time& v, int) { return v.Format(); }
  static ordered_json Write(const std::vector<std::string>& v, int) {
    ordered_json a = ordered_json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  }
  static ordered_json Write(const std::map<std::string, std::string>& v, int) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, s] : v) o[k] = s;
    return o;
  }
  template <class R>
  static ordered_json Write(const std::shared_ptr<R>& v, int depth) {
    if (!v) return nullptr;
    return Record(*v, std::is_same_v<R, SSHOption> ? depth + 1 : depth);
  }
  template <class R>
  static ordered_json Write(const std::vector<std::shared_ptr<R>>& v, int depth) {
    if (v.empty()) return nullptr;
    ordered_json a = ordered_json::array();
    for (const auto& item : v) a.push_back(item ? Record(*item, depth) : ordered_json());
    return a;
  }
};

template <class J, class R>
Error Bind(const J& j, R& out, int depth) {
  try {
    return Reader<J>().Record(j, out, "", depth);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

// Builds a document-order value from the parser's events. The parser itself keeps no
// recursion; this builder refuses nesting deeper than kMaxBodyDepth as it is read, so no
// later copy, walk or destruction of a hostile body can exhaust the stack, and it finds a
// repeated key through its own index: the ordered map looks every key up by a linear scan,
// which makes an object of n keys cost n squared.
class OrderedBuilder {
 public:
  using J = ordered_json;

  explicit OrderedBuilder(size_t max_values) : max_values_(max_values) {}

  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(J::number_integer_t v) { return Put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return Put(J(v)); }
  bool number_float(J::number_float_t v, const J::string_t&) { return Put(J(v)); }
  bool string(J::string_t& v) { return Put(J(std::move(v))); }
  bool binary(J::binary_t& v) { return Put(J(std::move(v))); }
  bool start_object(std::size_t) { return Open(J::object()); }
  bool start_array(std::size_t) { return Open(J::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(J::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }
  // True when reading stopped at the value past the limit.
  bool too_many() const { return too_many_; }

 private:
  // Objects up to this size are searched directly; larger ones get an index.
  static constexpr size_t kScanKeys = 16;

  struct Frame {
    J* node;
    std::string key;                                // the pending key of an object
    std::unordered_map<std::string, size_t> index;  // key to position, past kScanKeys
  };

  // Places `v` in the innermost open container (or as the root); the placed value.
  J* Place(J v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = open_.back();
    if (top.node->is_array()) {
      auto& a = top.node->get_ref<J::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    // The ordered map is a vector of pairs; reached as one it appends without a scan.
    auto& pairs = static_cast<std::vector<std::pair<const std::string, J>>&>(
        top.node->get_ref<J::object_t&>());
    size_t at = pairs.size();
    if (pairs.size() < kScanKeys) {
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first == top.key) at = i;
      }
    } else {
      if (top.index.empty()) {
        for (size_t i = 0; i < pairs.size(); ++i) top.index.emplace(pairs[i].first, i);
      }
      at = top.index.emplace(top.key, pairs.size()).first->second;
    }
    // A repeated key keeps its first place and takes the last value, as the map would.
    if (at < pairs.size()) {
      pairs[at].second = std::move(v);
      return &pairs[at].second;
    }
    pairs.emplace_back(std::move(top.key), std::move(v));
    return &pairs.back().second;
  }

  // Each value is counted before it is held, so the limit bounds what the document holds.
  bool Count() {
    if (++values_ <= max_values_) return true;
    too_many_ = true;
    return false;
  }
  bool Put(J v) {
    if (!Count()) return false;
    Place(std::move(v));
    return true;
  }
  bool Open(J container) {
    if (!Count()) return false;
    if (open_.size() >= static_cast<size_t>(kMaxBodyDepth)) {
      error_ = Sprintf("json: nested deeper than %d levels", static_cast<int64_t>(kMaxBodyDepth));
      return false;
    }
    J* node = Place(std::move(container));
    open_.push_back(Frame{node, {}, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  J root_;
  std::vector<Frame> open_;
  std::string error_;
  const size_t max_values_;
  size_t values_ = 0;
  bool too_many_ = false;
};

}  // namespace

Error FromJSON(const json& j, Config& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, Global& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, DBServer& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, CMServer& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, CMOption& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, SSHOption& out) { return Bind(j, out, 1); }
Error FromJSON(const ordered_json& j, Config& out) { return Bind(j, out, 0); }
Error FromJSON(const ordered_json& j, Global& out) { return Bind(j, out, 0); }
Error FromJSON(const ordered_json& j, DBServer& out) { return Bind(j, out, 0); }
Error FromJSON(const ordered_json& j, CMServer& out) { return Bind(j, out, 0); }
Error FromJSON(const ordered_json& j, CMOption& out) { return Bind(j, out, 0); }
Error FromJSON(const ordered_json& j, SSHOption& out) { return Bind(j, out, 1); }

ordered_json ToJSON(const Config& config) { return Writer::Record(config, 0); }
ordered_json ToJSON(const Global& global) { return Writer::Record(global, 0); }
ordered_json ToJSON(const DBServer& server) { return Writer::Record(server, 0); }
ordered_json ToJSON(const CMServer& server) { return Writer::Record(server, 0); }
ordered_json ToJSON(const CMOption& option) { return Writer::Record(option, 0); }
ordered_json ToJSON(const SSHOption& option) { return Writer::Record(option, 1); }

Error CheckServerCounts(const ordered_json& j) {
  if (!j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field<Config>* field = FieldOf<Config>(it.key());
    if (field == nullptr || !it.value().is_array()) continue;
    const size_t n = it.value().size();
    if (field->json == "db_servers" && n > kMaxDBServers) {
      return Wrap(errx::ErrTooManyDBServers,
                  Sprintf("db_servers: %d servers, a cluster has at most %d",
                          static_cast<uint64_t>(n), static_cast<uint64_t>(kMaxDBServers)));
    }
    if (field->json == "cm_servers" && n > kMaxCMServers) {
      return Errorf("cm_servers: %d servers, more than the %d a configuration may list",
                    static_cast<uint64_t>(n), static_cast<uint64_t>(kMaxCMServers));
    }
  }
  return {};
}

Result<ordered_json> ParseJSONValue(std::string_view text) {
  return ParseJSONValue(text, Context::Background());
}

Result<ordered_json> ParseJSONValue(std::string_view text, const Context& ctx) {
  return ParseJSONValue(text, ctx, std::numeric_limits<size_t>::max());
}

Result<ordered_json> ParseJSONValue(std::string_view text, const Context& ctx, size_t max_values) {
  OrderedBuilder builder(max_values);
  try {
    // Invalid UTF-8 (host output pasted into a form) is replaced, not a refusal of the
    // whole body; outside a string it stays a syntax error. The replacement is made as the
    // parser reads, so a body of invalid bytes (each one three bytes once replaced) is never
    // held twice.
    const bool parsed = ordered_json::sax_parse(ValidUTF8Iterator(text, false, &ctx),
                                                ValidUTF8Iterator(text, true), &builder);
    if (Error err = ctx.Err(); err) return err;
    if (builder.too_many()) {
      return Errorf("body: more than %d JSON values, the most a body of %d bytes may hold",
                    static_cast<uint64_t>(max_values), static_cast<uint64_t>(text.size()));
    }
    if (!parsed) return Error::New(builder.error());
    // The parser takes a NUL byte for the end of its input. No document holds one (not even
    // inside a string), so after a document that parsed it starts text past its end.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Errorf("json: parse error at byte %d: text after the end of the document",
                    static_cast<int64_t>(nul + 1));
    }
  } catch (const std::exception& e) {
    if (Error err = ctx.Err(); err) return err;
    return Error::New(std::string("json: ") + e.what());
  }
  return std::move(builder.root());
}

Result<Config> ParseJSON(std::string_view text) {
  Result<ordered_json> j = ParseJSONValue(text);
  if (!j.ok()) return j.error();
  Config config;
  if (Error err = FromJSON(*j, config)) return err;
  // A whole document holds servers only.
  for (size_t i = 0; i < config.DBServers.size(); ++i) {
    if (!config.DBServers[i]) {
      return Errorf("json: db_servers[%d]: empty entry, a server is expected",
                    static_cast<int64_t>(i));
    }
  }
  for (size_t i = 0; i < config.CMServers.size(); ++i) {
    if (!config.CMServers[i]) {
      return Errorf("json: cm_servers[%d]: empty entry, a server is expected",
                    static_cast<int64_t>(i));
    }
  }
  return config;
}

std::string DumpJSON(const Config& config) {
  return ToJSON(config).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace halyx::v1
