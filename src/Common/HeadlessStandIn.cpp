#include "Common/HeadlessStandIn.h"

#include "Common/install_ui_mainwnd.h"
#include "language/InstalledLanguage.h"
#include "log/Log.h"

namespace {
// How often the loop looks at the install thread and the installer-done flag between messages.
constexpr uint32_t kPollMs = 50;
}  // namespace

void RunHeadlessStandInLoop(InstallUIMainWnd& window) {
  bool installerRunning = false;
  for (;;) {
    WindowMessage m;
    if (window.MessageQueue().Get(m, kPollMs)) {
      if (m.isNotify) {
        KVLOG << " [stand-in] notify " << WideToAnsi(m.notifyType) << " from " << WideToAnsi(m.sender);
        if (m.notifyType == L"click") window.OnClick(m.sender);
        continue;
      }
      KVLOG << " [stand-in] message " << WindowMessageName(m.message) << ", " << m.wParam;
      switch (m.message) {
        case WM_DOWNLOADFINISH:
          window.SetProgress(85);
          break;
        case WM_INSTALLSTART:
          window.SetProgress(90);
          installerRunning = true;
          break;
        case WM_INSTALLFINISH:
          window.SetProgress(100);
          break;
        case WM_NOINSTALLFINISH: {
          window.SetProgress(100);
          std::wstring name;
          {
            std::lock_guard<std::recursive_mutex> lock(window.Configure().lock);
            name = window.Configure().Software_name;
          }
          SaveInstalledLanguage(window.Downloader_id, window.m_CurrentLanguage.load(), name);
          break;
        }
        case WM_CLEARAPPDATA:
          window.ClearAPPData();
          break;
        default:  // failures and WM_CLOSE: nothing more to show
          break;
      }
    }
    // The window's bar runs to its end once the installer is done, then releases the thread.
    if (installerRunning && window.m_bInstallerDone.load()) {
      installerRunning = false;
      window.SetProgress(99);
      KVLOG << " [stand-in] progress " << window.GetProgress() << ", ProgressFinish100";
      window.m_ProgressFinish100.Set();
    }
    if (window.InstallThreadEnded() && window.MessageQueue().Size() == 0) break;
  }
}
