#pragma once
// Drive roots: the base folder of the volume holding a path (see platform/Volumes.h).
#include <string>

// The base folder of the volume holding the path; $XDG_CACHE_HOME when it cannot be told.
std::wstring DriveBaseOf(const std::wstring& path);

// Replaces the drive root of the path by that of the fixed, non-USB volume with the most free
// space. False (path unchanged) when no such volume exists or the path is not under a base.
bool SwitchToRoomiestDrive(std::wstring& path);
