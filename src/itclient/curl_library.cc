#include "itclient/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace quarion::itclient {

namespace {

// libcurl's ABI name, unchanged since curl 7.16: the file the package installs for programs.
constexpr char kLibraryName[] = "libcurl.so.4";

// Sets `fn` to the library's function `name`; false when it has none.
template <class Fn>
bool Resolve(void* library, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

struct Loaded {
  CurlLibrary functions{};
  util::Error error;
};

Loaded Load() {
  Loaded out;
  // Kept for the life of the process: handles made from it may live as long.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    out.error = util::Error::New(std::string("cannot load the HTTP library: ") + (why ? why : kLibraryName));
    return out;
  }
  CurlLibrary& f = out.functions;
  decltype(&curl_global_init) global_init = nullptr;
  std::string missing;
  Resolve(library, "curl_global_init", global_init, missing);
  Resolve(library, "curl_easy_init", f.easy_init, missing);
  Resolve(library, "curl_easy_cleanup", f.easy_cleanup, missing);
  Resolve(library, "curl_easy_reset", f.easy_reset, missing);
  Resolve(library, "curl_easy_setopt", f.easy_setopt, missing);
  Resolve(library, "curl_easy_perform", f.easy_perform, missing);
  Resolve(library, "curl_easy_getinfo", f.easy_getinfo, missing);
  Resolve(library, "curl_easy_strerror", f.easy_strerror, missing);
  Resolve(library, "curl_slist_append", f.slist_append, missing);
  Resolve(library, "curl_slist_free_all", f.slist_free_all, missing);
  if (!missing.empty()) {
    out.error = util::Error::New("cannot load the HTTP library: " + std::string(kLibraryName) + " has no " + missing);
    return out;
  }
  // Once per process, before the first handle: libcurl's own set-up (OpenSSL's among it).
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = util::Error::New(std::string("cannot initialise the HTTP library: ") + f.easy_strerror(rc));
  }
  return out;
}

}  // namespace

util::Result<const CurlLibrary*> LoadCurl() {
  // Loaded by the first caller while the others wait; never freed, since threads that outlive
  // static destruction may still send.
  static const Loaded* const loaded = new Loaded(Load());
  if (loaded->error) return loaded->error;
  return &loaded->functions;
}

}  // namespace quarion::itclient
