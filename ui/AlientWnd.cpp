/*
 * DoModal creates and runs the overlay. The toolkit's "windowinit" notification leads to
 * InitWindow, which starts the frame timer and, only once, the start thread. That thread calls
 * m_startProduct off the UI thread and reports back only by posting messages:
 * WM_ALIENT_STARTFAILED when the start fails, or WM_CLOSE after the stay. HandleCustomMessage
 * handles both on the UI thread. StopStartThread runs after the modal run and in the destructor;
 * it wakes the thread and joins it.
 */
#include "ui/AlientWnd.h"

#include <cstdio>

#include "ui/WindowMessages.h"
#include "install/FuntionImpl.h"
#include "log/Log.h"
#include "report/SingleUserLog.h"
#include "ui/MessageBoxWnd.h"
#include "util/Helpers.h"

namespace {

// Every overlay of the process continues the animation where the last one left it.
std::atomic<unsigned int> g_gifFrame{0};

constexpr int kDefaultWidth = 600;
constexpr int kDefaultHeight = 400;

}  // namespace

// The duration is multiplied as unsigned, so 3 seconds gives 3000 ms. A zero or negative duration
// gives 0, and the thread then closes the card without waiting.
CAlientWnd::CAlientWnd(int startMode, std::wstring quotedPath, std::wstring title, int durationSeconds,
                       EnumLanguage language)
    : CWindowBase("CALIENTWND_UI_Frame", "skin/", "transWnd.xml"),
      m_nStayMs(durationSeconds > 0 ? static_cast<uint32_t>(durationSeconds) * 1000u : 0u),
      m_startProduct(FuntionImpl::StartTargetMainExe),
      startMode_(startMode),
      path_(std::move(quotedPath)),
      title_(std::move(title)),
      durationSeconds_(durationSeconds),
      language_(language) {
  if (!title_.empty()) SetTitle(WideToUtf8(title_));
}

CAlientWnd::~CAlientWnd() { StopStartThread(); }

unsigned int CAlientWnd::FrameCounter() { return g_gifFrame.load(); }

int CAlientWnd::DoModal() {
  if (!Create(nullptr)) {
    KVLOG << " CAlientWnd: the overlay could not be created";
    return -1;
  }
  created_ = true;
  if (GetClientSize().width <= 0 || GetClientSize().height <= 0) Resize(toolkit::Size{kDefaultWidth, kDefaultHeight});
  CenterWindow();
  const int code = ShowModal();
  // The thread is joined before returning, so the thread, which uses this window, has ended by
  // then; the destructor's second call finds nothing to join.
  StopStartThread();
  KVLOG << " CAlientWnd: closed with " << code;
  return code;
}

void CAlientWnd::Notify(const toolkit::TNotify& msg) {
  if (msg.type == "windowinit") {
    InitWindow();
    return;
  }
  if (msg.type != "click" || !msg.sender) return;
  if (msg.sender == closeBtn_) Close(2);
  else if (msg.sender == minBtn_) Minimize();
}

void CAlientWnd::InitWindow() {
  closeBtn_ = FindControl(L"closebtn");
  minBtn_ = FindControl(L"minbtn");
  foreImage_ = FindControl(L"foreImage");
  version_ = FindControl(L"version");
  // The name the configuration gives the product, so a rebranded installer shows its own.
  if (version_ && !title_.empty()) version_->SetText(title_);
  SetTimer(TIMER_GIFFRAME_ID, TIMER_GIFFRAME_MS);
  // A second "windowinit" must not start the product again.
  if (startThread_.joinable()) return;
  KVLOG << " CAlientWnd: starting " << WideToAnsi(path_) << " (mode " << startMode_ << "), then "
        << durationSeconds_ << " s";
  startThread_ = std::thread([this] { StartThreadBody(); });
}

void CAlientWnd::OnTimer(uint32_t id) {
  if (id != TIMER_GIFFRAME_ID) return;
  char frame[32];
  // fetch_add returns the old count and advances it: a count of 43 gives 43 % 21 = 1, so the frame
  // is "gif/bg01.png".
  std::snprintf(frame, sizeof frame, "gif/bg%.2u.png", g_gifFrame.fetch_add(1) % kGifFrames);
  if (foreImage_) foreImage_->SetBkImage(frame);
}

void CAlientWnd::StartThreadBody() {
  const int result = m_startProduct ? m_startProduct(path_, startMode_) : -1;
  // The result is stored before any message is posted, so StartResult is final once DoModal
  // returns.
  startResult_ = result;
  if (result != 0) {
    KVLOG << " CAlientWnd: the product did not start (" << result << ")";
    CSingleUserLog::GetInstance().AddUserEvent("Other", "FlowError", "DL019", kNoWait);
    // The hint is a window: the UI thread shows it, then closes the card.
    PostMessage(WM_ALIENT_STARTFAILED);
    return;
  }
  // Bounded: the window's end cuts the stay short.
  if (m_nStayMs > 0) stop_.Wait(m_nStayMs);
  PostMessage(WM_CLOSE);
}

void CAlientWnd::StopStartThread() {
  // The event is set first, so join does not sit out the rest of the stay.
  stop_.Set();
  if (startThread_.joinable()) startThread_.join();
}

void CAlientWnd::HandleCustomMessage(uint32_t msg, uintptr_t, intptr_t) {
  if (msg == WM_ALIENT_STARTFAILED) {
    MessageBoxWnd box(MSG_CLICKSHORTCUT, language_);
    RunMessageBox(box);
  } else if (msg != WM_CLOSE) {
    return;
  }
  // Both a failed start and WM_CLOSE end here, with close code 0.
  KillTimer(TIMER_GIFFRAME_ID);
  Close(0);
}

int CAlientWnd::RunMessageBox(MessageBoxWnd& box) { return box.ShowModal(nullptr); }
