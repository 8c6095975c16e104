// CurlLibrary: the libcurl functions that the HTTP client calls, reached through a library that
// is loaded on the first request. A service whose REST senders never send (no GNSS input, no TCMS
// client) then never maps libcurl and the TLS, Kerberos, LDAP and SSH libraries behind it, nor
// runs OpenSSL's start-up, which libcurl's global initialisation would trigger.
//
// Thread-safe: LoadCurl loads and initialises the library once per process, whichever thread
// asks first; the table it returns is never changed or freed afterwards.
#pragma once

#include <curl/curl.h>

#include "util/result.h"

namespace quarion::itclient {

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The loaded and globally initialised library. Fails, the same way on every call, with
// "cannot load the HTTP library: <reason>" when the library or one of its functions cannot be
// found, or "cannot initialise the HTTP library: <reason>" when its initialisation fails.
util::Result<const CurlLibrary*> LoadCurl();

}  // namespace quarion::itclient
