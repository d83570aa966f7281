/*
 * Holds one zip archive in memory and serves its files by path, with every libzip call made under
 * one mutex. Mount keeps its own copy of the bytes in bytes_ and opens the archive over that
 * buffer, so bytes_ must outlive archive_. Unmount and the destructor discard both, and paths get
 * forward slashes before each lookup.
 */
#include "ResourceArchive.h"

#include <zip.h>

#include <algorithm>

#include "platform/ElfSection.h"
#include "platform/FileSystem.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
std::string Normalise(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}
}  // namespace

CResourceArchive& CResourceArchive::Instance() {
  static CResourceArchive archive;
  return archive;
}

CResourceArchive::~CResourceArchive() { Unmount(); }

bool CResourceArchive::Mount(const std::string& zipBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Mount replaces the first archive, and when it fails nothing stays mounted.
  if (archive_) {
    zip_discard(archive_);
    archive_ = nullptr;
  }
  if (zipBytes.empty()) return false;
  bytes_ = zipBytes;
  zip_error_t error;
  zip_error_init(&error);
  // The last argument 0 tells libzip not to free the data, so it reads bytes_ in place.
  zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  if (src) {
    archive_ = zip_open_from_source(src, ZIP_RDONLY, &error);
    // When opening fails the source is still ours to free; on success the archive owns it.
    if (!archive_) zip_source_free(src);
  }
  if (!archive_) platform::PlatformLog(std::string(" Resource archive not readable: ") + zip_error_strerror(&error));
  zip_error_fini(&error);
  return archive_ != nullptr;
}

bool CResourceArchive::MountEmbedded() {
  std::string bytes;
  if (!platform::ReadElfSection(platform::OwnExecutablePath(), platform::kResourceSection, bytes) || bytes.empty())
    return false;
  return Mount(bytes);
}

bool CResourceArchive::IsMounted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return archive_ != nullptr;
}

void CResourceArchive::Unmount() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (archive_) zip_discard(archive_);
  archive_ = nullptr;
  bytes_.clear();
}

bool CResourceArchive::ReadFile(const std::string& path, std::string& out) const {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!archive_) return false;
  std::string name = Normalise(path);
  zip_stat_t st;
  zip_stat_init(&st);
  // Entries whose size libzip cannot report are refused rather than read without a bound.
  if (zip_stat(archive_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return false;
  zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
  if (!file) return false;
  out.resize(st.size);
  // An empty entry skips the read, and n stays 0, which matches its size.
  zip_int64_t n = st.size ? zip_fread(file, &out[0], st.size) : 0;
  zip_fclose(file);
  // A short or failed read clears out, so a failure never hands back part of a file.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    out.clear();
    return false;
  }
  return true;
}

bool CResourceArchive::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!archive_) return false;
  return zip_name_locate(archive_, Normalise(path).c_str(), 0) >= 0;
}

std::vector<std::string> CResourceArchive::List() const {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!archive_) return names;
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    // Names libzip cannot give are skipped, so the list may hold fewer names than the entry count.
    if (name) names.emplace_back(name);
  }
  return names;
}

}  // namespace toolkit
