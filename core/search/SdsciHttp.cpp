/*
 * Sends one HTTP request per call through a fresh libcurl easy handle: the method is chosen by
 * index, connect and total times are bounded, the device certificate is not checked, and cookies
 * are kept in a jar under the user's cache directory. collectBody gathers the body in a string,
 * and only then is it copied into the caller's buffer, so a body that is too long is refused whole
 * rather than cut. sdsc_HttpInit sets up libcurl's global state and is meant to run before the
 * first request.
 */
#include "search/SdsciHttp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace corvane::search {

namespace {

// Indexed by the SdscHttpMethod value, so the order must match the enum: kSdscGet 0 gives "GET"
// and kSdscPatch 4 gives "PATCH".
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
// A body without this text is refused even when the transfer itself worked.
constexpr const char* kEnvelope = "{\"data\":";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/99.0.4844.51 Safari/537.36";
constexpr long kConnectSeconds = 3;
// A device that accepts and then never answers must not hold the caller.
constexpr long kTotalSeconds = 10;

struct CurlFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    size_t n = size * count;
    // Returning anything other than size * count makes libcurl stop, so the 0 below is returned
    // only when the string cannot grow.
    try {
        body->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl abandons the transfer
    }
    return n;
}

bool makePrivateDir(const std::string& path) {
    // An existing entry counts as success whatever its mode.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Creates the cookie file with mode 0600 before libcurl first writes it, so
// that the jar never becomes readable by others.
void prepareCookieFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the final path component; when the file cannot be
    // opened, the request goes on without this step.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        // open applies 0600 only when it creates the file, so fchmod also narrows a file that
        // already exists.
        fchmod(fd, 0600);
        close(fd);
    }
}

}  // namespace

std::string sdscCookieFile() {
    std::string cache;
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    // XDG_CACHE_HOME is used only when it is absolute; a relative value falls back to HOME.
    if (xdg && xdg[0] == '/') cache = xdg;
    else if (home && home[0]) cache = std::string(home) + "/.cache";
    else return "";
    // Both levels are created with mode 0700; if either fails the result is "", and the request
    // then runs without cookies.
    if (!makePrivateDir(cache) || !makePrivateDir(cache + "/Corvane")) return "";
    return cache + "/Corvane/cookies.txt";
}

int sdsc_HttpInit() { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 1 : -1; }

int sdsc_HttpRequest(int method, const char* url, int followRedirects, const char* header1,
                     const char* header2, const char* body, char* buffer, size_t capacity, long* status) {
    // method must lie in the enum's range because it indexes kMethods.
    if (method < kSdscGet || method > kSdscPatch || !url || !url[0] ||
        (followRedirects != 0 && followRedirects != 1) || !buffer || capacity == 0 || !status)
        return -1;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return -1;
    CURL* h = curl.get();
    std::string received;
    std::string cookies = sdscCookieFile();
    if (!cookies.empty()) prepareCookieFile(cookies);
    std::unique_ptr<curl_slist, CurlFree> headers;
    // curl_slist_append returns the head of the grown list, or null and leaves the old list
    // intact. Releasing and then resetting the owner to that head means the list is freed once,
    // and after a failure the old list is still freed on return.
    for (const char* line : {header1, header2}) {
        if (!line || !line[0]) continue;
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (!grown) return -1;
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, kMethods[method]);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalSeconds);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, static_cast<long>(followRedirects));
    // A URL without a scheme, such as the bare address plus path used for device requests, is
    // fetched over HTTPS.
    curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    if (!cookies.empty()) {
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, cookies.c_str());
        curl_easy_setopt(h, CURLOPT_COOKIEJAR, cookies.c_str());
    }
    // Caps the negotiated TLS version at 1.2.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_MAX_TLSv1_2);
    // Devices ship self-signed certificates, and the search only reads their
    // self-description, so the certificate and name are not checked.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

    if (curl_easy_perform(h) != CURLE_OK) return -2;
    // One byte is kept for the terminating zero: a capacity of 4096 allows at most 4095 body
    // bytes.
    if (received.size() > capacity - 1) return -2;
    // The copy happens before the envelope check, so a body refused for lacking the envelope still
    // lands in the buffer.
    memcpy(buffer, received.c_str(), received.size() + 1);
    if (received.find(kEnvelope) == std::string::npos) return -2;
    // status is written only on this success path.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    return 1;
}

}  // namespace corvane::search
