#include "DesktopLaunch.h"

#include <gio/gio.h>

#include <cctype>
#include <cerrno>

#include "Encoding.h"
#include "Spawn.h"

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

bool LaunchDetached(const std::wstring& program, const std::wstring& workDir, int& error) {
  SpawnRequest request;
  request.program = ToUtf8(program);
  request.workDir = ToUtf8(workDir);
  request.detach = true;
  return Spawn(request, error) == 0;
}

}  // namespace platform
