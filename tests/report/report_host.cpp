// Another program using the report SDK: it loads the shared library from its own folder and
// reaches the object through the exported functions only (found by their plain names).
//
//   host               posts one funnel report that waits and one GA4 report that is queued, and
//                      destroys the object, which starts this program again with "-sendrestlogs"
//                      to deliver what is left. Prints the results of the posts.
//   host queue N       queues N funnel reports, lets the sender start on them, destroys the object
//                      and goes on living for a while, as an installer finishing its shutdown does.
//                      Prints "accepted=<how many posts returned 0>".
//   host calls FILE    runs the calls listed in FILE, one a line: "<call> <text file> [<times>]",
//                      call = funnel, ga4 (queued posts), common (UpdateCommon's extra fields),
//                      texts (every other text argument of SetDownloaderInfo and UpdateCommon) or
//                      init (every text argument of Init). Prints "<line>=<result of the last call>"
//                      for each line, then "done".
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "report_sdk/IWebLog.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunCall(IWebLog* report, const std::string& call, const std::string& text) {
  const char* t = text.c_str();
  if (call == "funnel") return report->PostFunnel(t, false);
  if (call == "ga4") return report->PostGa4(t, false);
  if (call == "common") return report->UpdateCommon(t, "", "en", "3.0.0.0", 0);
  if (call == "texts") {
    int a = report->SetDownloaderInfo(127, 0, t, t);
    int b = report->UpdateCommon("", t, t, t, 0);
    int c = report->SetDownloaderInfo(127, 0, "en", "2.5.0.1");
    int d = report->UpdateCommon("", "", "en", "3.0.0.0", 0);
    return a | b | c | d;
  }
  if (call == "init") {
    int a = report->Init(2, 2739, 2739, t, t, t, t, t);
    int b = report->Init(2, 2739, 2739, "", "", "Host Program", "3.0.0.0", "");
    return a | b;
  }
  return 1000;
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/'));
  void* lib = dlopen((dir + "/libkvreport.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto getReportObj = reinterpret_cast<IWebLog* (*)()>(dlsym(lib, "GetReportObj"));
  auto destroyReportObj = reinterpret_cast<void (*)()>(dlsym(lib, "DestroyReportObj"));
  if (!getReportObj || !destroyReportObj) return 3;
  IWebLog* report = getReportObj();
  if (!report || report != getReportObj()) return 4;

  const std::string mode = argc > 1 ? argv[1] : "";
  report->Init(2, 2739, 2739, "", "", "Host Program", "3.0.0.0", "");  // does not return with -sendrestlogs
  report->SetDownloaderInfo(127, 0, "en", "2.5.0.1");

  if (mode == "queue" && argc > 2) {
    const int n = std::atoi(argv[2]);
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
      std::string doc = "{\"actions\":{\"event_category\":\"Host\",\"event_action\":\"Step" + std::to_string(i) +
                        "\",\"event_label\":\"queued\"}}";
      if (report->PostFunnel(doc.c_str(), false) == 0) ++accepted;
    }
    std::printf("accepted=%d\n", accepted);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    destroyReportObj();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
  }

  if (mode == "calls" && argc > 2) {
    std::ifstream manifest(argv[2]);
    std::string line;
    for (int index = 0; std::getline(manifest, line); ++index) {
      std::istringstream fields(line);
      std::string call, file;
      int times = 1;
      fields >> call >> file >> times;
      const std::string text = ReadText(file);
      int result = 0;
      for (int i = 0; i < times; ++i) result = RunCall(report, call, text);
      std::printf("%d=%d\n", index, result);
      std::fflush(stdout);
    }
    std::printf("done\n");
    return 0;
  }

  int funnel = report->PostFunnel(
      "{\"actions\":{\"event_category\":\"Host\",\"event_action\":\"Start\",\"event_label\":\"dlopen\"}}", true);
  int ga4 = report->PostGa4(
      "&tid=G-ABCDEFGHIJ&ep.kv_category=Host&ep.kv_action=Queued&ep.kv_label=dlopen&en=Queued", false);
  std::printf("funnel=%d ga4=%d\n", funnel, ga4);
  destroyReportObj();
  return 0;
}
