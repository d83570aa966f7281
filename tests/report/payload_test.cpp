// Funnel documents, their checks, GA4 URLs and report keys.
#include <gtest/gtest.h>

#include <regex>

#include "platform/StoredDocument.h"
#include "report_sdk/NetworkCommunicate.h"
#include "report_sdk/Payloads.h"

using namespace payload;

namespace {

CommonFields ValidCommon() {
  CommonFields c;
  c.type = 2;
  c.mainPid = 2739;
  c.subPid = 5;
  c.sessionId = "0F2C6A1E-4B7D-4C1A-9E55-3A8D2F7B6C10";
  c.uid = "6d3a0b4e-8f21-4c0d-a7b5-1e9f2c3d4a5b";
  c.productVersion = "1.0.0.0";
  c.product = "Molvix Markaway";
  return c;
}

Json::Value Input(const std::string& json) {
  Json::Value v;
  platform::ParseJsonText(json, v);
  return v;
}

const char* kActions = R"({"actions":{"event_category":"Download","event_action":"Start"}})";

}  // namespace

TEST(FunnelDocument, CommonComesFromTheStateAndOnlyNamedInputMembersPass) {
  CommonFields c = ValidCommon();
  c.extraCommon = "{\"campaign\":\"spring\"}";
  Json::Value doc = BuildFunnelDocument(
      Input(R"({"is_new":1,"channel":"abc","pid":7,"product":"evil","secret":"x",)"
            R"("actions":{"event_category":"Download","event_action":"Start","func_step":2}})"),
      c, 1700000000123LL);
  const Json::Value& common = doc["common"];
  EXPECT_EQ(common["is_new"], 1);
  EXPECT_EQ(common["channel"], "abc");
  EXPECT_EQ(common["pid"], 2739);  // type 2: the main product id, never the input's
  EXPECT_EQ(common["product"], "Molvix Markaway");
  EXPECT_EQ(common["source_type"], "downloader");
  EXPECT_EQ(common["campaign"], "spring");
  EXPECT_TRUE(common["is_vip"].isNull());
  EXPECT_EQ(doc["actions"]["func_step"], 2);
  EXPECT_EQ(doc["ts"].asInt64(), 1700000000123LL);
  EXPECT_FALSE(doc.isMember("secret"));
  EXPECT_FALSE(doc.isMember("start"));
  EXPECT_FALSE(doc.isMember("monitor"));
  EXPECT_EQ(ValidateFunnel(doc), 0);

  c.type = 1;
  EXPECT_EQ(BuildFunnelDocument(Input(kActions), c, 1)["common"]["pid"], 5);
  EXPECT_EQ(BuildFunnelDocument(Input(kActions), c, 1)["common"]["source_type"], "product");
}

TEST(FunnelDocument, DefaultsForAbsentMembers) {
  Json::Value doc = BuildFunnelDocument(Input(R"({"monitor_type":"crash","entry":"desktop"})"), ValidCommon(), 1);
  EXPECT_EQ(doc["common"]["is_new"], 0);
  EXPECT_EQ(doc["common"]["channel"], "");
  EXPECT_EQ(doc["start"]["entry"], "desktop");
  const Json::Value& m = doc["monitor"];
  EXPECT_EQ(m["monitor_type"], "crash");
  EXPECT_EQ(m["guid"], "");
  EXPECT_EQ(m["param"]["start_time"], 0);
  EXPECT_EQ(m["param"]["line_id"], 0);
  EXPECT_EQ(m["param"]["error_code"], "");
  EXPECT_EQ(m["param"]["ext"]["parent_pid"], 0);
  EXPECT_EQ(m["param"]["ext"]["ext_others"], "");
  EXPECT_EQ(m["param"]["user_ext"], "");
  // Without "actions" the document is refused.
  EXPECT_EQ(ValidateFunnel(doc), 163);
}

TEST(FunnelDocument, InputThatIsNoObjectOrBrokenNeverThrows) {
  const std::pair<const char*, int> cases[] = {
      {"[1,2,3]", 163},
      {"\"text\"", 163},
      {"{\"actions\":", 163},
      {"", 163},
      {"{\"actions\":[1],\"is_new\":{}}", 163},
      // Members of other types are read as text.
      {"{\"actions\":{\"event_category\":{\"a\":1},\"event_action\":7}}", 0},
      {"{\"actions\":{\"event_category\":\"Download\",\"event_action\":null}}", 164},
  };
  for (const auto& [text, expected] : cases) {
    Json::Value in;
    platform::ParseJsonText(text, in);
    Json::Value doc;
    ASSERT_NO_THROW(doc = BuildFunnelDocument(in, ValidCommon(), 1700000000000LL)) << text;
    int code = -1;
    ASSERT_NO_THROW(code = ValidateFunnel(doc)) << text;
    EXPECT_EQ(code, expected) << text;
  }
}

TEST(FunnelDocument, SerialisedSortedWithTabsAndTrailingNewline) {
  std::string text = StyledString(BuildFunnelDocument(Input(kActions), ValidCommon(), 1700000000000LL));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n\t\"actions\""), std::string::npos);
  EXPECT_LT(text.find("\"actions\""), text.find("\"common\""));
  EXPECT_LT(text.find("\"common\""), text.find("\"ts\""));
  EXPECT_LT(text.find("\"brand\""), text.find("\"uid\""));
}

TEST(ValidateFunnel, EachCheckInOrder) {
  struct Case {
    std::function<void(CommonFields&, Json::Value& input, int64_t& ts)> change;
    int code;
  };
  const Case cases[] = {
      {[](CommonFields&, Json::Value&, int64_t&) {}, 0},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.sessionId.clear(); }, 157},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.uid.clear(); }, 158},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.mainPid = 1000; }, 159},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.mainPid = 1001; }, 0},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.productVersion.clear(); }, 160},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.clickId = "12345678901234567"; }, 161},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.clickId = "123456789012345678"; }, 0},
      {[](CommonFields& c, Json::Value&, int64_t&) { c.clickId = "1234567890123456789a"; }, 162},
      {[](CommonFields&, Json::Value& in, int64_t&) { in["actions"]["event_category"] = ""; }, 163},
      {[](CommonFields&, Json::Value& in, int64_t&) { in["actions"].removeMember("event_action"); }, 164},
      {[](CommonFields&, Json::Value&, int64_t& ts) { ts = 999999999999LL; }, 165},
      {[](CommonFields&, Json::Value&, int64_t& ts) { ts = -1000000000000LL; }, 166},
      // The first failing check wins.
      {[](CommonFields& c, Json::Value& in, int64_t&) { c.uid.clear(); in.removeMember("actions"); }, 158},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CommonFields c = ValidCommon();
    Json::Value in = Input(kActions);
    int64_t ts = 1700000000000LL;
    cases[i].change(c, in, ts);
    EXPECT_EQ(ValidateFunnel(BuildFunnelDocument(in, c, ts)), cases[i].code) << "case " << i;
  }
}

TEST(UrlEncode, KeepsTheQueryStructure) {
  EXPECT_EQ(UrlEncode("&ep.kv_action=8-1.ClickTryAgain"), "&ep.kv_action=8-1.ClickTryAgain");
  EXPECT_EQ(UrlEncode("1.25MB/s"), "1.25MB%2fs");
  EXPECT_EQ(UrlEncode("a b%c+d:e,f?g#h"), "a%20b%25c%2bd%3ae%2cf%3fg%23h");
  EXPECT_EQ(UrlEncode("!~*'()"), "!~*'()");
  EXPECT_EQ(UrlEncode("\xE4\xB8\xAD\n"), "%e4%b8%ad%0a");
}

TEST(Ga4, KeyUrlAndClientId) {
  std::string encoded = UrlEncode("&tid=G-ABCDEFGHIJ&ep.kv_category=Download&ep.kv_action=7.ProgramLaunch"
                                  "&ep.kv_label=a b&en=7.ProgramLaunch");
  std::string category, action;
  Ga4CategoryAndAction(encoded, category, action);
  EXPECT_EQ(category, "Download");
  EXPECT_EQ(action, "7.ProgramLaunch");
  std::string key = ReportKey('1', 1700000000123LL, category, action);
  EXPECT_EQ(key, "1::1700000000123::Download::7.ProgramLaunch");

  EXPECT_EQ(Ga4ClientId("9A3F12C4", "0A:1B:2C:3D:4E:5F"), "9A3F12C40A1B2C3D4E5F");
  EXPECT_EQ(Ga4ClientId("9A3F12C4", ""), "9A3F12C4");
  EXPECT_EQ(Ga4Url("ga4.localhost:8443", "CID", "&tid=x"), "https://ga4.localhost:8443/g/collect?v=2&cid=CID&tid=x");

  Ga4CategoryAndAction("&tid=x&en=y", category, action);
  EXPECT_EQ(category, "");
  EXPECT_EQ(action, "");
}

TEST(Ga4, OnlyOurCollectorsAddressPasses) {
  struct Case {
    const char* url;
    const char* ga4Host;
    bool ours;
  };
  const Case cases[] = {
      {"https://ga4.host:8443/g/collect?v=2&cid=AB&tid=G&en=x", "ga4.host:8443", true},
      {"https://GA4.Host:8443/g/collect?v=2", "ga4.host:8443", true},
      {"https://ga4.host/g/collect?v=2", "ga4.host", true},
      {"https://ga4.host:443/g/collect?v=2", "ga4.host", true},
      {"https://ga4.host:8443/g/x/../collect?v=2", "ga4.host:8443", true},  // the path curl sends
      {"https://ga4.host.evil/g/collect?v=2", "ga4.host", false},
      {"https://ga4.host@evil/g/collect?v=2", "ga4.host", false},
      {"https://ga4.host:8443@evil/g/collect?v=2", "ga4.host:8443", false},
      {"https://user:pw@ga4.host:8443/g/collect?v=2", "ga4.host:8443", false},
      {"https://evil/g/collect?https://ga4.host:8443/g/collect", "ga4.host:8443", false},
      {"http://ga4.host:8443/g/collect?v=2", "ga4.host:8443", false},
      {"ftp://ga4.host:8443/g/collect?v=2", "ga4.host:8443", false},
      {"ga4.host:8443/g/collect?v=2", "ga4.host:8443", false},
      {"https://ga4.host:8444/g/collect?v=2", "ga4.host:8443", false},
      {"https://ga4.host/g/collect?v=2", "ga4.host:8443", false},
      {"https://ga4.host:8443/g/collect/more?v=2", "ga4.host:8443", false},
      {"https://ga4.host:8443/x/g/collect?v=2", "ga4.host:8443", false},
      {"https://ga4.host:8443/g/collect%2F?v=2", "ga4.host:8443", false},
      {"https://ga4.host:8443/collect?v=2", "ga4.host:8443", false},
      {"", "ga4.host:8443", false},
      {"https://ga4.host:8443/g/collect?v=2", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOurGa4Url(c.url, c.ga4Host), c.ours) << c.url << " for " << c.ga4Host;
}

TEST(ReportKind, FromThePayload) {
  EXPECT_EQ(ReportKind("{\"source_type\":1,\"cross_end_id\":2}"), 2);
  EXPECT_EQ(ReportKind("https://h/g/collect?v=2&tid=G&en=x"), 1);
  EXPECT_EQ(ReportKind("{\"source_type\":1}"), 0);
}

TEST(RepeatDetection, CountsEqualKindCategoryAndActionWithinTheWindow) {
  auto key = [](char kind, long long ms, const char* rest) {
    return std::string(1, kind) + "::" + std::to_string(ms) + rest;
  };
  const long long t = 1700000000000LL;
  std::deque<std::string> recent = {
      key('1', t - 61000, "::A::B"),  // older than the window: stops the walk
      key('1', t - 60000, "::A::B"),  // exactly 60 s: counts
      key('2', t - 1000, "::A::B"),   // other kind
      key('1', t - 500, "::A::C"),    // other action
      key('1', t, "::A::B"),
  };
  EXPECT_EQ(CNetworkCommunicate::CountRecentRepeats(recent, key('1', t, "::A::B"), 60), 2);
  // Entries older than the last one examined are dropped; the one that stopped the walk stays.
  EXPECT_EQ(recent.size(), 5u);
  recent.push_front(key('1', t - 90000, "::A::B"));
  CNetworkCommunicate::CountRecentRepeats(recent, key('1', t, "::A::B"), 60);
  EXPECT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.front(), key('1', t - 61000, "::A::B"));
  // Malformed keys (a damaged history) neither throw nor match.
  std::deque<std::string> odd = {"", "1:", "x"};
  EXPECT_EQ(CNetworkCommunicate::CountRecentRepeats(odd, key('1', t, "::A::B"), 60), 0);
}
