#pragma once
// What the preload library inside the browser's processes and the engine's hook server
// say to each other over a Unix-domain SOCK_SEQPACKET socket: one message per packet, a
// fixed header and a payload whose layout depends on the type. Only plain structs and
// functions without allocation, so the library can use it in any process state.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hook_protocol {

// Where the engine listens: a path, or '@' and a name in the abstract namespace (which a
// chrooted or sandboxed browser process still reaches).
inline constexpr char kSocketVariable[] = "LOADPROBE_HOOK_SOCKET";
// A file of the program's that the library maps read-only when it loads: the program's
// wishes, which it may change at any time. Without it, the library asks about every head.
inline constexpr char kFlagsVariable[] = "LOADPROBE_HOOK_FLAGS";

struct SharedFlags {
  // Each plain-HTTP request head is shown to the program before it goes out, so that the
  // program can rewrite it; otherwise heads are reported like any data, without a wait.
  uint8_t askHeads;
};

inline constexpr uint32_t kMagic = 0x4B48504C;  // "LPHK"
inline constexpr uint16_t kVersion = 1;
// First bytes of each send or receive that travel; the engine keeps no more per direction.
inline constexpr size_t kMaxData = 10240;
inline constexpr size_t kMaxName = 1025;
inline constexpr size_t kMaxAddresses = 64;
// A lookup or request head waits this long for its answer, then passes straight through.
inline constexpr int kAnswerTimeoutMs = 2000;

enum MessageType : uint16_t {
  // Events: fire and forget, in order, on the process's event connection.
  kSocketCreated = 1,
  kConnect = 2,     // ConnectPayload; stamped before the real connect
  kConnected = 3,   // the connection is established
  kLocalPort = 4,   // LocalPortPayload
  kSend = 5,        // DataPayload + data
  kRecv = 6,        // DataPayload + data
  kClose = 7,       // stamped before the real close
  kLookupDone = 8,  // LookupDonePayload + addresses + canonical name
  // Questions: each on a connection of its own, answered once.
  kLookupStart = 20,  // QuestionPayload + the name
  kRequestHead = 21,  // QuestionPayload + DataPayload + data
  // Answers.
  kLookupAnswer = 40,  // LookupAnswerPayload + name + addresses
  kHeadAnswer = 41,    // HeadAnswerPayload [+ data of the asked length when changed]
};

struct Header {
  uint32_t magic;
  uint16_t type;
  uint16_t version;
  uint32_t length;  // payload bytes after the header
  int32_t fd;       // the socket in the reporting process; -1 when none
  int64_t ticks;    // CLOCK_MONOTONIC ns of the call
};
static_assert(sizeof(Header) == 24);

struct ConnectPayload {
  uint16_t family;      // AF_INET or AF_INET6
  uint16_t port;        // host byte order
  uint8_t address[16];  // network byte order; the first 4 for AF_INET
};

struct LocalPortPayload {
  uint16_t port;  // host byte order
};

struct DataPayload {
  uint32_t totalLength;  // bytes the call moved; the data that follows is its first part
};

// Sent first by each question: how many events the process had sent before it, so that
// the engine applies them before the question (a request head after its connect).
struct QuestionPayload {
  uint64_t eventsBefore;
};

enum LookupVerdict : uint32_t {
  kResolveAsAsked = 0,  // resolve the name as asked (engine absent, or nothing to change)
  kResolveRenamed = 1,  // resolve the name in the answer instead
  kAnswered = 2,        // the addresses in the answer are the result; none: not found
};

struct LookupAnswerPayload {
  uint32_t verdict;
  uint32_t overrideAddress;  // IPv4, network byte order; 0: none
  uint64_t token;            // names the lookup in its kLookupDone; 0: nothing to report
  uint16_t nameLength;
  uint16_t addressCount;
  uint32_t reserved;
};

struct LookupDonePayload {
  uint64_t token;
  int32_t result;         // getaddrinfo's code; the addresses only count for 0
  uint16_t addressCount;  // IPv4 addresses as resolved (before any override)
  uint16_t canonicalLength;
};

struct HeadAnswerPayload {
  uint32_t changed;  // 1: the data that follows replaces the head, same length
};

inline constexpr size_t kMaxMessage = sizeof(Header) + sizeof(QuestionPayload) + sizeof(DataPayload) + kMaxData;
inline constexpr size_t kMaxAnswer =
    sizeof(Header) + sizeof(LookupAnswerPayload) + kMaxName + kMaxAddresses * 4 + kMaxData;

inline Header MakeHeader(uint16_t type, uint32_t length, int32_t fd, int64_t ticks) {
  return Header{kMagic, type, kVersion, length, fd, ticks};
}

// The socket address named by the variable's value; false for an empty or oversized one.
inline bool AddressOf(const char* text, sockaddr_un& address, socklen_t& length) {
  if (text == nullptr || text[0] == '\0') return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const size_t size = std::strlen(text);
  if (size >= sizeof(address.sun_path)) return false;
  if (text[0] == '@') {
    if (size < 2) return false;
    // Abstract: a NUL first, the name without terminator after it.
    std::memcpy(address.sun_path + 1, text + 1, size - 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  } else {
    std::memcpy(address.sun_path, text, size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  }
  return true;
}

// True when `data` begins with an HTTP/1.x request line ("<METHOD> <target> HTTP/1.").
inline bool LooksLikeRequestHead(const uint8_t* data, size_t length) {
  size_t i = 0;
  while (i < length && i < 16 && data[i] >= 'A' && data[i] <= 'Z') ++i;
  if (i == 0 || i >= length || data[i] != ' ') return false;
  const size_t limit = length < 8192 ? length : 8192;
  for (size_t j = i + 1; j + 1 < limit; ++j) {
    if (data[j] == '\r' || data[j] == '\n') {
      static constexpr char kVersionText[] = " HTTP/1.";
      constexpr size_t kSize = sizeof(kVersionText) - 1;
      // The version ends the line: " HTTP/1.x".
      return j >= kSize + 1 && std::memcmp(data + j - kSize - 1, kVersionText, kSize) == 0;
    }
  }
  return false;
}

}  // namespace hook_protocol
