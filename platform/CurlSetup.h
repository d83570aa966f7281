#pragma once
// What every transfer of ours sets on its libcurl handle: the peer's certificate and host name
// are verified (against the system's trust store, see TrustStore.h, plus the configured extra
// bundle), and only http and https are spoken, also after redirects.
#include <curl/curl.h>

#include <string>

// Loads the PEM certificates of the extra bundle; empty path: none. False when the file cannot
// be read or holds no certificate (the system CAs stay in force either way).
namespace platform {

bool SetExtraCaBundle(const std::string& pemPath);

// Peer and host verified against the system store and the extra bundle; HTTPS only, redirects
// included, unless plain HTTP is allowed for the process or, with `plainHttpHere`, for this
// transfer's first request (its redirects stay HTTPS).
void ApplySecureTransferOptions(CURL* curl, bool plainHttpHere = false);

// A short answer of a server (an acknowledgement, an error text): the transfer keeps at most
// `limit` bytes and ends once the server sends more, so no answer can fill the memory.
struct CShortAnswer {
  explicit CShortAnswer(size_t limitBytes) : limit(limitBytes) {}
  std::string text;
  size_t limit;
  bool tooLong = false;
  // The first bytes only, for a log line.
  std::string Prefix(size_t n = 200) const { return text.substr(0, n); }
};
// Points the transfer's body at `answer`.
void CollectShortAnswer(CURL* curl, CShortAnswer& answer);

// Plain HTTP for every transfer of the process: only for a downloader pointed at an address of
// the user's own choosing. The installer's transfers stay HTTPS, as a path attacker could
// otherwise hand it an older package or another answer.
void SetPlainHttpAllowed(bool allowed);

// A URL "http://" whose host is this machine by name or address (127.0.0.0/8, ::1, localhost,
// *.localhost): what a test set-up may serve without TLS.
bool IsLoopbackHttpUrl(const std::string& url);

// A time limit for establishing every connection of the process, in milliseconds, applied by
// ApplySecureTransferOptions over what the transfer set; 0 (the default) leaves each transfer's own.
void SetConnectTimeoutMs(long ms);

}  // namespace platform
