#pragma once
// The raw table of compiled-in files that the build generates (embeds_data.cpp); read only
// through embeds.h. Rows come in the build's file order; the readers index them.

#include <cstddef>

namespace halyx::embeds::internal {

struct RawFile {
  const char* path;   // relative, "/"-separated, from the tree's top ("profile/os/...")
  const char* begin;  // file bytes, constant for the life of the process
  const char* end;
};

extern const RawFile kRawFiles[];
extern const std::size_t kRawFileCount;

}  // namespace halyx::embeds::internal
