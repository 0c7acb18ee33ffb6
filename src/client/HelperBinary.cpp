// Where the client finds the helper binary when the host names none.

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/Client.h"

namespace mh::client {

namespace {

namespace fs = std::filesystem;

// movie-helper beside the installed library: MH_LIBRARY_TO_HELPER is the path
// from the library's folder to the binary ("../bin/movie-helper"), defined only
// where the library is built for installation. The prefix itself is not
// compiled in: it is the one the library's file lies in when it runs.
std::string InstalledHelper() {
#ifdef MH_LIBRARY_TO_HELPER
  // An address inside this library's own file: internal linkage, so it can
  // never be an entry of the host's executable.
  static const char anchor = 0;
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return {};
  std::error_code ec;
  fs::path library = fs::canonical(info.dli_fname, ec);
  if (ec) library = fs::absolute(info.dli_fname, ec);
  if (ec) return {};
  return (library.parent_path() / MH_LIBRARY_TO_HELPER).lexically_normal().string();
#else
  return {};
#endif
}

}  // namespace

std::string Client::HelperBinary(const std::string& binary) {
  if (!binary.empty()) return binary;
  if (const char* named = std::getenv("MOVIE_HELPER"); named != nullptr && *named != '\0')
    return named;
  return InstalledHelper();
}

}  // namespace mh::client
