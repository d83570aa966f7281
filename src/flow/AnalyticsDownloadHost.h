#pragma once
// The installer's download host: analytics through the front end, the slicing values and length
// cache it holds, and the installer's process control. It lives above the engine, which only
// knows IDownloadHost.
#include "download/DownloadHost.h"

// The one host of the process (not owned by the caller).
IDownloadHost& AnalyticsDownloadHost();
