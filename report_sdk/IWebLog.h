#pragma once
// The report SDK's interface. Other programs load the SDK's shared library and reach the one
// object through GetReportObj; the order of the virtual functions is part of the interface and
// never changes. Texts are zero-terminated UTF-8; pass "" rather than a null pointer.

class IWebLog {
 public:
  // type 1: the installed product, 2: the downloader. Returns 0. When the program was started
  // with "-sendrestlogs", delivers what is still queued and ends the process instead.
  virtual int Init(int type, int mainPid, int subPid, const char* email, const char* phone, const char* product,
                   const char* productVersion, const char* userId) = 0;
  virtual int SetDownloaderInfo(int downloaderId, int kitType, const char* toolsLang, const char* toolsVersion) = 0;
  // extraCommon: a JSON object whose members join the common part of every funnel document.
  virtual int UpdateCommon(const char* extraCommon, const char* userId, const char* toolsLang,
                           const char* productVersion, int subPid) = 0;
  // 0 accepted (delivered now with bWait, else queued); 157-166 the document was refused;
  // -1 the same report came too often.
  virtual int PostFunnel(const char* document, bool bWait) = 0;
  // 0 accepted; -1 the same report came too often.
  virtual int PostGa4(const char* query, bool bWait) = 0;
  virtual ~IWebLog() = default;
};

#define KV_REPORT_API __attribute__((visibility("default")))

// Exported under their plain names, so another program finds them with dlsym(handle, "GetReportObj").
extern "C" {
// The process-wide object, created on the first call. Never null.
KV_REPORT_API IWebLog* GetReportObj();
// Stops the sender thread (a post on the wire may finish first, for a bounded time; one that does
// not stays queued), destroys the object and starts a hidden copy of the program with
// "-sendrestlogs", which delivers the reports still queued. Each report is sent by one of the two.
KV_REPORT_API void DestroyReportObj();
}
