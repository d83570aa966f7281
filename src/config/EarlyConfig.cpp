/*
 * Reads the start-up values from a configure.xml text by key; unknown keys are ignored.
 */
#include "EarlyConfig.h"

#include <cstdlib>

#include "toolkit/LayoutLabels.h"
#include "util/Helpers.h"

bool ReadEarlyConfig(const std::string& configureXml, EarlyConfig& out) {
  // Cleared first, so a failed read leaves every field at its default.
  out = EarlyConfig();
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  if (!toolkit::ReadConfigEntries(configureXml, entries)) return false;
  for (const auto& [key, value] : entries) {
    if (key == L"Downloader_id") {
      out.downloaderIdText = value;
      out.downloaderId = ConfigInt(value);
    } else if (key == L"Site_id") {
      out.siteId = ConfigInt(value);
    } else if (key == L"Software_name") {
      out.softwareName = value;
    } else if (key == L"Software_version") {
      out.softwareVersion = value;
    } else if (key == L"Download_url" || key == L"Extra_download_url") {
      // The first non-CDN value of either key wins, in document order; a later key of the same
      // name overrides the other fields instead.
      if (out.logNameUrl.empty() && !IsCdnOrDlUrl(value)) out.logNameUrl = value;
    } else if (key == L"MainPid") {
      out.mainPid = ConfigInt(value);
    } else if (key == L"Support32System") {
      out.support32System = value;
    }
  }
  return true;
}
