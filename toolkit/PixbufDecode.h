#pragma once
// The one routine every picture is decoded with, trusted or not: gdk-pixbuf's loader from memory,
// then straight RGB(A) to cairo's premultiplied ARGB32. The skin's pictures are decoded with it in
// this process; pictures from outside in the decode child (PictureDecoder.h).
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace toolkit {

// The largest size the loader may announce; a larger one stops it before pixels are allocated.
struct PixbufSizeLimit {
  int64_t maxWidth = 0, maxHeight = 0, maxPixels = 0;
  bool announced = false;  // the loader has announced the size
  bool refused = false;    // the announced size was over the limit
};

// Decodes with the loader of the named type ("png", "jpeg", "gif"), or of the type the loader
// recognises when `type` is null. The pixbuf (the caller unrefs it), or null with the loader's
// GdkPixbufError code in `errorCode` (-1 when it gave none).
GdkPixbuf* LoadPixbuf(const std::string& bytes, const char* type, PixbufSizeLimit& limit, int& errorCode);

// Writes the pixbuf's pixels as premultiplied native-endian ARGB32 rows `outStride` bytes apart.
// False for layouts we do not take (not 8 bits, fewer than three channels).
bool PixbufToArgb(GdkPixbuf* pixbuf, unsigned char* out, size_t outStride);

}  // namespace toolkit
