/*
 * Repeats CDownLoadImpl::Download under a DownloadAttemptPolicy, with doubling pauses between
 * attempts. It ends early on success, on a permanent result, or when the stop comes.
 */
#include "download/DownloadAttempts.h"

#include "download/DownLoadImpl.h"
#include "log/Log.h"

uint32_t DownloadAttemptPolicy::PauseMs(int failed, EnumErrorCode last) const {
  if (last == ERR_NO_SPEED || failed < 1) return 0;
  uint64_t ms = firstPauseMs;
  // With the defaults, 1, 2, 3, 4 and more failures give 1000, 2000, 4000, 8000 and 8000 ms;
  // doubling stops once the cap is reached.
  for (int i = 1; i < failed && ms < maxPauseMs; ++i) ms *= 2;
  return static_cast<uint32_t>(ms < maxPauseMs ? ms : maxPauseMs);
}

DownloadResult RunDownloadAttempts(const std::wstring& url, const std::wstring& localPath,
                                   const DownloadSession& session, const DownloadAttemptPolicy& policy,
                                   const DownloadAttemptHandlers& handlers) {
  DownloadResult result;
  // When attempts is 0 or less the default result is returned, with code ERR_GET_LENGTH.
  for (int i = 1; i <= policy.attempts; ++i) {
    if (i > 1) {
      // The pause depends on the previous attempt's code, so an attempt after a stall starts at
      // once.
      const uint32_t pause = policy.PauseMs(i - 1, result.code);
      if (pause) KVLOG << " next download attempt in " << pause << " ms";
      if (pause && SleepUnlessStopped(session.stop, pause)) {
        KVLOG << " download attempts stopped";
        result = DownloadResult();
        result.code = ERR_STOPPED;
        result.failure = {ERR_STOPPED, 0, std::string(), "stopped"};
        return result;
      }
    }
    if (handlers.begin) handlers.begin(i, policy.attempts);
    result = CDownLoadImpl::Download(url, localPath, session);
    const bool final = result.ok() || IsPermanentDownloadError(result.code) || i == policy.attempts;
    if (handlers.end) handlers.end(i, policy.attempts, result, final);
    if (final) break;
  }
  return result;
}
