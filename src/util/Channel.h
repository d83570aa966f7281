#pragma once
// The marketing channel an installer build came through, from its site id and the markers the
// distribution sites put into the download address.
#include <string>

// "PPC", "CN" or "SEO".
std::string GetChannelKind(int siteId);
// The channel's name; unknown site ids give the id as text.
std::string GetChannelName(int siteId, const std::string& downloadUrl);
