/*
 * Turns raw packets from the browser's hooked processes into checked HookMessage values, and
 * builds the two answer packets sent back. DecodeMessage checks the header, then reads the payload
 * for the type through PayloadReader. The reader copies fixed-size parts and takes string views
 * off the front of a span, and fails instead of reading past its end. An accepted packet must be
 * used up exactly. The encoders put a header and the parts together with Packet and BytesOf.
 */
#include "hook/hook_messages.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace hook {

using namespace hook_protocol;

namespace {

// Reads fixed-size parts off the front of a payload.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // memcpy lets a part start at any byte offset in the packet, with no alignment needed.
  template <typename Part>
  bool Read(Part& part) {
    if (bytes_.size() < sizeof(Part)) return false;
    std::memcpy(&part, bytes_.data(), sizeof(Part));
    bytes_ = bytes_.subspan(sizeof(Part));
    return true;
  }
  // The view points into the packet's bytes, and nothing is copied.
  bool Text(size_t length, std::string_view& text) {
    if (bytes_.size() < length) return false;
    text = std::string_view(reinterpret_cast<const char*>(bytes_.data()), length);
    bytes_ = bytes_.subspan(length);
    return true;
  }
  size_t Left() const { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Sets the reason and returns false, so a caller can write return Fail(...).
bool Fail(std::string& error, const char* reason) {
  error = reason;
  return false;
}

// After the length part, the rest of the payload is the data itself. It may be at most kMaxData
// bytes and no more than totalLength, since only the first bytes of a larger call arrive. Example:
// totalLength 5000 with 1200 bytes left is accepted, and data holds the 1200.
bool ReadData(PayloadReader& reader, HookMessage& message, std::string& error) {
  DataPayload data{};
  if (!reader.Read(data)) return Fail(error, "data length missing");
  if (reader.Left() > kMaxData) return Fail(error, "more data than the limit");
  if (reader.Left() > data.totalLength) return Fail(error, "more data than the call moved");
  message.totalLength = data.totalLength;
  reader.Text(reader.Left(), message.data);
  return true;
}

}  // namespace

// Only these two types carry a QuestionPayload event count ahead of their own payload.
bool HookMessage::IsQuestion() const { return header.type == kLookupStart || header.type == kRequestHead; }

bool DecodeMessage(std::span<const uint8_t> packet, HookMessage& message, std::string& error) {
  // Resets the message first, so no field from an earlier decode survives a refusal.
  message = HookMessage{};
  if (packet.size() < sizeof(Header)) return Fail(error, "shorter than a header");
  std::memcpy(&message.header, packet.data(), sizeof(Header));
  const Header& header = message.header;
  if (header.magic != kMagic) return Fail(error, "bad magic");
  if (header.version != kVersion) return Fail(error, "unknown version");
  // length counts payload bytes only. A packet of the header's size plus 8 bytes must say 8.
  if (header.length != packet.size() - sizeof(Header)) return Fail(error, "length does not match the packet");
  if (header.ticks <= 0) return Fail(error, "no time stamp");
  PayloadReader reader(packet.subspan(sizeof(Header)));
  // Lookups are not tied to a socket; every other type must name a non-negative fd.
  const bool socketEvent = header.type != kLookupStart && header.type != kLookupDone;
  if (socketEvent && header.fd < 0) return Fail(error, "no socket");
  if (message.IsQuestion()) {
    QuestionPayload question{};
    if (!reader.Read(question)) return Fail(error, "question without its event count");
    message.eventsBefore = question.eventsBefore;
  }
  switch (header.type) {
    case kSocketCreated:
    case kConnected:
    case kClose: break;
    case kConnect: {
      ConnectPayload connect{};
      if (!reader.Read(connect)) return Fail(error, "connect address missing");
      if (connect.family != AF_INET && connect.family != AF_INET6) return Fail(error, "unknown address family");
      message.family = connect.family;
      message.port = connect.port;
      std::memcpy(message.address, connect.address, sizeof(message.address));
      break;
    }
    case kLocalPort: {
      LocalPortPayload local{};
      if (!reader.Read(local)) return Fail(error, "local port missing");
      message.port = local.port;
      break;
    }
    case kSend:
    case kRecv:
    case kRequestHead:
      if (!ReadData(reader, message, error)) return false;
      if (header.type == kRequestHead && message.data.empty()) return Fail(error, "request head without data");
      break;
    case kLookupStart:
      // The name is all the remaining bytes with no terminator, and it must be shorter than
      // kMaxName.
      if (reader.Left() == 0 || reader.Left() >= kMaxName) return Fail(error, "name empty or too long");
      reader.Text(reader.Left(), message.name);
      if (message.name.find('\0') != std::string_view::npos) return Fail(error, "NUL in the name");
      break;
    case kLookupDone: {
      LookupDonePayload done{};
      if (!reader.Read(done)) return Fail(error, "lookup result missing");
      if (done.addressCount > kMaxAddresses) return Fail(error, "too many addresses");
      if (done.canonicalLength >= kMaxName) return Fail(error, "canonical name too long");
      // Example: 2 addresses and an 11-byte canonical name need exactly 19 bytes after
      // LookupDonePayload.
      if (reader.Left() != done.addressCount * sizeof(uint32_t) + done.canonicalLength) {
        return Fail(error, "addresses and name do not fill the payload");
      }
      message.token = done.token;
      message.result = done.result;
      for (uint16_t i = 0; i < done.addressCount; ++i) {
        uint32_t address = 0;
        // The length was checked above, so these reads cannot come up short.
        reader.Read(address);
        message.addresses.push_back(address);
      }
      reader.Text(done.canonicalLength, message.name);
      break;
    }
    default: return Fail(error, "unknown message type");
  }
  // Leftover bytes refuse the packet, also for types with no payload.
  if (reader.Left() != 0) return Fail(error, "bytes after the payload");
  return true;
}

namespace {

// The header's length is the sum of the parts, which follow it in the order given.
std::vector<uint8_t> Packet(uint16_t type, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t length = 0;
  for (const auto& part : parts) length += part.size();
  const Header header = MakeHeader(type, static_cast<uint32_t>(length), -1, 1);
  std::vector<uint8_t> packet(reinterpret_cast<const uint8_t*>(&header),
                              reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
  for (const auto& part : parts) packet.insert(packet.end(), part.begin(), part.end());
  return packet;
}

// The raw bytes of a part as it sits in memory, padding included.
template <typename Part>
std::span<const uint8_t> BytesOf(const Part& part) {
  return {reinterpret_cast<const uint8_t*>(&part), sizeof(Part)};
}

}  // namespace

// The payload is the answer part, then nameLength name bytes, then the addresses. nameLength stays
// 0 when the name does not fit. Addresses past kMaxAddresses are dropped, because count caps both
// addressCount and the bytes sent.
std::vector<uint8_t> EncodeLookupAnswer(LookupVerdict verdict, uint32_t overrideAddress, uint64_t token,
                                        std::string_view name, const std::vector<uint32_t>& addresses) {
  LookupAnswerPayload answer{};
  answer.verdict = verdict;
  answer.overrideAddress = overrideAddress;
  answer.token = token;
  // A name the library could not take is not sent: it then resolves the name it asked.
  if (name.size() < kMaxName) {
    answer.nameLength = static_cast<uint16_t>(name.size());
  } else if (verdict == kResolveRenamed) {
    answer.verdict = kResolveAsAsked;
  }
  const size_t count = std::min(addresses.size(), kMaxAddresses);
  answer.addressCount = static_cast<uint16_t>(count);
  return Packet(kLookupAnswer, {BytesOf(answer),
                                {reinterpret_cast<const uint8_t*>(name.data()), answer.nameLength},
                                {reinterpret_cast<const uint8_t*>(addresses.data()), count * sizeof(uint32_t)}});
}

std::vector<uint8_t> EncodeHeadAnswer(std::span<const uint8_t> rewritten) {
  HeadAnswerPayload answer{};
  // changed is 0 only when no rewritten head follows the answer part.
  answer.changed = rewritten.empty() ? 0 : 1;
  return Packet(kHeadAnswer, {BytesOf(answer), rewritten});
}

}  // namespace hook
