/*
 * Fills the settings' hosts from build-time constants and checks "host[:port]" text byte by byte.
 */
#include "SdkSettings.h"

#include <cctype>

#include "report_sdk/ReportBuildConfig.h"

SdkSettings SdkSettings::Defaults() {
  SdkSettings s;
  s.ga4Host = KV_REPORT_GA4_HOST;
  s.collectorHost = KV_REPORT_COLLECTOR_HOST;
  s.testCollectorHost = KV_REPORT_TEST_COLLECTOR_HOST;
  return s;
}

bool IsValidHostPort(const std::string& hostPort) {
  // An empty value or one over 255 bytes is refused before any character is looked at.
  if (hostPort.empty() || hostPort.size() > 255) return false;
  for (unsigned char c : hostPort)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}
