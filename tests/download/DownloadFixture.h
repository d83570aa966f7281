#pragma once
// Common ground of the download tests: a scratch home, short protocol limits, the network
// reported up, and helpers to check downloaded bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "RangeServer.h"
#include "TestSupport.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadTypes.h"
#include "platform/Network.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"

namespace kvtest {

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetDownloadLimits();
    DownloadLimits l;
    l.stallTimeoutMs = 1500;
    l.sliceTimeoutSec = 2;
    l.driverWaitMs = 20000;
    l.threadStopWaitMs = 5000;
    l.threadCount = 4;
    SetDownloadLimits(l);
    platform::SetNetworkAliveProbe([] { return true; });
    CSingleUserLog::GetInstance().Slice_num = 0;
    CSingleUserLog::GetInstance().Slice_size = 64 * 1024;
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    SetDownloadLimits(saved_);
    platform::SetNetworkAliveProbe(nullptr);
    CSingleUserLog::GetInstance().Slice_size = 0;
  }
  void SetLimit(uint32_t DownloadLimits::*field, uint32_t v) {
    DownloadLimits l = GetDownloadLimits();
    l.*field = v;
    SetDownloadLimits(l);
  }

  int Download(const std::string& url, std::string* report = nullptr) {
    std::string r;
    DownloadOptions o;
    o.logSlices = true;
    o.reportProgress = true;
    int rc = CDownLoadImpl::SuperDownloadFile(Utf8ToWide(url), Utf8ToWide(out()), r, o);
    if (report) *report = r;
    return rc;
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
  DownloadLimits saved_;
};

}  // namespace kvtest
