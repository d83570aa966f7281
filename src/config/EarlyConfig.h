#pragma once
// The few product values start-up reads from configure.xml before any window exists.
#include <string>

// ConfigInt, ConfigInt64 and IsCdnOrDlUrl live with the shared helpers.
#include "util/Helpers.h"

struct EarlyConfig {
  std::wstring downloaderIdText;
  int downloaderId = 0;
  int siteId = 0;
  std::wstring softwareName;
  std::wstring softwareVersion;
  // The first of Download_url / Extra_download_url that is not on a "//cdn." or "//dl." host:
  // the address the log is named after.
  std::wstring logNameUrl;
  int mainPid = 0;
  std::wstring support32System;
};

// Reads the values from a configure.xml text. False (values left empty) when it cannot be read.
bool ReadEarlyConfig(const std::string& configureXml, EarlyConfig& out);
