#pragma once
// Connectivity profiles: the link a test is measured through (bandwidth each way, round
// trip, packet loss), chosen by name from a fixed table or given as custom figures, from
// the configuration values a controller writes or from a command's options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class RegistryKey;
}

namespace connectivity {

// Who slows the test down: the packets of the browser's own network (the default), or the
// browser's request-level emulation, only when asked for by name.
enum class ShapingEngine { kPacket, kBrowser };

struct LinkProfile {
  std::string name = "Native";
  // The page record's "Connection Type": 0 unshaped, a fixed number per profile.
  int32_t connectionType = 0;
  // 0: that direction is not limited.
  uint32_t downKbps = 0;
  uint32_t upKbps = 0;
  uint32_t rttMs = 0;
  double lossPercent = 0;
  ShapingEngine engine = ShapingEngine::kPacket;

  bool Shaped() const { return connectionType != 0; }
  // "3G (1600/768 kbit/s, 300 ms RTT, 0% loss)", or "Native" unshaped.
  std::string Description() const;
};

inline constexpr char kNativeProfile[] = "Native";
inline constexpr char kCustomProfile[] = "Custom";
inline constexpr int32_t kCustomConnectionType = 9;

// The named profiles, Native first.
const std::vector<LinkProfile>& ProfileTable();
// A profile of the table by name, case aside.
std::optional<LinkProfile> ProfileNamed(std::string_view name);

// What a controller or a command asked for, before it is checked.
struct LinkChoice {
  std::string connectivity;  // empty: Native, or Custom when figures are given
  std::optional<uint32_t> downKbps, upKbps, rttMs;
  std::optional<double> lossPercent;
  std::string engine;  // empty: "packet"

  bool Empty() const;
};

// The profile a choice asks for; nullopt with `error` saying why for an unknown name or
// engine, figures beside a named profile, or figures out of range.
std::optional<LinkProfile> ResolveProfile(const LinkChoice& choice, std::string& error);

// Takes args[i] (and its value) when it is one of --connectivity, --connectivity-engine,
// --down, --up, --rtt, --loss; false otherwise. `error` is set for a bad value.
bool TakeLinkOption(const std::vector<std::string>& args, size_t& i, LinkChoice& choice, std::string& error);
extern const char kLinkOptionsUsage[];

// The configuration values of a choice, read when the browser starts: nullopt with `error`
// for a value of the wrong type or a malformed number.
std::optional<LinkChoice> ReadLinkChoice(const platform::RegistryKey& configuration, std::string& error);
// Writes what the choice sets; values it leaves unset are left as they are.
bool WriteLinkChoice(const platform::RegistryKey& configuration, const LinkChoice& choice);

// Configuration values (the configuration key).
inline constexpr char kConnectivityValue[] = "Connectivity";
inline constexpr char kBandwidthDownValue[] = "Bandwidth Down";
inline constexpr char kBandwidthUpValue[] = "Bandwidth Up";
inline constexpr char kLatencyValue[] = "Latency";
inline constexpr char kPacketLossValue[] = "Packet Loss";
inline constexpr char kConnectivityEngineValue[] = "Connectivity Engine";

}  // namespace connectivity
