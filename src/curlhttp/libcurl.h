// libcurl, loaded the first time a client is made rather than when the
// program starts. libcurl brings some thirty shared libraries of its own
// (TLS, Kerberos, LDAP, IDN, HTTP/2, compression); mapping and relocating
// them took most of the start-up of commands that never make a request
// (printing the version, answering from a cache). Only this package calls
// libcurl, and only through the table below.
#pragma once

#include <curl/curl.h>
#include <dlfcn.h>

#include <string>

#include "errors/errors.h"

namespace curlhttp::detail {

// The functions of libcurl that the client calls, under their libcurl
// names without the "curl_" prefix.
struct LibCurl {
  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
  // libcurl's own handle, for the functions of the libraries it brought
  // (its TLS library: trust_store.h).
  void* handle;
};

// Binds fn to the function name of the loaded library lib; the first name
// not found is put in missing.
template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

// Loads libcurl and runs its global initialisation, once per process; the
// table, or why libcurl cannot be used (the same answer on every call).
errors::Result<const LibCurl*> LoadLibCurl();

// The loaded table. Only for code that runs after LoadLibCurl succeeded
// (every client comes from NewClient, which loads it).
const LibCurl& Curl();

}  // namespace curlhttp::detail
