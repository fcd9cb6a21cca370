#pragma once
// Timeline records of one measurement: navigations, name lookups, connections, raw
// socket requests and browser requests. The engine's `events` list owns them; every
// instant is a tick of platform/clock.h, 0 meaning "not set". Texts are UTF-8.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

enum TrackedEventType : int32_t {
  kPageEventType = 0,
  kDnsLookupType = 1,
  kSocketConnectType = 2,
  kSocketRequestType = 3,
  kWinInetRequestType = 7,
};

// A socket as the hook reports it: unique within the run, whichever process owns it.
using SocketHandle = int64_t;
// A browser request as the network adapter names it.
using RequestHandle = uint64_t;

class CTrackedEvent {
 public:
  CTrackedEvent(int32_t eventType, int32_t documentId);
  virtual ~CTrackedEvent() = default;
  virtual void Done();

  int64_t start = 0;
  int64_t end = 0;
  double elapsedSeconds = 0.0;
  double offsetSeconds = 0.0;
  int32_t type = 0;
  int32_t docId = 0;
  bool ignored = false;
  int32_t rowNumber = -1;
};

class CPageEvent : public CTrackedEvent {
 public:
  explicit CPageEvent(int32_t documentId) : CTrackedEvent(kPageEventType, documentId) {}
};

class CSocketConnect;
class CSocketRequest;
class CWinInetRequest;

class CDnsLookup : public CTrackedEvent {
 public:
  static constexpr uint32_t kMaxAddresses = 20;

  CDnsLookup(std::string hostName, int32_t documentId);
  // Addresses past the twentieth are dropped.
  virtual void AddAddress(const uint32_t* address);

  std::string name;
  uint32_t addressCount = 0;
  std::array<uint32_t, kMaxAddresses> addresses{};  // network byte order
  CSocketConnect* connect = nullptr;
  uint32_t overrideAddress = 0;  // network byte order; 0 = none
};

class CSocketConnect : public CTrackedEvent {
 public:
  CSocketConnect(SocketHandle connectedSocket, const sockaddr_in& peerAddress, int32_t documentId);

  SocketHandle socket = 0;
  // The connect call's own instant: `start` moves to the measurement's start when the
  // record came before it, this does not.
  int64_t stampedStart = 0;
  std::array<uint8_t, 4> address{};  // a.b.c.d
  uint16_t port = 0;                 // host byte order
  std::array<uint8_t, 16> peer{};
  int32_t socketId = 0;
  CDnsLookup* dnsLookup = nullptr;
  CSocketRequest* socketRequest = nullptr;
  std::string hostName;
};

// The first bytes of one direction of a raw-socket exchange.
struct CCapturedData {
  static constexpr uint32_t kMaxLength = 10240;

  // Keeps at most kMaxLength bytes in all; a NUL always follows the last byte.
  void Append(size_t count, const void* bytes);
  // Finds the head of a request or response and the status code of a response.
  void Parse();
  void Clear(bool freeData);

  int32_t status = -1;
  int32_t headerLength = 0;
  uint32_t length = 0;
  std::string data;  // `length` bytes; std::string keeps the trailing NUL
  std::string headers;
};

class CSocketRequest : public CTrackedEvent {
 public:
  CSocketRequest(SocketHandle requestSocket, int32_t documentId);
  // Re-parses the response when all of it was captured.
  void Done() override;

  SocketHandle socket = 0;
  // The first send's own instant, kept when `start` moves to the measurement's start.
  int64_t stampedStart = 0;
  // The instant of each send, the first included; at most kMaxSendTimes.
  static constexpr size_t kMaxSendTimes = 4096;
  std::vector<int64_t> sendTimes;
  int64_t firstByte = 0;
  uint32_t bytesIn = 0;
  uint32_t bytesOut = 0;
  double ttfbSeconds = 0.0;
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  CCapturedData outData;
  CCapturedData inData;
  int32_t socketId = 0;
  CSocketConnect* connect = nullptr;
  std::string hostName;
  CWinInetRequest* winInetRequest = nullptr;
};

// One socket seen being created; not a timeline record.
class CSocketInfo {
 public:
  virtual ~CSocketInfo() = default;

  SocketHandle socket = 0;
  bool ignored = false;
  bool dataSeen = false;
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 16> peer{};
  int32_t id = 0;
  uint16_t port = 0;
};

struct CustomRuleMatch {
  std::string name;
  std::string value;
  int32_t count = 0;
};

class CWinInetRequest : public CTrackedEvent {
 public:
  explicit CWinInetRequest(int32_t documentId);

  // Stamps the end; the first call after sending with data seen fixes the first byte.
  virtual void Complete(bool firstByteSeen);
  // Derives the phase times and takes the raw-socket view of the exchange; once per
  // request, before results are written.
  virtual void Process();
  virtual void ParseHeaders();
  // Inflates a gzip body in place; a body that cannot be inflated stays as it was.
  virtual void DecompressBody();
  // The first non-empty value of the named response header; empty when absent.
  std::string GetResponseHeader(const std::string& headerName) const;

  // The IPv4 address held in `peerAddress` (network byte order).
  uint32_t PeerIpv4() const;

  RequestHandle handle = 0;
  std::string scheme;
  std::string host;
  std::string resolvedName;
  std::string verb;
  std::string object;
  uint32_t bytesOut = 0;
  uint32_t bytesIn = 0;
  std::string requestHeaders;
  std::string responseHeaders;
  std::string cachedResponseHeaders;
  int64_t sendStart = 0;
  int64_t sendEnd = 0;  // the browser's; 0 when it gave none
  int64_t firstByte = 0;
  int64_t dnsStart = 0;
  int64_t dnsEnd = 0;
  int64_t connectStart = 0;
  int64_t connectEnd = 0;
  int64_t ticksPerMs = 0;
  int64_t openTime = 0;
  int64_t closeTime = 0;
  CSocketRequest* socketRequest = nullptr;
  int32_t socketId = 0;
  // The browser's name of the connection that carried it; 0 when none did.
  uint64_t connectionId = 0;
  // The browser moved its connect times up to the request's start: the connection is older.
  bool connectBeforeRequest = false;
  bool secure = false;
  // Two zero bytes, port (host order), IPv4 address (network order), eight zero bytes.
  std::array<uint8_t, 16> peerAddress{};
  int32_t status = -1;
  int32_t dnsMs = -1;
  int32_t connectMs = -1;
  int32_t sslMs = -1;
  int32_t ttfbMs = 0;
  int32_t downloadMs = 0;
  int32_t totalMs = 0;
  std::string body;  // bytes; std::string keeps the trailing NUL
  uint32_t bodyLength = 0;
  bool flagged = false;
  bool activitySeen = false;
  bool basePage = false;
  bool statusSeen = false;
  std::vector<CustomRuleMatch> customRuleMatches;
  bool checkWarning = false;
  int32_t gzipScore = -1;
  int32_t doctypeScore = -1;
  int32_t keepAliveScore = -1;
  int32_t staticCdnScore = -1;
  int32_t cacheScore = -1;
  int32_t combineScore = -1;
  int32_t cookieScore = -1;
  int32_t minifyScore = -1;
  int32_t compressionScore = -1;
  int32_t jpegScanCount = 0;
  int32_t etagScore = -1;
  std::string cdnProvider;
  int32_t gzipTotal = 0;
  int32_t gzipTarget = 0;
  int32_t minifyTotal = 0;
  int32_t minifyTarget = 0;
  int32_t imageTotal = 0;
  int32_t imageTarget = 0;
  int32_t cacheTimeSeconds = -1;
  std::string connection;
  std::string contentType;
  std::string contentEncoding;
  std::string expires;
  std::string cacheControl;
  std::string pragma;
  std::string etag;
  std::string date;
  std::string age;
  double httpVersion = 0.0;
  std::string cookieHeader;
  int32_t cookieSize = 0;
  int32_t cookieCount = 0;

  // A gzip body never inflates beyond this; the prefix that fits is kept.
  static constexpr size_t kMaxInflatedBytes = 128u << 20;
};
