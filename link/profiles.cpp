/*
 * Turns what a controller or a command asks for into a checked LinkProfile, and stores a choice
 * back as configuration values. TakeLinkOption (command options) and ReadLinkChoice (configuration
 * values) each fill a LinkChoice whose fields stay unset when not given; ResolveProfile then
 * either looks the name up in the fixed table or builds a Custom profile from the figures, checks
 * every range and settles the engine. WriteLinkChoice writes only the fields a choice sets, with
 * loss as text in the same form Percent reads back. Description renders a resolved profile for
 * logs.
 */
#include "link/profiles.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"

namespace connectivity {
namespace {

// Upper bounds ResolveProfile applies to both named and Custom profiles; the table's own figures
// sit well inside them.
constexpr uint32_t kMaxKbps = 10'000'000;
constexpr uint32_t kMaxRttMs = 60'000;
// Caps a configuration text's length and how much of an unknown name is quoted back in an error.
constexpr size_t kMaxNameChars = 64;

// Digits only and at most 10 of them, so strtoull cannot overflow (9,999,999,999 fits in 64 bits);
// "4294967296" still parses but fails the UINT32_MAX check. Leading zeros pass ("007" gives 7); an
// empty string, a sign or a space gives nullopt.
std::optional<uint32_t> WholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Only digits and dots pass, which rules out signs, exponents, "inf" and "nan" before strtod runs;
// "1.2.3" stops at the second dot and fails the end check, and "." parses nothing. The 0 to 100
// range is checked later, by ResolveProfile.
std::optional<double> Percent(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// %g keeps at most six significant digits and drops trailing zeros: 0 gives "0", 2.5 gives "2.5".
std::string FormatPercent(double percent) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", percent);
  return text;
}

}  // namespace

// A rate of 0 prints as "unlimited"; for example Cable gives "Cable (5000/1000 kbit/s, 28 ms RTT,
// 0% loss)".
std::string LinkProfile::Description() const {
  if (!Shaped()) return name;
  auto rate = [](uint32_t kbps) { return kbps == 0 ? std::string("unlimited") : std::to_string(kbps); };
  std::string text = name + " (" + rate(downKbps) + "/" + rate(upKbps) + " kbit/s, " + std::to_string(rttMs) +
                     " ms RTT, " + FormatPercent(lossPercent) + "% loss";
  if (engine == ShapingEngine::kBrowser) text += ", emulated by the browser";
  return text + ")";
}

// Columns: name, connection type, down kbit/s, up kbit/s, RTT ms, loss percent. Native alone has
// connection type 0, so it alone is unshaped; the others use 1 to 8, below kCustomConnectionType.
// Built once, on the first call.
const std::vector<LinkProfile>& ProfileTable() {
  static const std::vector<LinkProfile> table = {
      {kNativeProfile, 0, 0, 0, 0, 0}, {"Cable", 1, 5000, 1000, 28, 0},  {"DSL", 2, 1500, 384, 50, 0},
      {"3G", 3, 1600, 768, 300, 0},    {"3GFast", 4, 1600, 768, 150, 0}, {"3GSlow", 5, 400, 400, 400, 0},
      {"4G", 6, 9000, 9000, 170, 0},   {"LTE", 7, 12000, 12000, 70, 0},  {"FIOS", 8, 20000, 5000, 4, 0},
  };
  return table;
}

std::optional<LinkProfile> ProfileNamed(std::string_view name) {
  for (const LinkProfile& profile : ProfileTable()) {
    // Comparing the lengths first makes the match whole-name, so "3G" never matches "3GFast";
    // strncasecmp with the view's size is needed because a string_view need not end in a NUL.
    if (name.size() == profile.name.size() && strncasecmp(name.data(), profile.name.c_str(), name.size()) == 0) {
      return profile;
    }
  }
  return std::nullopt;
}

bool LinkChoice::Empty() const {
  // Tests has_value, not the number: a figure given as 0 still makes the choice non-empty.
  return connectivity.empty() && !downKbps && !upKbps && !rttMs && !lossPercent && engine.empty();
}

std::optional<LinkProfile> ResolveProfile(const LinkChoice& choice, std::string& error) {
  ShapingEngine engine = ShapingEngine::kPacket;
  // An empty engine counts as packet; "browser" and "packet" match in any case.
  if (strcasecmp(choice.engine.c_str(), "browser") == 0) {
    engine = ShapingEngine::kBrowser;
  } else if (!choice.engine.empty() && strcasecmp(choice.engine.c_str(), "packet") != 0) {
    error = "unknown connectivity engine \"" + choice.engine + "\" (packet or browser)";
    return std::nullopt;
  }
  // A figure given as 0 counts as given, so "--down 0" alone asks for a Custom link with
  // connection type 9 that is shaped but limits nothing.
  const bool figures = choice.downKbps || choice.upKbps || choice.rttMs || choice.lossPercent;
  const bool custom = strcasecmp(choice.connectivity.c_str(), kCustomProfile) == 0;
  LinkProfile profile;
  // Custom is taken when named, or implied when figures come without a name; a figure left unset
  // becomes 0.
  if (custom || (choice.connectivity.empty() && figures)) {
    if (!figures) {
      error = "a Custom connectivity needs at least one figure (down, up, RTT or loss)";
      return std::nullopt;
    }
    profile = {
        kCustomProfile,           kCustomConnectionType,         choice.downKbps.value_or(0), choice.upKbps.value_or(0),
        choice.rttMs.value_or(0), choice.lossPercent.value_or(0)};
  } else {
    // An empty name means Native; the returned profile keeps the table's spelling of the name,
    // whatever case was asked for.
    std::optional<LinkProfile> named = ProfileNamed(choice.connectivity.empty() ? kNativeProfile : choice.connectivity);
    if (!named) {
      error = "unknown connectivity \"" + choice.connectivity.substr(0, kMaxNameChars) + "\"";
      return std::nullopt;
    }
    if (figures) {
      error = "figures (down, up, RTT, loss) go with the Custom connectivity, not with " + named->name;
      return std::nullopt;
    }
    profile = *named;
  }
  if (profile.downKbps > kMaxKbps || profile.upKbps > kMaxKbps) {
    error = "a bandwidth is at most " + std::to_string(kMaxKbps) + " kbit/s";
    return std::nullopt;
  }
  if (profile.rttMs > kMaxRttMs) {
    error = "the round trip is at most " + std::to_string(kMaxRttMs) + " ms";
    return std::nullopt;
  }
  // Written as a negation so that NaN fails as well; Percent can still return values above 100,
  // such as "150".
  if (!(profile.lossPercent >= 0 && profile.lossPercent <= 100)) {
    error = "packet loss is a percentage from 0 to 100";
    return std::nullopt;
  }
  profile.engine = engine;
  // An unshaped profile has nothing for the browser to emulate, so it always resolves with the
  // packet engine.
  if (!profile.Shaped() && engine == ShapingEngine::kBrowser) profile.engine = ShapingEngine::kPacket;
  return profile;
}

const char kLinkOptionsUsage[] =
    "  --connectivity NAME  measure through this link: Native (default), Cable, DSL, 3G, 3GFast,\n"
    "                   3GSlow, 4G, LTE, FIOS, or Custom with the figures below\n"
    "  --down KBPS, --up KBPS, --rtt MS, --loss PERCENT\n"
    "                   a Custom link's bandwidth each way (0: unlimited), round trip and loss\n"
    "  --connectivity-engine packet|browser\n"
    "                   shape the browser's packets (default), or let the browser emulate it\n";

// Returns true for any of its six options, even when the value is bad, so the caller must check
// `error`; on success `i` is left on the value, and when the value is missing `i` is not moved.
bool TakeLinkOption(const std::vector<std::string>& args, size_t& i, LinkChoice& choice, std::string& error) {
  const std::string& arg = args[i];
  const bool known = arg == "--connectivity" || arg == "--connectivity-engine" || arg == "--down" || arg == "--up" ||
                     arg == "--rtt" || arg == "--loss";
  if (!known) return false;
  if (i + 1 >= args.size()) {
    error = arg + " needs a value";
    return true;
  }
  const std::string& text = args[++i];
  if (arg == "--connectivity" || arg == "--connectivity-engine") {
    (arg == "--connectivity" ? choice.connectivity : choice.engine) = text;
    if (text.empty()) error = arg + " needs a name";
    return true;
  }
  if (arg == "--loss") {
    choice.lossPercent = Percent(text);
    if (!choice.lossPercent) error = "--loss takes a percentage from 0 to 100";
    return true;
  }
  const std::optional<uint32_t> number = WholeNumber(text);
  if (!number) error = arg + (arg == "--rtt" ? " takes milliseconds" : " takes kbit/s");
  (arg == "--down" ? choice.downKbps : arg == "--up" ? choice.upKbps : choice.rttMs) = number;
  return true;
}

// A value that is absent leaves its field unset; the first value of a wrong type stops the read
// with its error, in the order of the condition below. Loss is kept as text and parsed with
// Percent, the same parser --loss uses.
std::optional<LinkChoice> ReadLinkChoice(const platform::RegistryKey& configuration, std::string& error) {
  LinkChoice choice;
  auto text = [&](const char* name, std::string& out) {
    const std::optional<platform::RegValue> value = configuration.ReadValue(name);
    if (!value) return true;
    // The text is taken as bytes, and longer than kMaxNameChars is refused as well as a non-string
    // type.
    if (value->type != platform::RegType::String || value->data.size() > kMaxNameChars) {
      error = std::string("the configuration value \"") + name + "\" is not a short text (REG_SZ)";
      return false;
    }
    out.assign(value->data.begin(), value->data.end());
    return true;
  };
  auto dword = [&](const char* name, std::optional<uint32_t>& out) {
    if (!configuration.ReadValue(name)) return true;
    uint32_t number = 0;
    if (!configuration.ReadDword(name, number)) {
      error = std::string("the configuration value \"") + name + "\" is not a number (REG_DWORD)";
      return false;
    }
    out = number;
    return true;
  };
  std::string loss;
  if (!text(kConnectivityValue, choice.connectivity) || !text(kConnectivityEngineValue, choice.engine) ||
      !text(kPacketLossValue, loss) || !dword(kBandwidthDownValue, choice.downKbps) ||
      !dword(kBandwidthUpValue, choice.upKbps) || !dword(kLatencyValue, choice.rttMs)) {
    return std::nullopt;
  }
  if (!loss.empty()) {
    choice.lossPercent = Percent(loss);
    if (!choice.lossPercent) {
      error = std::string("the configuration value \"") + kPacketLossValue + "\" is not a percentage";
      return std::nullopt;
    }
  }
  return choice;
}

// The &= keeps going after a failed write, so every set value is tried; false means at least one
// write failed.
bool WriteLinkChoice(const platform::RegistryKey& configuration, const LinkChoice& choice) {
  bool written = true;
  if (!choice.connectivity.empty()) written &= configuration.WriteString(kConnectivityValue, choice.connectivity);
  if (!choice.engine.empty()) written &= configuration.WriteString(kConnectivityEngineValue, choice.engine);
  if (choice.downKbps) written &= configuration.WriteDword(kBandwidthDownValue, *choice.downKbps);
  if (choice.upKbps) written &= configuration.WriteDword(kBandwidthUpValue, *choice.upKbps);
  if (choice.rttMs) written &= configuration.WriteDword(kLatencyValue, *choice.rttMs);
  if (choice.lossPercent) written &= configuration.WriteString(kPacketLossValue, FormatPercent(*choice.lossPercent));
  return written;
}

}  // namespace connectivity
