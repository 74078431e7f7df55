#pragma once
// Address tests and the service machine's own addresses.
//
// `GetLocalIP` finds the first non-loopback IPv4 address of the machine's interfaces (an
// IPv4 address held in IPv6 form counts) once, under a lock, and keeps it for the life of
// the process; when none qualifies it gives "" and the next call asks again.
//
// Thread safety: every function may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::util {

// Four "."-separated decimal parts 0..255, digits only, no leading zero ("0" alone is
// allowed).
bool IsIPv4(std::string_view text);
// A textual IPv6 address (no zone, no brackets), as inet_pton reads it.
bool IsIPv6(std::string_view text);
// Whether two texts name one address (their CanonicalIP): IPv6 addresses compare by value
// ("fd00:0:0:0:0:0:0:12" is "fd00::12"), an IPv4-mapped one as its IPv4 address, anything
// else as text.
bool SameIP(std::string_view a, std::string_view b);

// One text per address value, so that spellings of one address compare equal: an IPv6
// address in its compressed form, an IPv4-mapped one ("::ffff:10.0.0.1") as the IPv4 address;
// anything else (an IPv4 address, a name) as it is.
std::string CanonicalIP(std::string_view host);

Result<std::string> GetLocalIP();
// True at once for "127.0.0.1" and "localhost"; otherwise true when `host` equals the text
// form of a non-loopback address of the machine (IPv4 or IPv6).
Result<bool> IsLocalIP(std::string_view host);

// The machine's interface addresses in the order the system lists them, as texts (IPv4
// dotted, including IPv4-in-IPv6; IPv6 compressed, without zone). Failing to list them is
// an errx::Internal error.
Result<std::vector<std::string>> InterfaceAddrs();
// True for 127.0.0.0/8 and ::1 (texts as InterfaceAddrs gives them).
bool IsLoopbackIP(std::string_view ip);

}  // namespace halyx::util
