/*
 * Serves one synthetic file over HTTP/1.1 on the loopback address, with each connection handled by
 * its own thread and several requests allowed per connection. Start binds the socket and starts
 * the accept loop, and each accepted socket gets a Serve thread. Under the mutex, Serve reads the
 * shared Options, bumps its counters, records If-Range values and range starts, and applies the
 * one-shot changes: a dropped connection, GET status overrides, and a file change after a HEAD or
 * after some number of GETs. It then answers from its own copy of the options, without holding the
 * lock. Stop sets the stop flag, unblocks every socket and joins all the threads; the destructor
 * calls it too.
 */
#include "RangeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/CurlSetup.h"

namespace kvtest {

std::string PatternBytes(int64_t offset, size_t length, int version) {
  std::string s(length, '\0');
  // Byte i of the result is PatternByte(offset + i), so any slice of the file can be rebuilt from
  // its offset alone.
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(PatternByte(offset + static_cast<int64_t>(i), version));
  return s;
}

namespace {

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a connection the client already closed fail here instead of
    // raising SIGPIPE. The loop handles partial sends.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The key begins with CRLF, so the request line is never matched and "Range" does not match
  // inside "If-Range". The search runs on a lower-cased copy of the same length, so the offsets it
  // finds also fit the original text.
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find(key);
  if (p == std::string::npos) return std::string();
  size_t v = p + key.size();
  // This search needs the last header line to end in CRLF, which Serve ensures by keeping the
  // final CRLF in the head it passes in.
  size_t e = head.find("\r\n", v);
  std::string value = head.substr(v, e - v);
  while (!value.empty() && value[0] == ' ') value.erase(0, 1);
  return value;
}

}  // namespace

RangeServer::RangeServer() = default;

RangeServer::~RangeServer() { Stop(); }

bool RangeServer::Start() {
  // The engine meets this plain-HTTP server as kvget does, with plain HTTP allowed.
  platform::SetPlainHttpAllowed(true);
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which port that was.
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0) return false;
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void RangeServer::Stop() {
  // The exchange makes Stop run only once, whether it is called explicitly or from the destructor.
  if (stop_.exchange(true)) return;
  // Shutting the listening socket down, together with the 100 ms poll in AcceptLoop, lets the
  // acceptor see the stop flag and return. The connection sockets are then shut down so that
  // blocked recv calls in Serve return.
  if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_)
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  if (listen_ >= 0) close(listen_);
}

std::string RangeServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void RangeServer::Set(const Options& o) {
  std::lock_guard<std::mutex> lock(mutex_);
  opt_ = o;
  // Set clears probed_, so a sizeAfterProbe in the new options takes effect at the next HEAD.
  // ChangeFile does not clear it.
  probed_ = false;
}

RangeServer::Options RangeServer::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opt_;
}

void RangeServer::ChangeFile(int64_t size, int version, const std::string& etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  opt_.size = size;
  opt_.version = version;
  opt_.etag = etag;
}

std::vector<std::string> RangeServer::ifRangeSeen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ifRange_;
}

std::vector<int64_t> RangeServer::rangeStarts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rangeStarts_;
}

void RangeServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The poll timeout bounds how long the loop takes to notice stop_ once Stop has been called.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    // Each connection's thread is kept in conns_ and its descriptor in fds_, so Stop can shut the
    // socket down and join the thread.
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RangeServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!stop_) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // The head keeps its final CRLF for HeaderValue. The blank line is removed, so the buffer
    // starts at the next pipelined request.
    std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const bool isHead = head.compare(0, 5, "HEAD ") == 0;
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));

    Options o;
    bool dropThis = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (isHead) {
        ++heads_;
      } else {
        ++gets_;
        // One-shot drops are claimed per GET while the budget lasts. Example: dropCount 2 cuts
        // short the first two GET answers.
        if (opt_.dropCount > 0 && opt_.dropAfterBytes >= 0) {
          --opt_.dropCount;
          dropThis = true;
        }
        std::string ir = HeaderValue(head, "If-Range");
        if (!ir.empty()) ifRange_.push_back(ir);
        std::string asked = HeaderValue(head, "Range");
        if (asked.compare(0, 6, "bytes=") == 0) rangeStarts_.push_back(std::stoll(asked.substr(6)));
      }
      // The post-decrement fires on the (N+1)th GET. With changeAfterGets 2, the third GET finds
      // the counter at 0, is already served the new file, and leaves the counter at -1 so the
      // change never repeats.
      if (!isHead && opt_.changeAfterGets >= 0 && opt_.changeAfterGets-- == 0) {
        opt_.size = opt_.sizeAfterProbe >= 0 ? opt_.sizeAfterProbe : opt_.size;
        opt_.version = opt_.versionAfterProbe;
        opt_.etag = opt_.etagAfterProbe;
      }
      o = opt_;
      // The override goes only into this request's copy, so opt_.status stays as it is and plain
      // answers resume once the count runs out.
      if (!isHead && opt_.getStatusCount > 0) {
        --opt_.getStatusCount;
        o.status = opt_.getStatus;
      }
      // o was copied before this change, so the first HEAD still describes the old file and every
      // later request sees the new one. This applies only when no GET-count change is pending.
      if (isHead && !probed_ && o.changeAfterGets < 0) {
        probed_ = true;
        if (opt_.sizeAfterProbe >= 0) {
          opt_.size = opt_.sizeAfterProbe;
          opt_.version = opt_.versionAfterProbe;
          opt_.etag = opt_.etagAfterProbe;
        }
      }
    }
    std::string out;
    auto common = [&o](std::string& h) {
      if (!o.etag.empty()) h += "ETag: " + o.etag + "\r\n";
      if (!o.lastModified.empty()) h += "Last-Modified: " + o.lastModified + "\r\n";
      for (const auto& x : o.extraHeaders) h += x + "\r\n";
    };
    // Redirects: /r/N/name -> /r/N-1/name ... -> /name; /loop/a <-> /loop/b.
    std::string location;
    if (path.compare(0, 3, "/r/") == 0) {
      size_t slash = path.find('/', 3);
      int n = std::stoi(path.substr(3, slash - 3));
      // "/r/3/name" redirects to "/r/2/name", and "/r/1/name" redirects to "/name". "/loop/b"
      // answers with an absolute address, so the loop covers both relative and absolute Location
      // values.
      location = n > 1 ? "/r/" + std::to_string(n - 1) + path.substr(slash) : path.substr(slash);
    } else if (path == "/loop/a") {
      location = "/loop/b";
    } else if (path == "/loop/b") {
      location = "http://127.0.0.1:" + std::to_string(port_) + "/loop/a";
    }
    if (!location.empty()) {
      out = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
      if (!SendAll(fd, out.data(), out.size())) break;
      continue;
    }
    if (!isHead && o.rangeStatus != 0 && !HeaderValue(head, "Range").empty()) o.status = o.rangeStatus;
    if (o.status != 0 || (isHead && o.headStatus != 0)) {
      std::string body = "<html>error</html>";
      out = "HTTP/1.1 " + std::to_string(o.status ? o.status : o.headStatus) + " Error\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + (isHead ? "" : body);
      if (!SendAll(fd, out.data(), out.size())) break;
      continue;
    }

    int64_t from = 0, to = o.size - 1;
    bool partial = false;
    std::string range = HeaderValue(head, "Range");
    std::string ifRange = HeaderValue(head, "If-Range");
    // A range is honoured only when If-Range is absent, matches the current ETag or Last-Modified,
    // or ignoreIfRange is set. Otherwise the answer is a 200 with the whole file.
    if (!isHead && !range.empty() && !o.ignoreRange && (o.ignoreIfRange || ifRange.empty() || ifRange == o.etag || ifRange == o.lastModified)) {
      partial = true;
      // This assumes a "bytes=" prefix; stoll stops at the "-". "bytes=100-199" gives 100 to
      // min(199, size - 1), and "bytes=100-" runs to the end of the file.
      from = std::stoll(range.substr(6));
      std::string rest = range.substr(range.find('-') + 1);
      if (!rest.empty()) to = std::min<int64_t>(std::stoll(rest), o.size - 1);
      if (from >= o.size) {
        out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(o.size) +
              "\r\nContent-Length: 0\r\n\r\n";
        if (!SendAll(fd, out.data(), out.size())) break;
        continue;
      }
    }
    int64_t bodyStart = from + (partial ? o.wrongStart : 0);
    // With size 1000 and bytes=100-199, surplusBytes 50 gives length 150 and "100-249". wrongStart
    // 10 gives body and header "110-209". For bytes=900-999 with surplusBytes 50, the length is
    // cut to 100 at the end of the file.
    int64_t length = to - from + 1 + (partial ? o.surplusBytes : 0);
    if (bodyStart + length > o.size) length = o.size - bodyStart;
    if (partial) {
      out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(bodyStart) + "-" +
            std::to_string(bodyStart + length - 1) + "/" + std::to_string(o.size) + "\r\n";
    } else {
      out = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n";
    }
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    common(out);
    out += "\r\n";
    if (!SendAll(fd, out.data(), out.size())) break;
    if (isHead) continue;
    int64_t sent = 0;
    bool ok = true;
    while (sent < length) {
      size_t n = static_cast<size_t>(std::min<int64_t>(length - sent, 65536));
      if (o.bytesPerSecond > 0) {
        // The body goes out in pieces of bytesPerSecond/20 every 50 ms, so 100000 B/s sends 5000
        // bytes per tick.
        n = static_cast<size_t>(std::min<int64_t>(n, std::max<int64_t>(1, o.bytesPerSecond / 20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (dropThis && sent + static_cast<int64_t>(n) > o.dropAfterBytes) {
        // Only the bytes up to dropAfterBytes go out. Example: dropAfterBytes 1000 with 0 sent
        // trims a 65536-byte piece to 1000, and then the connection closes.
        n = static_cast<size_t>(o.dropAfterBytes - sent);
        std::string data = PatternBytes(bodyStart + sent, n, o.version);
        SendAll(fd, data.data(), n);
        bodyBytes_ += static_cast<int64_t>(n);
        ok = false;
        break;
      }
      std::string data = PatternBytes(bodyStart + sent, n, o.version);
      if (!SendAll(fd, data.data(), n)) {
        ok = false;
        break;
      }
      bodyBytes_ += static_cast<int64_t>(n);
      sent += static_cast<int64_t>(n);
      if (stop_) {
        ok = false;
        break;
      }
    }
    // Any cut-short body ends the connection, so the client sees a body shorter than
    // Content-Length.
    if (!ok) break;
  }
done:
  std::lock_guard<std::mutex> lock(mutex_);
  for (int& f : fds_)
    if (f == fd) f = -1;
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace kvtest
