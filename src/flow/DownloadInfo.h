#pragma once
// The background query of the download information, started by the window when it is up.
#include <atomic>
#include <functional>
#include <string>

class CConfigure;

// Asks the international server, then the China server, unless the install thread has begun
// meanwhile (it then does the query itself); applies the answer and hands language and version
// to analytics through `updateLanguageAndVersion`. The configuration's lock is held only while
// fields are read or written, never over a transfer; the install flow waits for this thread to
// end before it asks by itself. Returns 0.
int AsyncGetCbsInfoThreadFunc(CConfigure& config, const std::atomic<bool>& installStarted,
                              const std::function<void()>& updateLanguageAndVersion);

// The update-server query of the current configuration ("test", "cn" or "com" label).
std::string BuildDownloadInfoUrl(int languageId, int downloaderId, int siteId, bool chinaServer, const char** label);
