/*
 * Hands web addresses, programs and files to the desktop. Addresses are checked by IsWebUrl before
 * GIO opens them with the default handler. Programs go to Spawn as a detached request. Files are
 * shown through the file manager on the session bus, with their folder opened as a fallback.
 */
#include "DesktopLaunch.h"

#include <gio/gio.h>

#include <cerrno>

#include "Encoding.h"
#include "Spawn.h"
#include "Text.h"

namespace platform {

bool IsWebUrl(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = Lower(url.substr(0, colon));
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
  // Success is a zero return from Spawn; its error code comes back through error.
  return Spawn(request, error) == 0;
}

bool ShowFileInFolder(const std::wstring& file, std::string& error) {
  error.clear();
  const std::string path = ToUtf8(file);
  if (path.empty() || path[0] != '/') {
    error = "not an absolute path";
    return false;
  }
  GFile* target = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(target);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // No auto-start of a file manager that is not installed: the call then fails at once.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  // The bus error is kept for the message; a fallback success clears it, a fallback failure
  // appends its own reason.
  if (!shown) {
    error = err ? err->message : "no session bus";
    if (err) g_clear_error(&err);
    GFile* folder = g_file_get_parent(target);
    char* folderUri = folder ? g_file_get_uri(folder) : nullptr;
    if (folderUri && g_app_info_launch_default_for_uri(folderUri, nullptr, &err)) {
      shown = true;
      error.clear();
    } else {
      error += std::string("; the folder could not be opened: ") + (err ? err->message : "no handler");
      if (err) g_clear_error(&err);
    }
    g_free(folderUri);
    if (folder) g_object_unref(folder);
  }
  // uri and target are freed on every path, after both attempts used them.
  g_free(uri);
  g_object_unref(target);
  return shown;
}

}  // namespace platform
