#pragma once
// Packing a run's log (and, after a crash, its dump) into a zip archive and uploading it to the
// log-upload server. Runs in the hidden maintenance copies started with "-dmp " or "-close".
#include <string>

// The crashed or closed run's log `logFileName` (name and extension, in this run's log folder)
// is packed with the dumps (dumpMode) and `extraFile`, then uploaded under `tag` ("default"
// when empty). 0 when the archive was created (uploaded or not), -1 when it could not be.
int PackCrashLog(const std::wstring& logFileName, bool dumpMode, const std::string& tag, const std::wstring& extraFile);

// Multipart upload of the archive. 0 on status 200; -1 for an archive path of 4 characters or
// fewer; -2 when no HTTP handle could be made; -3 on a transfer error or another status.
int UploadLogFile(const std::string& archivePath, std::string uploadName, const std::string& productId,
                  const std::string& version, const std::string& catalogue);
