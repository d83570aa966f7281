#pragma once
// Fixtures of the toolkit tests: a resource archive built in memory, pictures made with cairo,
// a headless host factory set for the test, and a window that records what reaches it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FixtureFiles.h"
#include "toolkit/Control.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/Window.h"

namespace toolkit_test {

// The pixel at (x, y) of an ARGB32 surface, premultiplied as cairo keeps it.
uint32_t PixelAt(cairo_surface_t* surface, int x, int y);
toolkit::Point Center(const toolkit::CControl* control);

// What a window received, in order.
struct Received {
  std::string type;
  std::wstring sender;  // the sender's name
  std::wstring text;
};

class CRecordingWindow : public toolkit::CWindowBase {
 public:
  CRecordingWindow(const std::string& className, const std::string& skinFile)
      : CWindowBase(className, "skin/", skinFile) {}
  std::vector<Received> notes;
  std::vector<uint32_t> timers;
  std::function<void(const toolkit::TNotify&)> onNotify;
  std::function<void(uint32_t, uintptr_t, intptr_t)> onMessage;
  std::function<void(uint32_t)> onTimer;
  bool allowClose = true;

  // Notifications of one type, by sender name.
  std::vector<std::wstring> Senders(const std::string& type) const;
  void OnTimer(uint32_t id) override;

 protected:
  void Notify(const toolkit::TNotify& msg) override;
  bool OnClose() override { return allowClose; }
  void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
};

class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Mounts an archive of these files (plus the skin's font table) as the process's archive.
  void Mount(std::map<std::string, std::string> files);
  // Mounts a single layout as skin/<name> and creates a recording window on it.
  std::unique_ptr<CRecordingWindow> OpenWindow(const std::string& layout, const std::string& name = "test.xml");
  toolkit::CHeadlessHost& HostOf(const toolkit::CWindowBase& window);

  toolkit::CHeadlessHostFactory factory_;
};

}  // namespace toolkit_test
