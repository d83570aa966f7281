/*
 * Reads the format and size of a PNG, JPEG or GIF from its first bytes and refuses it when it
 * exceeds the limits. Otherwise it decodes the picture in a second copy of this program.
 * DecodeOutsidePicture sends the child a DecodeRequest and the picture bytes on standard input,
 * starting /proc/self/exe with the child switch through RunHelper. The start-up hook sees that
 * switch and runs ServeDecode, which bounds itself, rechecks the header, loads the pixbuf, writes
 * an AnswerHeader and ARGB32 rows, and exits with a code. The parent turns how the child ended
 * into a logged refusal, or into a cairo image through ImageFromAnswer.
 */
#include "PictureDecoder.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "PixbufDecode.h"
#include "platform/HelperProcess.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {

// ---- the header

uint32_t Big16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
// Two big-endian halves joined: bytes 12 34 56 78 give 0x12345678.
uint32_t Big32(const unsigned char* p) { return Big16(p) << 16 | Big16(p + 2); }
// GIF stores its screen size low byte first: bytes 40 01 give 0x0140, which is 320.
uint32_t Little16(const unsigned char* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }

// Only used in refusal messages; PICTURE_NONE and any other value get the generic word.
const char* FormatName(EnumPictureFormat format) {
  switch (format) {
    case PICTURE_PNG: return "PNG";
    case PICTURE_JPEG: return "JPEG";
    case PICTURE_GIF: return "GIF";
    default: return "picture";
  }
}

// Gives the gdk-pixbuf loader type for each format, or null for any other value; ServeDecode
// treats null as a bad request.
const char* LoaderType(EnumPictureFormat format) {
  switch (format) {
    case PICTURE_PNG: return "png";
    case PICTURE_JPEG: return "jpeg";
    case PICTURE_GIF: return "gif";
    default: return nullptr;
  }
}

bool IsFrameHeader(unsigned marker) {
  // SOF0 ... SOF15 share C0 ... CF with DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The segments before the first frame header, read strictly: a marker where one is due, lengths
// that stay inside. What the decoder reads more leniently is refused here, so that the size
// checked is the size it decodes.
bool ReadJpegSize(const unsigned char* b, size_t n, PictureHeader& header, std::string& why) {
  // Starts right after the FF D8 start-of-image marker that ReadPictureHeader has already matched;
  // at the top of each pass pos should sit on the next marker's first FF.
  size_t pos = 2;
  for (;;) {
    if (pos >= n) {
      why = "JPEG cut short before its frame header";
      return false;
    }
    if (b[pos] != 0xFF) {
      why = "JPEG with a damaged segment before its frame header";
      return false;
    }
    while (pos < n && b[pos] == 0xFF) ++pos;  // fill bytes
    // When the file ends inside fill bytes, pos equals n, and continuing reaches the cut-short
    // refusal at the top of the loop.
    if (pos >= n) continue;
    const unsigned marker = b[pos++];
    // Restart markers and TEM stand alone with no length after them, so the walk goes on at the
    // next byte.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    // Start of image, end of image, start of scan or a stuffed zero here means no size was given
    // before the data, so the picture is refused rather than read further.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) {
      why = "JPEG without a frame header before its data";
      return false;
    }
    if (pos + 2 > n) {
      why = "JPEG cut short before its frame header";
      return false;
    }
    // The length counts its own two bytes but not the marker: a segment FF E0 00 10 spans 16 bytes
    // from pos, so pos + length lands on the next marker.
    const size_t length = Big16(b + pos);
    if (length < 2 || pos + length > n) {
      why = "JPEG with a segment longer than the file";
      return false;
    }
    if (IsFrameHeader(marker)) {
      // After the length come precision at offset 2, height at 3, width at 5 and the component
      // count at 7, so 8 is the least length that holds them, and the check above keeps it inside
      // the file.
      if (length < 8) {
        why = "JPEG with a short frame header";
        return false;
      }
      header.height = Big16(b + pos + 3);
      header.width = Big16(b + pos + 5);
      return true;
    }
    pos += length;
  }
}

// Formats up to eight bytes as spaced lowercase hex for the log, for example bytes 0x00 0xab give
// "00 ab".
std::string FirstBytes(const std::string& bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    char two[4];
    // Three characters and the terminator fit the four-byte buffer; only the first byte goes
    // without a leading blank.
    std::snprintf(two, sizeof two, i ? " %02x" : "%02x", static_cast<unsigned char>(bytes[i]));
    hex += two;
  }
  return hex;
}

// Empty when the size fits the limits, else why not.
std::string SizeProblem(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight, int64_t maxPixels) {
  if (width <= 0 || height <= 0) return "has no size";
  if (width > maxWidth || height > maxHeight)
    return "larger than " + std::to_string(maxWidth) + " x " + std::to_string(maxHeight);
  // This runs after the per-side bounds: with 4000 x 4000 allowed and a budget of 8000000, a 3000
  // x 3000 picture passes the first test and fails here at 9000000 pixels.
  if (width * height > maxPixels) return "over the budget of " + std::to_string(maxPixels) + " pixels";
  return std::string();
}

// ---- the child: request and answer on its standard streams

constexpr char kChildSwitch[] = "--kv-decode-picture";
// Each message starts with its magic, and a stream that does not is refused instead of read as
// sizes.
constexpr char kRequestMagic[8] = {'K', 'V', 'P', 'I', 'C', 'R', 'Q', '1'};
constexpr char kAnswerMagic[8] = {'K', 'V', 'P', 'I', 'C', 'A', 'N', '1'};
// Far above what the banner service may send (1 MiB); the parent never sends more.
constexpr uint64_t kMaxInputBytes = 64ull << 20;

// Both ends are the same program, so the layout is shared.
struct DecodeRequest {
  char magic[8];
  uint32_t format;
  // The soft processor-time limit for the child; zero makes LimitSelf fail.
  uint32_t cpuSeconds;
  int64_t maxWidth, maxHeight, maxPixels;
  // The address space the child may add on top of what it already holds when it limits itself.
  uint64_t memoryBytes;
  // When non-zero, the child waits this many milliseconds before decoding; testStallBusy chooses
  // spinning over sleeping.
  uint32_t testStallMs;
  uint32_t testStallBusy;
  uint64_t size;  // picture bytes that follow
};

// Leads the child's answer on standard output; ImageFromAnswer expects exactly width * height * 4
// bytes after it.
struct AnswerHeader {
  char magic[8];
  int32_t width, height;  // then width * height premultiplied ARGB32 values, row by row
};

// The child's exit codes, read back by DecodeOutsidePicture and put into words by ExitReason,
// where kExitBadRequest has no case of its own.
enum : int {
  kExitDecoded = 0,
  kExitBadRequest = 2,
  kExitNotDecodable = 3,
  kExitNoMemory = 4,
  kExitTooLarge = 5,
  kExitNoLimits = 6,
  kExitCannotAnswer = 7,
};

// Loops because a pipe read may return fewer bytes than asked for; EINTR is retried, while end of
// stream or an error before len bytes is a failure.
bool ReadExactly(int fd, void* out, size_t len) {
  auto* p = static_cast<char*>(out);
  while (len > 0) {
    const ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The same loop for writing; a write of zero bytes also counts as failure, so the loop cannot
// spin.
bool WriteExactly(int fd, const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The address space this process holds now, from /proc/self/statm; 0 when unknown.
uint64_t AddressSpaceNow() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  // The first field of statm is the total program size in pages; strtoull stops at the blank after
  // it.
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // For example, 30000 pages of 4096 bytes give 122880000 bytes.
  return pageSize > 0 ? pages * static_cast<uint64_t>(pageSize) : 0;
}

bool LimitSelf(const DecodeRequest& request) {
  // Turns off core dumps, so a child killed by one of its limits writes none.
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) return false;
  // SIGXCPU at the soft limit, SIGKILL a second later should it be caught.
  const rlimit cpu{request.cpuSeconds, request.cpuSeconds + 1};
  // A cpuSeconds of zero fails here and ends the child with kExitNoLimits.
  if (request.cpuSeconds == 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of shadow address space: their builds go without this bound.
  const uint64_t now = AddressSpaceNow();
  if (now == 0) return false;
  // The bound is relative: with 40 MiB already mapped and memoryBytes at 128 MiB, the child may
  // grow to 168 MiB, and allocations beyond that fail.
  const rlimit memory{now + request.memoryBytes, now + request.memoryBytes};
  if (setrlimit(RLIMIT_AS, &memory) != 0) return false;
#endif
  return true;
}

// With testStallBusy the wait burns processor time and counts against RLIMIT_CPU; otherwise only
// the parent's wall-clock limit sees it.
void Stall(const DecodeRequest& request) {
  if (request.testStallMs == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.testStallMs);
  if (!request.testStallBusy) {
    std::this_thread::sleep_until(until);
    return;
  }
  // volatile keeps the busy loop from being optimised away.
  volatile uint64_t spins = 0;
  while (std::chrono::steady_clock::now() < until) ++spins;
}

// Runs only in the child. Every path ends in _exit, so a process that never reached main runs no
// static destructors or atexit handlers, and the exit code says how it went.
[[noreturn]] void ServeDecode() {
  DecodeRequest request;
  // The request is checked before anything else, so a wrong magic, an announced size above
  // kMaxInputBytes or an unknown format ends the child at once.
  if (!ReadExactly(0, &request, sizeof request) || std::memcmp(request.magic, kRequestMagic, sizeof kRequestMagic) != 0 ||
      request.size > kMaxInputBytes || !LoaderType(static_cast<EnumPictureFormat>(request.format)))
    _exit(kExitBadRequest);
  // Bounded before a byte of the picture is looked at.
  if (!LimitSelf(request)) _exit(kExitNoLimits);
  // The buffer is sized after RLIMIT_AS is set, so a large announced size counts against that
  // bound.
  std::string bytes;
  bytes.resize(request.size);
  if (!ReadExactly(0, &bytes[0], bytes.size())) _exit(kExitBadRequest);

  PictureHeader header;
  std::string why;
  // The header is read again in the child instead of being taken from the parent; a format other
  // than the one asked for is a bad request.
  if (!ReadPictureHeader(bytes, header, why) || header.format != static_cast<EnumPictureFormat>(request.format))
    _exit(kExitBadRequest);
  if (!SizeProblem(header.width, header.height, request.maxWidth, request.maxHeight, request.maxPixels).empty())
    _exit(kExitTooLarge);
  Stall(request);

  // The loader checks the size it finds itself, too.
  PixbufSizeLimit limit{request.maxWidth, request.maxHeight, request.maxPixels};
  int errorCode = -1;
  // The limit goes to the loader so that it stops when it announces a larger size; limit.refused
  // reports that case.
  GdkPixbuf* pixbuf = LoadPixbuf(bytes, LoaderType(header.format), limit, errorCode);
  if (limit.refused) _exit(kExitTooLarge);
  if (!pixbuf) _exit(errorCode == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY ? kExitNoMemory : kExitNotDecodable);
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  // The loader's own result is checked again against the limits, whatever the header said.
  if (!SizeProblem(width, height, request.maxWidth, request.maxHeight, request.maxPixels).empty()) _exit(kExitTooLarge);

  // Width and height are within the limits here, so this is at most the pixel budget times four.
  const size_t pixels = static_cast<size_t>(width) * height * 4;
  // Header and pixels share one buffer, so the answer goes out in a single WriteExactly.
  auto* answer = static_cast<unsigned char*>(std::malloc(sizeof(AnswerHeader) + pixels));
  if (!answer) _exit(kExitNoMemory);
  AnswerHeader top;
  std::memcpy(top.magic, kAnswerMagic, sizeof top.magic);
  top.width = width;
  top.height = height;
  std::memcpy(answer, &top, sizeof top);
  // Rows are packed width * 4 bytes apart, the layout ImageFromAnswer copies from.
  if (!PixbufToArgb(pixbuf, answer + sizeof top, static_cast<size_t>(width) * 4)) _exit(kExitNotDecodable);
  _exit(WriteExactly(1, answer, sizeof top + pixels) ? kExitDecoded : kExitCannotAnswer);
}

// Runs before main() in every program that links the decoder: the child mode ends the process
// here, before anything of the program proper (logging, crash handler, windows) starts.
__attribute__((constructor)) void ServeDecodeChildSwitch(int argc, char** argv, char**) {
  // Child mode needs exactly one argument, the switch; any other command line goes on to the
  // program proper.
  if (argc == 2 && argv && argv[1] && std::strcmp(argv[1], kChildSwitch) == 0) ServeDecode();
}

// The >> 20 gives MiB, for example 128 for the default memoryBytes; kExitBadRequest and unknown
// codes fall to the numeric default.
std::string ExitReason(int code, const PictureLimits& limits) {
  switch (code) {
    case kExitNotDecodable: return "not a whole picture the decoder reads";
    case kExitNoMemory: return "the decoder ran out of its " + std::to_string(limits.memoryBytes >> 20) + " MiB";
    case kExitTooLarge: return "the decoder found a size over the limits";
    case kExitNoLimits: return "the decoder could not bound itself";
    case kExitCannotAnswer: return "the decoder could not hand back the pixels";
    default: return "the decoder ended with code " + std::to_string(code);
  }
}

// The answer as a cairo image, or null when it is not what was asked for.
ImagePtr ImageFromAnswer(const std::string& answer, const PictureLimits& limits) {
  AnswerHeader top;
  if (answer.size() < sizeof top) return nullptr;
  std::memcpy(&top, answer.data(), sizeof top);
  // The size is checked against the parent's own limits and the length must match exactly, so a
  // short or padded answer is refused.
  if (std::memcmp(top.magic, kAnswerMagic, sizeof top.magic) != 0 ||
      !SizeProblem(top.width, top.height, limits.maxWidth, limits.maxHeight, limits.maxPixels).empty() ||
      answer.size() != sizeof top + static_cast<size_t>(top.width) * top.height * 4)
    return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, top.width, top.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  ImagePtr image(surface, cairo_surface_destroy);
  // cairo needs a flush before its data is written directly and mark_dirty afterwards.
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  const size_t row = static_cast<size_t>(top.width) * 4;
  // The cairo stride can exceed width * 4, so rows are copied one at a time rather than as one
  // block.
  for (int y = 0; y < top.height; ++y) std::memcpy(out + y * stride, answer.data() + sizeof top + y * row, row);
  cairo_surface_mark_dirty(surface);
  return image;
}

}  // namespace

// The header is reset first, so a refusal leaves PICTURE_NONE and a zero size. The signatures are
// tried in order: PNG, then JPEG, then GIF.
bool ReadPictureHeader(const std::string& bytes, PictureHeader& header, std::string& why) {
  header = PictureHeader();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::memcmp(b, kPng, 8) == 0) {
    // The signature, then IHDR first: length 13, type, width, height.
    if (n < 24 || Big32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) {
      why = "PNG without its IHDR header";
      return false;
    }
    header.format = PICTURE_PNG;
    header.width = Big32(b + 16);
    header.height = Big32(b + 20);
    return true;
  }
  // FF D8 is the start of image; the third FF begins the next marker, where ReadJpegSize starts at
  // offset 2.
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    if (!ReadJpegSize(b, n, header, why)) return false;
    header.format = PICTURE_JPEG;
    return true;
  }
  if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) {
    // The logical screen's width and height take bytes 6-9, right after the six-byte signature.
    if (n < 10) {
      why = "GIF cut short before its logical screen";
      return false;
    }
    header.format = PICTURE_GIF;
    header.width = Little16(b + 6);
    header.height = Little16(b + 8);
    return true;
  }
  why = n == 0 ? "no bytes" : "not PNG, JPEG or GIF (first bytes " + FirstBytes(bytes) + ")";
  return false;
}

// The cheap checks on header, size limits and byte count run in the parent, so only pictures
// within the limits cost a child process.
DecodedPicture DecodeOutsidePicture(const std::string& bytes, const PictureLimits& limits, const std::string& name,
                                    const platform::CStopSignal* stop) {
  DecodedPicture result;
  auto refuse = [&](const std::string& why) {
    platform::PlatformLog(" Picture refused, " + name + ": " + why);
    result.why = why;
    return result;
  };
  PictureHeader header;
  std::string why;
  if (!ReadPictureHeader(bytes, header, why)) return refuse(why);
  const std::string problem = SizeProblem(header.width, header.height, limits.maxWidth, limits.maxHeight, limits.maxPixels);
  if (!problem.empty())
    return refuse(std::string(FormatName(header.format)) + " of " + std::to_string(header.width) + " x " +
                  std::to_string(header.height) + " pixels, " + problem);
  if (bytes.size() > kMaxInputBytes) return refuse("larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB");

  DecodeRequest request{};
  std::memcpy(request.magic, kRequestMagic, sizeof request.magic);
  request.format = header.format;
  request.cpuSeconds = limits.cpuSeconds;
  request.maxWidth = limits.maxWidth;
  request.maxHeight = limits.maxHeight;
  request.maxPixels = limits.maxPixels;
  request.memoryBytes = limits.memoryBytes;
  request.testStallMs = limits.testStallMs;
  request.testStallBusy = limits.testStallBusy ? 1 : 0;
  request.size = bytes.size();
  // The child is this same executable, so the request layout matches on both ends.
  platform::HelperRequest run;
  run.program = "/proc/self/exe";
  run.args = {kChildSwitch};
  run.input.assign(reinterpret_cast<const char*>(&request), sizeof request);
  run.input += bytes;
  // The largest answer the limits allow is the header plus four bytes per pixel at the budget; a
  // longer one ends as HELPER_OUTPUT_TOO_LARGE.
  run.maxOutput = sizeof(AnswerHeader) + static_cast<size_t>(limits.maxPixels) * 4;
  run.timeLimitMs = limits.timeLimitMs;
  platform::HelperResult ran = platform::RunHelper(run, stop);

  switch (ran.end) {
    // A stop sets stopped and leaves why empty, and is logged as a stop rather than a refusal.
    case platform::HELPER_STOPPED:
      platform::PlatformLog(" Picture decode stopped, " + name);
      result.stopped = true;
      return result;
    case platform::HELPER_TIMED_OUT:
      return refuse("decoding took longer than " + std::to_string(limits.timeLimitMs) + " ms");
    case platform::HELPER_OUTPUT_TOO_LARGE: return refuse("the decoder answered more than the pixel budget");
    case platform::HELPER_FAILED: return refuse(std::string("the decoder could not run: ") + std::strerror(ran.code));
    case platform::HELPER_SIGNALLED:
      // SIGXCPU comes from the RLIMIT_CPU soft limit; a kill at the hard limit a second later
      // shows only as a signal number.
      if (ran.code == SIGXCPU)
        return refuse("decoding used more than " + std::to_string(limits.cpuSeconds) + " s of processor time");
      return refuse("the decoder ended on signal " + std::to_string(ran.code));
    case platform::HELPER_EXITED: break;
  }
  if (ran.code != kExitDecoded) return refuse(ExitReason(ran.code, limits));
  result.image = ImageFromAnswer(ran.output, limits);
  if (!result.image) return refuse("the decoder's answer is malformed");
  return result;
}

}  // namespace toolkit
