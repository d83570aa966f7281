/*
 * Maps a site id to a channel kind and a channel name. GetChannelKind is a plain switch that
 * defaults to "SEO". GetChannelName lowercases the download address and, for a few site ids, picks
 * a name variant from markers in it. Any other id is looked up in kFixedNames, and an id found
 * nowhere comes back as its decimal text, e.g. 9999 gives "9999".
 */
#include "Channel.h"

#include <string>

#include "platform/Text.h"

namespace {

// Markers of our own product lines in download addresses.
constexpr const char* kShoppingBingMarker = "_mkbing";
constexpr const char* kFreeEditionMarker = "_mkfree";

struct FixedName {
  int siteId;
  const char* name;
};

// Several ids share a name. The first entry with the id wins, and ids handled by the switch in
// GetChannelName never reach this table.
const FixedName kFixedNames[] = {
    {1, "Molvix Direct"},       {5, "Molvix Mail"},          {6, "Molvix Partner"},
    {10, "Molvix Store"},       {12, "Molvix Blog"},         {14, "Molvix Forum"},
    {54, "Molvix China"},       {118, "Molvix China"},       {90, "Molvix Video"},
    {93, "Molvix CN Portal"},   {127, "Molvix CN Portal"},   {133, "Molvix Affiliates"},
    {290, "Molvix Affiliates"}, {188, "Molvix Social"},      {271, "Molvix Upgrade"},
    {272, "Molvix Renewal"},    {293, "Molvix Remarketing"}, {305, "Molvix App Ads"},
    {336, "Molvix Review"},     {338, "Molvix Native"},      {354, "Molvix CN Search"},
    {360, "Molvix Bundle"},
};

bool Has(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

}  // namespace

std::string GetChannelKind(int siteId) {
  switch (siteId) {
    case 2: case 8: case 74: case 84: case 206: case 293: case 305: case 338:
      return "PPC";
    case 54: case 93: case 290: case 354:
      return "CN";
    default:
      return "SEO";
  }
}

std::string GetChannelName(int siteId, const std::string& downloadUrl) {
  // Markers are matched in lowercase, so "_Bing_" in the address counts as "_bing_".
  const std::string url = platform::Lower(downloadUrl);
  const bool bing = Has(url, "_bing_") || Has(url, "_bing.");
  const bool yahoo = Has(url, "_yahoo_") || Has(url, "_yahoo.");

  switch (siteId) {
    case 2: case 74: case 206: {
      std::string base = siteId == 2 ? "Molvix Search" : siteId == 74 ? "Markaway Search" : "Molvix Search EU";
      // Bing is checked before Yahoo, so an address with both markers gets the "-Bing" name.
      if (bing) return base + "-Bing";
      if (yahoo) return base + "-Yahoo";
      return base;
    }
    case 8:
      return bing ? "Molvix Display-Bing" : "Molvix Display";
    case 84:
      // Here "_bing_" alone is not enough: only "_bing." or kShoppingBingMarker selects the Bing
      // name.
      return (Has(url, "_bing.") || Has(url, kShoppingBingMarker)) ? "Molvix Shopping-Bing" : "Molvix Shopping";
    case 61:
      return Has(url, "_online") ? "MarkawayOnline" : "Markaway";
    case 66:
      return Has(url, kFreeEditionMarker) ? "Markaway LiteFree" : "Markaway Lite";
    default:
      break;
  }
  for (const auto& f : kFixedNames)
    if (f.siteId == siteId) return f.name;
  return std::to_string(siteId);
}
