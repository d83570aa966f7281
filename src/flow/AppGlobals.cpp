/*
 * Keeps process-wide state behind free functions. The downloader id sits in an atomic. The main
 * window class name and the named single-instance mutex share one std::mutex, so setters and
 * readers never overlap.
 */
#include "AppGlobals.h"

#include <atomic>
#include <mutex>

#include "platform/SingleInstance.h"

namespace AppGlobals {

namespace {
std::atomic<int> g_downloaderId{0};
std::mutex g_mutex;
std::wstring g_windowClass;
platform::CNamedMutex g_instanceMutex;
}  // namespace

void SetDownloaderId(int id) { g_downloaderId = id; }
// Reads 0 until SetDownloaderId runs.
int DownloaderId() { return g_downloaderId; }

void SetMainWindowClass(const std::wstring& className) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_windowClass = className;
}

std::wstring MainWindowClass() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_windowClass;
}

bool CreateInstanceMutex(int downloaderId, bool& alreadyExists) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The mutex name carries the downloader id, so downloaders with different ids do not exclude
  // each other.
  return g_instanceMutex.Create(L"NRX_Downloader_" + std::to_wstring(downloaderId), alreadyExists);
}

bool ReleaseInstanceMutex() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instanceMutex.Release();
}

bool ReleaseInstanceMutexInHandler(InstanceMutexRelease& r) {
  return g_instanceMutex.ReleaseInHandler(r.unlocked, r.unlockError, r.closed, r.closeError);
}

bool InstanceMutexHeld() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instanceMutex.IsHeld();
}

}  // namespace AppGlobals
