#include "curlhttp/libcurl.h"

#include <string>

namespace curlhttp::detail {
namespace {

// The run-time name of the libcurl the headers describe (Debian's libcurl4).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  LibCurl api{};
  errors::Error err;
};

Loaded Load() {
  Loaded out;
  // Lazy binding: of libcurl's own imports only those a request reaches are
  // looked up. Local: its symbols stay out of the program's namespace.
  void* lib = ::dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.err = errors::Errorf("libcurl: cannot load %s: %s", kSoname, why ? why : "unknown error");
    return out;
  }
  LibCurl& a = out.api;
  std::string missing;
  Bind(lib, "curl_global_init", a.global_init, missing);
  Bind(lib, "curl_easy_strerror", a.easy_strerror, missing);
  Bind(lib, "curl_easy_init", a.easy_init, missing);
  Bind(lib, "curl_easy_setopt", a.easy_setopt, missing);
  Bind(lib, "curl_easy_getinfo", a.easy_getinfo, missing);
  Bind(lib, "curl_easy_cleanup", a.easy_cleanup, missing);
  Bind(lib, "curl_share_init", a.share_init, missing);
  Bind(lib, "curl_share_setopt", a.share_setopt, missing);
  Bind(lib, "curl_share_cleanup", a.share_cleanup, missing);
  Bind(lib, "curl_multi_init", a.multi_init, missing);
  Bind(lib, "curl_multi_add_handle", a.multi_add_handle, missing);
  Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, missing);
  Bind(lib, "curl_multi_perform", a.multi_perform, missing);
  Bind(lib, "curl_multi_poll", a.multi_poll, missing);
  Bind(lib, "curl_multi_info_read", a.multi_info_read, missing);
  Bind(lib, "curl_multi_strerror", a.multi_strerror, missing);
  Bind(lib, "curl_multi_cleanup", a.multi_cleanup, missing);
  Bind(lib, "curl_slist_append", a.slist_append, missing);
  Bind(lib, "curl_slist_free_all", a.slist_free_all, missing);
  Bind(lib, "curl_version_info", a.version_info, missing);
  a.handle = lib;
  if (!missing.empty()) {
    out.err = errors::Errorf("libcurl: %s lacks %s", kSoname, missing);
    return out;  // the library stays loaded: nothing else may use it either
  }
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.err = errors::Errorf("libcurl initialisation: %s", a.easy_strerror(rc));
  }
  return out;
}

const Loaded& Once() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

errors::Result<const LibCurl*> LoadLibCurl() {
  const Loaded& l = Once();
  if (l.err) return errors::Fail(l.err);
  return &l.api;
}

const LibCurl& Curl() { return Once().api; }

}  // namespace curlhttp::detail
