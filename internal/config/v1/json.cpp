// The JSON form of the configuration (request bodies and answers).
//
// Reading binds keys to fields without regard to letter case (an exact match wins), leaves
// a field as it is on null, refuses a value of the wrong type and ignores unknown keys.
// Writing keeps the record's field order.

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/config/v1/schema.h"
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

std::string Shown(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::null:
      return "null";
    default:
      break;
  }
  std::string text = j.dump();
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "number " + text;
}

Error TypeError(const json& j, std::string_view type, const std::string& path) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", Shown(j),
                path.empty() ? std::string("config") : path, type);
}

class Reader {
 public:
  template <class R>
  Error Record(const json& j, R& out, const std::string& path, int depth) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "v1." + std::string(schema::RecordName<R>()), path);
    // Keys that match a field only without regard to case go first, so that a key
    // spelled exactly as the field always wins over its case variants.
    for (bool exact_pass : {false, true}) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const Field<R>* field = nullptr;
        bool exact = false;
        for (const Field<R>& f : Fields<R>()) {
          if (f.json == key) {
            field = &f;
            exact = true;
            break;
          }
        }
        if (field == nullptr) {
          for (const Field<R>& f : Fields<R>()) {
            if (FoldEqual(f.json, key)) {
              field = &f;
              break;
            }
          }
        }
        if (field == nullptr || exact != exact_pass) continue;
        const std::string sub =
            path.empty() ? std::string(field->json) : path + "." + std::string(field->json);
        Error err;
        std::visit([&](auto member) { err = Read(it.value(), out.*member, sub, depth); },
                   field->member);
        if (err) return err;
      }
    }
    return {};
  }

 private:
  Error Read(const json& j, std::string& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", path);
    out = j.get_ref<const std::string&>();
    return {};
  }
  static bool Int(const json& j, int64_t& out) {
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v);
      return true;
    }
    if (j.is_number_integer()) {
      out = j.get<int64_t>();
      return true;
    }
    return false;
  }
  Error Read(const json& j, int64_t& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!Int(j, out)) return TypeError(j, "int64", path);
    return {};
  }
  Error Read(const json& j, bool& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError(j, "bool", path);
    out = j.get<bool>();
    return {};
  }
  Error Read(const json& j, Duration& out, const std::string& path, int) {
    if (j.is_null()) return {};
    int64_t ns = 0;
    if (!Int(j, ns)) return TypeError(j, "time.Duration", path);
    out = Duration(ns);
    return {};
  }
  Error Read(const json& j, Time& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "time.Time", path);
    auto t = Time::Parse(j.get_ref<const std::string&>());
    if (!t.ok()) return Errorf("json: %s (%s)", t.error().Message(), path);
    out = *t;
    return {};
  }
  Error Read(const json& j, std::vector<std::string>& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError(j, "[]string", path);
    std::vector<std::string> list;
    for (size_t i = 0; i < j.size(); ++i) {
      const json& item = j[i];
      if (!item.is_null() && !item.is_string()) {
        return TypeError(item, "string", Sprintf("%s[%d]", path, static_cast<int64_t>(i)));
      }
      list.push_back(item.is_null() ? std::string() : item.get<std::string>());
    }
    out = std::move(list);
    return {};
  }
  Error Read(const json& j, std::map<std::string, std::string>& out, const std::string& path, int) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "map[string]string", path);
    std::map<std::string, std::string> map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const json& v = it.value();
      if (!v.is_null() && !v.is_string()) return TypeError(v, "string", path + "." + it.key());
      map[it.key()] = v.is_null() ? std::string() : v.get<std::string>();
    }
    out = std::move(map);
    return {};
  }
  template <class R>
  Error Read(const json& j, std::shared_ptr<R>& out, const std::string& path, int depth) {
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
  Error Read(const json& j, std::vector<std::shared_ptr<R>>& out, const std::string& path,
             int depth) {
    if (j.is_null()) return {};
    if (!j.is_array()) {
      return TypeError(j, "[]*v1." + std::string(schema::RecordName<R>()), path);
    }
    std::vector<std::shared_ptr<R>> list;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string sub = Sprintf("%s[%d]", path, static_cast<int64_t>(i));
      if (j[i].is_null()) return Errorf("json: %s: empty entry, a server is expected", sub);
      auto record = std::make_shared<R>();
      if (Error err = Record(j[i], *record, sub, depth)) return err;
      list.push_back(std::move(record));
    }
    out = std::move(list);
    return {};
  }
};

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

template <class R>
Error Bind(const json& j, R& out, int depth) {
  try {
    return Reader().Record(j, out, "", depth);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace

Error FromJSON(const json& j, Config& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, Global& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, DBServer& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, CMServer& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, CMOption& out) { return Bind(j, out, 0); }
Error FromJSON(const json& j, SSHOption& out) { return Bind(j, out, 1); }

ordered_json ToJSON(const Config& config) { return Writer::Record(config, 0); }
ordered_json ToJSON(const Global& global) { return Writer::Record(global, 0); }
ordered_json ToJSON(const DBServer& server) { return Writer::Record(server, 0); }
ordered_json ToJSON(const CMServer& server) { return Writer::Record(server, 0); }
ordered_json ToJSON(const CMOption& option) { return Writer::Record(option, 0); }
ordered_json ToJSON(const SSHOption& option) { return Writer::Record(option, 1); }

Result<Config> ParseJSON(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  Config config;
  if (Error err = FromJSON(j, config)) return err;
  return config;
}

std::string DumpJSON(const Config& config) {
  return ToJSON(config).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace halyx::v1
