#pragma once
// Deployment values of the embedded configuration: the servers this build talks to and the
// extra CA bundle it trusts. Read once at start-up; host names never live in code.
#include <mutex>
#include <string>
#include <vector>

namespace toolkit {
class ILabelLookup;
}

struct ServerHosts {
  std::string update;      // update server, international ("host[:port]")
  std::string updateCn;    // update server, China
  std::string updateTest;  // update server of the test environment (plain HTTP)
  std::string alert;       // alert server for error reports
  std::string banner;      // banner service
  std::string bannerTest;  // banner service of the test environment
  std::string logUpload;   // log-upload server
  std::vector<std::string> aliCdnHosts;  // the maker's Alibaba-CDN hosts (address kind 12)
  std::string awsCdnHost;                // the maker's AWS-CDN host (address kind 13)
};

// What kind of server an address's host is. The numbers are the ones reports have always carried.
enum EnumCdnHostKind {
  CDN_HOST_CDN_OR_DL = 10,  // a "cdn." or "dl." host (or a host shorter than 2 characters)
  CDN_HOST_OTHER = 11,      // any other host
  CDN_HOST_ALI = 12,        // the deployment's Alibaba-CDN hosts, or any host containing "ali"
  CDN_HOST_AWS = 13,        // the deployment's AWS-CDN host
};
EnumCdnHostKind GetCdnHostKind(const std::string& url);

class CDeployment {
 public:
  static CDeployment& Instance();

  void Load(const toolkit::ILabelLookup& layout);
  ServerHosts Hosts() const;
  void SetHosts(const ServerHosts& hosts);
  // Extra CA bundle (PEM file) trusted besides the system's; empty for none.
  std::string CaBundle() const;
  // Named and holding at least one certificate (then in force for every transfer).
  bool CaBundleUsable() const;
  void SetCaBundle(const std::string& path);

 private:
  mutable std::mutex mutex_;
  ServerHosts hosts_;
  std::string caBundle_;
  bool caBundleUsable_ = false;
};
