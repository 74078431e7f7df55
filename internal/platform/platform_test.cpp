/*
 * Tests the arch normalizer, profile validation and defaults, the vendor keys, the YAML decoders
 * and the fixed registry tables. Each case group runs in a loop under `SCOPED_TRACE`, so a failure
 * shows which input broke. The decode tests pin exact error texts, including their 1-based line
 * numbers, so any change to the message formats in the decoders must be matched here.
 */
#include "internal/platform/platform.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "internal/errx/errx.h"

namespace halyx::platform {
namespace {

TEST(NormalizeArch, AcceptsFourNames) {
  const std::pair<const char*, const char*> ok[] = {
      {"amd64", "x86_64"}, {"x86_64", "x86_64"}, {"arm64", "arm64"}, {"aarch64", "arm64"}};
  for (const auto& [in, want] : ok) {
    SCOPED_TRACE(in);
    auto got = NormalizeArch(in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  // These cover case sensitivity ("X86_64"), the empty text and two foreign architectures. All
  // must map to the same coded error.
  for (const char* bad : {"ppc64le", "X86_64", "", "i686"}) {
    SCOPED_TRACE(bad);
    auto got = NormalizeArch(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errx::Is(got.error(), errx::ErrUnknownCPUArch));
    // The message carries the coded prefix followed by the raw input, so the empty-input case ends
    // right after the colon and space.
    EXPECT_EQ(got.error().Message(), std::string("[HALYX-4015] unknown cpu arch: ") + bad);
  }
}

TEST(OSProfile, ValidateNamesTheFirstEmptyField) {
  OSProfile p{.OSID = "a", .MajorVersion = "1", .Arch = "arm64", .PkgManager = "rpm"};
  EXPECT_TRUE(p.Validate().ok());
  struct Case {
    std::string OSProfile::*field;
    const char* text;
  };
  const Case cases[] = {{&OSProfile::OSID, "the 'os_id' should not empty"},
                        {&OSProfile::MajorVersion, "the 'major_version' should not empty"},
                        {&OSProfile::Arch, "the 'arch' should not empty"},
                        {&OSProfile::PkgManager, "the 'pkg_manager' should not empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from the valid profile and blanking one field at a time isolates each check. Each
    // case then names exactly that field.
    OSProfile q = p;
    q.*c.field = "";
    EXPECT_EQ(q.Validate().Message(), c.text);
  }
  OSProfile empty;
  // With every field empty, the first entry of the check order, os_id, is the one reported.
  EXPECT_EQ(empty.Validate().Message(), "the 'os_id' should not empty");
}

TEST(OSProfile, SetRequiresFillsOnlyEmptyLists) {
  Requires defaults{{{"flex", "2.5.31", consts::MsgLevel::Warning, ""}},
                    {{"lsof", "", consts::MsgLevel::Abnormal, ""}}};
  OSProfile p;
  // The profile's own tool list is non-empty, so it must survive while the empty software list
  // takes the default.
  p.RequiredTools = {{"own", "", consts::MsgLevel::Warning, "pkg"}};
  p.SetRequires(defaults);
  ASSERT_EQ(p.RequiredSoftwares.size(), 1u);
  EXPECT_EQ(p.RequiredSoftwares[0].Name, "flex");
  ASSERT_EQ(p.RequiredTools.size(), 1u);
  EXPECT_EQ(p.RequiredTools[0].Name, "own");
}

TEST(AvailableVendor, KeysReadAnEmptyCPUAsCommon) {
  AvailableVendor row{"kylin", "arm64", "", {}};
  EXPECT_EQ(row.DBKey(), "kylin-arm64-common");
  // The key reads the empty CPU as "common" without writing it back into the row.
  EXPECT_EQ(row.CPU, "");
  row.CPU = "Phytium";
  EXPECT_EQ(row.DBKey(), "kylin-arm64-Phytium");
  EXPECT_EQ(row.TavrixKey(), "kylin-arm64");
}

TEST(Decode, OSProfileFieldsAndTolerance) {
  // The input exercises tolerance: `pretty_name: ~` is null and stays "", while `extra` and `more`
  // are unknown keys that are ignored. The number 7 and the 7.9 inside the list are read back as
  // texts.
  auto node = YAML::Load(
      "seq_id: 1007010\nos_id: centos\nmajor_version: 7\narch: x86_64\npretty_name: ~\n"
      "test_versions: [\"7.6\", 7.9]\npkg_manager: rpm\nextra: {a: 1}\n"
      "available_vendor: {os: CentOS, arch: x86_64, cpu: Phytium, pkgs: {'3.0.3': {url: u, "
      "plugin: {plugin_map: {a: b}}}}}\n"
      "required_tools: [{name: t, version: '1', level: 3, pkg_name: p, more: x}]\n");
  auto p = DecodeOSProfile(node);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->SeqID, 1007010);
  EXPECT_EQ(p->MajorVersion, "7");
  EXPECT_EQ(p->PrettyName, "");
  EXPECT_EQ(p->TestVersions, (std::vector<std::string>{"7.6", "7.9"}));
  EXPECT_EQ(p->AV.CPU, "Phytium");
  ASSERT_TRUE(p->AV.Pkgs.count("3.0.3"));
  ASSERT_TRUE(p->AV.Pkgs["3.0.3"].Plugin.has_value());
  EXPECT_EQ(p->AV.Pkgs["3.0.3"].Plugin->PluginMap.at("a"), "b");
  ASSERT_EQ(p->RequiredTools.size(), 1u);
  // The decoded level 3 is expected to equal `MsgLevel::Abnormal`.
  EXPECT_EQ(p->RequiredTools[0].Level, consts::MsgLevel::Abnormal);
  EXPECT_EQ(p->RequiredTools[0].PkgName, "p");
  EXPECT_TRUE(p->RequiredSoftwares.empty());
  // A software without level keeps the unset grade 0 rather than passing as OK.
  auto bare = DecodeRequires(YAML::Load("softwares: [{name: x}]"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(static_cast<int>(bare->Softwares.at(0).Level), 0);
}

TEST(Decode, WrongKindsAreErrorsWithTheirLine) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"seq_id: 1.5", "yaml: line 1: cannot decode \"1.5\" into the integer \"seq_id\""},
      {"os_id: [a]", "yaml: line 1: cannot decode a list into a text of \"os_id\""},
      {"a: 1\ntest_versions: {x: y}",
       "yaml: line 2: cannot decode a mapping into a list of texts of \"test_versions\""},
      {"required_softwares: [{level: high}]",
       "yaml: line 1: cannot decode \"high\" into the integer \"level\""},
      {"required_softwares: {name: x}",
       "yaml: line 1: cannot decode a mapping into a list of \"required_softwares\""},
      {"available_vendor: [x]", "yaml: line 1: cannot decode a list into a repository row"},
      {"available_vendor: {pkgs: [x]}",
       "yaml: line 1: cannot decode a list into a mapping of versions of \"pkgs\""},
      {"'x'", "yaml: line 1: cannot decode a scalar into an OS profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = DecodeOSProfile(YAML::Load(c.yaml));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.want);
  }
  EXPECT_FALSE(DecodeAvailableVendors(YAML::Load("{os: x}")).ok());
  // An empty document loads as a null node, which the list decoder treats as zero rows.
  EXPECT_TRUE(DecodeAvailableVendors(YAML::Load("")).ok());
  EXPECT_FALSE(DecodeRequires(YAML::Load("[1]")).ok());
}

TEST(NewRegistry, FixedTables) {
  Registry r = NewRegistry();
  EXPECT_TRUE(r.OSProfiles.empty());
  ASSERT_EQ(r.DBTypes.size(), 3u);
  EXPECT_EQ(r.DBTypes.at("Vorelin").BinaryName, "vorelin");
  EXPECT_EQ(r.DBTypes.at("Vorelin").Versions.front(), "3.1.0");
  EXPECT_EQ(r.DBTypes.at("Vorelin").Versions.back(), "2.0.0");
  EXPECT_EQ(r.DBTypes.at("openGauss").BinaryName, "gaussdb");
  EXPECT_EQ(r.DBTypes.at("Zyndar").Versions, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(r.CPUModels.size(), 7u);
  EXPECT_EQ(r.CPUModels.at("Phythium-ARM64"), "Phytium");
  EXPECT_EQ(r.CPUModels.at("Cortex-ARM64"), "Phytium");
  EXPECT_EQ(r.CPUModels.at("Hygon-x64"), "common");
  // Converting through `ordered_json` uses the `to_json` overload for each map value and keeps
  // insertion order, so the dump text is stable.
  nlohmann::ordered_json j = r.DBTypes;
  EXPECT_EQ(j["Zyndar"].dump(), R"({"product_name":"Zyndar","versions":["1.1.0"]})");
}

}  // namespace
}  // namespace halyx::platform
