/*
 * Produces the test site's bodies and HTTP helpers. It maps extensions to content types, builds
 * bodies of an exact byte count or a small default per type, makes a one-second tone WAV and
 * solid-colour PNGs with zlib, and returns a fixed GIF. It also gzips data, formats HTTP dates,
 * parses hex colours and escapes HTML. Body choice goes by lower-cased extension, falling back to
 * repeated filler text.
 */
#include "site_content.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace loadprobe::test_site {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// PNG stores lengths, sizes and CRCs most significant byte first.
void PutBigEndian32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The length field counts only the data, while the CRC covers the type and the data but not the
// length.
void PutPngChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  PutBigEndian32(out, static_cast<std::uint32_t>(crc));
}

// Pads a complete document up to n bytes with `pad` characters, or cuts it when longer.
std::string PadTo(std::string doc, std::size_t n, char pad) {
  if (doc.size() >= n) {
    doc.resize(n);
    return doc;
  }
  doc.append(n - doc.size(), pad);
  return doc;
}

}  // namespace

// A value containing '/' is taken as a content type already and returned unchanged. Extensions
// match in any case, an empty one counts as HTML, and anything unknown is
// application/octet-stream.
std::string ContentTypeFor(std::string_view extension_or_type) {
  if (extension_or_type.find('/') != std::string_view::npos) return std::string(extension_or_type);
  const std::string ext = Lower(extension_or_type);
  if (ext == "html" || ext == "htm" || ext.empty()) return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "txt" || ext == "text") return "text/plain; charset=utf-8";
  if (ext == "xml") return "application/xml";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}

// Only the last path segment is searched, so a dot in a folder name is not an extension. "/a.b/c"
// gives "", and "/x/Y.JS" gives "js". A name ending in a dot also gives "".
std::string ExtensionOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 >= last.size()) return "";
  return Lower(last.substr(dot + 1));
}

// Repeats an 83-byte line and cuts the last copy short, so the result is exactly n bytes. For n =
// 100, that is one full line plus 17 bytes.
std::string Filler(std::size_t n) {
  static constexpr std::string_view kLine =
      "loadprobe test site filler: the quick brown fox jumps over the lazy dog 0123456789\n";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(kLine.substr(0, std::min(kLine.size(), n - out.size())));
  return out;
}

// Every branch returns exactly n bytes. HTML puts filler between a head and tail, and the head
// grows with the digits of n. When n is too small for that frame, plain filler is returned. Script
// and CSS wrap filler in a 4-byte comment. JSON uses a 10-byte {"pad":""} frame and, below 10
// bytes, a 0 followed by spaces.
std::string BodyOfSize(std::string_view extension, std::size_t n) {
  const std::string ext = Lower(extension);
  if (ext == "html" || ext == "htm") {
    const std::string head = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::to_string(n) +
                             " bytes</title></head><body><p>";
    const std::string tail = "</p></body></html>\n";
    if (n < head.size() + tail.size()) return Filler(n);
    return head + Filler(n - head.size() - tail.size()) + tail;
  }
  if (ext == "js" || ext == "mjs" || ext == "css") {
    if (n < 4) return std::string(n, ' ');
    return "/*" + Filler(n - 4) + "*/";
  }
  if (ext == "json") {
    if (n < 10) return n == 0 ? std::string() : "0" + std::string(n - 1, ' ');
    return "{\"pad\":\"" + std::string(n - 10, 'x') + "\"}";
  }
  // A 1x1 image, padded with zero bytes or cut to n.
  if (ext == "png") return PadTo(MakePng(1, 1, 0x3366cc), n, '\0');
  if (ext == "gif") return PadTo(MakeGif(), n, '\0');
  return Filler(n);
}

// Only the HTML body uses the title, escaped for both the title and the heading.
std::string DefaultBody(std::string_view extension, std::string_view title) {
  const std::string ext = Lower(extension);
  if (ext.empty() || ext == "html" || ext == "htm") {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title></head><body><h1>" + HtmlEscape(title) + "</h1></body></html>\n";
  }
  if (ext == "js" || ext == "mjs") {
    return "/* loadprobe test site */\nwindow.loadprobeTestSite = (window.loadprobeTestSite || 0) + 1;\n";
  }
  if (ext == "css") return "/* loadprobe test site */\nbody { font-family: sans-serif; }\n";
  if (ext == "json") return "{\"site\":\"loadprobe test site\"}\n";
  if (ext == "png") return MakePng(16, 16, 0x3366cc);
  if (ext == "gif") return MakeGif();
  if (ext == "svg") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
           "<rect width=\"16\" height=\"16\" fill=\"#3366cc\"/></svg>\n";
  }
  return Filler(256);
}

// One second of a 440 Hz sine as 16-bit mono PCM at 8000 samples per second, which makes 16000
// data bytes. The RIFF size is 36 plus the data bytes, the byte rate is rate * 2, and the block
// align is 2. The put helper writes values least significant byte first, as WAV expects.
std::string ToneWav() {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::uint32_t kSamples = kRate;
  std::string wav;
  auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  wav += "RIFF";
  put(36 + kSamples * 2, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(kSamples * 2, 4);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    const double phase = 2 * 3.14159265358979 * 440 * i / kRate;
    // Going through int16_t keeps the two's complement bits of negative samples when stored as 16
    // bits.
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(32767 * std::sin(phase))), 2);
  }
  return wav;
}

// Every pixel gets the given RGB. Width or height below 1 throws std::invalid_argument.
std::string MakePng(int width, int height, std::uint32_t rgb) {
  if (width < 1 || height < 1) throw std::invalid_argument("png size");
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBigEndian32(ihdr, static_cast<std::uint32_t>(width));
  PutBigEndian32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  PutPngChunk(out, "IHDR", ihdr);

  // Each scanline starts with filter byte 0 (none) followed by three bytes per pixel, so all rows
  // are identical.
  std::string row(1 + 3 * static_cast<std::size_t>(width), '\0');
  for (int x = 0; x < width; ++x) {
    row[1 + 3 * x] = static_cast<char>((rgb >> 16) & 0xff);
    row[2 + 3 * x] = static_cast<char>((rgb >> 8) & 0xff);
    row[3 + 3 * x] = static_cast<char>(rgb & 0xff);
  }
  std::string raw;
  raw.reserve(row.size() * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) raw += row;
  // compressBound is the worst-case size for one compress2 call, and the buffer is then shrunk to
  // what was written.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  packed.resize(packed_size);
  PutPngChunk(out, "IDAT", packed);
  PutPngChunk(out, "IEND", "");
  return out;
}

std::string MakeGif() {
  static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0x33, 0x66, 0xcc, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof(kGif));
}

std::string Gzip(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // A window of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The output is sized past deflateBound so a single deflate call with Z_FINISH can finish. Any
  // other result throws after the stream is ended.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

// Formats the time in GMT with the fixed day and month abbreviations HTTP dates use.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts an optional '#' and exactly six hex digits in either case. "#3366cc" gives 0x3366cc,
// while "36c" or any non-hex digit returns fallback.
std::uint32_t ParseColor(std::string_view text, std::uint32_t fallback) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return fallback;
  std::uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fallback;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Replaces the five characters that carry meaning in HTML markup and attribute quotes with entity
// references. All other bytes, including non-ASCII ones, pass through unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace loadprobe::test_site
