#pragma once
// Fontconfig reads its configuration and font caches the first time a text is laid out, which can
// take long enough to hold up a window's first frame. Start() lays one text out on a thread of its
// own at start-up (with a font map of its own, so nothing of the UI thread's is shared); what
// fontconfig loaded is then ready for the UI thread.
#include <thread>

namespace toolkit {

class CFontPreload {
 public:
  ~CFontPreload() { Join(); }
  void Start();
  // Waits for the preload (before the process ends).
  void Join();

 private:
  std::thread thread_;
};

}  // namespace toolkit
