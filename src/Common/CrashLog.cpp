#include "CrashLog.h"

#include <curl/curl.h>
#include <zip.h>

#include <cstdio>
#include <iostream>

#include "config/Deployment.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "util/SystemFacts.h"

namespace {

constexpr const char* kProductId = "RIDodevuva2900";

bool EndsWith(const std::wstring& s, const std::wstring& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Adds a file from disk; the archive reads it when it is closed.
bool AddFile(zip_t* archive, const std::wstring& path, const std::wstring& entryName) {
  zip_source_t* src = zip_source_file(archive, WideToAnsi(path).c_str(), 0, -1);
  if (!src) return false;
  if (zip_file_add(archive, WideToAnsi(entryName).c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    return false;
  }
  return true;
}

}  // namespace

int PackCrashLog(const std::wstring& logFileName, bool dumpMode, const std::string& tag, const std::wstring& extraFile) {
  const std::wstring logDir = CSingleUserLog::GetInstance().GetLogDirectory();
  if (logDir.empty()) {
    KVLOG << " Crash log: no log folder for this run, nothing to pack";
    return -1;
  }
  // The archive is written by name in the log folder: only in a folder of ours alone.
  if (!platform::IsPrivateFolder(logDir)) {
    KVLOG << " Crash log: log folder not ours alone, nothing packed: " << WideToAnsi(logDir);
    return -1;
  }
  const bool haveLog = platform::IsSafeComponent(logFileName);
  if (!haveLog) KVLOG << " Crash log: log file name refused: " << WideToAnsi(logFileName);

  const std::wstring L = logDir + L"/";
  const std::wstring copy = L + logFileName + L"_copy.log";
  // A copy, because the crashed run may still hold its log open.
  const bool copied = haveLog && platform::CopyFileTo(L + logFileName, copy);

  const platform::SystemTime now = platform::GetLocalTime();
  const std::wstring stamp = Utf8ToWide(platform::FormatStamp17(now));
  const std::wstring archivePath = L + stamp + L".zip";
  // The archive library writes a temporary file and renames it over this name; the name is ours
  // first, so a symbolic link put in its place is refused rather than handed to the library.
  if (!platform::CreateNewFile(archivePath)) {
    KVLOG << " Crash log: archive name taken, nothing packed: " << WideToAnsi(archivePath);
    return -1;
  }
  int err = 0;
  zip_t* archive = zip_open(WideToAnsi(archivePath).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!archive) {
    KVLOG << " Crash log: archive not created: " << WideToAnsi(archivePath) << ", " << err;
    platform::DeleteFilePath(archivePath);
    return -1;
  }
  if (copied) AddFile(archive, copy, logFileName);
  if (dumpMode) {
    const std::wstring dump = L + logFileName + L".dmp";
    if (haveLog && platform::PathExists(dump)) {
      AddFile(archive, dump, logFileName + L".dmp");
    } else {
      for (const auto& e : platform::ListDirectory(logDir))
        if (!e.isDirectory && !e.isSymlink && EndsWith(e.name, L".dmp")) AddFile(archive, L + e.name, e.name);
    }
  }
  if (!extraFile.empty() && platform::PathExists(extraFile)) AddFile(archive, extraFile, platform::BaseName(extraFile));
  if (zip_close(archive) != 0) {
    KVLOG << " Crash log: archive not written: " << zip_strerror(archive);
    zip_discard(archive);
    platform::DeleteFilePath(archivePath);  // the empty file made above is no archive
  }

  if (platform::PathExists(archivePath)) {
    std::string uploadName;
    size_t underscore = logFileName.rfind(L'_');
    if (haveLog && underscore != std::wstring::npos)
      uploadName = WideToAnsi(logFileName.substr(0, underscore)) + "_" + WideToAnsi(stamp) + ".zip";
    std::string version = GetFileVersionA(platform::OwnExecutablePath());
    std::string catalogue = tag.empty() ? "default" : tag;
    if (UploadLogFile(WideToAnsi(archivePath), uploadName, kProductId, version, catalogue) == 0) {
      platform::DeleteFilePath(archivePath);
      platform::DeleteFilePath(copy);
    }
  }
  return 0;
}

int UploadLogFile(const std::string& archivePath, std::string uploadName, const std::string& productId,
                  const std::string& version, const std::string& catalogue) {
  if (archivePath.size() <= 4) return -1;
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::cout << "Failed to initialize cURL" << std::endl;
    return -2;
  }
  if (uploadName.empty()) {
    // The extension is taken from the archive's own file name.
    std::string base = archivePath.substr(archivePath.rfind('/') + 1);
    size_t dot = base.find('.');
    char name[64];
    platform::SystemTime t = platform::GetLocalTime();
    std::snprintf(name, sizeof name, "NoName_%s", platform::FormatStamp17(t).c_str());
    uploadName = std::string(name) + (dot == std::string::npos ? std::string(".tmp") : base.substr(dot));
  }

  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, archivePath.c_str());
  curl_mime_filename(part, uploadName.c_str());
  part = curl_mime_addpart(form);
  curl_mime_name(part, "product_id");
  curl_mime_data(part, productId.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "version");
  curl_mime_data(part, version.c_str(), CURL_ZERO_TERMINATED);
  if (!catalogue.empty()) {
    part = curl_mime_addpart(form);
    curl_mime_name(part, "catalogue");
    curl_mime_data(part, catalogue.c_str(), CURL_ZERO_TERMINATED);
  }

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type:multipart/form-data");
  headers = curl_slist_append(headers, "Accept:*/*");
  std::string url = "https://" + CDeployment::Instance().Hosts().logUpload + "/v1/productLogUpload";
  platform::CShortAnswer answer(4096);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  platform::CollectShortAnswer(curl, answer);
  // The archive is a log and a dump: ten minutes is room for a slow line, and a server that
  // keeps the upload going beyond that is not waited for.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled upload gives up after a minute without progress.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  platform::ApplySecureTransferOptions(curl);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::cout << "Response from server:\n" << answer.Prefix() << std::endl;
  KVLOG << " Upload log file: " << rc << ", " << status;

  curl_easy_cleanup(curl);
  curl_mime_free(form);
  curl_slist_free_all(headers);
  return (rc == CURLE_OK && status == 200) ? 0 : -3;
}
