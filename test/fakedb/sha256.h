#pragma once
// SHA-256 and CRC-32 without a crypto library: the doubles link nothing but the C++
// runtime, so they run unchanged on every lab host.

#include <cstdint>
#include <string>

namespace fakedb {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(const std::string& data);

// CRC-32 (IEEE 802.3, zlib's) of `len` bytes.
uint32_t Crc32(const unsigned char* data, size_t len);

}  // namespace fakedb
