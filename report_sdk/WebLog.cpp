#include "WebLog.h"

#include <mutex>
#include <string>

#include "platform/Process.h"

namespace {

// A null text counts as empty.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

std::mutex g_objectMutex;
WebLog* g_object = nullptr;

// The flush copy runs the very program file we run from.
void StartFlushCopy() { platform::StartSelfDetached({L"-sendrestlogs"}); }

std::function<void()>& FlushCopyLauncher() {
  static std::function<void()> launcher = StartFlushCopy;
  return launcher;
}

}  // namespace

int WebLog::Init(int type, int mainPid, int subPid, const char* email, const char* phone, const char* product,
                 const char* productVersion, const char* userId) {
  return management_.Init(type, mainPid, subPid, Text(email), Text(phone), Text(product), Text(productVersion),
                          Text(userId));
}

int WebLog::SetDownloaderInfo(int downloaderId, int kitType, const char* toolsLang, const char* toolsVersion) {
  return management_.SetDownloaderInfo(downloaderId, kitType, Text(toolsLang), Text(toolsVersion));
}

int WebLog::UpdateCommon(const char* extraCommon, const char* userId, const char* toolsLang,
                         const char* productVersion, int subPid) {
  return management_.UpdateCommon(Text(extraCommon), Text(userId), Text(toolsLang), Text(productVersion), subPid);
}

int WebLog::PostFunnel(const char* document, bool bWait) { return management_.PostFunnel(Text(document), bWait); }

int WebLog::PostGa4(const char* query, bool bWait) { return management_.PostGa4(Text(query), bWait); }

void SetFlushCopyLauncher(std::function<void()> launcher) {
  std::lock_guard<std::mutex> lock(g_objectMutex);
  FlushCopyLauncher() = std::move(launcher);
}

IWebLog* GetReportObj() {
  std::lock_guard<std::mutex> lock(g_objectMutex);
  if (!g_object) g_object = new WebLog();
  return g_object;
}

void DestroyReportObj() {
  std::function<void()> launcher;
  {
    std::lock_guard<std::mutex> lock(g_objectMutex);
    delete g_object;
    g_object = nullptr;
    launcher = FlushCopyLauncher();
  }
  // The flush copy reads the queue file as it starts: our sender must be done with it by then, or
  // a report on the wire is sent by both.
  CManagement::Instance().StopSending();
  if (launcher) launcher();
}
