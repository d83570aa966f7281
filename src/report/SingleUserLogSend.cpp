// Report sending until the report SDK is part of the build: there is no report object yet, so
// every send ends as the front end ends without one.
#include "SingleUserLog.h"

#include "config/LocalSettings.h"

namespace {
int NoReportObject() { return IsAutoRun() ? -99 : -1; }
}  // namespace

int CSingleUserLog::AddUserEvent(const char*, const char*, const char*, int) { return NoReportObject(); }

int CSingleUserLog::AddUserLog_funnel(const std::string&, const std::string&, int, const std::string&,
                                      const std::string&, const std::string&, bool, bool) {
  return NoReportObject();
}

int CSingleUserLog::AddUserLog_funnelEx(const std::string&, const std::string&,
                                        const std::map<std::string, std::string>&, bool, bool) {
  return NoReportObject();
}

int CSingleUserLog::AddUserLog_funnelPair(const std::string&, const std::string&, const std::string&,
                                          const std::string&, bool, bool) {
  return NoReportObject();
}
