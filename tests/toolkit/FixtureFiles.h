#pragma once
// Files for toolkit fixtures, made in memory: a zip archive to mount as the resource archive and
// pictures drawn with cairo. Shared by the toolkit tests and the toolkit benchmark.
#include <cstdint>
#include <map>
#include <string>

namespace toolkit_test {

// A zip archive of the files (path -> content).
std::string MakeZip(const std::map<std::string, std::string>& files);
// A PNG of the size filled with one colour (0xAARRGGBB, not premultiplied).
std::string MakePng(int width, int height, uint32_t argb);
// A real 1 x 1 PNG whose IHDR claims this size (its checksum made right): what a hostile server
// sends to have a decoder allocate what the header says.
std::string MakePngClaiming(uint32_t width, uint32_t height);

}  // namespace toolkit_test
