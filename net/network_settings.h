#pragma once
// The network settings of the measured step: what the test's configuration and its script
// commands ask of the browser's requests and name lookups. The engine holds the one copy,
// guarded by its lock; the browser side reads a snapshot of the whole, never a field alone.
// A leaf: nothing of the engine.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace net {

struct NetworkSettings {
  // Requests not to be sent: substrings of the URL or patterns matching all of it.
  std::vector<std::string> blockList;
  // Requests the ad list names are blocked too.
  bool blockads = false;
  // (header line, host pattern): set replaces a header of that name, add adds beside it.
  std::vector<std::pair<std::string, std::string>> setHeaders;
  std::vector<std::pair<std::string, std::string>> addHeaders;
  // (host pattern, value): the Host header sent, and the server the request goes to.
  std::vector<std::pair<std::string, std::string>> hostOverrides;
  std::vector<std::pair<std::string, std::string>> hostUrlOverrides;
  // (host pattern, value): the address a name resolves to (network byte order), and the
  // name looked up instead.
  std::vector<std::pair<std::string, uint32_t>> dnsOverrides;
  std::vector<std::pair<std::string, std::string>> dnsAliases;
  // The whole agent string when set; otherwise the browser's own, tagged unless `keepua`
  // is set or a script turned the tag off.
  std::string userAgent;
  bool keepua = false;
  bool modifyUserAgent = true;
  // "user:password" of the test, and the script's, which wins when set.
  std::string basicAuth;
  std::string scriptBasicAuth;
  // Certificate errors are ignored.
  bool ignoreSSL = false;
};

}  // namespace net
