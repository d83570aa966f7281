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

void ApplySecureTransferOptions(CURL* curl);

// A time limit for establishing every connection of the process, in milliseconds, applied by
// ApplySecureTransferOptions over what the transfer set; 0 (the default) leaves each transfer's own.
void SetConnectTimeoutMs(long ms);

}  // namespace platform
