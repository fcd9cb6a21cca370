/*
 * Builds one fixed set of finished requests for benchmarks that process a page's requests. `Text`
 * makes script-like or markup-like filler, and `Picture` makes shaded images that the constructor
 * encodes as JPEG or PNG. The constructor seeds one `mt19937` and draws from it in a fixed order,
 * so every build yields the same bodies. `Add` fills each `CWinInetRequest`, parses its headers,
 * keeps ownership in `owned_` and exposes a raw pointer in `requests`. All requests point at the
 * one shared `CSocketRequest`.
 */
#pragma once
// A page of 500 requests with 20 MB of bodies, mixed by bytes like a common page: images
// most, then scripts, style sheets, the HTML and small API responses. Made once, from a
// fixed seed, for the benchmarks of what is done with a page's requests.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/tracked_events.h"
#include "platform/imaging.h"

namespace bench {

// Appends one of six fragments, then a number below 100000, until the text reaches `size`, then
// truncates it to exactly `size`; each call consumes draws, so later bodies depend on the calls
// before them.
inline std::string Text(size_t size, std::mt19937& random, bool script) {
  static const char* kScript[] = {"function f(a, b) {\n",
                                  "  return a + b;\n",
                                  "}\n",
                                  "/* helper */\n",
                                  "var value = document.getElementById('x');\n",
                                  "if (value) { value.focus(); }\n"};
  static const char* kMarkup[] = {"<div class=\"card\">",       "<p>", "text of the page ", "</p>", "</div>\n",
                                  ".rule { margin: 0 auto; }\n"};
  std::string text;
  while (text.size() < size) {
    text += (script ? kScript : kMarkup)[random() % 6];
    text += std::to_string(random() % 100000);
  }
  text.resize(size);
  return text;
}

// A photograph-like picture: smooth shading with some grain.
inline platform::Image Picture(int width, int height, std::mt19937& random) {
  platform::Image image(width, height, 24);
  const int phase = static_cast<int>(random() % 255);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
      const int grain = static_cast<int>(random() % 24);
      row[3 * x] = static_cast<uint8_t>((x + phase + grain) & 0xFF);
      row[3 * x + 1] = static_cast<uint8_t>((y * 2 + grain) & 0xFF);
      row[3 * x + 2] = static_cast<uint8_t>((x + y + phase) / 3 + grain);
    }
  }
  return image;
}

class PageOf500 {
 public:
  PageOf500() {
    std::mt19937 random(42);
    Add("text/html; charset=utf-8", "", Text(120 * 1024, random, false), true);
    for (int i = 0; i < 20; ++i) Add("application/javascript", "gzip", Text(160 * 1024, random, true));
    for (int i = 0; i < 20; ++i) Add("application/javascript", "", Text(140 * 1024, random, true));
    for (int i = 0; i < 25; ++i) Add("text/css", "", Text(40 * 1024, random, false));
    for (int i = 0; i < 140; ++i) {
      // Every third image is encoded at quality 95 and the rest at 80; the third argument is set
      // for every fourth image.
      const auto jpeg = platform::EncodeJpeg(Picture(480, 360, random), i % 3 == 0 ? 95 : 80, i % 4 == 0);
      Add("image/jpeg", "", std::string(jpeg.begin(), jpeg.end()));
    }
    for (int i = 0; i < 110; ++i) {
      const auto png = platform::EncodePng(Picture(64 + i % 32, 64, random));
      Add("image/png", "", std::string(png.begin(), png.end()));
    }
    for (int i = 0; i < 184; ++i) Add("application/json", "", Text(18 * 1024 + 512, random, false));
    // Beacons and other responses without a body.
    while (requests.size() < 500) Add("image/gif", "", "");
  }

  // Non-owning pointers into `owned_`, in the order added, valid while this object lives.
  std::vector<CWinInetRequest*> requests;
  // Sum of the unencoded body lengths of every request added.
  size_t bodyBytes = 0;

 private:
  void Add(const std::string& type, const std::string& encoding, std::string body, bool basePage = false) {
    auto request = std::make_unique<CWinInetRequest>(1);
    const size_t number = owned_.size();
    request->status = 200;
    request->statusSeen = request->activitySeen = true;
    request->basePage = basePage;
    request->scheme = "https:";
    request->verb = "GET";
    request->host = number % 3 == 0 ? "www.example.com" : "static" + std::to_string(number % 4) + ".example.net";
    request->object = "/asset/" + std::to_string(number);
    request->requestHeaders = "GET " + request->object + " HTTP/1.1\r\nHost: " + request->host +
                              "\r\nCookie: session=" + std::to_string(number) + "\r\n";
    request->responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" +
                               (encoding.empty() ? "" : "Content-Encoding: " + encoding + "\r\n") +
                               "Cache-Control: max-age=" + std::to_string(number * 600) +
                               "\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: test\r\n\r\n";
    // Counts the headers plus the body, with an encoded body taken at a quarter of its size; for
    // example, a gzip script of 163840 bytes adds 40960.
    request->bytesIn =
        static_cast<uint32_t>(request->responseHeaders.size() + (encoding.empty() ? body.size() : body.size() / 4));
    request->bodyLength = static_cast<uint32_t>(body.size());
    request->body = std::move(body);
    // Socket ids cycle 1 to 12 by index, and start times step 1000 apart from 1000.
    request->socketId = static_cast<int32_t>(number % 12) + 1;
    request->start = 1000 + static_cast<int64_t>(number) * 1000;
    request->socketRequest = socket_.get();
    request->ParseHeaders();
    bodyBytes += request->bodyLength;
    requests.push_back(request.get());
    owned_.push_back(std::move(request));
  }

  // Declared before `owned_`, so it is destroyed after the requests that point at it.
  std::unique_ptr<CSocketRequest> socket_ = std::make_unique<CSocketRequest>(1, 1);
  std::vector<std::unique_ptr<CWinInetRequest>> owned_;
};

}  // namespace bench
