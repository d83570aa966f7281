#pragma once
// The exported object: every operation goes to the SDK's state in CManagement.
#include <functional>

#include "IWebLog.h"
#include "Management.h"

class WebLog : public IWebLog {
 public:
  explicit WebLog(CManagement& management = CManagement::Instance()) : management_(management) {}

  int Init(int type, int mainPid, int subPid, const char* email, const char* phone, const char* product,
           const char* productVersion, const char* userId) override;
  int SetDownloaderInfo(int downloaderId, int kitType, const char* toolsLang, const char* toolsVersion) override;
  int UpdateCommon(const char* extraCommon, const char* userId, const char* toolsLang, const char* productVersion,
                   int subPid) override;
  int PostFunnel(const char* document, bool bWait) override;
  int PostGa4(const char* query, bool bWait) override;

 private:
  CManagement& management_;
};

// What DestroyReportObj starts to deliver the rest: by default a hidden copy of the running
// program with "-sendrestlogs". Tests in a process of their own put something harmless here.
void SetFlushCopyLauncher(std::function<void()> launcher);
