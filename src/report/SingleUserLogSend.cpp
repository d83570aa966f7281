// Reports: GA4 events and funnel documents handed to the report SDK.
#include "SingleUserLog.h"

#include "log/Log.h"
#include "report_sdk/IWebLog.h"
#include "report_sdk/Payloads.h"
#include "report_sdk/ReportBuildConfig.h"
#include "util/Channel.h"

namespace {

// Total tries per report, the first one included. Both the GA4 loop and the funnel loop stop early
// on 0 or kAcceptedNotStored.
constexpr int kSendAttempts = 3;
// The SDK accepted the report and sends it in this run, but could not store it on disk: posting it
// again would send it twice.
constexpr int kAcceptedNotStored = -2;
// The composed GA4 query, terminator included, must fit this buffer.
constexpr size_t kGa4QueryBuffer = 4096;

// Null arguments become empty strings, so the comparisons and concatenations in AddUserEvent never
// read a null pointer.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// An "Other"/"FlowError" event first goes to the funnel as an "ErrorReporting"/"Error" document
// whose MainErrorType is the label. That result is dropped and the GA4 result is returned, and
// AddUserLog then also advances the FlowError sequence.
int CSingleUserLog::AddUserEvent(const char* category, const char* action, const char* label, EnumReportWait wait) {
  if (AutoRun()) return -99;
  const std::string c = Text(category), a = Text(action), l = Text(label);
  if (c == "Other" && a == "FlowError") AddUserLog_funnelPair("ErrorReporting", "Error", "MainErrorType", l, wait, kNoKit);
  return AddUserLog(0, a, wait, 0, std::string(), l, c);
}

int CSingleUserLog::AddUserLog(int, const std::string& action, EnumReportWait wait, int, const std::string&,
                               const std::string& label, const std::string& category) {
  if (AutoRun()) return -99;

  // The funnel flows: an error sequence opens with its start event, then counts its steps; the
  // close of the window ends the sequences that were opened.
  auto errorFlow = [&](bool& started, int& nextStep, const char* coreFunc, EnumReportKit kit) {
    // The started flag is tested and set under one lock, so only one caller sends the start event.
    // The lock is released before sending, because building a funnel document locks mutex_ again
    // and std::mutex is not recursive.
    bool first = false;
    int step = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = !started;
      started = true;
    }
    if (first) AddUserLog_funnel("CoreFuncEvent", coreFunc, 0, "Download", "CoreFuncStart", "null", wait, kit);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Steps count from 1 in each sequence, and the start event has step 0. For example, the
      // first FlowError with label "X" sends CoreFuncStart at step 0 and "X" at step 1, and the
      // next FlowError goes out at step 2.
      step = nextStep++;
    }
    AddUserLog_funnel("CoreFuncEvent", coreFunc, step, "Download", label, "null", wait, kit);
  };
  // Toolkit error steps carry the kit flag (kit_type 2), while their closing event at Close is
  // sent without it.
  if (action == "FlowErrorIsChToolKitErrorCode") {
    errorFlow(toolkitErrorStarted_, toolkitErrorStep_, "FlowIsChToolKitError", kKit);
  } else if (action == "FlowError") {
    errorFlow(flowErrorStarted_, flowErrorStep_, "FlowError", kNoKit);
  } else if (category == "CrashRate" && action == "Close") {
    // The flags are only read, not cleared, so every later Close sends the end events again.
    bool flowStarted, toolkitStarted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flowStarted = flowErrorStarted_;
      toolkitStarted = toolkitErrorStarted_;
    }
    if (flowStarted) AddUserLog_funnel("CoreFuncEvent", "FlowError", 0, "Download", "CoreFuncEnd", "null", wait, kNoKit);
    if (toolkitStarted)
      AddUserLog_funnel("CoreFuncEvent", "FlowIsChToolKitError", 0, "Download", "CoreFuncEnd", "null", wait, kNoKit);
  }

  // The funnel documents above are posted even without a report object, each then getting -1; only
  // the GA4 event stops here.
  if (!ReportObject()) return -1;
  int rc = -1;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    rc = SendGa4Event(category, action, label, wait == kWait);
    // Any code other than 0 or kAcceptedNotStored is tried again, up to three attempts in all.
    // This includes the -1 of a query refused for length.
    if (rc == 0 || rc == kAcceptedNotStored) break;
  }
  if (rc != 0 && rc != kAcceptedNotStored)
    KVLOG << "send ga4 fail, bWait = true, retry is max, retcode = " << rc << ", " << category << "###" << action;
  return rc;
}

int CSingleUserLog::SendGa4Event(const std::string& category, const std::string& action, const std::string& label,
                                 bool bWait) {
  if (AutoRun()) return -99;
  IWebLog* report = ReportObject();
  if (!report) return -1;
  // The event name (en) is the action, and the custom dimensions are appended after the fixed
  // members, e.g. "...&en=Close&ep.cd1=...".
  std::string query = std::string("&tid=") + MEASUREMENT_ID + "&ep.kv_productname=Downloader" +
                      "&ep.kv_productversion=" + toolsVersion_ + "&ep.kv_category=" + category +
                      "&ep.kv_action=" + action + "&ep.kv_label=" + label + "&en=" + action +
                      BuildCustomDimensions();
  // The limit counts the terminator, so a query of 4095 characters is sent and one of 4096 is
  // refused.
  if (query.size() >= kGa4QueryBuffer) {
    // A cut query could lose its event name; such a report is refused whole.
    KVLOG << " GA4 query too long (" << query.size() << " bytes), not sent: " << category << "###" << action;
    return -1;
  }
  return report->PostGa4(query.c_str(), bWait);
}

std::string CSingleUserLog::BuildCustomDimensions() const {
  int siteId;
  std::string url, product;
  bool toolkit;
  {
    // The run's values are copied under the lock and the text is joined outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    siteId = siteId_;
    url = downloadUrl_;
    product = productName_;
    toolkit = toolkitBuild_;
  }
  // cd8 is "0" for a toolkit build and "1" otherwise. cd5, cd6 and cd7 are fixed at construction
  // and need no lock.
  return "&ep.cd1=" + toolsVersion_ + "&ep.cd2=" + GetChannelKind(siteId) + "&ep.cd3=" + GetChannelName(siteId, url) +
         "&ep.cd4=" + product + "&ep.cd5=" + uiCountry_ + "&ep.cd6=" + uiLanguage_ + "&ep.cd7=" + osLabel_ +
         "&ep.cd8=" + (toolkit ? "0" : "1");
}

void CSingleUserLog::FillFunnelCommon(Json::Value& doc, bool kit) {
  bool newDay, toolkit;
  std::string product;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newDay = newDay_;
    toolkit = toolkitBuild_;
    product = productName_;
  }
  doc["is_new"] = newDay ? 1 : 0;
  doc["brand"] = "PC";
  doc["model"] = "PC";
  doc["product"] = product;
  // Read after the lock is released, through the providers the window registers with
  // SetWindowProviders.
  doc["product_version"] = GetProductVersion();
  doc["email"] = "";
  doc["phone"] = "";
  doc["cross_end_id"] = clickId_;
  doc["rnclid"] = clickId_;
  doc["source_type"] = "downloader";
  doc["tools_version"] = toolsVersion_;
  doc["tools_lang"] = GetToolsLang();
  // Asking for the kit gives 2 even in a toolkit build. Otherwise a toolkit build gives 1 and any
  // other build gives 0.
  doc["kit_type"] = kit ? 2 : (toolkit ? 1 : 0);
}

std::string CSingleUserLog::FinishFunnelDocument(Json::Value& doc) {
  bool record = false;
  int mainPid;
  {
    // The pending flag is read and cleared under one lock, so exactly one funnel document of the
    // run calls RecordToolsVersion, outside the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    record = versionPending_;
    versionPending_ = false;
    mainPid = mainPid_;
  }
  // The first funnel document of the run records the tools version, whether that works or not.
  if (record) RecordToolsVersion(toolsVersion_);
  doc["pid"] = mainPid;
  return payload::StyledString(doc);
}

std::string CSingleUserLog::BuildFunnelDocument(const std::string& eventType, const std::string& coreFuncName,
                                                int step, const std::string& category, const std::string& action,
                                                const std::string& label, bool kit) {
  Json::Value doc(Json::objectValue);
  FillFunnelCommon(doc, kit);
  Json::Value actions(Json::objectValue);
  actions["event_category"] = category;
  actions["event_action"] = action;
  actions["event_label"] = label;
  // A call with an empty core function name leaves out both core_func_name and func_step, so its
  // step argument is not sent.
  if (!coreFuncName.empty()) {
    actions["core_func_name"] = coreFuncName;
    actions["func_step"] = step;
  }
  // An empty event type becomes "event", the type every BuildFunnelExDocument document has.
  actions["event_type"] = eventType.empty() ? std::string("event") : eventType;
  doc["actions"] = actions;
  return FinishFunnelDocument(doc);
}

std::string CSingleUserLog::BuildFunnelExDocument(const std::string& category, const std::string& action,
                                                  const std::map<std::string, std::string>& pairs, bool kit) {
  Json::Value doc(Json::objectValue);
  FillFunnelCommon(doc, kit);
  Json::Value actions(Json::objectValue);
  actions["event_type"] = "event";
  actions["event_category"] = category;
  actions["event_action"] = action;
  // Pairs are written after the fixed members, so a key such as "event_action" replaces the
  // action. An empty key is skipped, so AddUserLog_funnelPair with an empty key sends only the
  // fixed members.
  for (const auto& [key, value] : pairs)
    if (!key.empty()) actions[key] = value;
  doc["actions"] = actions;
  return FinishFunnelDocument(doc);
}

int CSingleUserLog::PostFunnelWithRetries(const std::string& document, const std::string& category,
                                          const std::string& action, bool bWait) {
  // The document is serialised once, and the same text is posted on each attempt under the loop
  // rule of AddUserLog.
  IWebLog* report = ReportObject();
  if (!report) return -1;
  int rc = -1;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    rc = report->PostFunnel(document.c_str(), bWait);
    if (rc == 0 || rc == kAcceptedNotStored) break;
  }
  if (rc != 0 && rc != kAcceptedNotStored)
    KVLOG << "send funnel fail, bWait = true, retry is max, retcode = " << rc << ", " << category << "###" << action;
  return rc;
}

int CSingleUserLog::AddUserLog_funnel(const std::string& eventType, const std::string& coreFuncName, int step,
                                      const std::string& category, const std::string& action,
                                      const std::string& label, EnumReportWait wait, EnumReportKit kit) {
  // AutoRun is checked before the document is built, so with the switch on no tools version is
  // recorded either.
  if (AutoRun()) return -99;
  std::string doc = BuildFunnelDocument(eventType, coreFuncName, step, category, action, label, kit == kKit);
  return PostFunnelWithRetries(doc, category, action, wait == kWait);
}

int CSingleUserLog::AddUserLog_funnelEx(const std::string& category, const std::string& action,
                                        const std::map<std::string, std::string>& pairs, EnumReportWait wait,
                                        EnumReportKit kit) {
  if (AutoRun()) return -99;
  std::string doc = BuildFunnelExDocument(category, action, pairs, kit == kKit);
  return PostFunnelWithRetries(doc, category, action, wait == kWait);
}

int CSingleUserLog::AddUserLog_funnelPair(const std::string& category, const std::string& action,
                                          const std::string& key, const std::string& value, EnumReportWait wait,
                                          EnumReportKit kit) {
  // A single key and value become a one-entry map, with the same results as AddUserLog_funnelEx.
  return AddUserLog_funnelEx(category, action, {{key, value}}, wait, kit);
}
