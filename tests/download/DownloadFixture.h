#pragma once
// Common ground of the download tests: a scratch home, short protocol limits, the network
// reported up, and helpers to check downloaded bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>
#include <string>

#include "RangeServer.h"
#include "TestSupport.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadTypes.h"
#include "platform/Network.h"
#include "download/DownloadContext.h"
#include "download/DownloadHost.h"
#include "util/Helpers.h"

namespace kvtest {

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadLimits& l = session_.limits;
    l.stallTimeoutMs = 1500;
    l.sliceTimeoutSec = 2;
    l.driverWaitMs = 20000;
    l.threadStopWaitMs = 5000;
    l.threadCount = 4;
    session_.host = &host_;
    session_.options.logSlices = true;
    platform::SetNetworkAliveProbe([] { return true; });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    platform::SetNetworkAliveProbe(nullptr);
  }
  void SetLimit(uint32_t DownloadLimits::*field, uint32_t v) { session_.limits.*field = v; }

  // One download with the fixture's session; last_ keeps its whole result.
  int Download(const std::string& url, std::string* report = nullptr) {
    last_ = CDownLoadImpl::Download(Utf8ToWide(url), Utf8ToWide(out()), session_);
    if (report) *report = last_.cdnReport;
    return last_.code;
  }
  // A context of the fixture's session, for the engine's parts used on their own; it lives as
  // long as the test.
  CDownloadContext* Context() {
    contexts_.push_back(std::make_unique<CDownloadContext>(session_));
    return contexts_.back().get();
  }
  // Attempts until success, like the install flow; the results in order.
  std::vector<int> DownloadAttempts(const std::string& url, int attempts) {
    std::vector<int> results;
    for (int i = 0; i < attempts; ++i) {
      results.push_back(Download(url));
      if (results.back() == ERR_SUCCESS) break;
    }
    return results;
  }
  std::string out() const { return dir_ / "pkg.bin"; }
  std::string taskFile() const { return out() + ".xml"; }

  // The local file holds exactly the served bytes of that version.
  ::testing::AssertionResult SameAsServed(int64_t size, int version = 1) {
    std::string data;
    if (!ReadFile(out(), data)) return ::testing::AssertionFailure() << "no output file";
    if (static_cast<int64_t>(data.size()) != size)
      return ::testing::AssertionFailure() << "size " << data.size() << " != " << size;
    for (int64_t i = 0; i < size; ++i)
      if (static_cast<unsigned char>(data[static_cast<size_t>(i)]) != PatternByte(i, version))
        return ::testing::AssertionFailure() << "byte " << i << " differs";
    return ::testing::AssertionSuccess();
  }

  ScratchHome home_;
  ScopedTempDir dir_;
  RangeServer server_;
  CStandaloneDownloadHost host_{0, 64 * 1024};  // 64 KiB slices
  DownloadSession session_;
  DownloadResult last_;
  std::vector<std::unique_ptr<CDownloadContext>> contexts_;
};

}  // namespace kvtest
