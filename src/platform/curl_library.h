// libcurl, loaded the first time an update is fetched or an FTP server is
// reached. Linked in, it and the two dozen libraries it pulls (TLS, Kerberos,
// LDAP, SSH, IDN) were mapped and relocated at every start of every process,
// though most runs of the application, and nearly every run of the headless
// host, never use the network.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace tx::platform {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, or the loader's text when it cannot be loaded (then it
// is tried again on the next call). Safe to call from any thread.
Result<const CurlLibrary*> curl_library();

}  // namespace tx::platform
