#pragma once
// Pictures of the skin, decoded once (gdk-pixbuf, from memory; no display needed) into cairo
// image surfaces and kept. A picture is named by its path in the skin folder of the resource
// archive, or by an absolute path on disk. Run-time images (the carousel's frames) are added
// from pixels under a name of their own, which wins over the archive, and dropped again.
// A picture that cannot be found or decoded is logged once and draws nothing.
#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace toolkit {

using ImagePtr = std::shared_ptr<cairo_surface_t>;

class CImageCache {
 public:
  static CImageCache& Instance();

  // The picture, or nullptr when there is none by that name.
  ImagePtr Get(const std::string& name, const std::string& skinFolder = "skin/");
  // A run-time image from premultiplied ARGB32 pixels (width * height values, row by row);
  // replaces one of the same name. False when the size does not fit.
  bool AddRuntimeImage(const std::string& name, int width, int height, const uint32_t* argb);
  bool RemoveRuntimeImage(const std::string& name);
  void RemoveRuntimeImages();
  bool HasRuntimeImage(const std::string& name) const;
  // Forgets every decoded picture (after another archive was mounted) and the run-time ones.
  void Clear();

  // Decodes PNG, JPEG, ... bytes in this process; nullptr when they are no picture. For our own
  // pictures only: pictures from outside go through DecodeOutsidePicture (PictureDecoder.h).
  static ImagePtr Decode(const std::string& bytes);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ImagePtr> runtime_;
  std::map<std::string, ImagePtr> decoded_;  // by "zip:" / "disk:" key
  std::set<std::string> missing_;            // logged already
};

// Draws the picture stretched into the rectangle.
void PaintImage(cairo_t* cr, cairo_surface_t* image, double x, double y, double width, double height);

}  // namespace toolkit
