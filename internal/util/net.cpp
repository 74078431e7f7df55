/*
 * Tests and normalises address texts and reads the machine's own addresses. IsIPv4 is a parser
 * written by hand. IsIPv6 and CanonicalIP rely on inet_pton and inet_ntop, so SameIP compares
 * addresses by their binary value rather than by their spelling. InterfaceAddrs turns the
 * getifaddrs list into texts in those same canonical forms. That is why GetLocalIP and IsLocalIP
 * can match those texts with IsIPv4, IsLoopbackIP and plain text equality. GetLocalIP keeps its
 * answer in a function-local cache guarded by a mutex.
 */
#include "internal/util/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/errx/gofmt.h"

namespace halyx::util {

bool IsIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    // An empty part catches "1..2.3", a leading "." and a trailing "."; a part longer than one
    // digit that starts with '0' catches "01" and "00000000000000000001" alike.
    if (len == 0 || (len > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) break;
    // A fourth part must end the text, so "1.2.3.4.5" fails here rather than at the final count.
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool IsIPv6(std::string_view text) {
  // Over-long texts are refused before the copy; the copy gives inet_pton the NUL-terminated
  // string it needs.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  in6_addr addr;
  return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

std::string CanonicalIP(std::string_view host) {
  if (!IsIPv6(host)) return std::string(host);
  in6_addr addr{};
  const std::string text(host);
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    in_addr v4;
    std::memcpy(&v4, addr.s6_addr + 12, sizeof v4);
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) return buf;
    return text;
  }
  if (inet_ntop(AF_INET6, &addr, buf, sizeof buf) != nullptr) return buf;
  return text;
}

bool SameIP(std::string_view a, std::string_view b) {
  // The direct comparison skips parsing when the texts already match; names and IPv4 texts pass
  // through CanonicalIP unchanged, so they match only byte for byte.
  return a == b || CanonicalIP(a) == CanonicalIP(b);
}

bool IsLoopbackIP(std::string_view ip) {
  // For IPv6 only the exact compressed "::1" counts, which is the form InterfaceAddrs produces.
  if (ip == "::1") return true;
  return IsIPv4(ip) && ip.substr(0, 4) == "127.";
}

Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // getifaddrs sets errno on failure, and its message text goes into the Internal error.
    return errx::Internal(Errorf("route ip+net: %s", std::strerror(errno)));
  }
  std::vector<std::string> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address, and families other than IPv4 and IPv6, add nothing to the
    // result.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        in_addr v4;
        std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, sizeof v4);
        if (inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) out.emplace_back(buf);
      } else if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
  }
  // The list is freed only after every text has been copied into `out`.
  freeifaddrs(list);
  return out;
}

Result<std::string> GetLocalIP() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard<std::mutex> lock(mu);
  // An empty cache means no earlier call found an address, so the interfaces are listed again;
  // once an address has been found it is returned without listing them.
  if (!cached.empty()) return cached;
  auto addrs = InterfaceAddrs();
  if (!addrs.ok()) return addrs.error();
  for (const auto& ip : *addrs) {
    // The first non-loopback IPv4 address in system order wins; IPv6 addresses are skipped.
    if (IsIPv4(ip) && !IsLoopbackIP(ip)) {
      cached = ip;
      break;
    }
  }
  return cached;
}

Result<bool> IsLocalIP(std::string_view host) {
  // These two texts are accepted without listing interfaces, so they succeed even when getifaddrs
  // would fail.
  if (host == "127.0.0.1" || host == "localhost") return true;
  auto addrs = InterfaceAddrs();
  if (!addrs.ok()) return addrs.error();
  for (const auto& ip : *addrs) {
    if (!IsLoopbackIP(ip) && ip == host) return true;
  }
  return false;
}

}  // namespace halyx::util
