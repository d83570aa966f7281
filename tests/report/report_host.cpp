// Another program using the report SDK: it loads the shared library from its own folder, reaches
// the object through the exported functions only, posts one funnel report that waits and one GA4
// report that is queued, and destroys the object, which starts this program again with
// "-sendrestlogs" to deliver what is left. Prints the results of the posts.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "report_sdk/IWebLog.h"

int main() {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/'));
  void* lib = dlopen((dir + "/libkvreport.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  // The exported declarations, IWebLog* GetReportObj() and void DestroyReportObj().
  auto getReportObj = reinterpret_cast<IWebLog* (*)()>(dlsym(lib, "_Z12GetReportObjv"));
  auto destroyReportObj = reinterpret_cast<void (*)()>(dlsym(lib, "_Z16DestroyReportObjv"));
  if (!getReportObj || !destroyReportObj) return 3;
  IWebLog* report = getReportObj();
  if (!report || report != getReportObj()) return 4;

  report->Init(2, 2739, 2739, "", "", "Host Program", "3.0.0.0", "");  // does not return with -sendrestlogs
  report->SetDownloaderInfo(127, 0, "en", "2.5.0.1");
  int funnel = report->PostFunnel(
      "{\"actions\":{\"event_category\":\"Host\",\"event_action\":\"Start\",\"event_label\":\"dlopen\"}}", true);
  int ga4 = report->PostGa4(
      "&tid=G-ABCDEFGHIJ&ep.kv_category=Host&ep.kv_action=Queued&ep.kv_label=dlopen&en=Queued", false);
  std::printf("funnel=%d ga4=%d\n", funnel, ga4);
  destroyReportObj();
  return 0;
}
