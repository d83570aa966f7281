#pragma once
// The application log: easylogging++'s default logger at the Info level. Wide texts are
// converted explicitly (the library's own wide conversion truncates multi-byte text).
#include <easylogging++.h>

#include "util/Helpers.h"

#define KVLOG LOG(INFO)
