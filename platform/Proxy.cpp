// The user's proxy settings: the readout for the log, and the desktop's manual proxy handed to
// the transfers through the environment that libcurl reads. GIO is loaded only when the desktop's
// settings are read, so that a program without a window (kvget) does not carry it otherwise.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Network.h"
#include "PlatformLog.h"

namespace platform {

namespace {

std::string EnvValue(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v ? v : "";
}

// The few GIO calls the settings readout makes, from the library loaded at first use.
struct Gio {
  decltype(&g_settings_schema_source_get_default) schemaSourceDefault = nullptr;
  decltype(&g_settings_schema_source_lookup) schemaLookup = nullptr;
  decltype(&g_settings_schema_unref) schemaUnref = nullptr;
  decltype(&g_settings_new) settingsNew = nullptr;
  decltype(&g_settings_get_string) getString = nullptr;
  decltype(&g_settings_get_int) getInt = nullptr;
  decltype(&g_settings_get_strv) getStrv = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_strfreev) strfreev = nullptr;
};

template <typename F>
bool Bind(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f != nullptr;
}

// Null when GIO cannot be loaded (the desktop's settings are then absent).
const Gio* LoadGio() {
  static const Gio* loaded = [] () -> const Gio* {
    void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      PlatformLog(" desktop settings not readable: GIO not loaded");
      return nullptr;
    }
    static Gio gio;
    const bool ok = Bind(library, "g_settings_schema_source_get_default", gio.schemaSourceDefault) &&
                    Bind(library, "g_settings_schema_source_lookup", gio.schemaLookup) &&
                    Bind(library, "g_settings_schema_unref", gio.schemaUnref) &&
                    Bind(library, "g_settings_new", gio.settingsNew) &&
                    Bind(library, "g_settings_get_string", gio.getString) &&
                    Bind(library, "g_settings_get_int", gio.getInt) &&
                    Bind(library, "g_settings_get_strv", gio.getStrv) &&
                    Bind(library, "g_object_unref", gio.objectUnref) && Bind(library, "g_free", gio.free) &&
                    Bind(library, "g_strfreev", gio.strfreev);
    return ok ? &gio : nullptr;
  }();
  return loaded;
}

std::string GnomeString(const Gio& gio, GSettings* settings, const char* key) {
  gchar* value = gio.getString(settings, key);
  std::string text = value ? value : "";
  gio.free(value);
  return text;
}

// The desktop's manual proxy, when the schema exists (reading a missing schema aborts).
struct DesktopProxy {
  std::string mode;                         // "none", "manual" or "auto"
  std::string autoConfigUrl;
  std::string httpHost, httpsHost;
  int httpPort = 0, httpsPort = 0;
  std::vector<std::string> ignoreHosts;
};

bool ReadDesktopProxy(DesktopProxy& out) {
  const Gio* gio = LoadGio();
  if (!gio) return false;
  GSettingsSchemaSource* source = gio->schemaSourceDefault();
  if (!source) return false;
  GSettingsSchema* schema = gio->schemaLookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return false;
  gio->schemaUnref(schema);
  GSettings* proxy = gio->settingsNew("org.gnome.system.proxy");
  out.mode = GnomeString(*gio, proxy, "mode");
  out.autoConfigUrl = GnomeString(*gio, proxy, "autoconfig-url");
  gchar** hosts = gio->getStrv(proxy, "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) out.ignoreHosts.push_back(*h);
  gio->strfreev(hosts);
  gio->objectUnref(proxy);
  for (const char* scheme : {"http", "https"}) {
    GSettings* s = gio->settingsNew((std::string("org.gnome.system.proxy.") + scheme).c_str());
    const bool http = scheme[4] == 0;
    (http ? out.httpHost : out.httpsHost) = GnomeString(*gio, s, "host");
    (http ? out.httpPort : out.httpsPort) = gio->getInt(s, "port");
    gio->objectUnref(s);
  }
  return true;
}

void ReadGnomeProxy(ProxySettings& out) {
  DesktopProxy d;
  if (!ReadDesktopProxy(d)) return;
  if (d.mode == "auto" && out.autoConfigUrl.empty()) out.autoConfigUrl = d.autoConfigUrl;
  if (d.mode == "manual" && out.proxies.empty()) {
    std::string list;
    if (!d.httpHost.empty()) list = "http=" + d.httpHost + ":" + std::to_string(d.httpPort);
    if (!d.httpsHost.empty())
      list += (list.empty() ? "" : ";") + std::string("https=") + d.httpsHost + ":" + std::to_string(d.httpsPort);
    out.proxies = list;
  }
  if (d.mode == "manual" && out.bypass.empty()) {
    for (const std::string& h : d.ignoreHosts) out.bypass += (out.bypass.empty() ? "" : ";") + h;
  }
}

// "host:port" as a proxy address libcurl reads from the environment.
std::string ProxyAddress(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port > 0 ? port : 8080);
}

}  // namespace

bool GetUserProxySettings(ProxySettings& out) {
  out = ProxySettings();
  std::string http = EnvValue("http_proxy", "HTTP_PROXY");
  std::string https = EnvValue("https_proxy", "HTTPS_PROXY");
  if (!http.empty()) out.proxies = "http=" + http;
  if (!https.empty()) out.proxies += (out.proxies.empty() ? "" : ";") + std::string("https=") + https;
  out.bypass = EnvValue("no_proxy", "NO_PROXY");
  ReadGnomeProxy(out);
  return !out.autoConfigUrl.empty() || !out.proxies.empty() || !out.bypass.empty();
}

}  // namespace platform

namespace platform {

bool UseDesktopProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return false;  // the environment's own proxy wins
  }
  // Only a desktop session has desktop settings worth loading GIO for.
  bool session = false;
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND"}) {
    const char* v = std::getenv(name);
    session = session || (v && *v);
  }
  if (!session) return false;
  DesktopProxy d;
  if (!ReadDesktopProxy(d) || d.mode != "manual" || (d.httpHost.empty() && d.httpsHost.empty())) return false;
  if (!d.httpHost.empty()) setenv("http_proxy", ProxyAddress(d.httpHost, d.httpPort).c_str(), 1);
  if (!d.httpsHost.empty()) setenv("https_proxy", ProxyAddress(d.httpsHost, d.httpsPort).c_str(), 1);
  // The desktop writes "*.example.com" where libcurl takes ".example.com".
  std::string bypass;
  for (std::string h : d.ignoreHosts) {
    if (h.compare(0, 2, "*.") == 0) h.erase(0, 1);
    if (!h.empty()) bypass += (bypass.empty() ? "" : ",") + h;
  }
  const char* own = std::getenv("no_proxy");
  if (!bypass.empty() && !(own && *own)) setenv("no_proxy", bypass.c_str(), 1);
  PlatformLog(" desktop proxy in use: http " + d.httpHost + ":" + std::to_string(d.httpPort) + ", https " +
              d.httpsHost + ":" + std::to_string(d.httpsPort) + ", bypass " + bypass);
  return true;
}

}  // namespace platform
