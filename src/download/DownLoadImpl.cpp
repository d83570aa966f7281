#include "download/DownLoadImpl.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "download/DownloadAddress.h"
#include "download/Downloader.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/FileDescriptor.h"
#include "platform/Network.h"
#include "platform/PositionedFile.h"
#include "platform/Time.h"

namespace {

// Pause of one round of the watch loop; the rules measure whole seconds.
constexpr int kWatchPauseMs = 10;
// Restarts of one attempt after an answer that said the remote file is not the one assembled.
constexpr int kMaxRestarts = 2;
constexpr int kRestart = -1;

std::string Hex(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string Two(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Stops the driver and cleans up; the CDN report goes to the caller. False when the driver did
// not end in time (it then keeps its memory).
bool StopAndClean(std::unique_ptr<CDownloader>& d, const DownloadLimits& limits, std::string& report) {
  d->state = kDownloaderStop;
  if (!d->waitDriver(limits.driverWaitMs)) {
    KVLOG << " driver thread did not end in time";
    report = std::string();
    d.release();
    return false;
  }
  report = d->buildCdnReport();
  d->endRound();
  return true;
}

// After an answer that did not fit the download. An answer naming another version (another
// total size, another ETag) proves the file changed: its slices are dropped and the next round
// starts over. Otherwise the server is asked again: a changed size or version starts over too;
// the same file means the server does not serve ranges faithfully and the next round fetches it
// in one stream; no answer proves nothing and the progress stays.
void PrepareRestart(CDownloadContext& ctx, const std::string& address, const std::string& localPath,
                    const std::string& taskFile, int64_t oldSize, const RemoteIdentity& oldIdentity, int suspicion) {
  MarkRemoteStale(address);
  // A damaged task file that could not be set aside is never removed (nor written: see
  // saveTaskToFile).
  auto removeTaskFile = [&] {
    if (!ctx.damagedTaskFileInPlace()) std::remove(taskFile.c_str());
  };
  if (suspicion == kSuspectSizeChanged) {
    KVLOG << " an answer names another version of the remote file, start over";
    std::remove(localPath.c_str());
    removeTaskFile();
    return;
  }
  CDownloadTaskManager probe(address, localPath, taskFile, &ctx);
  CURLcode code = CURLE_OK;
  std::string cdn;
  int64_t size = probe.getContentLength(code, cdn, 1);
  if (size <= 0) {
    KVLOG << " remote size unknown after a refused answer, progress kept";
    return;
  }
  if (size != oldSize || probe.probedIdentity().differsFrom(oldIdentity)) {
    KVLOG << " remote file changed (" << oldSize << " -> " << size << "), start over";
    std::remove(localPath.c_str());
    removeTaskFile();
    return;
  }
  KVLOG << " range answers unusable (" << suspicion << "), one stream from the start";
  probe.ContentLength = size;
  probe.makeSingleStream();
  probe.saveTaskToFile();
}

int RunRound(CDownloadContext& ctx, const std::string& address, const std::string& localPath,
             const std::string& taskFile, std::string& report) {
  const DownloadOptions& options = ctx.session().options;
  const DownloadLimits& limits = ctx.limits();
  const bool cdnAddress = IsCdnUrl(address);
  const int logFlag = options.logSlices ? 1 : 0;
  auto d = std::make_unique<CDownloader>(address, localPath, taskFile, DownloadThreadCount(limits), &ctx);
  EnumErrorCode init = d->downloadInit(false, "Download", logFlag);
  if (init != ERR_SUCCESS) {
    StopAndClean(d, limits, report);
    return ctx.stopped() ? ERR_STOPPED : init;
  }
  d->state = kDownloaderRun;
  ctx.host().AddUserLog_funnelPair("Download", "SliceDownloading", "", "", kNoWait, kNoKit);
  uint32_t lastTick = platform::GetTickCount();
  int64_t lastDownloaded = 0;
  // The floor speed's window: the most bytes seen, and where and when the window began.
  uint32_t floorTick = lastTick;
  int64_t highest = 0, floorFrom = 0;
  double fastest = 0, slowest = 102400;

  enum { kWatch, kStall, kCdn, kNetwork, kSuspect, kStopped, kEnded } outcome = kWatch;
  if (!ctx.networkAlive(address)) outcome = kNetwork;
  while (outcome == kWatch) {
    // The caller's stop ends the round at once: the driver cancels the transfers and saves the
    // task file with what they wrote.
    if (ctx.stopped()) {
      outcome = kStopped;
      break;
    }
    const int64_t downloaded = d->info.downloaded.load();
    const uint32_t tick = d->info.tick.load();
    const int requests = d->info.totalRequestTimes.load();
    if (downloaded > lastDownloaded) {
      if (static_cast<int32_t>(tick - lastTick) > 0) {
        double speed = (downloaded - lastDownloaded) / 1048576.0 / ((tick - lastTick) / 1000.0);
        fastest = std::max(fastest, speed);
        slowest = std::min(slowest, speed);
      }
      lastDownloaded = downloaded;
      lastTick = tick;
    } else if (downloaded == lastDownloaded && static_cast<int32_t>(tick - lastTick) >= 0 &&
               tick - lastTick >= limits.stallTimeoutMs) {
      outcome = kStall;
      break;
    }
    highest = std::max(highest, downloaded);
    const uint32_t now = platform::GetTickCount();
    if (now - floorTick >= limits.stallTimeoutMs) {
      const int64_t floor = limits.floorBytesPerSec * static_cast<int64_t>(now - floorTick) / 1000;
      if (limits.floorBytesPerSec > 0 && highest - floorFrom < floor) {
        KVLOG << " below the floor speed: " << highest - floorFrom << " bytes in " << now - floorTick << " ms";
        outcome = kStall;
        break;
      }
      floorTick = now;
      floorFrom = highest;
    }
    if (cdnAddress && requests > 3 * d->tasksCount()) {
      KVLOG << " ---cdn fail:" << requests << " > 3 * " << d->tasksCount();
      outcome = kCdn;
      break;
    }
    if (d->pool().suspicion() != kSuspectNone) {
      outcome = kSuspect;
      break;
    }
    if (d->state.load() != kDownloaderStop) {
      ctx.progress(downloaded, d->contentLength());
      if (!ctx.networkAlive(address)) {
        outcome = kNetwork;
        break;
      }
      ctx.sleep(kWatchPauseMs);
      continue;
    }
    outcome = kEnded;
  }

  if (outcome == kStopped) {
    KVLOG << " download stopped by the caller";
    StopAndClean(d, limits, report);
    return ERR_STOPPED;
  }
  if (outcome == kStall) KVLOG << "too long no speed:";
  if (outcome == kNetwork) KVLOG << "network is  no  alive";
  if (outcome == kSuspect) {
    const int64_t size = d->contentLength();
    const RemoteIdentity identity = d->taskManager().identity();
    const int why = d->pool().suspicion();
    const std::string remote = d->taskManager().address();
    if (!StopAndClean(d, limits, report)) return ERR_LENGTH_SHORT;
    PrepareRestart(ctx, remote, localPath, taskFile, size, identity, why);
    if (remote != address) MarkRemoteStale(address);
    return kRestart;
  }
  if (outcome != kEnded) {
    StopAndClean(d, limits, report);
    if (outcome == kNetwork && ctx.sleep(limits.networkPauseMs)) return ERR_STOPPED;
    return outcome == kStall ? ERR_NO_SPEED : outcome == kCdn ? ERR_CDN_FAIL : ERR_NETWORK;
  }

  // The driver ended by itself.
  if (!d->waitDriver(limits.driverWaitMs)) {
    d.release();
    return ERR_LENGTH_SHORT;
  }
  d->updateDownloadInfo();
  report = d->buildCdnReport();
  const int64_t length = d->contentLength();
  const int64_t downloaded = d->info.downloaded.load();
  const bool transferred = d->transferred.load();
  const int64_t averageSpeed = d->info.averageSpeed();
  d->endRound();
  if (downloaded < length) {
    KVLOG << " lenth is error, less than remote file.";
    return ERR_LENGTH_SHORT;
  }
  int64_t fileSize = platform::FileSize64(localPath);
  if (fileSize < 0) fileSize = 0;
  if (options.minimumSize && fileSize < 1048576) return ERR_FILE_TOO_SMALL;
  if (!transferred) {
    ctx.progress(length, length);
    return ERR_SUCCESS;
  }
  double average = std::floor(averageSpeed / 1048576.0 * 100) / 100;
  KVLOG << " Average speed: " << Two(average) + "MB/s";
  KVLOG << " Download speed range " << Two(slowest) << " MB/s" << " - " << Two(fastest) << " MB/s";
  ctx.progress(length, length);
  return ERR_SUCCESS;
}

}  // namespace

int DownloadThreadCount(const DownloadLimits& limits) {
  if (limits.threadCount > 0) return limits.threadCount;
  int n = static_cast<int>(std::thread::hardware_concurrency()) * 8 / 5;
  return n < 4 ? 4 : n;
}

DownloadResult CDownLoadImpl::Download(const std::wstring& url, const std::wstring& localPath,
                                       const DownloadSession& session) {
  const std::string address = WideToAnsi(url);
  const std::string local = WideToAnsi(localPath);
  const std::string taskFile = local + ".xml";
  CDownloadContext ctx(session);
  DownloadResult result;
  int rc = kRestart;
  for (int restarts = 0; rc == kRestart; ++restarts) {
    if (ctx.stopped()) {
      rc = ERR_STOPPED;
      break;
    }
    if (restarts > kMaxRestarts) {
      rc = ERR_LENGTH_SHORT;
      break;
    }
    rc = RunRound(ctx, address, local, taskFile, result.cdnReport);
  }
  if (rc == ERR_STOPPED) ctx.recordFailure({ERR_STOPPED, 0, std::string(), "stopped"});
  result.code = static_cast<EnumErrorCode>(rc);
  if (rc != ERR_SUCCESS) result.failure = ctx.failure();
  return result;
}

std::string MD5String(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return Hex(digest, len);
}

std::string MD5OfDescriptor(int fd, const CStopToken* stop) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::unique_ptr<char[]> block(new char[1048576]);
  int64_t n = 0;
  bool stopped = false;
  // One block takes about a millisecond: the stop is looked at before each.
  for (uint64_t offset = 0; fd >= 0; offset += n) {
    if (StopRequested(stop)) {
      stopped = true;
      break;
    }
    if ((n = platform::ReadAt(fd, block.get(), 1048576, offset)) <= 0) break;
    EVP_DigestUpdate(ctx, block.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return stopped ? std::string() : Hex(digest, len);
}

std::string MD5OfFile(const std::string& path) {
  int error = 0;
  platform::CFileDescriptor fd(platform::OpenForReading(path, false, error));
  return MD5OfDescriptor(fd.Get());
}

int CDownLoadImpl::checkMD5(std::wstring path, std::wstring md5, std::wstring md5Extra, std::wstring tag) {
  int error = 0;
  platform::CFileDescriptor fd(platform::OpenForReading(WideToAnsi(path), true, error));
  return checkMD5(fd.Get(), path, md5, md5Extra, tag);
}

int CDownLoadImpl::checkMD5(int fd, const std::wstring& path, const std::wstring& md5, const std::wstring& md5Extra,
                            const std::wstring& tag) {
  return checkMD5(fd, path, md5, md5Extra, tag, nullptr);
}

int CDownLoadImpl::checkMD5(int fd, const std::wstring& path, const std::wstring& md5, const std::wstring& md5Extra,
                            const std::wstring& tag, const CStopToken* stop) {
  const std::string file = WideToAnsi(path);
  const std::string digits = MD5OfDescriptor(fd, stop);
  if (digits.empty()) {
    KVLOG << " MD5 of file " << file << " stopped";
    return -1;
  }
  KVLOG << " MD5 of file " << file << " is " << digits;
  // Never through a symbolic link: one in the record's place is replaced by a real file.
  if (!platform::WriteWholeFile(Utf8ToWide(file + ".db"), WideToAnsi(tag) + "###" + digits))
    KVLOG << " MD5 record not written: " << file << ".db";
  return (digits == WideToAnsi(md5) || digits == WideToAnsi(md5Extra)) ? 1 : 0;
}
