#pragma once
// libcurl, loaded when the first outgoing call needs it rather than linked: it and the TLS, Kerberos, LDAP
// and SSH libraries it pulls in are over half of an idle server's resident memory, and a server may run for
// days before its first message. The header still gives the types and constants; the functions come from this
// table.

#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace net {

// The oldest release the client works with: CURLOPT_PROTOCOLS_STR came with it.
inline constexpr unsigned kCurlOldestVersion = 0x075500;  // 7.85.0

// The libcurl functions the HTTP client calls, taken from the loaded library.
struct CurlApi {
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_setopt) multiSetopt;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_wakeup) multiWakeup;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_timeout) multiTimeout;
  decltype(&curl_share_init) shareInit;
  decltype(&curl_share_cleanup) shareCleanup;
  decltype(&curl_share_setopt) shareSetopt;
};

// Loads `library` (a name for dlopen, normally kCurlLibrary of http_client.hpp), checks that it is at least
// kCurlOldestVersion, takes every function of CurlApi from it and runs its global set-up. Each name is loaded
// once per process and never unloaded; later calls give the same table, or the same message: what could not
// be opened, the missing function, the version found, or the failed set-up. Loading takes milliseconds, so it
// belongs on the client's own thread, never on an event loop. Thread-safe.
std::expected<const CurlApi*, std::string> loadCurl(std::string_view library);

}  // namespace net
