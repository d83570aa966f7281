#pragma once
// The SDK's state: who reports (type, product ids, product, user, tools), what the machine is
// (told in every funnel document), the settings, the SDK log and the delivery. One instance per
// process serves the exported object; tests build their own.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NetworkCommunicate.h"
#include "Payloads.h"
#include "SdkLog.h"
#include "SdkSettings.h"

class CManagement {
 public:
  // The process's instance: the running program's folder, the build's settings with the
  // overrides of "test.wk". Created on first use; its sender thread is stopped at process exit.
  static CManagement& Instance();

  // `executablePath`: the program whose folder holds "test.wk", "proxy.txt" and "SP.dat" and
  // whose file name gives the click id.
  CManagement(const std::wstring& executablePath, const SdkSettings& settings);
  ~CManagement();
  CManagement(const CManagement&) = delete;
  CManagement& operator=(const CManagement&) = delete;

  // The operations of IWebLog; texts are UTF-8.
  int Init(int type, int mainPid, int subPid, const std::string& email, const std::string& phone,
           const std::string& product, const std::string& productVersion, const std::string& userId);
  int SetDownloaderInfo(int downloaderId, int kitType, const std::string& toolsLang, const std::string& toolsVersion);
  int UpdateCommon(const std::string& extra, const std::string& userId, const std::string& toolsLang,
                   const std::string& productVersion, int subPid);
  int PostFunnel(const std::string& input, bool bWait);
  int PostGa4(const std::string& query, bool bWait);

  // The state one post sees (the click id is read on first use).
  CommonFields Snapshot();
  bool TestEnvironment() const { return testEnvironment_; }
  std::wstring ExecutableDirectory() const { return executableDir_; }
  int MainPid() const;
  SdkSettings Settings() const;
  void SetSettings(const SdkSettings& settings);
  // "<APPDATA>/ZEDariZiradeVIR/<main product id>/<leaf>", each level created as needed.
  std::wstring SdkFolder(const wchar_t* leaf) const;
  CSdkLog& Log() { return log_; }
  CNetworkCommunicate& Network() { return *network_; }

  // Before another process takes over the queue file: stops the sender, letting a post on the
  // wire finish for a bounded time (CNetworkCommunicate::StopSending).
  void StopSending();

  // The command line that selects the flush mode (default: the process's own) and what ends
  // the process after the flush (default: exit with the code).
  void SetCommandLine(const std::wstring& commandLine);
  void SetExitHandler(std::function<void(int)> onExit);

 private:
  void RunFlushMode();

  const std::wstring executablePath_;
  const std::wstring executableDir_;
  bool testEnvironment_ = false;
  std::string settingsNote_;  // why "test.wk" was not read, for the SDK log once it is open

  mutable std::mutex mutex_;  // every field below
  SdkSettings settings_;
  CommonFields fields_;
  std::wstring commandLine_;
  std::function<void(int)> onExit_;

  CSdkLog log_;
  std::unique_ptr<CNetworkCommunicate> network_;
};
