#pragma once
// What goes on the wire: the funnel document for the analytics collector and the GA4
// measurement-protocol URL, with the key that identifies a report in the queue.
#include <json/json.h>

#include <cstdint>
#include <string>

// The SDK's state as one post sees it.
struct CommonFields {
  int type = 0;
  int mainPid = 0;
  int subPid = 0;
  int downloaderId = 0;
  int kitType = 0;
  std::string uid, userId, sessionId, brand, model, mac, os, osVersion, product, productVersion, email, phone;
  std::string clickId, toolsVersion, toolsLang;
  std::string extraCommon;  // styled JSON object, or empty
};

namespace payload {

// The funnel document: "common" from the state (and a few members of the input), then the
// input's "actions", its optional "start" and "monitor" parts, and the time stamp "ts".
Json::Value BuildFunnelDocument(const Json::Value& input, const CommonFields& common, int64_t ts);
// 0 when the document may be sent, else the first failing check (157 to 166).
int ValidateFunnel(const Json::Value& document);

// Percent-encodes every byte but ASCII letters, digits and - _ . ! ~ & = * ' ( ); "&" and "="
// stay, so a query keeps its structure.
std::string UrlEncode(const std::string& text);
// "<kind>::<ms>::<category>::<action>".
std::string ReportKey(char kind, int64_t ts, const std::string& category, const std::string& action);
// Category and action of a GA4 query, cut out between its "&ep.kv_category=", "&ep.kv_action="
// and "&ep.kv_label=" markers; empty when a marker is missing.
void Ga4CategoryAndAction(const std::string& encodedQuery, std::string& category, std::string& action);
// The volume serial followed by the MAC address without its colons.
std::string Ga4ClientId(const std::string& volumeSerial, const std::string& mac);
std::string Ga4Url(const std::string& host, const std::string& clientId, const std::string& encodedQuery);
// Whether a GA4 report's URL is the collection endpoint of our GA4 collector `ga4Host`
// ("host[:port]"): scheme https, no user name or password, that host and port, path exactly
// "/g/collect". The URL is parsed as libcurl will parse it for the transfer, never compared as
// text. `why` tells what is wrong, without repeating the URL.
bool IsOurGa4Url(const std::string& url, const std::string& ga4Host, std::string* why = nullptr);

// 2 (funnel) when the payload holds "source_type" and "cross_end_id", else 1 (GA4) when it holds
// "&tid=" and "&en=", else 0.
int ReportKind(const std::string& payload);

// Tab-indented, members sorted by name, trailing newline (documents on the wire).
std::string StyledString(const Json::Value& value);
// 3-space indentation, trailing newline (the SDK's files).
std::string StyledFile(const Json::Value& value);

}  // namespace payload
