#pragma once
// The version record of an installed database ("version.yml" of a stored cluster and the
// version route's answer): vendor, version, build number and commit id. The keys
// "vendor", "version", "number" and "commit_id" serve in YAML and JSON alike.
//
// Thread safety: a plain value; the functions are pure.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errx/error.h"

namespace halyx::dbversion {

struct VersionCfg {
  std::string Vendor;    // "vendor", the product's name
  std::string Version;   // "version", dot-separated numbers such as 3.0.3
  std::string Number;    // "number", the build number
  std::string CommitID;  // "commit_id", the source commit of the build

  // True when the version has at least two dot parts and the second, read as a decimal
  // integer, is above 0 (3.1.0 is a preview, 3.0.3 is not).
  bool IsPreview() const;
  // "vendor-version,number,commit_id".
  std::string LineStr() const;
  // Nothing when all four fields are equal, else "version not equal, (%s) != (%s)".
  Error MustEqual(const VersionCfg& other) const;

  // The record's version against `v`; "parse version: %s: ..." when either is no version.
  Result<bool> Equal(std::string_view v) const;
  Result<bool> GreaterThan(std::string_view v) const;
  Result<bool> GreaterThanOrEqual(std::string_view v) const;
  Result<bool> LessThan(std::string_view v) const;
  Result<bool> LessThanOrEqual(std::string_view v) const;

  bool operator==(const VersionCfg&) const = default;
};

// A block-style YAML document with the four keys in order.
std::string ToYAML(const VersionCfg& cfg);
// Reads a YAML document; missing keys stay empty, unknown keys are ignored, a key that is
// not a plain value (a list, a map) or a document that is not a map is an error.
Result<VersionCfg> FromYAML(std::string_view text);

// {"vendor", "version", "number", "commit_id"} in that order.
nlohmann::ordered_json ToJSON(const VersionCfg& cfg);

}  // namespace halyx::dbversion
