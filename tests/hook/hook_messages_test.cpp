// The engine's decoding of the hook wire: every well-formed message, and a table of
// malformed ones that must be refused with a reason.
#include <gtest/gtest.h>

#include "hook/hook_messages.h"
#include "tests/hook/hook_wire.h"

namespace hook_test {
namespace {

// Lends the packet's bytes to DecodeMessage as a span over the string's own storage, so the string
// must outlive the decode that reads it.
std::span<const uint8_t> View(const std::string& packet) {
  return {reinterpret_cast<const uint8_t*>(packet.data()), packet.size()};
}

// One HookMessage is reused for every decode, so each block checks only the fields its own packet
// sets; each packet is built by the wire helpers and must decode to the values it was built from.
TEST(HookMessagesTest, DecodesEachMessageType) {
  hook::HookMessage message;
  std::string error;
  const std::string connect = Packet(kConnect, 7, 100, Connect4("192.0.2.5", 8080));
  ASSERT_TRUE(hook::DecodeMessage(View(connect), message, error)) << error;
  EXPECT_EQ(message.header.fd, 7);
  EXPECT_EQ(message.header.ticks, 100);
  EXPECT_EQ(message.family, AF_INET);
  EXPECT_EQ(message.port, 8080);
  EXPECT_EQ(message.address[0], 192);

  // Data("GET", 70000) carries three bytes of a call that moved 70000, so the decoded totalLength
  // and data disagree on purpose.
  const std::string send = Packet(kSend, 7, 101, Data("GET", 70000));
  ASSERT_TRUE(hook::DecodeMessage(View(send), message, error)) << error;
  EXPECT_EQ(message.totalLength, 70000u);
  EXPECT_EQ(message.data, "GET");

  // Past what the engine keeps, data travels as its length alone.
  const std::string counted = Packet(kRecv, 7, 101, Bytes(DataPayload{70000}));
  ASSERT_TRUE(hook::DecodeMessage(View(counted), message, error)) << error;
  EXPECT_EQ(message.totalLength, 70000u);
  EXPECT_TRUE(message.data.empty());

  // Question puts the count of events the process had sent before asking, here 5, ahead of the
  // request head's data.
  const std::string head = Packet(kRequestHead, 7, 102, Question(5, Data("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(hook::DecodeMessage(View(head), message, error)) << error;
  EXPECT_TRUE(message.IsQuestion());
  EXPECT_EQ(message.eventsBefore, 5u);

  // A lookup belongs to no socket and carries fd -1; the malformed table shows the same -1 is
  // refused for a socket event.
  const std::string lookup = Packet(kLookupStart, -1, 103, Question(0, "www.example.test"));
  ASSERT_TRUE(hook::DecodeMessage(View(lookup), message, error)) << error;
  EXPECT_EQ(message.name, "www.example.test");

  // Token 9, status 0, two IPv4 addresses as 32-bit values and a canonical name, each read back
  // below.
  const std::string done = Packet(kLookupDone, -1, 104, LookupDone(9, 0, {1, 2}, "cdn.example.test"));
  ASSERT_TRUE(hook::DecodeMessage(View(done), message, error)) << error;
  EXPECT_EQ(message.token, 9u);
  EXPECT_EQ(message.addresses, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(message.name, "cdn.example.test");

  // These types carry no payload, so an empty one must be accepted.
  for (uint16_t type : {kSocketCreated, kConnected, kClose}) {
    const std::string bare = Packet(type, 3, 1, "");
    EXPECT_TRUE(hook::DecodeMessage(View(bare), message, error)) << type << ": " << error;
  }
}

// Each case breaks one rule of an otherwise well-formed packet, and each must fail with a
// non-empty reason.
TEST(HookMessagesTest, RefusesMalformedPackets) {
  const std::string good = Packet(kSend, 7, 100, Data("abc"));
  std::string badMagic = good;
  // Flipping bits of the first byte spoils the magic while the length field still matches the
  // bytes.
  badMagic[0] ^= 0x55;
  std::string badVersion = good;
  // Byte 6 of the header holds the version; 9 is one the decoder does not know.
  badVersion[6] = 9;
  struct Case {
    const char* name;
    std::string packet;
  };
  // The "name too long" case uses exactly kMaxName bytes, so a name must stay shorter than
  // kMaxName.
  const Case cases[] = {
      {"empty", ""},
      {"shorter than a header", good.substr(0, 10)},
      {"bad magic", badMagic},
      {"unknown version", badVersion},
      {"truncated payload", good.substr(0, good.size() - 1)},
      {"extra bytes", good + "x"},
      {"no time stamp", Packet(kSend, 7, 0, Data("abc"))},
      {"unknown type", Packet(99, 7, 1, "")},
      {"answer type from a process", Packet(kLookupAnswer, 7, 1, "")},
      {"socket event without a socket", Packet(kClose, -1, 1, "")},
      {"connect without address", Packet(kConnect, 7, 1, "ab")},
      {"connect of another family", Packet(kConnect, 7, 1,
                                           [] {
                                             // A payload of the right size whose only fault is its
                                             // family.
                                             ConnectPayload c{};
                                             c.family = AF_UNIX;
                                             return Bytes(c);
                                           }())},
      {"local port missing", Packet(kLocalPort, 7, 1, "")},
      {"data without its length", Packet(kRecv, 7, 1, "ab")},
      {"more data than moved", Packet(kRecv, 7, 1, Data("abcdef", 3))},
      {"more data than the limit", Packet(kSend, 7, 1, Data(std::string(kMaxData + 1, 'x')))},
      {"question without its event count", Packet(kLookupStart, -1, 1, "abc")},
      {"empty name", Packet(kLookupStart, -1, 1, Question(0, ""))},
      {"name too long", Packet(kLookupStart, -1, 1, Question(0, std::string(kMaxName, 'a')))},
      {"NUL in the name", Packet(kLookupStart, -1, 1, Question(0, std::string("a\0b", 3)))},
      {"head without data", Packet(kRequestHead, 7, 1, Question(0, Data("")))},
      {"lookup result missing", Packet(kLookupDone, -1, 1, "x")},
      {"addresses short of their count", Packet(kLookupDone, -1, 1, LookupDone(1, 0, {1, 2}, "").substr(0, 20))},
      {"too many addresses",
       Packet(kLookupDone, -1, 1, LookupDone(1, 0, std::vector<uint32_t>(kMaxAddresses + 1), ""))},
  };
  // A fresh message and error per case, so a reason left by one case cannot make the next pass.
  for (const Case& c : cases) {
    hook::HookMessage message;
    std::string error;
    EXPECT_FALSE(hook::DecodeMessage(View(c.packet), message, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// An answer is a header, the fixed LookupAnswerPayload, then the name and the addresses.
TEST(HookMessagesTest, AnswersCarryTheirParts) {
  const auto lookup = hook::EncodeLookupAnswer(kResolveRenamed, 0x0100007f, 3, "b.test", {5, 6});
  Header header{};
  // The encoded bytes are copied out rather than cast, as the buffer need not be aligned for
  // Header.
  std::memcpy(&header, lookup.data(), sizeof(header));
  EXPECT_EQ(header.type, kLookupAnswer);
  // "b.test" adds 6 bytes and two 4-byte addresses add 8 after the fixed payload.
  ASSERT_EQ(header.length, sizeof(LookupAnswerPayload) + 6 + 8);
  LookupAnswerPayload answer{};
  std::memcpy(&answer, lookup.data() + sizeof(header), sizeof(answer));
  EXPECT_EQ(answer.verdict, kResolveRenamed);
  EXPECT_EQ(answer.overrideAddress, 0x0100007fu);
  EXPECT_EQ(answer.addressCount, 2);
  // A name the library cannot take makes the answer "as asked".
  const auto tooLong = hook::EncodeLookupAnswer(kResolveRenamed, 0, 3, std::string(kMaxName, 'a'), {});
  // Only the fixed part is reread: the verdict falls back and the name length is zero.
  std::memcpy(&answer, tooLong.data() + sizeof(header), sizeof(answer));
  EXPECT_EQ(answer.verdict, kResolveAsAsked);
  EXPECT_EQ(answer.nameLength, 0);
}

// Only an upper-case method with an HTTP/1.x version and a line end counts; HTTP/2, a lower-case
// method, a missing CRLF, a TLS record, the HTTP/2 preface and a status line are all refused.
TEST(HookProtocolTest, RecognisesPlainHttpRequestHeads) {
  struct Case {
    std::string data;
    bool head;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /form?a=1 HTTP/1.0\r\n", true},
      {"GET / HTTP/2\r\n", false},
      {"get / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1", false},
      {std::string("\x16\x03\x01\x00\x05", 5), false},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    // The data is streamed on failure so the failing case can be told apart.
    EXPECT_EQ(LooksLikeRequestHead(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.head) << c.data;
  }
}

}  // namespace
}  // namespace hook_test
