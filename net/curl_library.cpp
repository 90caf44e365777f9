#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

namespace net {
namespace {

using Loaded = std::expected<CurlApi, std::string>;

std::string versionText(unsigned number) {
  return std::to_string((number >> 16) & 0xFF) + "." + std::to_string((number >> 8) & 0xFF) + "." +
         std::to_string(number & 0xFF);
}

// Fills `slot` with the function `name` of `library`; false (and `missing` set) when it has none.
template <typename Function>
bool take(void* library, const char* name, Function& slot, std::string& missing) {
  void* found = ::dlsym(library, name);
  if (found == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<Function>(found);
  return true;
}

Loaded load(const std::string& name) {
  // Local: its symbols must not stand in for the same names in anything loaded later.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("could not load " + name + ": " + (why ? why : "unknown error"));
  }
  // Kept open once it works (the table points into it); given back when it turns out unusable.
  auto fail = [library](std::string why) {
    ::dlclose(library);
    return std::unexpected(std::move(why));
  };
  decltype(&curl_version_info) versionInfo = nullptr;
  decltype(&curl_global_init) globalInit = nullptr;
  std::string missing;
  if (!take(library, "curl_version_info", versionInfo, missing) ||
      !take(library, "curl_global_init", globalInit, missing))
    return fail(name + " has no " + missing);
  const curl_version_info_data* version = versionInfo(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < kCurlOldestVersion)
    return fail(name + " is version " + (version && version->version ? version->version : "unknown") + "; " +
                versionText(kCurlOldestVersion) + " or later is needed");

  CurlApi api{};
  bool complete = take(library, "curl_easy_init", api.easyInit, missing) &&
                  take(library, "curl_easy_cleanup", api.easyCleanup, missing) &&
                  take(library, "curl_easy_setopt", api.easySetopt, missing) &&
                  take(library, "curl_easy_getinfo", api.easyGetinfo, missing) &&
                  take(library, "curl_easy_strerror", api.easyStrerror, missing) &&
                  take(library, "curl_slist_append", api.slistAppend, missing) &&
                  take(library, "curl_slist_free_all", api.slistFreeAll, missing) &&
                  take(library, "curl_multi_init", api.multiInit, missing) &&
                  take(library, "curl_multi_cleanup", api.multiCleanup, missing) &&
                  take(library, "curl_multi_setopt", api.multiSetopt, missing) &&
                  take(library, "curl_multi_add_handle", api.multiAddHandle, missing) &&
                  take(library, "curl_multi_remove_handle", api.multiRemoveHandle, missing) &&
                  take(library, "curl_multi_perform", api.multiPerform, missing) &&
                  take(library, "curl_multi_poll", api.multiPoll, missing) &&
                  take(library, "curl_multi_wakeup", api.multiWakeup, missing) &&
                  take(library, "curl_multi_info_read", api.multiInfoRead, missing) &&
                  take(library, "curl_multi_timeout", api.multiTimeout, missing) &&
                  take(library, "curl_share_init", api.shareInit, missing) &&
                  take(library, "curl_share_cleanup", api.shareCleanup, missing) &&
                  take(library, "curl_share_setopt", api.shareSetopt, missing);
  if (!complete) return fail(name + " has no " + missing);

  // Once per library and never undone: curl_global_cleanup would have to wait for every client's end, and
  // the process's end frees it all anyway.
  if (CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(name + ": global set-up failed: " + api.easyStrerror(code));
  return api;
}

}  // namespace

std::expected<const CurlApi*, std::string> loadCurl(std::string_view library) {
  // Loading under the lock: a second client starting meanwhile waits for the same result instead of setting
  // the library up a second time (curl_global_init must not run twice at once).
  static std::mutex mutex;
  static std::map<std::string, Loaded, std::less<>> loaded;  // entries never move nor go
  std::lock_guard lock(mutex);
  auto found = loaded.find(library);
  if (found == loaded.end()) {
    std::string name(library);
    found = loaded.emplace(name, load(name)).first;
  }
  if (!found->second) return std::unexpected(found->second.error());
  return &*found->second;
}

}  // namespace net
