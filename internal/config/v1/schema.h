#pragma once
// Private to the package: one table per record naming each stored field, its key in each
// format and its omission rule, in the order the fields are written. The YAML and JSON
// readers and writers are driven by these tables, so both formats always agree on the
// field order.

#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/v1/config.h"

namespace halyx::v1::schema {

enum class Omit {
  kNever,      // always written
  kWhenEmpty,  // omitted when empty, in both formats
  kYAMLOnly,   // omitted when empty in YAML, always written in JSON
  kJSONOnly,   // omitted when empty in JSON, always written in YAML
};

template <class R>
using Member = std::variant<std::string R::*, int64_t R::*, bool R::*, Duration R::*, Time R::*,
                            std::vector<std::string> R::*, std::map<std::string, std::string> R::*,
                            SSHOptionPtr R::*, CMOptionPtr R::*, GlobalPtr R::*,
                            std::vector<DBServerPtr> R::*, std::vector<CMServerPtr> R::*>;

template <class R>
struct Field {
  std::string_view yaml;
  std::string_view json;
  Omit omit;
  Member<R> member;
  bool secret = false;  // a password: stored files hold it only in the encrypted form
};

template <class R>
const std::vector<Field<R>>& Fields();

template <class R>
constexpr std::string_view RecordName();
template <>
constexpr std::string_view RecordName<Config>() {
  return "Config";
}
template <>
constexpr std::string_view RecordName<Global>() {
  return "Global";
}
template <>
constexpr std::string_view RecordName<DBServer>() {
  return "DBServer";
}
template <>
constexpr std::string_view RecordName<CMServer>() {
  return "CMServer";
}
template <>
constexpr std::string_view RecordName<CMOption>() {
  return "CMOption";
}
template <>
constexpr std::string_view RecordName<SSHOption>() {
  return "SSHOption";
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
                std::is_same_v<T, std::map<std::string, std::string>> ||
                std::is_same_v<T, std::vector<DBServerPtr>> ||
                std::is_same_v<T, std::vector<CMServerPtr>>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else {
    return v == nullptr;
  }
}

inline bool OmittedInYAML(Omit o, bool empty) {
  return empty && (o == Omit::kWhenEmpty || o == Omit::kYAMLOnly);
}
inline bool OmittedInJSON(Omit o, bool empty) {
  return empty && (o == Omit::kWhenEmpty || o == Omit::kJSONOnly);
}

}  // namespace halyx::v1::schema
