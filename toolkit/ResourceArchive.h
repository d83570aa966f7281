#pragma once
// The in-memory resource archive every window, image and text comes from. Files are taken by
// their path inside the archive ("configure/configure.xml"); "\" is accepted as separator.
#include <mutex>
#include <string>
#include <vector>

struct zip;

namespace toolkit {

class CResourceArchive {
 public:
  // The process-wide archive that start-up mounts.
  static CResourceArchive& Instance();

  ~CResourceArchive();
  // Takes a copy of the zip bytes; false when they are not a zip archive.
  bool Mount(const std::string& zipBytes);
  // Mounts the archive embedded in our own executable.
  bool MountEmbedded();
  bool IsMounted() const;
  void Unmount();

  bool ReadFile(const std::string& path, std::string& out) const;
  bool Exists(const std::string& path) const;
  std::vector<std::string> List() const;

 private:
  mutable std::mutex mutex_;  // libzip handles are not safe for concurrent reads
  std::string bytes_;
  zip* archive_ = nullptr;
};

}  // namespace toolkit
