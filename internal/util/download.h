#pragma once
// Downloads over HTTP and HTTPS with libcurl.
//
// `DownloadFile` fetches `url` with GET (redirects followed, at most 10; TLS peers
// verified) into a temporary file beside `destination` and renames it there only when the
// whole body arrived with status 200; a failed or cancelled download leaves nothing at the
// destination (a file already there stays as it was). The end of `ctx` aborts the transfer
// within about a second. Errors: 4008 for a URL that cannot be parsed, 50203 when the file
// cannot be created, 506001 when the request fails or the status is not 200 (with the
// status text, "404 Not Found"), 506002 when the body fails or is cut short, the
// context's end included. While progress bars are on (the console switch), the body is
// shown through a bar named by the URL path's last element and sized by the answer's
// length.
//
// Thread safety: any thread; calls share nothing.

#include <string>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::util {

Error DownloadFile(const Context& ctx, const std::string& url, const std::string& destination);

}  // namespace halyx::util
