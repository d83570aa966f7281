#pragma once
// The running page's carousel pictures: the captioned frames, the pairwise strips two frames wide
// and the step images of a slide, rendered with cairo and Pango and registered as run-time images
// of the toolkit's image cache, so that showing a step of a slide is one image drawing.
//
// Names of the run-time images:
//   "FirstFrame"          frame 1 with its captions (650 x 300)
//   "MergeIIJJ.png"       frames i and j (i < j) side by side (1300 x 300)
//   "MergeIIJJ.pngNN"     a 650-pixel window of that strip starting at x = 26 * NN, on white;
//                         NN = 0 ... 25, so that a name always stands for one offset, whichever
//                         direction the slide that first needed it went
//
// Everything here runs on the UI thread, but FramePicture, which any thread may call.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "toolkit/ImageCache.h"
#include "toolkit/WindowHost.h"

class CAnima {
 public:
  static constexpr int kFrameWidth = 650;
  static constexpr int kFrameHeight = 300;
  static constexpr int kSteps = 25;
  static constexpr int kStepPixels = kFrameWidth / kSteps;  // 26
  // A slide advances one step per tick of a timer at least this long.
  static constexpr uint32_t kMinStepMs = 50;

  // `frames`: how many pictures the carousel shows; `area`: the rectangle of image_play.
  CAnima(int frames, const toolkit::Rect& area, bool enabled = true);
  ~CAnima();
  CAnima(const CAnima&) = delete;
  CAnima& operator=(const CAnima&) = delete;

  // The captions' colour (0xAARRGGBB) and font families (fontconfig, comma-separated).
  void SetCaptionStyle(uint32_t color, const std::string& families);
  // Called in skin mode to fill the captions (the window's LoadFrameTexts).
  std::function<void(CAnima&)> loadTexts;
  void SetCaptions(std::vector<std::wstring> captions, std::vector<std::wstring> extra);
  const std::vector<std::wstring>& Captions() const { return captions_; }
  const std::vector<std::wstring>& ExtraCaptions() const { return extra_; }

  // A picture drawn stretched to the frame size, as the carousel shows it; null when it cannot be
  // drawn.
  static toolkit::ImagePtr FramePicture(cairo_surface_t* picture);
  // Builds the frames and the strips: from the skin's pictures (no banners, captions drawn) or
  // from the banners by frame number (no captions; a frame without a banner shows the skin's
  // picture of that number). Returns the number of strips built.
  int HorizontalMoveAnimaInit(const std::map<int, toolkit::ImagePtr>& banners = {});
  // Paints the captions of frame `index` (0-based) onto a 650 x 300 surface.
  void DrawFrameTexts(cairo_surface_t* frame, int index) const;

  // Starts a slide from frame `from` to frame `to` (1-based); false when there is nothing to
  // slide (one frame, the same frame, disabled).
  bool SwitchFrame(int from, int to);
  bool Sliding() const { return sliding_; }
  // The next step of the running slide: the name of its image, registered on first use. False
  // when the slide has ended (or none runs).
  bool NextStep(std::string& image);
  void StopSlide() { sliding_ = false; }
  // The image that shows frame `n` at rest: "FirstFrame" for 1, else the last step of the strip
  // (1, n) going forward.
  std::string FrameImage(int n);

  int Frames() const { return frames_; }
  bool Enabled() const { return enabled_; }
  const toolkit::Rect& Area() const { return area_; }

  static std::string StripName(int i, int j);
  // The step image of the strip (i, j) whose window starts at x = `offset` (a multiple of 26).
  static std::string StepName(int i, int j, int offset);
  // The x offset into the strip of step k (1 ... 25) of a slide.
  static int StepOffset(bool forward, int step) { return forward ? kStepPixels * step : kFrameWidth - kStepPixels * step; }

 private:
  // The step image's name, rendered and registered when it is not yet.
  std::string EnsureStep(int i, int j, int offset);

  int frames_;
  toolkit::Rect area_;
  bool enabled_;
  uint32_t captionColor_ = 0xFF4A4A4A;
  std::string captionFamilies_ = "Sans";
  std::vector<std::wstring> captions_, extra_;

  // The running slide.
  int lower_ = 0, upper_ = 0;
  bool forward_ = true;
  int step_ = 0;  // the last step given
  bool sliding_ = false;
};
