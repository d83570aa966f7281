// The user's proxy settings, for the diagnostic readout of the log.
#include <gio/gio.h>

#include <cstdlib>

#include "Network.h"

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

// The desktop's proxy settings, when the schema exists (reading a missing schema aborts).
void ReadGnomeProxy(ProxySettings& out) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return;
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  std::string mode = GnomeString(proxy, "mode");
  if (mode == "auto" && out.autoConfigUrl.empty()) out.autoConfigUrl = GnomeString(proxy, "autoconfig-url");
  if (mode == "manual" && out.proxies.empty()) {
    std::string list;
    for (const char* scheme : {"http", "https"}) {
      std::string child = std::string("org.gnome.system.proxy.") + scheme;
      GSettings* s = g_settings_new(child.c_str());
      std::string host = GnomeString(s, "host");
      int port = g_settings_get_int(s, "port");
      g_object_unref(s);
      if (host.empty()) continue;
      if (!list.empty()) list += ";";
      list += std::string(scheme) + "=" + host + ":" + std::to_string(port);
    }
    out.proxies = list;
  }
  if (mode == "manual" && out.bypass.empty()) {
    gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) {
      if (!out.bypass.empty()) out.bypass += ";";
      out.bypass += *h;
    }
    g_strfreev(hosts);
  }
  g_object_unref(proxy);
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
