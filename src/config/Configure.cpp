/*
 * Fills and logs the product configuration from the layout's hidden labels. loadFromLayout always
 * starts from reset(), reads each label by name, pins the downloader tuning fields to fixed
 * values, and only when called as the fallback (fromFile) marks the values loaded and builds the
 * address list through appendUsableUrl. printContent writes every field to the log, headed by
 * where the values came from.
 */
#include "Configure.h"

#include <algorithm>

#include "config/EarlyConfig.h"
#include "log/Log.h"
#include "toolkit/LayoutLabels.h"

CConfigure::CConfigure(int downloaderId, int languageId, int siteId)
    : Downloader_id(downloaderId), Site_id(siteId), Language_id(languageId) {}

// Puts the object back to "nothing loaded" with no addresses; the ids other than Software_id, and
// the extra and Cnet fields, are not touched here.
void CConfigure::reset() {
  state = CONFIG_STATE_NOT_LOADED;
  source = CONFIG_SOURCE_NONE;
  Filesize = 0;
  Software_id = 0;
  Software_name.clear();
  Software_version.clear();
  Download_url.clear();
  Md5.clear();
  Process_name.clear();
  Install_url.clear();
  Banner_url.clear();
  Licensefile_url.clear();
  urls.clear();
}

void CConfigure::appendUsableUrl(const std::wstring& url) {
  // Order of the list is the order of the calls, so Download_url, when usable, comes before
  // Extra_download_url.
  if (url.empty() || IsCdnOrDlUrl(url)) return;
  if (std::find(urls.begin(), urls.end(), url) != urls.end()) return;
  urls.push_back(url);
}

int CConfigure::loadFromLayout(const toolkit::ILabelLookup& layout, bool fromFile) {
  reset();
  // value starts empty, so a label the lookup does not fill gives an empty text.
  auto text = [&layout](const wchar_t* name) {
    std::wstring value;
    layout.FindLabelText(name, value);
    return value;
  };
  Downloader_id = ConfigInt(text(L"Downloader_id"));
  Software_id = ConfigInt(text(L"Software_id"));
  Site_id = ConfigInt(text(L"Site_id"));
  Language_id = ConfigInt(text(L"Language_id"));
  Software_name = text(L"Software_name");
  Software_version = text(L"Software_version");
  Process_name = text(L"Process_name");
  Install_url = text(L"Install_url");
  Download_url = text(L"Download_url");
  Extra_download_url = text(L"Extra_download_url");
  Banner_url = text(L"Banner_url");
  Licensefile_url = text(L"Licensefile_url");
  Md5 = text(L"Md5");
  Filesize = ConfigInt64(text(L"Filesize"));
  Md5_extra = text(L"Md5_extra");
  InstallTimeout = static_cast<int>(ConfigInt64(text(L"InstallTimeout")));
  // A zero result, as from an absent label, falls back to 242 seconds.
  if (InstallTimeout == 0) InstallTimeout = 242;
  Cnet_download_url = text(L"Cnet_download_url");

  // These are fixed values, not read from labels; Downloader_type becomes 1, not the member's
  // initial 3.
  Downloader_type = 1;
  Downloader_config = 0;
  Slice_num = 0;
  Slice_size = 0;
  Additional_time = 0;
  Back_running = 0;

  // Without fromFile, state stays CONFIG_STATE_NOT_LOADED, source stays CONFIG_SOURCE_NONE and
  // urls stays empty, since reset() cleared them.
  if (fromFile) {
    state = CONFIG_STATE_LOADED;
    source = CONFIG_SOURCE_EMBEDDED;
    appendUsableUrl(Download_url);
    appendUsableUrl(Extra_download_url);
  }
  return 1;
}

// The heading line follows source; any value other than the two known sources logs "Load From
// Nothing". Always returns 1.
int CConfigure::printContent() const {
  if (source == CONFIG_SOURCE_EMBEDDED) KVLOG << " Configure Load From File! ";
  else if (source == CONFIG_SOURCE_SERVER) KVLOG << " Configure Load From XML! ";
  else KVLOG << " Configure Load From Nothing! ";
  KVLOG << " [File ContentLength]: " << Filesize;
  KVLOG << " [Downloader Id]: " << Downloader_id;
  KVLOG << " [SoftWare Id]: " << Software_id;
  KVLOG << " [Site Id]: " << Site_id;
  KVLOG << " [Language Id]: " << Language_id;
  KVLOG << " [Software Name]: " << WideToAnsi(Software_name);
  KVLOG << " [Software Version]: " << WideToAnsi(Software_version);
  KVLOG << " [Remote Path]: " << WideToAnsi(Download_url);
  KVLOG << " [MD5 String]: " << WideToAnsi(Md5);
  KVLOG << " [Process Name]: " << WideToAnsi(Process_name);
  KVLOG << " [Install Url]: " << WideToAnsi(Install_url);
  KVLOG << " [Banner Url]: " << WideToAnsi(Banner_url);
  KVLOG << " [Licensefile Url]: " << WideToAnsi(Licensefile_url);
  KVLOG << " [Extra Download Url]: " << WideToAnsi(Extra_download_url);
  KVLOG << " [Cnet Download Url]: " << WideToAnsi(Cnet_download_url);
  KVLOG << " [MD5 Extra String]: " << WideToAnsi(Md5_extra);
  KVLOG << " [Downloader config]: " << Downloader_config;
  KVLOG << " [Slice num]: " << Slice_num;
  KVLOG << " [Slice size]: " << Slice_size;
  KVLOG << " [Additional Time]: " << Additional_time;
  KVLOG << " [Allow Back Running]: " << Back_running;
  return 1;
}
