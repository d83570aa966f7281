// The dev server, reached the way the installer reaches its servers: libcurl with TLS verified
// against the dev CA, host names under .localhost.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DevServer.h"
#include "TestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/CurlSetup.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace {

// Outcome of one Fetch. code is libcurl's result, status the HTTP code of the last response, and
// headers hold every response's header lines, redirects included. seconds is wall time of
// curl_easy_perform alone.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers, body;
  double seconds = 0;
};

// Options for Fetch. Defaults give a plain GET with no range, no redirects and no low-speed abort.
// mime stays owned by the caller, who must free it after Fetch returns.
struct Request {
  std::string method = "GET";
  std::string range;
  std::vector<std::string> headers;
  bool hasBody = false;
  std::string body;
  bool follow = false;
  long lowSpeedSeconds = 0;
  bool pathAsIs = false;
  curl_mime* mime = nullptr;
};

// libcurl write and header callback in one: it appends the chunk to the std::string passed as user
// data. It returns the full byte count because any smaller value makes libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Runs one request on a fresh easy handle and always cleans it up. Pointers into `r` (body, range,
// mime) stay valid because `r` outlives curl_easy_perform here.
Reply Fetch(const std::string& url, const Request& r = Request()) {
  Reply reply;
  CURL* curl = curl_easy_init();
  // The dev server's plain-HTTP side is on this machine, as a test set-up's may be.
  platform::ApplySecureTransferOptions(curl, platform::IsLoopbackHttpUrl(url));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // NOBODY turns the request into a HEAD, so only headers arrive and body stays empty.
  if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!r.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, r.range.c_str());
  if (r.hasBody) {
    // Set even when the body is empty, so a default Request with hasBody still sends a POST (the
    // ga4 case relies on this). The explicit size means embedded zeros are not cut off.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  }
  if (r.mime) curl_easy_setopt(curl, CURLOPT_MIMEPOST, r.mime);
  if (r.pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // MAXREDIRS 5 is what turns the self-redirect fault (times 10) into CURLE_TOO_MANY_REDIRECTS.
  if (r.follow) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  // Aborts with CURLE_OPERATION_TIMEDOUT when fewer than 1 byte per second arrive for
  // lowSpeedSeconds. With 1 second, a 20 s stall ends after about a second.
  if (r.lowSpeedSeconds) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, r.lowSpeedSeconds);
  }
  // The header list must live until perform finishes, so it is freed only after the transfer.
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  auto t0 = std::chrono::steady_clock::now();
  reply.code = curl_easy_perform(curl);
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stays 0 when no response line was received at all.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Lower-case hex MD5, the form the update answer's Md5 element is compared in.
std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char d[] = "0123456789abcdef";
  std::string s;
  // Appends the high and then the low nibble of each digest byte. For example, 0xa5 becomes "a5".
  for (unsigned i = 0; i < len; ++i) s += {d[out[i] >> 4], d[out[i] & 15]};
  return s;
}

// Returns the text of child `name` of the first <Downloader> element. The markers "<no element>",
// "<bad xml>" and "<absent>" are kept apart from the empty string an empty element gives.
std::string Element(const std::string& xml, const char* name) {
  size_t a = xml.find("<Downloader>"), b = xml.find("</Downloader>");
  if (a == std::string::npos || b == std::string::npos) return "<no element>";
  tinyxml2::XMLDocument doc;
  // 13 is the length of "</Downloader>", so the substring runs from the opening tag through the
  // end of the closing tag. Unescaped < or & in a value would make Parse fail here.
  if (doc.Parse(xml.substr(a, b + 13 - a).c_str()) != tinyxml2::XML_SUCCESS) return "<bad xml>";
  const tinyxml2::XMLElement* e = doc.FirstChildElement("Downloader")->FirstChildElement(name);
  if (!e) return "<absent>";
  return e->GetText() ? e->GetText() : "";
}

// Builds a FaultRule from JSON text. A parse or rule error is a non-fatal failure, and a default
// rule is still returned.
devserver::FaultRule Rule(const std::string& json) {
  Json::Value v;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &v, &errs)) << json;
  devserver::FaultRule rule;
  EXPECT_TRUE(devserver::ParseFaultRule(v, rule, errs)) << errs;
  return rule;
}

// Each test gets its own document root holding a 3,000,000-byte package, a separate record folder
// and a started server. Hosts and ports are reached only through Url and httpPort.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS is verified against the dev CA through this extra bundle, which TearDown clears again.
    platform::SetExtraCaBundle(PkiDir() + "/ca.pem");
    ASSERT_EQ(mkdir((root_ / "markaway").c_str(), 0755), 0);
    // Bytes depend on their index, unlike a constant fill, so comparing a reply with the wrong
    // slice of package_ shows up as a mismatch.
    for (size_t i = 0; i < 3000000; ++i) package_.push_back(static_cast<char>((i * 2654435761u) >> 13));
    ASSERT_TRUE(WriteFile(root_ / "markaway/MarkawaySetup.exe", package_));
    devserver::Settings s;
    s.pkiDir = PkiDir();
    s.root = root_.path();
    s.httpsPort = 0;
    s.httpPort = 0;
    // The record folder is a sibling of the root, not inside it. The traversal check below uses
    // that to place a secret just outside the served tree.
    s.recordFile = record_ / "record.jsonl";
    server_ = std::make_unique<devserver::CDevServer>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }
  void TearDown() override {
    // The server is destroyed before the CA bundle is reset.
    server_.reset();
    platform::SetExtraCaBundle("");
  }
  std::string Url(const std::string& host, const std::string& path) const { return server_->Url(host) + path; }
  std::string PackageUrl(const std::string& host = "dl.localhost") const {
    return Url(host, "/markaway/MarkawaySetup.exe");
  }

  ScopedTempDir root_, record_;
  std::string package_;
  std::unique_ptr<devserver::CDevServer> server_;
};

}  // namespace

TEST_F(DevServerTest, UpdateServerDescribesTheServedPackage) {
  // One query string reused against three update hosts, so the answers and records can be
  // compared.
  const std::string query = "/queryDownloaderV2?LanguageId=1033&SoftWareID=131&SiteID=61&package_type=5";
  Reply r = Fetch(Url("update.localhost", query));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Element(r.body, "Md5"), Md5Hex(package_));
  EXPECT_EQ(Element(r.body, "Filesize"), "3000000");
  EXPECT_EQ(Element(r.body, "Downloader_id"), "131");
  EXPECT_EQ(Element(r.body, "Download_url"), PackageUrl("dl.localhost"));
  EXPECT_EQ(Element(r.body, "Extra_download_url"), PackageUrl("download.localhost"));
  EXPECT_EQ(Element(r.body, "Md5_extra"), "");

  // The settings change the answer: values replaced, elements removed, text escaped.
  server_->SetDownloaderValue("Md5", "0123456789abcdef0123456789abcdef");
  // A null value removes the element, which Element then reports as "<absent>".
  server_->SetDownloaderValue("Md5_extra", Json::Value());
  // Element returns decoded text, so getting the raw string back proves the server escaped < > &
  // well enough for the XML to parse.
  server_->SetDownloaderValue("Software_name", "Molvix <Markaway> & Co");
  server_->SetDownloaderValue("Back_running", "1");
  r = Fetch(Url("update-cn.localhost", query));
  EXPECT_EQ(Element(r.body, "Md5"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Element(r.body, "Md5_extra"), "<absent>");
  EXPECT_EQ(Element(r.body, "Software_name"), "Molvix <Markaway> & Co");
  EXPECT_EQ(Element(r.body, "Back_running"), "1");

  // The test environment's update host speaks plain HTTP.
  r = Fetch("http://update-test.localhost:" + std::to_string(server_->httpPort()) + query);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Element(r.body, "Md5"), "0123456789abcdef0123456789abcdef");

  // Records filtered by path come back in request order: two HTTPS hosts, then the plain-HTTP one.
  auto records = server_->Records("/queryDownloaderV2");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["host"].asString(), "update.localhost");
  EXPECT_EQ(records[1]["host"].asString(), "update-cn.localhost");
  EXPECT_EQ(records[2]["scheme"].asString(), "http");
  EXPECT_EQ(records[0]["query"]["package_type"].asString(), "5");
}

TEST_F(DevServerTest, PackagesWithRangesHeadValidatorsAndOnlyBelowTheRoot) {
  Reply r = Fetch(PackageUrl());
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == package_);

  Request head;
  head.method = "HEAD";
  r = Fetch(PackageUrl("download.localhost"), head);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Length: 3000000"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Accept-Ranges: bytes"), std::string::npos);
  size_t etagAt = r.headers.find("ETag: ");
  ASSERT_NE(etagAt, std::string::npos);
  // The ETag value starts 6 characters after "ETag: " and runs up to the CRLF that ends that
  // header line.
  const std::string etag = r.headers.substr(etagAt + 6, r.headers.find("\r\n", etagAt) - etagAt - 6);

  Request range;
  range.range = "1000-1999";
  r = Fetch(PackageUrl(), range);
  EXPECT_EQ(r.status, 206);
  EXPECT_NE(r.headers.find("Content-Range: bytes 1000-1999/3000000"), std::string::npos) << r.headers;
  EXPECT_TRUE(r.body == package_.substr(1000, 1000));
  // An open-ended range runs to the end of the file, here the last 1000 bytes.
  range.range = "2999000-";
  r = Fetch(PackageUrl(), range);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == package_.substr(2999000));
  // A last position past the end stands for the end (how the installer asks for its last slice).
  range.range = "2999000-3000000";
  r = Fetch(PackageUrl(), range);
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 206);
  EXPECT_NE(r.headers.find("Content-Range: bytes 2999000-2999999/3000000"), std::string::npos) << r.headers;
  EXPECT_TRUE(r.body == package_.substr(2999000));
  // A first position equal to the size cannot be satisfied, so the answer is 416 with "*" in place
  // of a range.
  range.range = "3000000-";
  r = Fetch(PackageUrl(), range);
  EXPECT_EQ(r.status, 416);
  EXPECT_NE(r.headers.find("Content-Range: bytes */3000000"), std::string::npos) << r.headers;

  // A resumed range with a stale validator gets the whole current file.
  range.range = "1000-1999";
  // A matching validator keeps the partial answer. Any other validator is treated as stale, and
  // the whole file comes back as a 200.
  range.headers = {"If-Range: " + etag};
  EXPECT_EQ(Fetch(PackageUrl(), range).status, 206);
  range.headers = {"If-Range: \"1-1\""};
  r = Fetch(PackageUrl(), range);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), package_.size());

  ASSERT_TRUE(WriteFile(record_ / "secret.txt", "secret"));
  // Four requests that must all get 404 without leaking content. They are a missing file, a
  // folder, a ".." step to the record folder's name (its last path component), and percent-encoded
  // dot segments. pathAsIs keeps curl from collapsing the ".." before sending.
  for (const std::string& path : {std::string("/markaway/missing.exe"), std::string("/markaway"),
                                  "/../" + record_.path().substr(record_.path().rfind('/') + 1) + "/secret.txt",
                                  std::string("/%2e%2e/%2e%2e/etc/passwd")}) {
    Request asIs;
    asIs.pathAsIs = true;
    r = Fetch(Url("dl.localhost", path), asIs);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST_F(DevServerTest, FaultRulesBreakAnswersAsAsked) {
  const std::string url = PackageUrl();
  // One fault case. bytes of -1 skips the length check, minSeconds is a lower bound on elapsed
  // time, and an empty header skips the header check.
  struct Case {
    const char* rule;
    const char* range;
    CURLcode code;
    long status;
    long long bytes;   // -1: whatever
    double minSeconds;
    const char* header;
  };
  const Case cases[] = {
      {R"({"path":"/markaway/","status":404,"times":1})", "", CURLE_OK, 404, -1, 0, ""},
      {R"({"host":"dl.localhost","status":500,"times":1})", "", CURLE_OK, 500, -1, 0, ""},
      {R"({"path":"/markaway/","drop_after":1000,"times":1})", "", CURLE_PARTIAL_FILE, 200, 1000, 0, ""},
      {R"({"path":"/markaway/","drop_after":1000,"times":1})", "5000-99999", CURLE_PARTIAL_FILE, 206, 1000, 0, ""},
      {R"({"path":"/markaway/","stall_after":1,"stall_ms":20000,"times":1})", "", CURLE_OPERATION_TIMEDOUT, 200, 1,
       0.9, ""},
      {R"({"path":"/markaway/","bytes_per_second":2000000,"times":1})", "0-999999", CURLE_OK, 206, 1000000, 0.45, ""},
      {R"({"path":"/markaway/","delay_ms":600,"times":1})", "0-9", CURLE_OK, 206, 10, 0.6, ""},
      {R"({"path":"/markaway/","size_delta":-100,"times":1})", "", CURLE_OK, 200, 2999900, 0, "Content-Length: 2999900"},
      {R"({"path":"/markaway/","size_delta":100,"times":1})", "", CURLE_PARTIAL_FILE, 200, 3000000, 0,
       "Content-Length: 3000100"},
      {R"({"path":"/markaway/","ignore_range":true,"times":1})", "0-9", CURLE_OK, 200, 3000000, 0, ""},
      {R"({"path":"/markaway/","cdn":"cloudflare","times":1})", "0-0", CURLE_OK, 206, 1, 0, "CF-RAY: 8a1b2c3d4e5f6a7b-FRA"},
      {R"({"path":"/markaway/","cdn":"cloudfront","times":1})", "0-0", CURLE_OK, 206, 1, 0, "X-Cache: Hit from cloudfront"},
      {R"({"path":"/markaway/","body":"<html>maintenance</html>","times":1})", "", CURLE_OK, 200, 24, 0, ""},
      {R"({"path":"/markaway/","redirect":"self","times":10})", "", CURLE_TOO_MANY_REDIRECTS, 302, -1, 0, ""},
  };
  // Every case sends a ranged GET, following redirects, with a 1 s low-speed abort. Worked
  // example: 1,000,000 bytes at 2,000,000 bytes per second need at least 0.5 s, and the case
  // accepts 0.45.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + std::string(" ") + c.range);
    // Clearing first keeps rules from piling up across cases; the times-10 redirect rule would
    // otherwise outlast its case.
    server_->ClearFaults();
    server_->AddFault(Rule(c.rule));
    Request req;
    req.range = c.range;
    req.follow = true;
    req.lowSpeedSeconds = 1;
    Reply r = Fetch(url, req);
    // Example: size_delta 100 announces Content-Length 3000100, but only 3,000,000 bytes are sent,
    // so curl reports CURLE_PARTIAL_FILE.
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    if (c.bytes >= 0) {
      EXPECT_EQ(static_cast<long long>(r.body.size()), c.bytes);
    }
    EXPECT_GE(r.seconds, c.minSeconds);
    if (*c.header) {
      EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
    }
    // Whatever the fault did, the bytes that came are the file's.
    if (r.status == 200 && r.body.size() <= package_.size() && std::string(c.rule).find("body") == std::string::npos) {
      EXPECT_TRUE(r.body == package_.substr(0, r.body.size()));
    }
    // Rules that apply once leave the next request alone.
    if (std::string(c.rule).find("\"times\":1}") != std::string::npos) {
      Request again;
      again.range = "0-99";
      Reply next = Fetch(url, again);
      EXPECT_EQ(next.status, 206);
      EXPECT_TRUE(next.body == package_.substr(0, 100));
    }
  }

  // A redirect to another host is followed to the file; rules can be bound to a host.
  server_->ClearFaults();
  // This rule redirects download.localhost to cdn.localhost, which has no rule, so following the
  // redirect lands on the real file. The next rule shows binding by host: only update.localhost
  // fails, and update-cn still answers 200.
  server_->AddFault(Rule("{\"host\":\"download.localhost\",\"redirect\":\"" + PackageUrl("cdn.localhost") + "\"}"));
  server_->AddFault(Rule(R"({"host":"update.localhost","status":500})"));
  Request follow;
  follow.follow = true;
  Reply r = Fetch(PackageUrl("download.localhost"), follow);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == package_);
  EXPECT_EQ(Fetch(Url("update.localhost", "/queryDownloaderV2")).status, 500);
  EXPECT_EQ(Fetch(Url("update-cn.localhost", "/queryDownloaderV2")).status, 200);
}

TEST_F(DevServerTest, CollectorsAlertBannerAndLogUploadAnswerAndRecord) {
  Request json;
  json.hasBody = true;
  json.body = R"({"event":"Download","step":3})";
  json.headers = {"Content-Type: application/json; charset=utf-8"};
  Reply r = Fetch(Url("collect.localhost", "/collect"), json);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Fetch(Url("collect-test.localhost", "/collector"), json).status, 200);
  Request empty;
  empty.hasBody = true;
  // A POST with an empty body, answered 204 with no content.
  EXPECT_EQ(Fetch(Url("ga4.localhost", "/g/collect?v=2&tid=G-1&en=Download"), empty).status, 204);

  Request form;
  form.hasBody = true;
  form.body = "pid=127&type=2&exception_code=Hash_Check_Fail_Cfg1&other=https://q,https://dl";
  r = Fetch(Url("alert.localhost", "/api/exception/send"), form);
  EXPECT_EQ(r.status, 200);

  // verify is computed from the language, parent pid and timestamp. The request with verify "x"
  // below gets a 403 code inside the JSON body.
  const std::string ts = "1700000000", verify = devserver::BannerVerify("ja", "2739", ts);
  r = Fetch(Url("banner.localhost", "/api/v1/banners?lang_code=ja&parent_pid=2739&timestamp=" + ts +
                                         "&type=1&verify=" + verify));
  Json::Value banners;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(r.body.data(), r.body.data() + r.body.size(), &banners, &errs)) << r.body;
  ASSERT_TRUE(banners.isArray());
  ASSERT_EQ(banners.size(), 3u);
  // Each listed banner is fetched. In a PNG, bytes 1 to 3 of the signature read "PNG", and bytes
  // 16 to 23 hold the IHDR width and height as big-endian 32-bit values.
  for (const auto& b : banners) {
    Reply png = Fetch(b["banner_url"].asString());
    ASSERT_EQ(png.status, 200) << b["banner_url"].asString();
    ASSERT_GT(png.body.size(), 24u);
    EXPECT_EQ(png.body.substr(1, 3), "PNG");
    EXPECT_EQ(png.body.substr(16, 8), std::string("\0\0\x02\x8a\0\0\x01\x2c", 8)) << "650 x 300";
  }
  r = Fetch(Url("banner.localhost", "/api/v1/banners?lang_code=ja&parent_pid=2739&timestamp=" + ts + "&type=1&verify=x"));
  EXPECT_NE(r.body.find("\"code\":403"), std::string::npos) << r.body;
  Json::Value own(Json::arrayValue);
  own.append(Json::Value(Json::objectValue));
  own[0]["banner_url"] = "https://banner.localhost/x.png";
  own[0]["sort"] = 1;
  // Own banners replace the built-in list, and the answer is their compact JSON exactly.
  server_->SetBanners(own);
  r = Fetch(Url("banner.localhost", "/api/v1/banners?lang_code=ja&parent_pid=2739&timestamp=" + ts +
                                         "&type=1&verify=" + verify));
  EXPECT_EQ(r.body, R"([{"banner_url":"https://banner.localhost/x.png","sort":1}])");

  // This handle only serves curl_mime_init. Fetch sends the mime on its own handle, and both are
  // freed only after Fetch returns.
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  // A body that starts with the zip local-header signature, followed by 5000 filler bytes.
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(5000, '\x7f');
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_data(part, zip.data(), zip.size());
  curl_mime_filename(part, "MarkawaySetup_20240307090502123.zip");
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "catalogue");
  curl_mime_data(part, "CrashDmp", CURL_ZERO_TERMINATED);
  Request upload;
  upload.mime = mime;
  r = Fetch(Url("logs.localhost", "/v1/productLogUpload"), upload);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  EXPECT_EQ(r.status, 200);

  auto records = server_->Records();
  // Eleven records: collect, collector, ga4, alert, the first banner list, its three PNGs, the
  // bad-verify banner call, the replaced banner list, and the log upload.
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[0]["json"]["step"].asInt(), 3);
  EXPECT_EQ(records[1]["path"].asString(), "/collector");
  EXPECT_EQ(records[2]["query"]["en"].asString(), "Download");
  EXPECT_EQ(records[3]["form"]["exception_code"].asString(), "Hash_Check_Fail_Cfg1");
  EXPECT_EQ(records[3]["form"]["other"].asString(), "https://q,https://dl");
  const Json::Value& last = records.back();
  EXPECT_EQ(last["role"].asString(), "logupload");
  std::string saved;
  // The file part is saved to disk by the server, and its bytes must equal what was sent.
  for (const auto& p : last["parts"]) {
    if (p["name"].asString() == "catalogue") {
      EXPECT_EQ(p["value"].asString(), "CrashDmp");
    }
    if (p["name"].asString() == "file") {
      ASSERT_TRUE(ReadFile(p["saved"].asString(), saved));
    }
  }
  EXPECT_TRUE(saved == zip);

  // The record file holds the same entries, one JSON document a line.
  server_->Stop();
  std::string lines;
  ASSERT_TRUE(ReadFile(record_ / "record.jsonl", lines));
  size_t count = 0;
  // Counts newline characters; a last line without a newline would not be counted.
  for (size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, records.size());
}

TEST(DevServerProgram, RunsStandaloneWithTheBuildsPackageAndTakesSettingsWhileRunning) {
  ScopedTempDir dir;
  platform::SetExtraCaBundle(PkiDir() + "/ca.pem");
  const std::string program = BuildDir() + "/tools/devserver/devserver";
  WriteFile(dir / "bad.json", "{\"faults\": 3}");
  // An invalid config file ends the program with 1, and a --port with no value ends it with 2.
  EXPECT_EQ(RunProcess({program, "--config", dir / "bad.json", "--port", "0"}).exitCode, 1);
  EXPECT_EQ(RunProcess({program, "--port"}).exitCode, 2);

  WriteFile(dir / "config.json", R"({"downloader": {"Software_version": "2.0.0.0"}})");
  platform::CChildProcess server;
  int error = 0;
  ASSERT_TRUE(server.Start(Utf8ToWide(program),
                           {L"--port", L"0", L"--http-port", L"0", L"--port-file", Utf8ToWide(dir / "ports.json"),
                            L"--record", Utf8ToWide(dir / "record.jsonl"), L"--config", Utf8ToWide(dir / "config.json")},
                           L"", error));
  std::string ports;
  // Polls for the port file for up to 500 × 10 ms, about 5 s. If it never appears, the empty text
  // fails the parse assertion below.
  for (int i = 0; i < 500 && !ReadFile(dir / "ports.json", ports); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json::Value p;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(ports.data(), ports.data() + ports.size(), &p, &errs)) << ports;
  const std::string base = "https://dl.localhost:" + std::to_string(p["https"].asInt());

  std::string package;
  ASSERT_TRUE(ReadFile(BuildDir() + "/www/markaway/MarkawaySetup.exe", package));
  Reply r = Fetch(base + "/markaway/MarkawaySetup.exe");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == package);
  r = Fetch("http://update-test.localhost:" + std::to_string(p["http"].asInt()) + "/queryDownloaderV2");
  EXPECT_EQ(Element(r.body, "Software_version"), "2.0.0.0");
  EXPECT_EQ(Element(r.body, "Md5"), Md5Hex(package));

  Request config;
  config.hasBody = true;
  // Settings posted while the server runs take effect on the next request. A rule with a
  // non-numeric status is refused with 400.
  config.body = R"({"faults": [{"path": "/markaway/", "status": 503}]})";
  EXPECT_EQ(Fetch(base + "/_devserver/config", config).status, 200);
  EXPECT_EQ(Fetch(base + "/markaway/MarkawaySetup.exe").status, 503);
  config.body = R"({"faults": [{"status": "x"}]})";
  EXPECT_EQ(Fetch(base + "/_devserver/config", config).status, 400);
  r = Fetch(base + "/_devserver/record");
  EXPECT_NE(r.body.find("\"status\":503"), std::string::npos) << r.body;

  // SIGTERM must end the server with exit code 0 within 10 s, leaving the record file with an
  // update-role entry.
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.Wait(10000));
  EXPECT_EQ(server.exitCode(), 0);
  std::string lines;
  ASSERT_TRUE(ReadFile(dir / "record.jsonl", lines));
  EXPECT_NE(lines.find("\"role\":\"update\""), std::string::npos);
  platform::SetExtraCaBundle("");
}
