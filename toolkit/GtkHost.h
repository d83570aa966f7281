#pragma once
// The GTK 3 host: one undecorated native window per UI window, painted with cairo from the
// window's draw handler, input and input methods fed back to the hosted window, timers and
// wake-ups on the GLib main loop, modal loops as nested GMainLoops, and the desktop's folder
// chooser. This header stays free of GTK so start-up can pick a host without the toolkit's
// users seeing GTK.
#include <functional>
#include <memory>
#include <vector>

#include "WindowHost.h"

typedef struct _GMainLoop GMainLoop;

namespace toolkit {

// The desktop's folder chooser (a native dialog, modal to the owner window).
class CGtkFolderChooser : public IFolderChooser {
 public:
  std::wstring ChooseFolder(void* ownerHandle, const std::wstring& title, const std::wstring& startFolder) override;
};

class CGtkHostFactory : public IHostFactory {
 public:
  CGtkHostFactory();
  ~CGtkHostFactory() override;
  CGtkHostFactory(const CGtkHostFactory&) = delete;
  CGtkHostFactory& operator=(const CGtkHostFactory&) = delete;

  // Connects to the display (DISPLAY / WAYLAND_DISPLAY). False when there is none; no other
  // member may be used then.
  static bool OpenDisplay();

  std::unique_ptr<IWindowHost> CreateHost(IHostedWindow& window, const HostWindowOptions& options) override;
  void RunLoop() override;
  void QuitLoop() override;
  uint64_t NowMs() const override;
  IFolderChooser& FolderChooser() override;

  // How many loops are running (nested modal loops count one each).
  size_t LoopDepth() const { return loops_.size(); }

  // Calls `handler` on the loop's thread when the process is asked to end (SIGTERM, SIGINT,
  // SIGHUP: a session that ends, a terminal closed, a service manager stopping us), instead of
  // the signal ending the process in the middle of its work.
  void OnTerminate(std::function<void(int signal)> handler);

 private:
  struct SignalWatch {
    CGtkHostFactory* factory;
    int signal;
    unsigned int source;
  };
  std::vector<std::unique_ptr<SignalWatch>> signals_;
  std::function<void(int)> onTerminate_;
  // Running loops not yet asked to end, innermost last.
  std::vector<GMainLoop*> loops_;
  CGtkFolderChooser chooser_;
};

}  // namespace toolkit
