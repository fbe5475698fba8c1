// libcurl, loaded the first time an update is fetched. Linked in, it and the
// two dozen libraries it pulls (TLS, Kerberos, LDAP, SSH, IDN) were mapped and
// relocated at every start of every process, though most runs of the
// application, and nearly every run of the headless host, never download.
#pragma once

#include <curl/curl.h>

namespace tx::config {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// The loaded library, or null when it cannot be loaded (then it is tried
// again on the next call). Safe to call from any thread.
const CurlLibrary* curl_library();

}  // namespace tx::config
