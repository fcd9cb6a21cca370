// Bodies the test site serves: filler text of an exact size, small valid images, gzip,
// content types by extension, HTTP dates. No state; used by the server program only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace loadprobe::test_site {

// "js" -> "text/javascript", "png" -> "image/png", ...; a value with a '/' is already a
// content type and is returned as is. Unknown extensions give "application/octet-stream".
std::string ContentTypeFor(std::string_view extension_or_type);

// Lower-case extension of the last path segment without the dot ("" when none).
std::string ExtensionOf(std::string_view path);

// Deterministic readable text of exactly n bytes (compresses well).
std::string Filler(std::size_t n);

// A body of exactly n bytes that is still valid for its kind where it can be: an HTML page,
// a script or style sheet comment, a JSON object, a PNG or GIF padded after its end.
std::string BodyOfSize(std::string_view extension, std::size_t n);

// The body served for an extension when no size is asked for (a small valid document).
std::string DefaultBody(std::string_view extension, std::string_view title);

// A solid-colour RGB PNG of w x h pixels (rgb = 0xRRGGBB).
std::string MakePng(int width, int height, std::uint32_t rgb);

// One second of a 440 Hz tone at full scale: 16-bit mono PCM WAV at 8000 Hz.
std::string ToneWav();

// A 1x1 GIF.
std::string MakeGif();

// gzip (RFC 1952) of data, through zlib.
std::string Gzip(std::string_view data);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::time_t t);

// 0xRRGGBB from "rrggbb" (or "#rrggbb"); fallback when it does not parse.
std::uint32_t ParseColor(std::string_view text, std::uint32_t fallback);

// HTML text escaping of &, <, >, " and '.
std::string HtmlEscape(std::string_view text);

}  // namespace loadprobe::test_site
