#pragma once
// Drive roots: the base folder of the volume holding a path (see platform/Volumes.h).
#include <string>

// The base folder of the volume holding the path; $XDG_CACHE_HOME when it cannot be told.
std::wstring DriveBaseOf(const std::wstring& path);

// The base folder of the fixed, non-USB volume with the most free space. False (base unchanged)
// when there is no such volume.
bool RoomiestDriveBase(std::wstring& base);
