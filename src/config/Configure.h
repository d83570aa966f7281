#pragma once
// The one product-configuration object: filled from the embedded configure.xml (through the
// window's hidden labels) and from the update server's answer; the install flow reads it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace toolkit {
class ILabelLookup;
}
class CStopToken;

// CConfigure::state: whether the install flow may use the values.
enum EnumConfigState {
  CONFIG_STATE_NOT_LOADED = 1,  // nothing usable yet (or a server answer that did not parse)
  CONFIG_STATE_LOADED = 2,      // a complete configuration, from the server or the fallback
};

// CConfigure::source: where the loaded values came from.
enum EnumConfigSource {
  CONFIG_SOURCE_NONE = 0,
  CONFIG_SOURCE_SERVER = 1,    // the update server's download information
  CONFIG_SOURCE_EMBEDDED = 2,  // the embedded configure.xml, the fallback when the server failed
};

class CConfigure {
 public:
  CConfigure(int downloaderId, int languageId, int siteId);

  void reset();
  // Fills the fields from the layout's labels. fromFile: this is the fallback after the server
  // query failed, so the values count as loaded (CONFIG_STATE_LOADED, CONFIG_SOURCE_EMBEDDED) and
  // give the address list.
  int loadFromLayout(const toolkit::ILabelLookup& layout, bool fromFile);
  int printContent() const;
  // The query and its parse are defined with the download-information query above the engine
  // (flow/DownloadInfo.cpp), which reports to analytics; the configuration itself needs neither.
  // Asks the update server (the China server when chinaServer) for the download information and
  // keeps its Downloader element in `response`. 1 when an element was stored; 0 when the request
  // failed, the answer held no complete element, or an answer is already held.
  int getDownloadInfoXml(bool sync, bool chinaServer);
  // Applies the held answer: true (CONFIG_STATE_LOADED, CONFIG_SOURCE_SERVER) when it was parsed,
  // else false (CONFIG_STATE_NOT_LOADED).
  bool parseDownloadInfoXml();

  // Plain ints holding EnumConfigState and EnumConfigSource values.
  int state = CONFIG_STATE_NOT_LOADED;
  int source = CONFIG_SOURCE_NONE;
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
  // Set when the install flow stops: a query under way ends its transfer at once.
  std::shared_ptr<const CStopToken> stop;

 private:
  // Appends an address the fallback and the server answer may use: not empty, not on a CDN or
  // "dl." host, and not already listed.
  void appendUsableUrl(const std::wstring& url);
};
