#pragma once
// The few product values start-up reads from configure.xml before any window exists.
#include <string>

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

// Decimal text to number as the configuration reads it: leading digits (with sign), 0 when the
// text does not start with a number.
int ConfigInt(const std::wstring& text);
int64_t ConfigInt64(const std::wstring& text);

// True for addresses on a CDN host or a "dl." host, which do not name the log or the fallback list.
bool IsCdnOrDlUrl(const std::wstring& url);

// Reads the values from a configure.xml text. False (values left empty) when it cannot be read.
bool ReadEarlyConfig(const std::string& configureXml, EarlyConfig& out);
