/*
 * Runs a test HTTPS server, with an optional plain HTTP twin, that answers a downloader query with
 * XML and banner requests with JSON and generated PNGs, accepts telemetry and log-upload posts,
 * and serves files below a root folder. Each request is turned into a JSON record by Describe,
 * numbered and kept by Record, and written one per line to the record file when one is set. Fault
 * rules, matched in list order with per-rule hit counts, can add headers, delay, redirect, force a
 * status or body, or spoil the body through Deliver (drop, stall, throttle, wrong length). One
 * Impl mutex guards the settings, fault counters, records, caches and record file; handlers run on
 * library pool threads and copy what they need under it. Start opens the record file, loads the
 * certificate, binds and starts the listener threads; Stop sets the stopping flag that ends every
 * Pause early, then joins the threads.
 */
#include "DevServer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/Text.h"

namespace devserver {

namespace {

// Upper bound on each body write in Deliver and on the read buffer of Md5OfFile: 64 KiB.
constexpr size_t kChunk = 64 * 1024;
// Appended after the query fields in BannerVerify; a client's verify value matches only if it was
// built with the same string.
const char kBannerSalt[] = "Hv3nQe8sLw0dTk5Y";

// Two lowercase digits per byte, high nibble first: byte 0x3a gives "3a".
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// One-shot digest of a string in memory; MD5 yields 16 bytes, so the result is 32 hex characters.
std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return Hex(out, len);
}

// Streams the file in kChunk pieces, so a large package is never held whole; false only when the
// file cannot be opened, and the loop ends at end of file or on a read error.
bool Md5OfFile(const std::string& path, std::string& hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(kChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  hex = Hex(out, len);
  return true;
}

// Covers the characters that break element text or a double-quoted attribute; the apostrophe
// passes unchanged.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Checks only the byte structure: the lead byte gives the number of continuation bytes, and each
// of them must have the form 10xxxxxx. Example: "\xC3\xA9" has lead C3, so one extra byte, and A9
// & C0 is 80, so it passes; a stray 0x80 or a lead of 0xF8 and above maps to 4 and fails.
bool IsUtf8(const std::string& s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    // n - i - 1 counts the bytes after the lead, which cannot go below zero because i < n; a
    // sequence cut off by the end of the string fails here.
    if (extra == 4 || extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::string Base64(const std::string& data) {
  // Four output characters per started group of three input bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes give 8 + 1, then the resize keeps 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The host that fault rules compare against: the port is cut off and the name lower-cased, so
// "Example.Test:8443" becomes "example.test"; a bracketed IPv6 literal keeps its brackets.
std::string HostOf(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return platform::Lower(host.substr(0, host.find(':')));
}

// Used for Last-Modified and compared verbatim with an If-Range header, so both must come from
// this one format.
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Empty indentation makes the writer emit one line, so the record file holds one JSON value per
// line.
std::string JsonLine(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// A picture for the banner service: 650 x 300, one colour with a lighter band across the middle,
// a headline above it and the banner's number in the band, so that a person watching the demo
// sees at once that the carousel shows the service's pictures. The left edge and the band's right
// end stay plain colour, for tests that look at pixels there.
std::string MakeBannerPng(int n) {
  static const uint32_t colours[] = {0x2b6cb0, 0x2f855a, 0xb7791f, 0x9b2c2c, 0x6b46c1};
  static const char* const headlines[] = {"Read, mark and share in one place", "Sign documents in seconds",
                                          "Your notes, on every device", "Fill in forms without printing",
                                          "Compare two versions side by side"};
  // Five colours and headlines repeat: n = 7 uses index (7 - 1) % 5 = 1. ServeFile only asks for
  // numbers 1 to 10.
  const uint32_t c = colours[(n - 1) % 5];
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 650, 300);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0);
  cairo_paint(cr);
  // The light band spans y 120 to 180 across the full width; the banner's number is centred in it
  // at y 150.
  cairo_set_source_rgb(cr, 0xf0 / 255.0, 0xf0 / 255.0, 0xf0 / 255.0);
  cairo_rectangle(cr, 0, 120, 650, 60);
  cairo_fill(cr);
  // Centres text horizontally on the 650-pixel width and vertically about y, in whatever source
  // colour is set at the call.
  auto centred = [cr](const std::string& text, const char* font, double y) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, text.c_str(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_move_to(cr, (650 - w) / 2.0, y - h / 2.0);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(desc);
    g_object_unref(layout);
  };
  cairo_set_source_rgb(cr, 1, 1, 1);
  centred("Molvix Markaway", "Sans Bold 26", 58);
  centred(headlines[(n - 1) % 5], "Sans 15", 96);
  cairo_set_source_rgb(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0);
  centred("Banner " + std::to_string(n) + " from the banner service", "Sans Bold 14", 150);
  cairo_set_source_rgb(cr, 1, 1, 1);
  centred("Fetched while the product downloads and installs", "Sans 12", 224);
  cairo_destroy(cr);
  std::string png;
  // The PNG bytes are collected into the string through the stream callback instead of a file.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

// A missing member leaves out untouched and succeeds, so the caller's defaults stay; only integral
// JSON values pass, so 1.5 or "3" set the error.
bool ReadInt(const Json::Value& v, const char* name, int64_t& out, std::string& error) {
  if (!v.isMember(name)) return true;
  if (!v[name].isIntegral()) {
    error = std::string("\"") + name + "\" must be a whole number";
    return false;
  }
  out = v[name].asInt64();
  return true;
}

}  // namespace

// Joins the fields as a query string in fixed order with type fixed to 1, appends the salt and
// returns the MD5 in hex; BannerAnswer recomputes this from the request and compares it with the
// verify parameter.
std::string BannerVerify(const std::string& langCode, const std::string& parentPid, const std::string& timestamp) {
  return Md5Hex("lang_code=" + langCode + "&parent_pid=" + parentPid + "&timestamp=" + timestamp + "&type=1" +
                kBannerSalt);
}

bool ParseFaultRule(const Json::Value& j, FaultRule& r, std::string& error) {
  if (!j.isObject()) {
    error = "a fault rule is a JSON object";
    return false;
  }
  // Starts from a default rule so every field the JSON omits keeps its FaultRule default; times
  // starts at -1, which MatchFault treats as unlimited, and stall_ms starts at the default's
  // value.
  r = FaultRule();
  r.host = j.get("host", "").asString();
  r.path = j.get("path", "").asString();
  r.method = j.get("method", "").asString();
  int64_t times = -1, status = 0, delay = 0, stallMs = r.stallMs;
  if (!ReadInt(j, "times", times, error) || !ReadInt(j, "status", status, error) ||
      !ReadInt(j, "delay_ms", delay, error) || !ReadInt(j, "drop_after", r.dropAfter, error) ||
      !ReadInt(j, "stall_after", r.stallAfter, error) || !ReadInt(j, "stall_ms", stallMs, error) ||
      !ReadInt(j, "bytes_per_second", r.bytesPerSecond, error) || !ReadInt(j, "size_delta", r.sizeDelta, error))
    return false;
  r.times = static_cast<int>(times);
  r.status = static_cast<int>(status);
  r.delayMs = static_cast<int>(delay);
  r.stallMs = static_cast<int>(stallMs);
  r.ignoreRange = j.get("ignore_range", false).asBool();
  // The mere presence of "body", even an empty string, makes Handle answer with this body instead
  // of the normal route.
  if (j.isMember("body")) {
    r.hasBody = true;
    r.body = j["body"].asString();
  }
  r.redirect = j.get("redirect", "").asString();
  if (j.isMember("headers")) {
    if (!j["headers"].isObject()) {
      error = "\"headers\" must be an object";
      return false;
    }
    for (const auto& name : j["headers"].getMemberNames()) r.headers[name] = j["headers"][name].asString();
  }
  // A known CDN name adds fixed cache headers after the "headers" object, so these win over
  // headers of the same name; any other non-empty value is rejected.
  std::string cdn = j.get("cdn", "").asString();
  if (cdn == "cloudflare") {
    r.headers["CF-Cache-Status"] = "HIT";
    r.headers["CF-RAY"] = "8a1b2c3d4e5f6a7b-FRA";
  } else if (cdn == "cloudfront") {
    r.headers["X-Cache"] = "Hit from cloudfront";
  } else if (!cdn.empty()) {
    error = "\"cdn\" is cloudflare or cloudfront";
    return false;
  }
  return true;
}

// Merges into s: downloader members one by one (a null later removes that element in
// DownloaderAnswer), banners, paths and hosts replaced when present, and the fault list replaced
// as a whole only once every rule has parsed. Fields before a failing part may already be changed
// in s, which is why Configure hands in a copy.
bool ApplyJson(const Json::Value& config, Settings& s, std::string& error) {
  if (!config.isObject()) {
    error = "the configuration is a JSON object";
    return false;
  }
  if (config.isMember("downloader")) {
    if (!config["downloader"].isObject()) {
      error = "\"downloader\" must be an object";
      return false;
    }
    for (const auto& name : config["downloader"].getMemberNames()) s.downloader[name] = config["downloader"][name];
  }
  if (config.isMember("banners")) s.banners = config["banners"];
  if (config.isMember("package_path")) s.packagePath = config["package_path"].asString();
  if (config.isMember("download_host")) s.downloadHost = config["download_host"].asString();
  if (config.isMember("extra_download_host")) s.extraDownloadHost = config["extra_download_host"].asString();
  if (config.isMember("faults")) {
    if (!config["faults"].isArray()) {
      error = "\"faults\" must be an array";
      return false;
    }
    std::vector<FaultRule> rules;
    for (const auto& j : config["faults"]) {
      FaultRule r;
      if (!ParseFaultRule(j, r, error)) return false;
      rules.push_back(r);
    }
    s.faults = rules;
  }
  return true;
}

// Everything a running server shares across handler threads; the public CDevServer methods lock
// the same mutex.
struct CDevServer::Impl {
  Settings settings;
  mutable std::mutex mutex;  // settings, fault counters, records, the record file
  std::vector<Json::Value> records;
  // Last record number handed out; Record increments it first, so numbers start at 1 and
  // ClearRecords does not reset them.
  int64_t seq = 0;
  std::FILE* recordFile = nullptr;
  // Generated banner PNGs by number, built on first request.
  std::map<int, std::string> bannerPngs;
  // MD5 of the package keyed on size and nanosecond mtime; size -1 forces the first computation.
  struct Md5Cache {
    int64_t size = -1;
    int64_t mtime = 0;
    std::string md5;
  } md5Cache;

  std::unique_ptr<httplib::Server> https, http;
  std::thread httpsThread, httpThread;
  // Set by Stop; Pause returns false as soon as it sees it.
  std::atomic<bool> stopping{false};
  // Back-pointer used for the HTTPS port and for the public methods Control calls.
  CDevServer* owner = nullptr;

  // Sleeps in short steps so that Stop never waits on a stalled answer.
  bool Pause(int64_t ms, const httplib::DataSink* sink = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping) return false;
      if (sink && !sink->is_writable()) return false;
      // Steps of at most 20 ms; false when Stop was called or the client stopped reading, true
      // after the full wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(20, ms)));
    }
    return !stopping;
  }

  // The first rule in list order that matches wins. The hit is counted under the lock, so
  // concurrent requests cannot exceed times: with times = 2 the third matching request passes on
  // to later rules. out is a copy taken after the increment.
  bool MatchFault(const httplib::Request& req, const std::string& host, FaultRule& out, int& index) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < settings.faults.size(); ++i) {
      FaultRule& r = settings.faults[i];
      if (!r.host.empty() && r.host != host) continue;
      // Path is a prefix match: "/pkg" also matches "/pkg/setup.exe".
      if (!r.path.empty() && req.path.compare(0, r.path.size(), r.path) != 0) continue;
      if (!r.method.empty() && r.method != req.method) continue;
      if (r.times >= 0 && r.hits >= r.times) continue;
      ++r.hits;
      out = r;
      index = static_cast<int>(i);
      return true;
    }
    return false;
  }

  // Builds the record entry for one request; the status and sequence number are added later by
  // Handle and Record.
  Json::Value Describe(const httplib::Request& req, const char* scheme, const std::string& host, const char* role) {
    Json::Value e;
    e["time_ms"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    e["scheme"] = scheme;
    e["host"] = host;
    e["method"] = req.method;
    e["path"] = req.path;
    e["target"] = req.target;
    e["role"] = role;
    Json::Value query(Json::objectValue), headers(Json::objectValue);
    // Form fields of a url-encoded POST arrive among the parameters; keep them apart.
    const bool formBody = req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0;
    httplib::Params bodyParams;
    if (formBody) httplib::detail::parse_query_text(req.body, bodyParams);
    // The library puts url-encoded form fields among the parameters; names also found in the body
    // are left out of "query" and recorded under "form".
    for (const auto& [k, v] : req.params)
      if (!bodyParams.count(k)) query[k] = v;
    e["query"] = query;
    // Repeated headers are joined with ", "; the library's address and port entries are not real
    // headers and are skipped.
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers[k] = headers.isMember(k) ? headers[k].asString() + ", " + v : v;
    }
    e["headers"] = headers;
    if (formBody) {
      Json::Value form(Json::objectValue);
      for (const auto& [k, v] : bodyParams) form[k] = v;
      e["form"] = form;
    }
    if (!req.files.empty()) {
      Json::Value parts(Json::arrayValue);
      for (const auto& [name, f] : req.files) {
        Json::Value p;
        p["name"] = name;
        p["filename"] = f.filename;
        p["content_type"] = f.content_type;
        p["size"] = static_cast<Json::Int64>(f.content.size());
        // Only plain form fields, those without a file name, have their content recorded inline;
        // files are counted by size.
        if (f.filename.empty()) p["value"] = f.content;
        parts.append(p);
      }
      e["parts"] = parts;
    }
    e["body_size"] = static_cast<Json::Int64>(req.body.size());
    // A body that is valid UTF-8 is stored as a string, anything else as base64; when the content
    // type mentions json and the body parses, the parsed value is added as well.
    if (req.files.empty() && !req.body.empty()) {
      if (IsUtf8(req.body)) e["body"] = req.body;
      else e["body_base64"] = Base64(req.body);
      if (req.get_header_value("Content-Type").find("json") != std::string::npos) {
        Json::Value parsed;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (reader->parse(req.body.data(), req.body.data() + req.body.size(), &parsed, &errs)) e["json"] = parsed;
      }
    }
    return e;
  }

  // Numbers and stores the entry under one lock, so record order equals sequence order. Uploaded
  // files are written only when a record file is configured, to "<record
  // file>.files/<seq>-<name>", with slashes and NULs in the name replaced by underscores.
  void Record(Json::Value& e, const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    e["seq"] = static_cast<Json::Int64>(++seq);
    if (recordFile) {
      // Uploaded files are kept beside the record, named by the entry's number.
      if (e.isMember("parts")) {
        for (auto& p : e["parts"]) {
          if (p["filename"].asString().empty()) continue;
          std::string name = p["filename"].asString();
          for (auto& c : name)
            if (c == '/' || c == '\0') c = '_';
          std::string dir = settings.recordFile + ".files";
          // The folder usually exists after the first upload; the result is not checked.
          mkdir(dir.c_str(), 0755);
          std::string path = dir + "/" + std::to_string(seq) + "-" + name;
          std::ofstream(path, std::ios::binary) << req.get_file_value(p["name"].asString()).content;
          p["saved"] = path;
        }
      }
      std::fprintf(recordFile, "%s\n", JsonLine(e).c_str());
      std::fflush(recordFile);
    }
    records.push_back(e);
  }

  // Sends `size` bytes read by `read`, honouring the rule's body faults. The announced length
  // may differ from the real one (sizeDelta); beyond the real end the connection is closed.
  void Deliver(httplib::Response& res, int64_t size, const std::string& type,
               std::function<bool(uint64_t, size_t, char*)> read, const FaultRule& rule) {
    // The length announced in the headers, never negative. Size 1000 with sizeDelta -100 announces
    // 900; with +100 it announces 1100, and after the real 1000 bytes the check against size below
    // closes the connection.
    int64_t announced = std::max<int64_t>(0, size + rule.sizeDelta);
    struct Progress {
      int64_t start = -1;
      std::chrono::steady_clock::time_point t0;
    };
    // Shared because the provider lambda is copied; it keeps the first offset and time, so sent
    // counts bytes from the start of this response even when a range begins past zero.
    auto progress = std::make_shared<Progress>();
    res.set_content_provider(
        static_cast<size_t>(announced), type,
        [this, size, read, rule, progress](size_t offset, size_t length, httplib::DataSink& sink) {
          if (progress->start < 0) {
            progress->start = static_cast<int64_t>(offset);
            progress->t0 = std::chrono::steady_clock::now();
          }
          const int64_t sent = static_cast<int64_t>(offset) - progress->start;
          // Once dropAfter bytes are out the connection is closed at once; a stall instead waits
          // stallMs, or less if the client leaves or Stop runs, and then closes.
          if (rule.dropAfter >= 0 && sent >= rule.dropAfter) return false;
          if (rule.stallAfter >= 0 && sent >= rule.stallAfter) {
            Pause(rule.stallMs, &sink);
            return false;
          }
          if (static_cast<int64_t>(offset) >= size) return false;  // announced more than there is
          int64_t chunk = std::min<int64_t>({static_cast<int64_t>(length), static_cast<int64_t>(kChunk),
                                             size - static_cast<int64_t>(offset)});
          // Chunks are trimmed so the drop and stall thresholds are hit exactly: with dropAfter
          // 100000 the writes are 65536 and 34464 bytes, and the next call closes.
          if (rule.dropAfter >= 0) chunk = std::min(chunk, rule.dropAfter - sent);
          if (rule.stallAfter >= 0) chunk = std::min(chunk, rule.stallAfter - sent);
          if (rule.bytesPerSecond > 0) {
            // Paced against the start of the body, so the average rate holds whatever the chunks.
            chunk = std::min(chunk, std::max<int64_t>(1, rule.bytesPerSecond / 20));
            auto due = progress->t0 + std::chrono::milliseconds((sent + chunk) * 1000 / rule.bytesPerSecond);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (wait.count() > 0 && !Pause(wait.count(), &sink)) return false;
          }
          std::vector<char> buf(static_cast<size_t>(chunk));
          // A short read ends the response instead of sending a zero-filled gap.
          if (!read(offset, buf.size(), buf.data())) return false;
          return sink.write(buf.data(), buf.size());
        });
  }

  // With no body fault the answer is an ordinary fixed body; otherwise the text is copied into
  // shared storage that the provider reads from by offset.
  void DeliverText(httplib::Response& res, const std::string& text, const std::string& type, const FaultRule& rule) {
    if (rule.dropAfter < 0 && rule.stallAfter < 0 && rule.bytesPerSecond <= 0 && rule.sizeDelta == 0) {
      res.set_content(text, type);
      return;
    }
    auto body = std::make_shared<std::string>(text);
    Deliver(res, static_cast<int64_t>(text.size()), type,
            [body](uint64_t off, size_t n, char* out) {
              body->copy(out, n, static_cast<size_t>(off));
              return true;
            },
            rule);
  }

  // Works on a snapshot of the settings taken under the lock. The download URLs carry the HTTPS
  // port; the MD5 is recomputed only when the package's size or mtime changes, and the lock is
  // held while hashing. Downloader overrides replace or, when null, remove elements, and the XML
  // lists the elements sorted by name, since that is the order getMemberNames returns.
  std::string DownloaderAnswer(const httplib::Request& req) {
    Settings s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = settings;
    }
    const std::string port = std::to_string(owner->httpsPort());
    Json::Value e(Json::objectValue);
    e["Downloader_id"] = req.has_param("SoftWareID") ? req.get_param_value("SoftWareID") : "127";
    e["Software_id"] = "0";
    e["Site_id"] = req.has_param("SiteID") ? req.get_param_value("SiteID") : "61";
    e["Software_name"] = "Molvix Markaway";
    e["Software_version"] = "1.0.0.0";
    e["Process_name"] = "Markaway.exe";
    e["Download_url"] = "https://" + s.downloadHost + ":" + port + s.packagePath;
    e["Extra_download_url"] = "https://" + s.extraDownloadHost + ":" + port + s.packagePath;
    std::string file = s.root + s.packagePath;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      if (md5Cache.size != st.st_size || md5Cache.mtime != st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) {
        md5Cache.size = st.st_size;
        md5Cache.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        Md5OfFile(file, md5Cache.md5);
      }
      e["Md5"] = md5Cache.md5;
      e["Filesize"] = std::to_string(st.st_size);
    } else {
      e["Md5"] = "";
      e["Filesize"] = "0";
    }
    e["Md5_extra"] = "";
    for (const auto& name : s.downloader.getMemberNames()) {
      if (s.downloader[name].isNull()) e.removeMember(name);
      else e[name] = s.downloader[name].asString();
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Result code=\"200\">\n<Downloader>\n";
    for (const auto& name : e.getMemberNames())
      xml += "  <" + name + ">" + XmlEscape(e[name].asString()) + "</" + name + ">\n";
    xml += "</Downloader>\n</Result>\n";
    return xml;
  }

  std::string BannerAnswer(const httplib::Request& req, const char* scheme) {
    std::string lang = req.get_param_value("lang_code"), pid = req.get_param_value("parent_pid"),
                ts = req.get_param_value("timestamp");
    // Both type and verify must match; a failure still goes out with the handler's HTTP status and
    // only the body reports 403.
    if (req.get_param_value("type") != "1" || req.get_param_value("verify") != BannerVerify(lang, pid, ts))
      return "{\"code\":403,\"msg\":\"verify failed\"}";
    Json::Value banners;
    {
      std::lock_guard<std::mutex> lock(mutex);
      banners = settings.banners;
    }
    // Without configured banners, three default entries point at this server's own /banners/N.png
    // through the request's Host.
    if (banners.isNull()) {
      banners = Json::Value(Json::arrayValue);
      std::string base = std::string(scheme) + "://" + req.get_header_value("Host") + "/banners/";
      for (int n = 1; n <= 3; ++n) {
        Json::Value b;
        b["banner_url"] = base + std::to_string(n) + ".png";
        b["jump_url"] = "https://www.localhost/markaway?banner=" + std::to_string(n);
        b["prompt"] = "Markaway " + std::to_string(n);
        b["sort"] = n;
        banners.append(b);
      }
    }
    return JsonLine(banners);
  }

  // Streams a file below the root with ETag, Last-Modified and range support; a path that is no
  // regular file below the root may still be a generated banner.
  void ServeFile(const httplib::Request& req, httplib::Response& res, const FaultRule& rule) {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(mutex);
      root = settings.root;
    }
    // Only files below the root: no "..", no NUL, and the real path must stay inside.
    if (req.path.find("..") != std::string::npos || req.path.find('\0') != std::string::npos || root.empty()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    char realRoot[PATH_MAX], realFile[PATH_MAX];
    std::string path = root + req.path;
    struct stat st {};
    // realpath resolves links before the prefix test; the trailing slash keeps "/srv/rootX" from
    // counting as inside "/srv/root".
    if (!realpath(root.c_str(), realRoot) || !realpath(path.c_str(), realFile) ||
        std::string(realFile).rfind(std::string(realRoot) + "/", 0) != 0 || stat(realFile, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      std::smatch m;
      static const std::regex banner("^/banners/([0-9]+)\\.png$");
      if (std::regex_match(req.path, m, banner)) {
        int n = std::atoi(m[1].str().c_str());
        std::string png;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Only numbers 1 to 10 are generated; they are cached, so repeated requests return
          // identical bytes.
          if (!bannerPngs.count(n) && n >= 1 && n <= 10) bannerPngs[n] = MakeBannerPng(n);
          if (bannerPngs.count(n)) png = bannerPngs[n];
        }
        if (!png.empty()) {
          DeliverText(res, png, "image/png", rule);
          return;
        }
      }
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    // The tag changes whenever size or whole-second mtime changes.
    const std::string etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "\"";
    const std::string modified = HttpDate(st.st_mtim.tv_sec);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", modified);
    // The library answers from the request's ranges when it writes the body, so clearing or
    // clipping them here changes what is sent; Handle later reads them for the recorded status.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    // A range whose validator no longer matches gets the whole new file, as HTTP prescribes.
    if (req.has_header("If-Range")) {
      std::string v = req.get_header_value("If-Range");
      if (v != etag && v != modified) ranges.clear();
    }
    if (rule.ignoreRange) ranges.clear();
    const int64_t announced = std::max<int64_t>(0, st.st_size + rule.sizeDelta);
    for (auto& [first, last] : ranges) {
      bool satisfiable = first >= 0 ? first < announced && (last < 0 || last >= first) : last > 0 && announced > 0;
      if (!satisfiable) {
        ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(announced));
        res.set_content("range not satisfiable\n", "text/plain");
        return;
      }
      // A last position at or past the end means the end of the file (the HTTP range rules);
      // the library would otherwise announce bytes that do not exist.
      if (first >= 0 && last >= announced) last = announced - 1;
    }
    // Each read seeks to its offset, so the order of calls does not matter; the mutex serialises
    // use of the shared stream.
    auto file = std::make_shared<std::ifstream>(realFile, std::ios::binary);
    auto fileMutex = std::make_shared<std::mutex>();
    Deliver(res, st.st_size, "application/octet-stream",
            [file, fileMutex](uint64_t off, size_t n, char* out) {
              std::lock_guard<std::mutex> lock(*fileMutex);
              file->clear();
              file->seekg(static_cast<std::streamoff>(off));
              file->read(out, static_cast<std::streamsize>(n));
              return static_cast<size_t>(file->gcount()) == n;
            },
            rule);
  }

  // Order matters: fault match, record entry, fault headers, delay, redirect, forced answer, then
  // the route by role. A delay cut short by Stop answers 503 and is not recorded.
  void Handle(const httplib::Request& req, httplib::Response& res, const char* scheme, const char* role) {
    const std::string host = HostOf(req);
    FaultRule rule;
    int faultIndex = -1;
    bool faulty = MatchFault(req, host, rule, faultIndex);
    Json::Value entry = Describe(req, scheme, host, role);
    if (faulty) entry["fault"] = faultIndex;

    for (const auto& [k, v] : rule.headers) res.set_header(k, v);
    if (rule.delayMs > 0 && !Pause(rule.delayMs)) {
      res.status = 503;
      return;
    }
    if (!rule.redirect.empty()) {
      // "self" redirects to the same URL, so a client following it returns here until the rule's
      // times run out.
      std::string to = rule.redirect == "self" ? std::string(scheme) + "://" + req.get_header_value("Host") + req.target
                                               : rule.redirect;
      res.set_redirect(to, 302);
      entry["status"] = 302;
      Record(entry, req);
      return;
    }
    if (rule.status != 0 || rule.hasBody) {
      res.status = rule.status != 0 ? rule.status : 200;
      DeliverText(res, rule.hasBody ? rule.body : "fault " + std::to_string(rule.status) + "\n", "text/plain", rule);
      entry["status"] = res.status;
      Record(entry, req);
      return;
    }

    const std::string r = role;
    if (r == "update") {
      DeliverText(res, DownloaderAnswer(req), "text/xml; charset=utf-8", rule);
    } else if (r == "alert") {
      DeliverText(res, "{\"code\":200,\"msg\":\"received\"}", "application/json", rule);
    } else if (r == "collector") {
      DeliverText(res, "{\"code\":200}", "application/json", rule);
    } else if (r == "ga4") {
      res.status = 204;
    } else if (r == "banner") {
      DeliverText(res, BannerAnswer(req, scheme), "application/json", rule);
    } else if (r == "logupload") {
      bool hasFile = req.has_file("file");
      res.status = hasFile ? 200 : 400;
      DeliverText(res, hasFile ? "{\"code\":0,\"msg\":\"success\"}" : "{\"code\":400,\"msg\":\"no file\"}",
                  "application/json", rule);
    } else {
      ServeFile(req, res, rule);
    }
    // A status still at -1 was left for the library to choose; it is recorded as 206 when ranges
    // remain, else 200.
    entry["status"] = res.status == -1 ? (req.ranges.empty() ? 200 : 206) : res.status;
    Record(entry, req);
  }

  // Both GET and POST reach here; reset and config need POST, anything else is 404. Reset clears
  // records and faults but keeps the other settings.
  void Control(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/_devserver/record") {
      Json::Value all(Json::arrayValue);
      for (const auto& e : owner->Records()) all.append(e);
      res.set_content(JsonLine(all), "application/json");
    } else if (req.path == "/_devserver/reset" && req.method == "POST") {
      owner->ClearRecords();
      owner->ClearFaults();
      res.set_content("{\"ok\":true}", "application/json");
    } else if (req.path == "/_devserver/config" && req.method == "POST") {
      Json::Value config;
      std::string errs;
      std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
      if (!reader->parse(req.body.data(), req.body.data() + req.body.size(), &config, &errs) ||
          !owner->Configure(config, errs)) {
        res.status = 400;
        // The parser's or Configure's message is wrapped as a JSON string.
        res.set_content("{\"error\":" + JsonLine(Json::Value(errs)) + "}", "application/json");
        return;
      }
      res.set_content("{\"ok\":true}", "application/json");
    } else {
      res.status = 404;
    }
  }

  // The library tries handlers in the order they were registered, so the specific paths come
  // before the catch-all file route.
  void Register(httplib::Server& srv, const char* scheme) {
    auto route = [this, scheme](const char* role) {
      return [this, scheme, role](const httplib::Request& req, httplib::Response& res) { Handle(req, res, scheme, role); };
    };
    srv.Get("/_devserver/.*", [this](const httplib::Request& q, httplib::Response& s) { Control(q, s); });
    srv.Post("/_devserver/.*", [this](const httplib::Request& q, httplib::Response& s) { Control(q, s); });
    srv.Get("/queryDownloaderV2", route("update"));
    srv.Post("/api/exception/send", route("alert"));
    srv.Post("/collect", route("collector"));
    srv.Post("/collector", route("collector"));
    srv.Post("/g/collect", route("ga4"));
    srv.Get("/g/collect", route("ga4"));
    srv.Get("/api/v1/banners", route("banner"));
    srv.Post("/v1/productLogUpload", route("logupload"));
    srv.Get("/.*", route("file"));
    // A large pool, so stalled or throttled answers do not hold up the other requests.
    srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Allows request bodies up to 256 MiB, for log uploads.
    srv.set_payload_max_length(256 * 1024 * 1024);
  }
};

CDevServer::CDevServer(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->owner = this;
}

// Stop checks each part before using it, so it also works on a server that never started.
CDevServer::~CDevServer() { Stop(); }

// Fails without listening if the record file, certificate or a port cannot be had; on success both
// listeners are running and the chosen ports are stored.
bool CDevServer::Start(std::string& error) {
  Impl& m = *impl_;
  const Settings& s = m.settings;
  if (!s.recordFile.empty()) {
    m.recordFile = std::fopen(s.recordFile.c_str(), "a");
    if (!m.recordFile) {
      error = "cannot write the record file " + s.recordFile;
      return false;
    }
  }
  std::string cert = s.pkiDir + "/server.pem", key = s.pkiDir + "/server.key";
  m.https = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!m.https->is_valid()) {
    error = "cannot load " + cert + " and " + key;
    return false;
  }
  m.Register(*m.https, "https");
  // Port 0 asks the system for a free port and stores it; a fixed port is stored before the bind
  // is tried.
  auto bind = [&](httplib::Server& srv, int wanted, int& port) {
    if (wanted == 0) {
      port = srv.bind_to_any_port(s.bind);
      return port > 0;
    }
    port = wanted;
    return srv.bind_to_port(s.bind, wanted);
  };
  if (!bind(*m.https, s.httpsPort, httpsPort_)) {
    error = "cannot listen on " + s.bind + ":" + std::to_string(s.httpsPort);
    return false;
  }
  // A negative HTTP port leaves plain HTTP off.
  if (s.httpPort >= 0) {
    m.http = std::make_unique<httplib::Server>();
    m.Register(*m.http, "http");
    if (!bind(*m.http, s.httpPort, httpPort_)) {
      error = "cannot listen on " + s.bind + ":" + std::to_string(s.httpPort);
      m.https->stop();
      return false;
    }
  }
  m.httpsThread = std::thread([&m] { m.https->listen_after_bind(); });
  if (m.http) m.httpThread = std::thread([&m] { m.http->listen_after_bind(); });
  // Waits up to about 2 seconds (1000 steps of 2 ms) for every listener to report running.
  for (int i = 0; i < 1000; ++i) {
    if (m.https->is_running() && (!m.http || m.http->is_running())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  error = "the server did not start";
  return false;
}

void CDevServer::Stop() {
  Impl& m = *impl_;
  m.stopping = true;
  if (m.https) m.https->stop();
  if (m.http) m.http->stop();
  if (m.httpsThread.joinable()) m.httpsThread.join();
  if (m.httpThread.joinable()) m.httpThread.join();
  // Closed under the lock so a Record still in flight never writes to a closed file.
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.recordFile) std::fclose(m.recordFile);
  m.recordFile = nullptr;
}

// Always the HTTPS port; host picks the name clients send as Host, which fault rules may match on.
std::string CDevServer::Url(const std::string& host) const { return "https://" + host + ":" + std::to_string(httpsPort_); }

void CDevServer::AddFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings.faults.push_back(rule);
}

void CDevServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings.faults.clear();
}

void CDevServer::SetDownloaderValue(const std::string& element, const Json::Value& value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings.downloader[element] = value;
}

void CDevServer::SetBanners(const Json::Value& banners) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings.banners = banners;
}

// ApplyJson works on a copy under the lock, so a failing configuration leaves the settings as they
// were.
bool CDevServer::Configure(const Json::Value& config, std::string& error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Settings copy = impl_->settings;
  if (!ApplyJson(config, copy, error)) return false;
  impl_->settings = copy;
  return true;
}

// A copy, so callers can read it while requests keep arriving.
std::vector<Json::Value> CDevServer::Records() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

// Keeps entries whose path starts with the prefix; filters a snapshot taken by Records().
std::vector<Json::Value> CDevServer::Records(const std::string& pathPrefix) const {
  std::vector<Json::Value> out;
  for (const auto& e : Records())
    if (e["path"].asString().rfind(pathPrefix, 0) == 0) out.push_back(e);
  return out;
}

// Record numbers keep rising after a clear, since seq is not reset.
void CDevServer::ClearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace devserver
