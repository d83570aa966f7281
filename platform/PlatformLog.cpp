#include "PlatformLog.h"

#include <easylogging++.h>

// The logging library's process-wide storage lives here, in the lowest layer that logs.
INITIALIZE_EASYLOGGINGPP

namespace platform {
void PlatformLog(const std::string& line) { LOG(INFO) << line; }
}  // namespace platform
