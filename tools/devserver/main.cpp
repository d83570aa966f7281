// devserver [--pki DIR] [--root DIR] [--port N] [--http-port N] [--bind ADDR]
//           [--record FILE] [--config FILE] [--port-file FILE]
//
// Plays every server of the system on loopback: HTTPS on --port (default 8443) with the dev
// PKI's server certificate, plain HTTP on --http-port (default 8080; -1 for none). Port 0 takes
// any free port; --port-file then tells which (JSON: {"https": N, "http": N}). --record appends
// one JSON line per request received. --config reads settings and fault rules (JSON, see
// DevServer.h); while running, POST the same JSON to /_devserver/config, read
// /_devserver/record, or POST /_devserver/reset. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DevServer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: devserver [--pki DIR] [--root DIR] [--port N] [--http-port N] [--bind ADDR]\n"
               "                 [--record FILE] [--config FILE] [--port-file FILE]\n");
  return 2;
}

bool ToInt(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v < -1 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Settings settings;
  settings.pkiDir = KV_DEFAULT_PKI;
  settings.root = KV_DEFAULT_ROOT;
  std::string configFile, portFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--pki") settings.pkiDir = v;
    else if (a == "--root") settings.root = v;
    else if (a == "--port") ok = ToInt(v, settings.httpsPort) && settings.httpsPort >= 0;
    else if (a == "--http-port") ok = ToInt(v, settings.httpPort);
    else if (a == "--bind") settings.bind = v;
    else if (a == "--record") settings.recordFile = v;
    else if (a == "--config") configFile = v;
    else if (a == "--port-file") portFile = v;
    else ok = false;
    if (!ok) return Usage();
  }
  if (!configFile.empty()) {
    std::ifstream in(configFile);
    Json::Value config;
    std::string error;
    if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &config, &error) ||
        !devserver::ApplyJson(config, settings, error)) {
      std::fprintf(stderr, "devserver: %s: %s\n", configFile.c_str(), error.c_str());
      return 1;
    }
  }

  // Signals are taken by sigwait on this thread; block them before any server thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  devserver::CDevServer server(settings);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "devserver: %s\n", error.c_str());
    return 1;
  }
  if (!portFile.empty()) {
    std::ofstream(portFile) << "{\"https\": " << server.httpsPort() << ", \"http\": " << server.httpPort() << "}\n";
  }
  std::printf("devserver: https://%s:%d", settings.bind.c_str(), server.httpsPort());
  if (server.httpPort() > 0) std::printf(" and http://%s:%d", settings.bind.c_str(), server.httpPort());
  std::printf(", serving %s\n", settings.root.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
