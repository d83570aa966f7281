/*
 * Builds a skinned window's control tree from a layout file, gives it a host surface and routes
 * the host's painting and input to the controls. Most calls do nothing until Create succeeds,
 * because they check IsCreated, which needs a host that Close has not destroyed. The hot_,
 * capture_, focus_ and openCombo_ pointers point into the owned tree; Create, Close and
 * ForgetControl reset them. Layout is deferred: NeedLayout marks it dirty, and Paint and every hit
 * test run LayoutIfNeeded first. PostMessage may run on any thread, and OnWakeUp drains its queue
 * on the UI thread.
 */
#include "Window.h"

#include "Combo.h"
#include "Drawing.h"
#include "ImageCache.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
// Walks parent links upward from control, so it is true when control is subtree itself or any
// descendant of it, and false for a null control.
bool IsWithin(const CControl* control, const CControl* subtree) {
  for (const CControl* c = control; c; c = c->GetParent())
    if (c == subtree) return true;
  return false;
}
}  // namespace

CWindowBase::CWindowBase(std::string className, std::string skinFolder, std::string skinFile)
    : className_(std::move(className)), skinFolder_(std::move(skinFolder)), skinFile_(std::move(skinFile)) {}

CWindowBase::~CWindowBase() {
  // Close has already destroyed a closed window's surface, so only a live one is destroyed here.
  if (host_ && !destroyed_) host_->Destroy();
  std::unique_ptr<IWindowHost> host;
  {
    // host_ is emptied under the lock, so a concurrent PostMessage sees either the live host or
    // none; the host object itself is freed when this destructor ends, after the lock is released.
    std::lock_guard<std::mutex> lock(postMutex_);
    host = std::move(host_);
  }
}

bool CWindowBase::Create(CWindowBase* owner) {
  // A second Create keeps the existing tree and host and returns true.
  if (IsCreated()) return true;
  CLayoutBuilder builder(skinFolder_);
  // Lets a derived window supply controls, through CreateControl, for elements that the builder
  // does not know.
  builder.SetFactory([this](const std::string& element) { return CreateControl(element); });
  WindowAttributes attributes;
  std::unique_ptr<CControl> root = builder.BuildFromArchive(skinFile_, &attributes);
  if (!root) {
    platform::PlatformLog(" Window " + className_ + ": no layout from " + skinFolder_ + skinFile_);
    return false;
  }
  // These point into the old tree, which the assignment below destroys, so they are cleared first.
  hot_ = capture_ = focus_ = nullptr;
  openCombo_ = nullptr;
  attributes_ = attributes;
  root_ = std::move(root);
  root_->SetOwner(this, nullptr);
  clientSize_ = attributes_.size;
  layoutDirty_ = true;

  HostWindowOptions options;
  options.className = className_;
  // Picks the title from SetTitle first, then the layout's title, then the class name.
  options.title = !title_.empty() ? title_ : !attributes_.title.empty() ? attributes_.title : className_;
  options.size = clientSize_;
  options.cornerRadius = attributes_.roundCorner;
  options.translucent = attributes_.transparent;
  // Only an owner that is already created can lend its native handle.
  options.owner = owner && owner->IsCreated() ? owner->host_->NativeHandle() : nullptr;
  std::unique_ptr<IWindowHost> host = HostFactory().CreateHost(*this, options);
  if (!host) {
    platform::PlatformLog(" Window " + className_ + ": the host could not create a window");
    return false;
  }
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    host_ = std::move(host);
    destroyed_ = false;
    // This is checked under the same lock that publishes host_: a concurrent PostMessage either
    // sees the host and wakes it itself, or its message is already counted here.
    pending = !posted_.empty();
  }
  if (pending) host_->WakeUp();
  // Sent after the host exists, so handlers can already start timers and show the window.
  Notify(TNotify{"windowinit", root_.get(), std::wstring()});
  return true;
}

void CWindowBase::ShowWindow(bool show) {
  if (!IsCreated()) return;
  if (show) host_->Show();
  else host_->Hide();
}

bool CWindowBase::IsVisible() const { return IsCreated() && host_->IsVisible(); }

void CWindowBase::CenterWindow() {
  if (IsCreated()) host_->CenterOnScreen();
}

void CWindowBase::Resize(const Size& size) {
  clientSize_ = size;
  if (IsCreated()) host_->Resize(size);
  NeedLayout();
}

void CWindowBase::Minimize() {
  if (IsCreated()) host_->Minimize();
}

void CWindowBase::Restore() {
  if (IsCreated()) host_->Restore();
}

void CWindowBase::Present() {
  if (IsCreated()) host_->Present();
}

int CWindowBase::ShowModal() {
  modal_ = true;
  modalEnded_ = false;
  loopRunning_ = false;
  // Stays -1 when Create fails.
  closeCode_ = -1;
  if (!IsCreated() && !Create()) {
    modal_ = false;
    return -1;
  }
  // A window that closed itself while it was built or shown has no loop of its own to end, and
  // must not end the loop it was opened from.
  if (!modalEnded_) ShowWindow(true);
  // A Close during Create or ShowWindow sets modalEnded_, so no loop is started that nothing would
  // end.
  if (!modalEnded_) {
    loopRunning_ = true;
    HostFactory().RunLoop();
    loopRunning_ = false;
  }
  modal_ = false;
  return closeCode_;
}

void CWindowBase::Close(int code) {
  closeCode_ = code;
  // This is computed before modalEnded_ is set, so only the first Close of a running modal loop
  // quits it, and only the loop this window started.
  const bool endLoop = modal_ && !modalEnded_ && loopRunning_;
  if (modal_) modalEnded_ = true;
  if (openCombo_) openCombo_->Close();
  hot_ = capture_ = focus_ = nullptr;
  if (IsCreated()) {
    host_->Hide();
    host_->Destroy();
    std::lock_guard<std::mutex> lock(postMutex_);
    // After this, PostMessage stops waking the destroyed host, but host_ stays in place until the
    // destructor.
    destroyed_ = true;
  }
  if (endLoop) HostFactory().QuitLoop();
}

CControl* CWindowBase::FindControl(const std::wstring& name) const { return root_ ? root_->FindControl(name) : nullptr; }

void CWindowBase::SetTimer(uint32_t id, uint32_t periodMs) {
  if (IsCreated()) host_->StartTimer(id, periodMs);
}

void CWindowBase::KillTimer(uint32_t id) {
  if (IsCreated()) host_->StopTimer(id);
}

void CWindowBase::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(postMutex_);
  // Messages keep their order in the deque.
  posted_.push_back(Posted{msg, wParam, lParam});
  // Before Create the message waits; Create wakes the loop for it.
  if (host_ && !destroyed_) host_->WakeUp();
}

void CWindowBase::OnWakeUp() {
  std::deque<Posted> batch;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    // The handlers run outside the lock, so a handler that calls PostMessage does not deadlock on
    // this non-recursive mutex.
    batch.swap(posted_);
  }
  // Messages posted while these are handled wake the loop again and come after them.
  for (const Posted& p : batch) HandleCustomMessage(p.msg, p.wParam, p.lParam);
}

// ---- layout and painting

void CWindowBase::Invalidate(const Rect& area) {
  if (IsCreated() && !area.Empty()) host_->Invalidate(area);
}

void CWindowBase::InvalidateAll() { Invalidate(Rect{0, 0, clientSize_.width, clientSize_.height}); }

void CWindowBase::NeedLayout() {
  // Repositioning during LayoutIfNeeded may call back here; ignoring that stops the tree from
  // being dirtied and invalidated again on every layout.
  if (inLayout_) return;
  layoutDirty_ = true;
  InvalidateAll();
}

void CWindowBase::LayoutIfNeeded() {
  if (!layoutDirty_ || !root_) return;
  // The flag is cleared before SetPos, so a NeedLayout from outside the layout pass, made later,
  // still counts.
  layoutDirty_ = false;
  inLayout_ = true;
  root_->SetPos(Rect{0, 0, clientSize_.width, clientSize_.height});
  inLayout_ = false;
}

bool CWindowBase::DrawImage(cairo_t* cr, const std::string& image, const Rect& dest) const {
  ImagePtr surface = CImageCache::Instance().Get(image, skinFolder_);
  if (!surface) return false;
  PaintImage(cr, surface.get(), dest.x, dest.y, dest.width, dest.height);
  return true;
}

void CWindowBase::Paint(cairo_t* cr, const Rect& area) {
  // Layout runs before painting, so controls paint at their current positions.
  LayoutIfNeeded();
  const Rect client{0, 0, clientSize_.width, clientSize_.height};
  // Only the part of the requested area inside the client is painted; a request wholly outside it
  // draws nothing.
  const Rect dirty = Intersect(area, client);
  if (dirty.Empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, dirty.x, dirty.y, dirty.width, dirty.height);
  cairo_clip(cr);
  // A translucent window shows the desktop where its picture is clear. Where nothing composes
  // windows it is opaque: the picture lies on the layout's backdrop colour (white without one)
  // instead of on black, and only the round corners are cut away.
  const bool translucent = attributes_.transparent && host_ && host_->IsTranslucent();
  // The clip is cleared to full transparency first, so pixels left from the previous frame do not
  // build up under the semi-transparent parts.
  if (attributes_.transparent) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  // This clip also cuts the background fill and the controls painted below.
  if (attributes_.roundCorner > 0) {
    RoundedRectPath(cr, 0, 0, client.width, client.height, attributes_.roundCorner);
    cairo_clip(cr);
  }
  if (!attributes_.transparent) FillRect(cr, client, attributes_.bkColor);
  else if (!translucent) FillRect(cr, client, attributes_.bkColor ? attributes_.bkColor | 0xFF000000u : 0xFFFFFFFFu);
  if (!attributes_.bkImage.empty()) DrawImage(cr, attributes_.bkImage, client);
  OnPaintBackground(cr, client);
  if (root_) root_->DoPaint(cr, dirty);
  // The list is drawn after the tree, so it lies above every control.
  if (openCombo_) openCombo_->PaintList(cr);
  cairo_restore(cr);
}

// ---- input

CControl* CWindowBase::MouseTargetAt(int x, int y) {
  LayoutIfNeeded();
  CControl* control = root_ ? root_->ControlAt(x, y) : nullptr;
  while (control && !control->TakesMouse()) control = control->GetParent();
  return control;
}

void CWindowBase::SetHotControl(CControl* control) {
  if (control == hot_) return;
  CControl* old = hot_;
  // hot_ changes before the callbacks, so code they run already sees the new hot control.
  hot_ = control;
  if (old) old->OnMouseLeave();
  if (control) control->OnMouseEnter();
}

void CWindowBase::OnMouseMove(int x, int y) {
  LayoutIfNeeded();
  if (openCombo_) {
    const int item = openCombo_->ListItemAt(x, y);
    openCombo_->SetListHot(item);
    // A move inside the open list stays with the list; outside it, the move falls through to the
    // tree.
    if (openCombo_->ListRect().Contains(x, y)) return;
  }
  // The capturing control gets every move until release, wherever the pointer is.
  if (capture_) {
    capture_->OnMouseMove(x, y);
    return;
  }
  CControl* target = MouseTargetAt(x, y);
  SetHotControl(target && target->IsEffectivelyEnabled() ? target : nullptr);
  if (hot_) hot_->OnMouseMove(x, y);
}

void CWindowBase::OnMouseLeave() {
  if (openCombo_) openCombo_->SetListHot(-1);
  if (!capture_) SetHotControl(nullptr);
}

void CWindowBase::OnMouseDown(int x, int y, MouseButton button) {
  LayoutIfNeeded();
  if (openCombo_) {
    // The press chooses in the list on release; anywhere else it only closes the list.
    if (!openCombo_->ListRect().Contains(x, y)) openCombo_->Close();
    return;
  }
  if (button != MouseButton::Left) return;
  CControl* target = MouseTargetAt(x, y);
  // A press on empty space or on a disabled control takes the focus away.
  if (!target || !target->IsEffectivelyEnabled()) {
    SetFocus(nullptr);
    return;
  }
  SetFocus(target->TakesFocus() ? target : nullptr);
  capture_ = target;
  SetHotControl(target);
  target->OnMouseDown(x, y);
}

void CWindowBase::OnMouseUp(int x, int y, MouseButton button) {
  LayoutIfNeeded();
  if (openCombo_) {
    // A release outside the list gives -1, so nothing is chosen.
    const int item = openCombo_->ListItemAt(x, y);
    if (item >= 0) openCombo_->Choose(item);
    return;
  }
  if (button != MouseButton::Left) return;
  CControl* target = capture_;
  // Capture is cleared before the handler runs, so a handler that opens a modal window does not
  // leave a stale capture behind.
  capture_ = nullptr;
  if (target) target->OnMouseUp(x, y);
  // The release may have closed the window or changed the tree.
  if (!IsCreated()) return;
  CControl* under = MouseTargetAt(x, y);
  SetHotControl(under && under->IsEffectivelyEnabled() ? under : nullptr);
}

void CWindowBase::OnMouseWheel(int x, int y, int notches) {
  LayoutIfNeeded();
  if (openCombo_) {
    if (openCombo_->ListRect().Contains(x, y)) openCombo_->ScrollList(notches);
    return;
  }
  // The wheel bubbles from the deepest control up through its parents until one handles it;
  // disabled ones are skipped, but their parents still get a turn.
  for (CControl* c = root_ ? root_->ControlAt(x, y) : nullptr; c; c = c->GetParent())
    if (c->IsEffectivelyEnabled() && c->OnMouseWheel(x, y, notches)) break;
  // Scrolling may have moved another control under the pointer.
  if (!capture_ && IsCreated()) {
    CControl* under = MouseTargetAt(x, y);
    SetHotControl(under && under->IsEffectivelyEnabled() ? under : nullptr);
  }
}

void CWindowBase::OnKey(Key key, unsigned modifiers) {
  if (openCombo_) {
    openCombo_->OnKey(key, modifiers);
    return;
  }
  if (focus_) focus_->OnKey(key, modifiers);
}

void CWindowBase::OnText(const std::string& utf8) {
  if (focus_) focus_->OnText(utf8);
}

void CWindowBase::OnPreedit(const std::string& utf8, int cursor) {
  if (focus_) focus_->OnPreedit(utf8, cursor);
}

bool CWindowBase::CaretRect(Rect& caret) const { return focus_ && focus_->CaretRect(caret); }

void CWindowBase::SetFocus(CControl* control) {
  if (control == focus_) return;
  CControl* old = focus_;
  focus_ = control;
  if (old) old->OnFocus(false);
  if (control) control->OnFocus(true);
  // Text input stays active only while some control has the focus.
  if (IsCreated()) host_->SetTextInputActive(control != nullptr);
}

void CWindowBase::SetOpenCombo(CCombo* combo) {
  if (combo == openCombo_) return;
  CCombo* old = openCombo_;
  openCombo_ = combo;
  if (old) old->Close();
  // The list takes the pointer: nothing under it stays hot.
  if (combo && !capture_) SetHotControl(nullptr);
}

void CWindowBase::ForgetControl(CControl* control) {
  if (IsWithin(hot_, control)) {
    CControl* old = hot_;
    // hot_ is cleared before OnMouseLeave, so the callback cannot leave the hot control set again.
    hot_ = nullptr;
    old->OnMouseLeave();
  }
  if (IsWithin(capture_, control)) capture_ = nullptr;
  // The focus is dropped through SetFocus, so the control gets OnFocus(false) and text input
  // switches off.
  if (IsWithin(focus_, control)) SetFocus(nullptr);
  if (IsWithin(openCombo_, control)) openCombo_->Close();
}

void CWindowBase::OnCloseRequest() {
  // When OnClose returns false, the window stays open.
  if (OnClose()) Close(CloseRequestCode());
}

bool CWindowBase::IsCaptionPoint(int x, int y) const {
  // Only the top strip counts as caption; with a caption of 30, rows 0 through 29 do.
  if (y < 0 || y >= attributes_.caption) return false;
  CControl* target = const_cast<CWindowBase*>(this)->MouseTargetAt(x, y);
  // An enabled control in the strip, such as a close button, takes the press instead of the
  // caption drag.
  return !(target && target->IsEffectivelyEnabled());
}

}  // namespace toolkit
