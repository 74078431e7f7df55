#pragma once
// Private to the package: one table per record naming each stored field, its key in each
// format and its omission rule, in the order the fields are written. The YAML and JSON
// readers and writers are driven by these tables, so both formats always agree on the
// field order.

#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/v1/config.h"
#include "internal/errx/gofmt.h"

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

// Calls `f` with every field marked secret of `r` (const or not) and, with `descend`, of
// every record it holds: server lists, sections and the SSH logins along their jump-host
// chains. A chain longer than anything read (kMaxProxyDepth jump hosts; one made in memory
// may even loop) ends the walk with an error. The first error of `f` ends the walk too.
// `logins` counts the SSH logins above `r` on its chain.
template <class R, class F>
Error ForEachSecret(R& r, F& f, bool descend = true, int logins = 0) {
  using Rec = std::remove_const_t<R>;
  if constexpr (std::is_same_v<Rec, SSHOption>) {
    if (++logins > kMaxProxyDepth + 1) {
      return Errorf("ssh option: jump hosts nested deeper than %d levels",
                    static_cast<int64_t>(kMaxProxyDepth));
    }
  }
  for (const Field<Rec>& field : Fields<Rec>()) {
    Error err;
    std::visit(
        [&](auto member) {
          auto& v = r.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (field.secret) err = f(v);
          } else if constexpr (std::is_same_v<T, SSHOptionPtr> || std::is_same_v<T, CMOptionPtr> ||
                               std::is_same_v<T, GlobalPtr>) {
            if (descend && v) err = ForEachSecret(*v, f, true, logins);
          } else if constexpr (std::is_same_v<T, std::vector<DBServerPtr>> ||
                               std::is_same_v<T, std::vector<CMServerPtr>>) {
            for (const auto& item : v) {
              if (descend && item && !err) err = ForEachSecret(*item, f, true, logins);
            }
          }
        },
        field.member);
    if (err) return err;
  }
  return {};
}

inline bool OmittedInYAML(Omit o, bool empty) {
  return empty && (o == Omit::kWhenEmpty || o == Omit::kYAMLOnly);
}
inline bool OmittedInJSON(Omit o, bool empty) {
  return empty && (o == Omit::kWhenEmpty || o == Omit::kJSONOnly);
}

}  // namespace halyx::v1::schema
