#pragma once
// The application log (easylogging++, logger "default", Info level) as seen from the platform
// layer. The configuration of the logger belongs to start-up.
#include <string>

namespace platform {
void PlatformLog(const std::string& line);
}
