#pragma once
// Random texts for names (not secrets: the generator is seeded with the time).
//
// Thread safety: any thread; the process generator is locked.

#include <cstdint>
#include <string>

namespace halyx::util {

// `length` characters (none for a length below 1). The first is always one of the 52
// ASCII letters; the others come from the alphabet of `kind`: 1 the letters, 2 digits and
// letters (62), any other kind digits, letters and "+=-@#~,.[]()!%^*$" (79).
std::string RandomString(int length, int kind);
// A random pronounceable lower-case word of 6 to 9 letters that contains no word of the
// block list.
std::string RandomClusterName();
// A uniform number in [0, bound) (bound > 0) from the process generator.
uint64_t RandomUint(uint64_t bound);

}  // namespace halyx::util
