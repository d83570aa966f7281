// The user's proxy settings: the readout for the log, and the desktop's manual proxy handed to
// the transfers through the environment that libcurl reads.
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

std::string GnomeString(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value ? value : "";
  g_free(value);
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
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  out.mode = GnomeString(proxy, "mode");
  out.autoConfigUrl = GnomeString(proxy, "autoconfig-url");
  gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) out.ignoreHosts.push_back(*h);
  g_strfreev(hosts);
  g_object_unref(proxy);
  for (const char* scheme : {"http", "https"}) {
    GSettings* s = g_settings_new((std::string("org.gnome.system.proxy.") + scheme).c_str());
    const bool http = scheme[4] == 0;
    (http ? out.httpHost : out.httpsHost) = GnomeString(s, "host");
    (http ? out.httpPort : out.httpsPort) = g_settings_get_int(s, "port");
    g_object_unref(s);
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
