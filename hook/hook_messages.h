#pragma once
// The engine side of the hook wire: packets from the browser's processes decoded into
// checked messages, and the answers encoded. Anything that does not add up is refused
// with a reason, never read past its end.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook_protocol.h"

namespace hook {

struct HookMessage {
  hook_protocol::Header header{};
  uint64_t eventsBefore = 0;  // questions only
  // kConnect
  uint16_t family = 0;
  uint16_t port = 0;  // kConnect: the server's; kLocalPort: the local one
  uint8_t address[16] = {};
  // kSend, kRecv, kRequestHead: bytes moved, and the first of them
  uint32_t totalLength = 0;
  std::string_view data;
  // kLookupStart: the name asked; kLookupDone: the canonical name
  std::string_view name;
  // kLookupDone
  uint64_t token = 0;
  int32_t result = 0;
  std::vector<uint32_t> addresses;

  bool IsQuestion() const;
};

// Views in `message` point into `packet`, which must outlive them.
bool DecodeMessage(std::span<const uint8_t> packet, HookMessage& message, std::string& error);

std::vector<uint8_t> EncodeLookupAnswer(hook_protocol::LookupVerdict verdict, uint32_t overrideAddress, uint64_t token,
                                        std::string_view name, const std::vector<uint32_t>& addresses);
// `rewritten` empty: the head goes out as it was.
std::vector<uint8_t> EncodeHeadAnswer(std::span<const uint8_t> rewritten);

}  // namespace hook
