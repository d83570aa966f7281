/*
 * Turns the SDK's state and a caller's JSON input into what is posted: the funnel document, with a
 * check that returns a numbered code, and the pieces of a GA4 measurement URL. Those pieces are
 * the percent-encoded query, the client id and the queue key. Every public function stands alone
 * and keeps no state between calls. The GA4 URL check parses both addresses with libcurl's URL
 * API, through a small owner of the parse handle. Payloads are classified by substring search, and
 * JSON is written in one of two indentation styles.
 */
#include "Payloads.h"

#include "platform/StoredDocument.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace payload {

namespace {

// The fallback is used only when the member is absent: a member present with a null value stays
// null.
Json::Value Or(const Json::Value& input, const char* name, const Json::Value& fallback) {
  const Json::Value& v = platform::JsonMember(input, name);
  return v.isNull() && !(input.isObject() && input.isMember(name)) ? fallback : v;
}

}  // namespace

Json::Value BuildFunnelDocument(const Json::Value& input, const CommonFields& c, int64_t ts) {
  Json::Value common(Json::objectValue);
  common["uid"] = c.uid;
  common["user_id"] = c.userId;
  common["session_id"] = c.sessionId;
  // Type 2 (downloader) reports the main pid, and every other type reports the sub pid.
  common["pid"] = c.type == 2 ? c.mainPid : c.subPid;
  common["brand"] = c.brand;
  common["model"] = c.model;
  common["channel"] = Or(input, "channel", "");
  common["is_new"] = Or(input, "is_new", 0);
  common["mac"] = c.mac;
  common["os"] = c.os;
  common["os_version"] = c.osVersion;
  common["product"] = c.product;
  common["product_version"] = c.productVersion;
  common["email"] = c.email;
  common["phone"] = c.phone;
  common["is_vip"] = Or(input, "is_vip", Json::Value());
  common["is_login"] = Or(input, "is_login", Json::Value());
  common["cross_end_id"] = c.clickId;
  common["rnclid"] = c.clickId;
  // The funnel document always carries "source_type" and "cross_end_id", which is what ReportKind
  // looks for to classify it as kind 2.
  common["source_type"] = c.type == 1 ? "product" : c.type == 2 ? "downloader" : "";
  common["tools_version"] = c.toolsVersion;
  common["tools_lang"] = c.toolsLang;
  common["kit_type"] = c.kitType;
  common["downloader_id"] = c.downloaderId;
  // Members of the extra object overwrite members of the same name set above. Text that does not
  // parse, or is not an object, is ignored.
  if (!c.extraCommon.empty()) {
    Json::Value extra;
    if (platform::ParseJsonText(c.extraCommon, extra) && extra.isObject())
      for (const std::string& name : extra.getMemberNames()) common[name] = extra[name];
  }

  Json::Value doc(Json::objectValue);
  doc["common"] = common;
  // "start" is added whenever the member exists, so an "entry" given as null still yields a start
  // part holding null.
  if (input.isObject() && input.isMember("entry")) {
    Json::Value start(Json::objectValue);
    start["entry"] = Or(input, "entry", "");
    doc["start"] = start;
  }
  doc["actions"] = platform::JsonMember(input, "actions");
  if (input.isObject() && input.isMember("monitor_type")) {
    Json::Value monitor(Json::objectValue);
    monitor["monitor_type"] = Or(input, "monitor_type", "");
    monitor["guid"] = Or(input, "monitor_guid", "");
    Json::Value param(Json::objectValue);
    param["start_time"] = Or(input, "monitor_start_time", 0);
    param["error_time"] = Or(input, "monitor_error_time", 0);
    param["line_id"] = Or(input, "monitor_line_id", 0);
    param["error_code"] = Or(input, "monitor_error_code", "");
    param["total_memory"] = Or(input, "monitor_total_memory", "");
    param["remain_memory"] = Or(input, "monitor_remain_memory", "");
    Json::Value ext(Json::objectValue);
    ext["parent_pid"] = Or(input, "monitor_main_pid", 0);
    ext["pid"] = Or(input, "monitor_sub_pid", 0);
    ext["ext_others"] = Or(input, "monitor_ext1", "");
    param["ext"] = ext;
    param["user_ext"] = Or(input, "monitor_user_ext", "");
    monitor["param"] = param;
    doc["monitor"] = monitor;
  }
  doc["ts"] = static_cast<Json::Int64>(ts);
  return doc;
}

// The checks run in this order and the first failure is returned. For example, a pid of 1000
// returns 159. An rnclid of 5 characters returns 161, and one of 18 characters with a letter
// returns 162, while an empty rnclid passes. A 10-digit ts returns 165, and a 13-digit ts passes.
int ValidateFunnel(const Json::Value& doc) {
  const Json::Value& common = platform::JsonMember(doc, "common");
  const Json::Value& actions = platform::JsonMember(doc, "actions");
  if (platform::JsonAsText(platform::JsonMember(common, "session_id")).empty()) return 157;
  if (platform::JsonAsText(platform::JsonMember(common, "uid")).empty()) return 158;
  if (platform::JsonInt(platform::JsonMember(common, "pid")) <= 1000) return 159;
  if (platform::JsonAsText(platform::JsonMember(common, "product_version")).empty()) return 160;
  std::string rnclid = platform::JsonAsText(platform::JsonMember(common, "rnclid"));
  if (!rnclid.empty() && rnclid.size() <= 17) return 161;
  if (rnclid.size() > 17)
    for (unsigned char ch : rnclid)
      if (!std::isdigit(ch)) return 162;
  if (platform::JsonAsText(platform::JsonMember(actions, "event_category")).empty()) return 163;
  if (platform::JsonAsText(platform::JsonMember(actions, "event_action")).empty()) return 164;
  std::string ts = platform::JsonAsText(platform::JsonMember(doc, "ts"));
  if (ts.size() <= 12) return 165;
  for (unsigned char ch : ts)
    if (!std::isdigit(ch)) return 166;
  return 0;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    // Bytes of 0x80 and above are always encoded, so isalnum cannot treat them as letters under
    // any locale. The ch != 0 test is needed because strchr matches the terminating NUL. For
    // example, a space becomes "%20" and the bytes C3 A9 become "%c3%a9".
    if (ch < 0x80 && (std::isalnum(ch) || std::strchr("-_.!~&=*'()", ch) != nullptr) && ch != 0) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

std::string ReportKey(char kind, int64_t ts, const std::string& category, const std::string& action) {
  return std::string(1, kind) + "::" + std::to_string(ts) + "::" + category + "::" + action;
}

// The first occurrence of each marker is used. For
// "&ep.kv_category=a&ep.kv_action=b&ep.kv_label=c" the result is "a" and "b". If the action marker
// comes before the end of the category marker, the category stays empty.
void Ga4CategoryAndAction(const std::string& q, std::string& category, std::string& action) {
  static const std::string kCategory = "&ep.kv_category=", kAction = "&ep.kv_action=", kLabel = "&ep.kv_label=";
  category.clear();
  action.clear();
  size_t c = q.find(kCategory), a = q.find(kAction), l = q.find(kLabel);
  if (c != std::string::npos && a != std::string::npos && a >= c + kCategory.size())
    category = q.substr(c + kCategory.size(), a - c - kCategory.size());
  if (a != std::string::npos && l != std::string::npos && l >= a + kAction.size())
    action = q.substr(a + kAction.size(), l - a - kAction.size());
}

// For example, serial "ABCD" and MAC "00:11:22" give "ABCD001122".
std::string Ga4ClientId(const std::string& volumeSerial, const std::string& mac) {
  std::string id = volumeSerial;
  for (char ch : mac)
    if (ch != ':') id += ch;
  return id;
}

std::string Ga4Url(const std::string& host, const std::string& clientId, const std::string& encodedQuery) {
  // The query is appended as it is, so it must begin with "&" to form a separate parameter.
  return "https://" + host + "/g/collect?v=2&cid=" + clientId + encodedQuery;
}

namespace {

struct ParsedUrl {
  CURLU* handle = curl_url();
  ~ParsedUrl() { curl_url_cleanup(handle); }
  bool Parse(const std::string& url) {
    return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  }
  bool Has(CURLUPart part) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK) return false;
    curl_free(value);
    return true;
  }
  // Any part libcurl cannot return yields an empty string, so an absent part compares as empty.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK) return std::string();
    std::string text = value;
    curl_free(value);
    return text;
  }
};

}  // namespace

// The configured host is parsed as a URL as well, so both addresses pass through the same parser.
bool IsOurGa4Url(const std::string& url, const std::string& ga4Host, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  ParsedUrl ours, theirs;
  if (!ours.Parse("https://" + ga4Host + "/")) return refuse("no usable GA4 collector configured");
  if (!theirs.Parse(url)) return refuse("not a URL");
  if (theirs.Get(CURLUPART_SCHEME) != "https") return refuse("not https");
  // A URL that carries login options is refused just like one that carries a user name or
  // password.
  if (theirs.Has(CURLUPART_USER) || theirs.Has(CURLUPART_PASSWORD) || theirs.Has(CURLUPART_OPTIONS))
    return refuse("user name or password in the address");
  const std::string host = theirs.Get(CURLUPART_HOST);
  // The host is compared without regard to case. With CURLU_DEFAULT_PORT, an https URL without a
  // port reads as 443, so "host" and "host:443" match.
  if (host.empty() || strcasecmp(host.c_str(), ours.Get(CURLUPART_HOST).c_str()) != 0 ||
      theirs.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT) != ours.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT))
    return refuse("another host");
  // Only the path is compared, and the query string is not checked.
  if (theirs.Get(CURLUPART_PATH) != "/g/collect") return refuse("another path");
  return true;
}

// The funnel test comes first, so a payload that holds both sets of markers is kind 2.
int ReportKind(const std::string& p) {
  if (p.find("source_type") != std::string::npos && p.find("cross_end_id") != std::string::npos) return 2;
  if (p.find("&tid=") != std::string::npos && p.find("&en=") != std::string::npos) return 1;
  return 0;
}

std::string StyledString(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "\t";
  b["emitUTF8"] = true;
  return Json::writeString(b, value) + "\n";
}

std::string StyledFile(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "   ";
  b["emitUTF8"] = true;
  return Json::writeString(b, value) + "\n";
}

}  // namespace payload
