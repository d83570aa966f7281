// The running page's carousel: frames from the skin (or the banners), a frame change every
// carousel interval, and the slide between two frames, one step per tick of the step timer.
#include <mutex>

#include "ui/install_ui_mainwnd.h"
#include "log/Log.h"
#include "toolkit/Controls.h"
#include "toolkit/ImageCache.h"
#include "toolkit/TextLayout.h"
#include "ui/Anima.h"
#include "util/Helpers.h"

int InstallUIMainWnd::CountAnimaFrames() {
  int n = 1;
  while (toolkit::CImageCache::Instance().Get("anima/" + std::to_string(n) + ".png", GetSkinFolder())) ++n;
  return n - 1;
}

void InstallUIMainWnd::LoadFrameTexts(CAnima& anima) {
  std::vector<std::wstring> captions, extra;
  for (int n = 1;; ++n) {
    toolkit::CControl* caption = FindControl(L"anima_text_" + std::to_wstring(n));
    toolkit::CControl* more = FindControl(L"anima_text_extra_" + std::to_wstring(n));
    if (!caption && !more) break;
    if (caption) captions.push_back(caption->GetText());
    if (more) extra.push_back(more->GetText());
  }
  anima.SetCaptions(std::move(captions), std::move(extra));
}

void InstallUIMainWnd::InitCarousel() {
  m_pImagePlay = FindControl(L"image_play");
  KillTimer(TIMER_CAROUSEL_STEP_ID);
  const toolkit::Rect area = m_pImagePlay ? m_pImagePlay->GetPos() : toolkit::Rect();
  m_pAnima = std::make_unique<CAnima>(m_nAnimaFrames, area, true);
  int softwareId = 0;
  if (m_pConfigure) {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    softwareId = m_pConfigure->Software_id;
  }
  m_pAnima->SetCaptionStyle(softwareId == 10 ? 0xFFFFFFFF : 0xFF4A4A4A,
                            toolkit::CFontTable::Instance().FamiliesOf(
                                GetLanguageInfo(m_CurrentLanguage.load()).captionFont));
  m_pAnima->loadTexts = [this](CAnima& anima) { LoadFrameTexts(anima); };
  // Step images of an earlier build would show its pictures: every build starts afresh. Once the
  // banners arrived (an earlier attempt), a retry shows them again.
  toolkit::CImageCache::Instance().RemoveRuntimeImages();
  if (m_bBannerReady) OnBannerReady();
  else m_pAnima->HorizontalMoveAnimaInit();

  m_nCarouselIndex = 1;
  if (!m_carouselOptions.empty()) m_carouselOptions[0]->Selected(true, false);
  if (m_pImagePlay) m_pImagePlay->SetBkImage("FirstFrame");
  if (m_nAnimaFrames >= 2) SetTimer(TIMER_CAROUSEL_ID, m_nCarouselInterval);
}

void InstallUIMainWnd::OnSelectChanged(toolkit::CControl* option) {
  int index = 0;
  for (size_t i = 0; i < m_carouselOptions.size() && i < 10; ++i)
    if (m_carouselOptions[i] == option) index = static_cast<int>(i) + 1;
  if (index == 0) return;
  if (!m_pAnima || m_nAnimaFrames < 2 || index > m_nAnimaFrames) {
    // No frame behind that dot: the dot of the frame shown stays selected.
    if (index != m_nCarouselIndex && m_nCarouselIndex >= 1 &&
        m_nCarouselIndex <= static_cast<int>(m_carouselOptions.size()))
      m_carouselOptions[m_nCarouselIndex - 1]->Selected(true, false);
    return;
  }
  SetTimer(TIMER_CAROUSEL_ID, m_nCarouselInterval);
  SwitchFrame(m_nCarouselIndex, index);
  m_nCarouselIndex = index;
}

void InstallUIMainWnd::SwitchFrame(int from, int to) {
  if (!m_pAnima || !m_pAnima->SwitchFrame(from, to)) return;
  // One step per tick; each step is one picture drawn under the dots.
  SetTimer(TIMER_CAROUSEL_STEP_ID, m_nSlideStepMs < CAnima::kMinStepMs ? CAnima::kMinStepMs : m_nSlideStepMs);
}

void InstallUIMainWnd::ShowNextSlideStep() {
  std::string image;
  if (!m_pAnima || !m_pAnima->NextStep(image)) {
    KillTimer(TIMER_CAROUSEL_STEP_ID);
    return;
  }
  if (m_pImagePlay) m_pImagePlay->SetBkImage(image);
  if (!m_pAnima->Sliding()) KillTimer(TIMER_CAROUSEL_STEP_ID);
}

void InstallUIMainWnd::OnCarouselTimer(uint32_t id) {
  if (id == TIMER_CAROUSEL_STEP_ID) {
    ShowNextSlideStep();
    return;
  }
  // The next frame's dot, or the first one after the last frame; its "selectchanged" slides.
  const int shown = std::min<int>(m_nAnimaFrames, static_cast<int>(m_carouselOptions.size()));
  const int next = m_nCarouselIndex + 1 <= shown ? m_nCarouselIndex + 1 : 1;
  if (next >= 1 && next <= static_cast<int>(m_carouselOptions.size())) m_carouselOptions[next - 1]->Selected(true, true);
}

void InstallUIMainWnd::OnBannerReady() {
  m_bBannerReady = true;
  if (!m_pAnima) return;
  // The pictures as the banner thread decoded them: a banner is never decoded in this process.
  std::map<int, toolkit::ImagePtr> frames;
  {
    std::lock_guard<std::mutex> lock(m_bannerMutex);
    for (const auto& [sort, record] : m_banners)
      if (record.frame) frames[sort] = record.frame;
  }
  toolkit::CImageCache::Instance().RemoveRuntimeImages();
  m_pAnima->HorizontalMoveAnimaInit(frames);
  // The frame shown stays, now from the new pictures.
  KillTimer(TIMER_CAROUSEL_STEP_ID);
  if (m_pImagePlay) m_pImagePlay->SetBkImage(m_pAnima->FrameImage(m_nCarouselIndex));
}
