/*
 * Runs an HTTPS loopback server for the report tests that records every POST to three collector
 * paths and answers with status codes a test can change at any time. It also provides helpers that
 * build SDK settings, scratch folders and input documents, and that read back the queue file, its
 * journal and the SDK logs. CollectorServer's single handler feeds Record, which stores each
 * request under a mutex and wakes WaitForCount through a condition variable; Requests and Count
 * read the same vector. ReadQueueFile rebuilds the queue by loading the base JSON document and
 * then replaying journal lines on top of it. TestSettings also sets the extra CA bundle as a side
 * effect.
 */
#include "ReportFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/CurlSetup.h"
#include "report_sdk/ReportBuildConfig.h"

namespace kvreport {

// Scans query one '&'-separated pair at a time and returns the value after the first '=' of the
// first pair whose key equals name. It gives an empty string both when nothing matches and when
// the value is empty, and pairs without '=' are skipped. For "v=2&en=Go", Param("en") checks
// "v=2", then "en=Go", and returns "Go".
std::string Received::Param(const std::string& name) const {
  size_t pos = 0;
  // The <= lets the loop see a trailing empty pair. After the last pair, pos becomes size()+1 and
  // the loop ends; an empty query runs once with an empty pair and returns "".
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    size_t eq = pair.find('=');
    // Values come back as stored; the handler built query from the parameters as httplib parsed
    // them, so nothing is decoded here.
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    pos = end + 1;
  }
  return std::string();
}

// Parses body as JSON and returns whatever the reader produced; parse errors are discarded, so a
// failed parse comes back with no sign of the failure.
Json::Value Received::Document() const {
  Json::Value doc;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(body);
  Json::parseFromStream(b, in, &doc, &errors);
  return doc;
}

// One handler serves all three paths, so the same Record call, status choice and storage apply to
// funnel, test-collector and GA4 posts alike.
CollectorServer::CollectorServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string query;
    // Rebuilds a k=v&k=v string from the parsed params so Param can look them up later; the values
    // are not re-encoded.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    int status = 200;
    // Record may sleep and chooses the status, so it must run before the response is filled in.
    Record(req.path, query, req.body, req.get_header_value("User-Agent"), req.get_header_value("Content-Type"),
           status);
    res.status = status;
    // A 204 answer carries no body; any other status gets an empty JSON object.
    if (status != 204) res.set_content("{}", "application/json");
  };
  server_.server().Post("/collect", handler);
  server_.server().Post("/collector", handler);
  server_.server().Post("/g/collect", handler);
}

// server_ is declared before mutex_ and requests_, so it would be destroyed after them. Stopping
// here first keeps the handler from touching members that are already gone.
CollectorServer::~CollectorServer() { Stop(); }

bool CollectorServer::Start() { return server_.Start(); }
void CollectorServer::Stop() { server_.Stop(); }
std::string CollectorServer::HostPort() const { return server_.HostPort("localhost"); }

void CollectorServer::Record(const std::string& path, const std::string& query, const std::string& body,
                             const std::string& ua, const std::string& contentType, int& status) {
  // The delay runs before the lock is taken, so a slow answer does not block Requests, Count or
  // other handler calls. A delay of 0 skips the sleep.
  if (int delay = delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Read at request time, so a test may change the statuses while the SDK keeps posting. Only
  // /g/collect uses ga4Status; the other two paths share funnelStatus.
  status = path == "/g/collect" ? ga4Status.load() : funnelStatus.load();
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded whatever status was chosen, so Count counts attempts, not successful deliveries.
  // notify_all wakes every waiting WaitForCount.
  requests_.push_back({path, query, body, ua, contentType});
  changed_.notify_all();
}

// Returns a copy taken under the lock, so the caller can index it while more requests arrive.
std::vector<Received> CollectorServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t CollectorServer::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Waits until at least count requests are recorded or timeoutMs passes. The predicate form
// rechecks after spurious wakeups and returns the predicate's last value, so a count already
// reached returns true at once.
bool CollectorServer::WaitForCount(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

// Starts a listener only to learn a free port, then stops it, leaving a port that nothing listens
// on; another process could take it before it is used.
int ClosedPort() {
  kvtest::LoopbackServer probe(false);
  probe.Start();
  int port = probe.port();
  probe.Stop();
  return port;
}

SdkSettings TestSettings(const std::string& hostPort) {
  // Side effect: the development CA becomes an extra trusted bundle. A test that clears the bundle
  // calls TestSettings again to restore it.
  platform::SetExtraCaBundle(kvtest::PkiDir() + "/ca.pem");
  SdkSettings s = SdkSettings::Defaults();
  // All three endpoints point at the one fixture server, which tells them apart by path.
  s.ga4Host = s.collectorHost = s.testCollectorHost = hostPort;
  s.connectTimeoutMs = 2000;
  s.transferTimeoutMs = 5000;
  // Short pauses keep retries and idle polling fast; tests that need them long override them
  // through Sdk's tweak hook.
  s.retryPauseMs = 20;
  s.idlePollMs = 20;
  s.flushStepMs = 50;
  return s;
}

// home is a member built before this body runs, so appDir can lie inside it. Only the folder is
// created; exePath names a file inside it.
SdkScratch::SdkScratch() {
  appDir = home / "app";
  mkdir(appDir.c_str(), 0755);
  exePath = appDir + "/setup";
}

// Widens each byte to one wide character, which matches the narrow path only for ASCII text.
std::wstring SdkScratch::ExePath() const { return std::wstring(exePath.begin(), exePath.end()); }

namespace {

// Returns the parser's success flag, unlike Received::Document, so callers can tell bad JSON
// apart.
bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, &out, &errors);
}

}  // namespace

// Builds the queue the SDK would see: first the base document, then each complete journal line
// applied on top. With no usable base and no journal, sendCount stays -1. With a base but no
// journal, sendCount is the stored send_count. Once a journal exists, sendCount is the number of
// entries left after replay.
QueueFile ReadQueueFile(const std::string& path) {
  QueueFile q;
  std::string text, journal;
  Json::Value root;
  // An empty journal counts as no journal.
  const bool haveJournal = kvtest::ReadFile(path + ".journal", journal) && !journal.empty();
  // A missing, unparsable or non-object base leaves entries empty but still lets an existing
  // journal be replayed.
  if (kvtest::ReadFile(path, text) && ParseJson(text, root) && root.isObject()) {
    q.sendCount = root["send_count"].asInt();
    for (const Json::Value& e : root["send_item"])
      q.entries.push_back({e["task_guid"].asString(), e["task_status"].asInt(), e["task_content"].asString()});
  } else if (!haveJournal) {
    return q;
  }
  // The records of the journal beside it, whole lines only: status 2 removes the entry with that
  // key and content, another status adds it or sets its status.
  if (!haveJournal) return q;
  std::istringstream lines(journal);
  std::string line;
  while (std::getline(lines, line)) {
    Json::Value r;
    // A line read up to eof had no trailing newline, so it is skipped as possibly half-written;
    // lines that are not JSON objects are skipped too. For a journal "A\nB", only A is applied.
    if (lines.eof() || !ParseJson(line, r) || !r.isObject()) continue;
    QueueEntry e{r["task_guid"].asString(), r["task_status"].asInt(), r["task_content"].asString()};
    // Entries match on guid and content together, so two reports sharing a key stay separate.
    auto found = std::find_if(q.entries.begin(), q.entries.end(),
                              [&](const QueueEntry& x) { return x.guid == e.guid && x.content == e.content; });
    if (e.status == 2) {
      if (found != q.entries.end()) q.entries.erase(found);
    } else if (found != q.entries.end()) {
      found->status = e.status;
    } else {
      q.entries.push_back(e);
    }
  }
  // For example, a base with two entries and a journal that removes one gives sendCount 1,
  // whatever send_count the base held.
  q.sendCount = static_cast<int>(q.entries.size());
  return q;
}

std::string QueueFilePath(const kvtest::ScratchHome& home, int mainPid) {
  return home / ("home/.local/share/ZEDariZiradeVIR/" + std::to_string(mainPid) + "/backup/tempga.wk");
}

bool WriteQueueFile(const kvtest::ScratchHome& home, int mainPid, const std::string& text) {
  std::string path = QueueFilePath(home, mainPid);
  // Creates each parent folder from the shortest prefix up, starting at 1 to skip a leading '/'.
  // mkdir on an existing folder simply fails, and all results are ignored.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  return kvtest::WriteFile(path, text);
}

std::string SdkLogText(const kvtest::ScratchHome& home, int mainPid) {
  std::string dir = home / ("home/.local/share/ZEDariZiradeVIR/" + std::to_string(mainPid) + "/logs");
  std::string all;
  // Concatenates every readable log file in the order ListFiles gives, so a search finds a line in
  // any of them; unreadable files are skipped.
  for (const std::string& name : kvtest::ListFiles(dir)) {
    std::string text;
    if (kvtest::ReadFile(dir + "/" + name, text)) all += text;
  }
  return all;
}

// Checks the condition first, so one already true returns at once. Otherwise it polls every 10 ms,
// and once the deadline has passed it returns false without a final check, so the total can exceed
// timeoutMs by a poll plus the condition's own time.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string FunnelInput(const std::string& category, const std::string& action, const std::string& label) {
  // Only the three event strings vary; is_new, source_type, cross_end_id and event_type are the
  // same in every document.
  Json::Value doc(Json::objectValue);
  doc["is_new"] = 1;
  doc["source_type"] = "downloader";
  doc["cross_end_id"] = "";
  doc["actions"]["event_category"] = category;
  doc["actions"]["event_action"] = action;
  doc["actions"]["event_label"] = label;
  doc["actions"]["event_type"] = "event";
  Json::StreamWriterBuilder w;
  return Json::writeString(w, doc);
}

std::string Ga4Query(const std::string& category, const std::string& action, const std::string& label) {
  // The text starts with '&' and is not URL-encoded, so a label such as "a b/c" reaches the SDK as
  // typed; en repeats the action.
  return std::string("&tid=") + MEASUREMENT_ID + "&ep.kv_productname=Downloader&ep.kv_productversion=2.5.0.1" +
         "&ep.kv_category=" + category + "&ep.kv_action=" + action + "&ep.kv_label=" + label + "&en=" + action;
}

}  // namespace kvreport
