#pragma once
// Where the SDK delivers and how long it waits. The hosts come from the build; "test.wk" next to
// the program may point them elsewhere for a test set-up (section Configs: Ga4Host,
// CollectorHost, TestCollectorHost as "host[:port]", CaBundle as a PEM file, FlushTimeLimit in
// seconds). Every transfer is HTTPS with the certificate verified, and goes to these hosts only:
// reports kept from earlier runs are replayed to them, never to an address a stored report names.
#include <string>

#include "QueueFile.h"

struct SdkSettings {
  std::string ga4Host;
  std::string collectorHost;
  std::string testCollectorHost;

  long connectTimeoutMs = 10000;   // connecting to a collector
  long transferTimeoutMs = 30000;  // a whole post, connection included
  int retryPauseMs = 2000;         // after every failed attempt
  int idlePollMs = 500;            // the sender thread's look at an empty queue
  int flushStepMs = 5000;          // the flush copy's look at the queue
  int flushLimitMs = 300000;       // the flush copy gives up after this, leaving the rest queued on disk
  int handOverWaitMs = 5000;       // at the hand-over to the flush copy, for a post on the wire to finish
  int repeatWindowSeconds = 60;    // repeat detection: window ...
  int repeatLimit = 10;            // ... and how many equal reports it lets through
  QueueLimits queueLimits;         // the queue file's bound and when its journal is compacted

  // The build's hosts and the default limits.
  static SdkSettings Defaults();
};

// "host[:port]": letters, digits, '.', '-', ':' and the brackets of an IPv6 address only, so the
// value cannot carry a scheme, credentials or a path into the URL.
bool IsValidHostPort(const std::string& hostPort);
