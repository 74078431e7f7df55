#pragma once
// The documentation records of the configuration records (`Doc` of Config, Global,
// DBServer, CMServer, CMOption and SSHOption): field descriptions, shown types,
// since-versions, allowed values and examples. Nothing in the service renders them.
//
// Thread safety: each record's documentation is built once, on first use, and read-only
// afterwards.

#include "internal/config/encoder/doc.h"
#include "internal/config/v1/config.h"
#include "internal/config/v1/schema.h"

namespace halyx::encoder {

// The documented fields of each record are those of its stored-format table, by YAML key.
// Visible wherever examples are filled, so every use sees the same specialisations.
template <class R>
struct SchemaFields {
  template <class F>
  static void Visit(R& r, F&& f) {
    for (const auto& field : v1::schema::Fields<R>()) {
      std::visit([&](auto member) { f(field.yaml, r.*member); }, field.member);
    }
  }
};
template <>
struct RecordFields<v1::Config> : SchemaFields<v1::Config> {};
template <>
struct RecordFields<v1::Global> : SchemaFields<v1::Global> {};
template <>
struct RecordFields<v1::DBServer> : SchemaFields<v1::DBServer> {};
template <>
struct RecordFields<v1::CMServer> : SchemaFields<v1::CMServer> {};
template <>
struct RecordFields<v1::CMOption> : SchemaFields<v1::CMOption> {};
template <>
struct RecordFields<v1::SSHOption> : SchemaFields<v1::SSHOption> {};

}  // namespace halyx::encoder

namespace halyx::v1 {

// Builds all six documentation records (start-up calls it so no request pays for it).
void BuildDocs();

}  // namespace halyx::v1
