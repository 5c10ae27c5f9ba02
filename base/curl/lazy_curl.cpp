// The libcurl functions the programs call, each loading libcurl on the
// first call of any of them and passing the call on. Linked as a needed
// library, libcurl brought some twenty more with it (GnuTLS, Kerberos,
// LDAP, SASL, libssh2, RTMP, ...) whose loading, relocation and
// constructors kept 4 MB resident in a daemon that may never make an
// outbound request. A program whose libcurl cannot be loaded still starts:
// each call fails as libcurl fails on a handle it could not create, and the
// reason is logged once.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "base/log.h"

namespace {

struct Api {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  void (*free)(void*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
  bool loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

Api load() {
  Api a;
  // The library's own name and ABI version, from the loader's usual search
  // path; never a path from the configuration or a request.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    harbell::log::error("cannot load libcurl: outbound HTTP requests fail",
                        {{"error", std::string(why != nullptr ? why : "unknown error")}});
    return a;
  }
  bool all = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
             bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_perform", a.easy_perform) &&
             bind(lib, "curl_easy_cleanup", a.easy_cleanup) && bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
             bind(lib, "curl_easy_strerror", a.easy_strerror) && bind(lib, "curl_slist_append", a.slist_append) &&
             bind(lib, "curl_slist_free_all", a.slist_free_all) && bind(lib, "curl_free", a.free) &&
             bind(lib, "curl_url", a.url) && bind(lib, "curl_url_cleanup", a.url_cleanup) &&
             bind(lib, "curl_url_set", a.url_set) && bind(lib, "curl_url_get", a.url_get) &&
             bind(lib, "curl_url_strerror", a.url_strerror);
  if (!all) {
    harbell::log::error("cannot load libcurl: outbound HTTP requests fail",
                        {{"error", std::string("libcurl.so.4 lacks a function this program calls")}});
    return Api{};
  }
  a.loaded = true;
  return a;
}

// Loaded once, by whichever thread calls first; read-only afterwards.
const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& a = api();
  return a.loaded ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Api& a = api();
  return a.loaded ? a.easy_init() : nullptr;
}

// libcurl reads the value by the option's type, which its number encodes;
// it is passed on read the same way.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  const Api& a = api();
  if (!a.loaded || h == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = a.easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a.easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Api& a = api();
  return a.loaded ? a.easy_perform(h) : CURLE_BAD_FUNCTION_ARGUMENT;
}

void curl_easy_cleanup(CURL* h) {
  const Api& a = api();
  if (a.loaded) a.easy_cleanup(h);
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  const Api& a = api();
  if (!a.loaded || h == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a.easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  const Api& a = api();
  return a.loaded ? a.easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Api& a = api();
  return a.loaded ? a.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Api& a = api();
  if (a.loaded) a.slist_free_all(list);
}

void curl_free(void* p) {
  const Api& a = api();
  if (a.loaded) a.free(p);
}

CURLU* curl_url(void) {
  const Api& a = api();
  return a.loaded ? a.url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  const Api& a = api();
  if (a.loaded) a.url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  const Api& a = api();
  return a.loaded ? a.url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  const Api& a = api();
  if (!a.loaded) {
    if (part != nullptr) *part = nullptr;
    return CURLUE_BAD_HANDLE;
  }
  return a.url_get(u, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  const Api& a = api();
  return a.loaded ? a.url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
