// optional_library.h -- libraries a receiver kind opens at run time, the
// first time that kind is set up, so that daemons of the other kinds never
// map them (sd-bus for D-Bus, libssl for MQTT over TLS).  Opened once, never
// closed.
#ifndef TARNWICK_OPTIONAL_LIBRARY_H
#define TARNWICK_OPTIONAL_LIBRARY_H

#include <dlfcn.h>

#include <string>

namespace tarnwick {

// Sets `function` to `name` of `library`; false when it is missing.
template <typename Function>
bool lookUp(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

// The table `Api` of library `name`, filled by `fill(library, api, error)`
// (false: it could not be; `error` says why, or is left empty for "lacks
// the functions it needs"), or null with the reason in `loadError`.  The
// first call decides: every later one answers the same.
template <typename Api, typename Fill>
const Api* loadOptionalLibrary(const char* name, Fill fill, std::string& loadError) {
  static Api api{};
  static bool tried = false;
  static bool loaded = false;
  static std::string error;
  if (!tried) {
    tried = true;
    if (void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL); library == nullptr) {
      const char* reason = ::dlerror();
      error = reason != nullptr ? reason : "cannot be loaded";
    } else {
      loaded = fill(library, api, error);
      if (!loaded && error.empty()) error = std::string(name) + " lacks the functions it needs";
    }
  }
  loadError = error;
  return loaded ? &api : nullptr;
}

}  // namespace tarnwick

#endif
