#pragma once
// The language setting of the installed product, written once its installer has finished.
#include <string>

// `language` is the UI language (EnumLanguage), `softwareName` the product's name of the
// download information (or the configuration). True when the setting was written.
bool SaveInstalledLanguage(int downloaderId, int language, const std::wstring& softwareName);
