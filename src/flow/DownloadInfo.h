#pragma once
// The background query of the download information, started by the window when it is up.
#include <atomic>
#include <functional>
#include <string>

class CConfigure;

// Asks the international server, then the China server, unless the install thread has begun
// meanwhile (it then does the query itself); applies the answer and hands language and version
// to analytics through `updateLanguageAndVersion`. Holds the configuration's lock throughout, so
// it never interleaves with the install thread's query and parse. Returns 0.
int AsyncGetCbsInfoThreadFunc(CConfigure& config, const std::atomic<bool>& installStarted,
                              const std::function<void()>& updateLanguageAndVersion);

// The update-server query of the current configuration ("test", "cn" or "com" label).
std::string BuildDownloadInfoUrl(int languageId, int downloaderId, int siteId, bool chinaServer, const char** label);
