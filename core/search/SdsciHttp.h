// The one routine through which the secure search makes an HTTP(S) request
// to a device server (libcurl easy interface, one handle per request).
#pragma once

#include <cstddef>
#include <string>

namespace corvane::search {

enum SdscHttpMethod { kSdscGet = 0, kSdscPost = 1, kSdscPut = 2, kSdscDelete = 3, kSdscPatch = 4 };

// libcurl's global state; 1, or -1 when libcurl fails. Harmless to repeat.
int sdsc_HttpInit();

// One complete request. 1: the transfer completed, the body (zero-terminated)
// fits `capacity` and contains the device API's envelope; `status` holds the
// HTTP status. -1: bad parameters (nothing sent) or no transfer handle. -2: the
// transfer failed or timed out, the body does not fit, or has no envelope (the
// buffer then holds the body received).
int sdsc_HttpRequest(int method, const char* url, int followRedirects, const char* header1,
                     const char* header2, const char* body, char* buffer, size_t capacity, long* status);

// Where the request handles keep their cookies: $XDG_CACHE_HOME/Corvane/cookies.txt
// (default ~/.cache). "" when no home directory is known.
std::string sdscCookieFile();

}  // namespace corvane::search
