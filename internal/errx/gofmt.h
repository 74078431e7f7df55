#pragma once
// Go's fmt formatting of the system's message texts ("%s", "%d", "%v", "%q", "%x",
// "%[2]s", "%*d", "%%"), including Go's marks for missing, extra and mistyped values
// ("%!s(MISSING)", "%!(EXTRA string=x)", "%!d(string=x)"). The texts come from the
// system's own tables and are copied as they stand; fmt is for our own formatting.

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/errx/error.h"

namespace halyx::errx {

std::string Sprintf(std::string_view format, const Args& args);

template <class... A>
requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Args> && ...))) std::string
    Sprintf(std::string_view format, A&&... values) {
  return Sprintf(format, Args{Arg(std::forward<A>(values))...});
}

// Go's strconv.Quote: a double-quoted text with backslash escapes.
std::string Quote(std::string_view s);

// An error whose message is the formatted text (Go's fmt.Errorf without %w).
template <class... A>
Error Errorf(std::string_view format, A&&... values) {
  return Error::New(Sprintf(format, std::forward<A>(values)...));
}

}  // namespace halyx::errx

namespace halyx {
using errx::Errorf;
using errx::Sprintf;
}  // namespace halyx
