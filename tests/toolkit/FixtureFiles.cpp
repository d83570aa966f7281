/*
 * Builds fixture files in memory: MakeZip has libzip write an archive into a growable buffer and
 * copies it out, MakePng streams a cairo-painted PNG into a string, and MakePngClaiming patches
 * that PNG's header and recomputes its CRC.
 */
#include "FixtureFiles.h"

#include <cairo.h>
#include <zip.h>

namespace toolkit_test {

namespace {
// Bitwise CRC-32 as PNG chunks use it, with the reflected polynomial 0xEDB88320, the register
// started at all ones and inverted at the end.
uint32_t Crc32(const unsigned char* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only then, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes big-endian: 0x01020304 becomes bytes 01 02 03 04; bytes at..at+3 must already exist.
void PutBig32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string MakeZip(const std::map<std::string, std::string>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // An extra reference keeps the buffer alive after zip_close writes into it and drops the
  // archive's hold.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : files) {
    zip_source_t* file = zip_source_buffer_create(content.data(), content.size(), 0, &error);
    zip_file_add(archive, name.c_str(), file, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
  std::string bytes;
  // The size comes from seeking to the end, then one read from the start; a failed open returns an
  // empty string.
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

std::string MakePng(int width, int height, uint32_t argb) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // SOURCE replaces each pixel, alpha included, rather than blending; 0xFF00FF00 gives opaque
  // green.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  cairo_surface_destroy(surface);
  return png;
}

std::string MakePngClaiming(uint32_t width, uint32_t height) {
  // Signature (8), IHDR length and type (8), width and height at 16 and 20, its CRC over type and
  // data at 29.
  std::string png = MakePng(1, 1, 0xFF00FF00);
  PutBig32(png, 16, width);
  PutBig32(png, 20, height);
  // 12 is the signature plus the length field; 17 bytes are the type (4) and IHDR data (13). The
  // CRC is taken after the new size is written.
  PutBig32(png, 29, Crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
  return png;
}

}  // namespace toolkit_test
