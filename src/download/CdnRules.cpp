// Telling CDN addresses apart: the rule the download routine and the address choice share.
#include "download/DownloadAddress.h"
#include "util/Helpers.h"

bool IsCdnUrl(const std::wstring& url) { return IsCdnOrDlUrl(url); }

bool IsCdnUrl(const std::string& url) { return IsCdnOrDlUrl(Utf8ToWide(url)); }
