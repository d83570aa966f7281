#include "DesktopLaunch.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "Encoding.h"

namespace platform {

bool IsWebUrl(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  size_t hostStart = colon + 3;
  return hostStart < url.size() && url[hostStart] != '/';
}

bool OpenWebUrl(const std::string& url, std::string& error) {
  error.clear();
  if (!IsWebUrl(url)) {
    error = "not an http or https address";
    return false;
  }
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
  if (!ok) {
    error = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

namespace {

void NewSession(gpointer) { setsid(); }

int SpawnErrorToErrno(const GError* err) {
  if (!err || err->domain != G_SPAWN_ERROR) return EINVAL;
  switch (err->code) {
    case G_SPAWN_ERROR_FORK: return EAGAIN;
    case G_SPAWN_ERROR_READ: return EIO;
    case G_SPAWN_ERROR_CHDIR: return ENOENT;
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return EINVAL;
  }
}

}  // namespace

bool LaunchDetached(const std::wstring& program, const std::wstring& workDir, int& error) {
  error = 0;
  std::string path = ToUtf8(program), dir = ToUtf8(workDir);
  gchar* argv[] = {&path[0], nullptr};
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so
  // it is re-parented away from us at once.
  gboolean ok = g_spawn_async(dir.empty() ? nullptr : dir.c_str(), argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL,
                              NewSession, nullptr, nullptr, &err);
  if (!ok) {
    error = SpawnErrorToErrno(err);
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

}  // namespace platform
