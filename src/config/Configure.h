#pragma once
// The one product-configuration object: filled from the embedded configure.xml (through the
// window's hidden labels) and from the update server's answer; the install flow reads it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace toolkit {
class ILabelLookup;
}

class CConfigure {
 public:
  CConfigure(int downloaderId, int languageId, int siteId);

  void reset();
  // Fills the fields from the layout's labels. fromFile: this is the fallback after the server
  // query failed, so the values count as loaded (state 2, source 2) and give the address list.
  int loadFromLayout(const toolkit::ILabelLookup& layout, bool fromFile);
  int printContent() const;
  // The query and its parse are defined with the download-information query above the engine
  // (flow/DownloadInfo.cpp), which reports to analytics; the configuration itself needs neither.
  // Asks the update server (the China server when chinaServer) for the download information and
  // keeps its Downloader element in `response`. 1 when an element was stored; 0 when the request
  // failed, the answer held no complete element, or an answer is already held.
  int getDownloadInfoXml(bool sync, bool chinaServer);
  // Applies the held answer: true (state 2, source 1) when it was parsed, else false (state 1).
  bool parseDownloadInfoXml();

  int state = 1;   // 1 nothing usable loaded, 2 complete configuration loaded
  int source = 0;  // 0 none, 1 server answer, 2 embedded configure.xml
  int64_t Filesize = 0;
  int Downloader_id = 0;
  int Software_id = 0;
  int Site_id = 0;
  int Language_id = 0;
  int Downloader_type = 3;
  int Downloader_config = 0;
  int Slice_num = 0;
  int Slice_size = 0;
  int Additional_time = 0;
  int Back_running = 0;
  int InstallTimeout = 240;  // seconds
  std::wstring Software_name, Software_version, Download_url, Md5, Process_name, Install_url, Banner_url,
      Licensefile_url, Extra_download_url;
  std::vector<std::wstring> urls;  // candidate download addresses, in order
  std::wstring Md5_extra, Cnet_download_url;
  std::string queryUrl;
  std::string response;  // the server's Downloader element; empty when none is held

  // Held over a query and its parse, so the background thread and the install thread do not
  // interleave.
  std::recursive_mutex lock;

 private:
  // Appends an address the fallback and the server answer may use: not empty, not on a CDN or
  // "dl." host, and not already listed.
  void appendUsableUrl(const std::wstring& url);
};
