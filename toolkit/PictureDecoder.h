#pragma once
// Pictures from outside (the banner service's): PNG, JPEG and GIF only, recognised by their first
// bytes whatever their name or announced type; refused by the size their header gives before a
// pixel is decoded; then decoded in a child process under a memory, processor-time and wall-clock
// bound, which a stop ends at once (the child is killed, nobody waits for it).
//
// The child is our own program started again with one hidden switch. The switch is served before
// main() by this file's own start-up hook, so every program that decodes pictures from outside
// (setup, a test) is also its own decode child. The child limits itself before it reads a byte
// of the picture, and hands the pixels back through a pipe.
//
// Every refusal is logged in one line: " Picture refused, <name>: <why>".
#include <cstdint>
#include <string>

#include "ImageCache.h"

namespace platform {
class CStopSignal;
}

namespace toolkit {

enum EnumPictureFormat { PICTURE_NONE, PICTURE_PNG, PICTURE_JPEG, PICTURE_GIF };

struct PictureHeader {
  EnumPictureFormat format = PICTURE_NONE;
  int64_t width = 0, height = 0;
};

// The format from the first bytes, the size from PNG's IHDR, JPEG's frame header (SOFn) or GIF's
// logical screen. False with the reason in `why` for anything else or a header cut short.
bool ReadPictureHeader(const std::string& bytes, PictureHeader& header, std::string& why);

struct PictureLimits {
  int64_t maxWidth = 0, maxHeight = 0;
  int64_t maxPixels = 0;
  // Address space the child may add to what it holds when it starts reading: the decoded pixels
  // twice (the loader's and ours) at the pixel budget plus the decoders' own buffers.
  uint64_t memoryBytes = 128ull << 20;
  uint32_t cpuSeconds = 2;
  uint32_t timeLimitMs = 5000;  // wall clock, the child's start included
  // Tests stand in for a slow decode: the child waits this long before decoding, burning
  // processor time when `testStallBusy`.
  uint32_t testStallMs = 0;
  bool testStallBusy = false;
};

struct DecodedPicture {
  ImagePtr image;        // null when refused or stopped
  bool stopped = false;  // the stop ended the decode (logged, not a refusal)
  std::string why;       // the refusal, as logged
};

// Checks the header against the limits, then decodes in the child. `name` says in the log which
// picture it was. `stop` may be null.
DecodedPicture DecodeOutsidePicture(const std::string& bytes, const PictureLimits& limits, const std::string& name,
                                    const platform::CStopSignal* stop = nullptr);

}  // namespace toolkit
