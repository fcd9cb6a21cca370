/*
 * Builds the page content files from explicit inputs. It parses the navigation timing string,
 * picks and numbers the text response bodies, and writes them into a ZIP archive through minizip.
 * It also formats the links, cookies, not-found, timeline and timing-mark texts. No state is kept
 * between calls: each function reads its arguments (and the clock, for entry dates) and returns
 * text or writes the one path it is given. BodyArchiveEntries chooses and names the bodies, and
 * WriteBodiesArchive writes that list, so they run in that order.
 */
#include "report/page_content.h"

#include <fcntl.h>
#include <iconv.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/header_text.h"
#include "base/integer_text.h"
#include "net/text_encoding.h"
#include "platform/log.h"

namespace report {
namespace {

constexpr int32_t kLargestTiming = 3599999;
// minizip writes in pieces of at most this many bytes.
constexpr size_t kZipWritePiece = 1u << 30;

// The entry's modification time is the local time of writing; if localtime_r fails, every date
// field stays zero.
zip_fileinfo EntryInfoNow() {
  zip_fileinfo info{};
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  return info;
}

bool WriteEntry(zipFile archive, const BodyEntry& entry) {
  const zip_fileinfo info = EntryInfoNow();
  // The last argument asks for ZIP64 fields once the body reaches 0xFFFFFFFF bytes, which the
  // classic 32-bit size fields cannot hold.
  if (zipOpenNewFileInZip64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_BEST_COMPRESSION, entry.bytes.size() >= 0xFFFFFFFFu) != ZIP_OK) {
    return false;
  }
  bool written = true;
  // Stops at the first failed piece but still closes the entry below, so the archive can take the
  // next entry; the result is false if any piece or the close failed.
  for (size_t at = 0; written && at < entry.bytes.size(); at += kZipWritePiece) {
    const size_t piece = std::min(kZipWritePiece, entry.bytes.size() - at);
    written = zipWriteInFileInZip(archive, entry.bytes.data() + at, static_cast<unsigned>(piece)) == ZIP_OK;
  }
  return zipCloseFileInZip(archive) == ZIP_OK && written;
}

}  // namespace

bool ArchivesBody(const CWinInetRequest& request) {
  // Matched as a lowercase substring, so "Application/JavaScript; charset=utf-8" qualifies; the
  // stored body can be shorter than bodyLength, hence the min.
  const std::string type = AsciiLower(request.contentType);
  return request.status == 200 && std::min<size_t>(request.bodyLength, request.body.size()) != 0 &&
         (type.find("text/") != std::string::npos || type.find("javascript") != std::string::npos ||
          type.find("json") != std::string::npos);
}

NavigationTimings ParseNavigationTimings(std::string_view text) {
  int32_t values[5] = {};
  size_t index = 0;
  ForEachPiece(text, ',', [&](std::string_view piece) {
    // Pieces after the fifth are ignored and missing pieces leave zeros; "120, abc,0,4000000,900"
    // gives {120,0,0,0,900}.
    if (index >= 5) return;
    piece = TrimSpace(piece);
    const std::optional<int64_t> number = base::ParseWholeInteger(piece);
    values[index++] = number && *number >= 1 && *number <= kLargestTiming ? static_cast<int32_t>(*number) : 0;
  });
  return {values[0], values[1], values[2], values[3], values[4]};
}

std::vector<BodyEntry> BodyArchiveEntries(const std::vector<CWinInetRequest*>& requests, bool firstOnly) {
  std::vector<BodyEntry> entries;
  int number = 0;
  for (const CWinInetRequest* request : requests) {
    if (!request->activitySeen || !request->statusSeen) continue;
    // Counted before the body test, so requests without a text body still use up a number; text
    // bodies on the 1st and 3rd counted requests become "001-response.txt" and "003-response.txt".
    ++number;
    if (!ArchivesBody(*request)) continue;
    const size_t length = std::min<size_t>(request->bodyLength, request->body.size());
    char name[32];
    snprintf(name, sizeof name, "%03d-response.txt", number);
    entries.push_back({name, request->body.substr(0, length)});
    if (firstOnly) break;
  }
  return entries;
}

bool WriteBodiesArchive(const std::string& path, const std::vector<BodyEntry>& entries) {
  if (entries.empty()) {
    // An empty list also removes any archive left at the path from before.
    unlink(path.c_str());
    return false;
  }
  // Made here first so that the archive gets a result file's mode, not fopen's.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  close(fd);
  // APPEND_STATUS_CREATE rewrites the file just made, which keeps the mode given above.
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) {
    unlink(path.c_str());
    return false;
  }
  size_t written = 0;
  for (const BodyEntry& entry : entries) {
    // A failed entry is logged and skipped; the archive is kept as long as at least one entry went
    // in and the close succeeded.
    if (WriteEntry(archive, entry)) {
      ++written;
    } else {
      platform::Log("[Veltrane] - Body %s could not be added to the archive\n", entry.name.c_str());
    }
  }
  const bool closed = zipClose(archive, nullptr) == ZIP_OK;
  if (written == 0 || !closed) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

std::string FormatLinksText(const std::vector<std::string>& hrefs) {
  std::string text;
  std::unordered_set<std::string> seen;
  for (const std::string& href : hrefs) {
    // Also keeps "https" links; a href shorter than four characters never matches.
    if (href.compare(0, 4, "http") != 0) continue;
    std::string link = href.substr(0, href.find('#'));
    if (!seen.insert(link).second) continue;
    text += link;
    text += "\r\n";
  }
  return text;
}

std::vector<std::string> HrefsFromJson(std::string_view json) {
  std::vector<std::string> hrefs;
  // With exceptions off, bad JSON yields a discarded value, which fails the array test.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return hrefs;
  for (const auto& href : parsed) {
    if (href.is_string()) hrefs.push_back(href.get<std::string>());
  }
  return hrefs;
}

std::string FormatCookiesText(const std::vector<browser::StoredCookie>& cookies) {
  std::string text = "URL\tName\tValue\r\n";
  for (const browser::StoredCookie& cookie : cookies) {
    // The store's form of a domain cookie leads with a dot; the file names the host.
    std::string_view host(cookie.domain);
    if (host.starts_with('.')) host.remove_prefix(1);
    const std::string hostAndPath = std::string(host) + cookie.path;
    // A cookie whose domain is just "." and whose path is empty gives an empty host and is left
    // out.
    if (cookie.name.empty() || hostAndPath.empty()) continue;
    text += hostAndPath + "\t" + cookie.name + "\t" + cookie.value + "\r\n";
  }
  return text;
}

std::string FormatNotFoundText(const std::string& eventUrl, const std::vector<CWinInetRequest*>& requests) {
  std::string text;
  for (const CWinInetRequest* request : requests) {
    if (request->status != 404) continue;
    text += eventUrl + "\t" + request->host + request->object + "\r\n";
  }
  return text;
}

std::string Utf16LittleEndian(std::string_view utf8) {
  std::string valid = Utf8FromRaw(utf8);
  // Each UTF-8 byte yields at most two output bytes (an ASCII byte one 16-bit unit, a 4-byte
  // sequence one surrogate pair), so four per byte never runs short.
  std::string out(valid.size() * 4, '\0');
  iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  char* in = valid.data();
  size_t inLeft = valid.size();
  char* to = out.data();
  size_t outLeft = out.size();
  const bool converted = iconv(converter, &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1);
  iconv_close(converter);
  // On a failed conversion the result is empty, not a partial text.
  out.resize(converted ? out.size() - outLeft : 0);
  return out;
}

std::optional<std::string> TimelineProgramRecord(int64_t startTime, int64_t engineCreatedTime, double ticksPerMs) {
  // The negated test also rejects a NaN rate; 5,000,000 ticks after creation at 10,000 ticks per
  // ms give 500.0000 for both startTime and endTime.
  if (startTime < engineCreatedTime || !(ticksPerMs > 0.0)) return std::nullopt;
  const double ms = static_cast<double>(startTime - engineCreatedTime) / ticksPerMs;
  char record[256];
  snprintf(record, sizeof record,
           "{\"method\":\"Timeline.eventRecorded\",\"params\":{\"record\":{\"startTime\":%0.4lf,\"data\":{},"
           "\"children\":[],\"endTime\":%0.4lf,\"type\":\"Program\"}}}",
           ms, ms);
  return std::string(record);
}

// Records are inserted as JSON text unchanged; an empty list gives "[]".
std::string FormatTimelineText(const std::vector<std::string>& records) {
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) text += ',';
    text += records[i];
  }
  return text + "]";
}

std::string MarkEntriesWithType(std::string_view marksJson) {
  // The type goes in front of each entry's own name only, never into a mark's detail.
  const nlohmann::ordered_json marks = nlohmann::ordered_json::parse(marksJson, nullptr, false);
  if (!marks.is_array() || marks.empty()) return {};
  nlohmann::ordered_json typed = nlohmann::ordered_json::array();
  // Non-objects and entries that already have a "type" are copied unchanged, and an object without
  // "name" gets no type.
  for (const auto& entry : marks) {
    if (!entry.is_object() || entry.contains("type")) {
      typed.push_back(entry);
      continue;
    }
    nlohmann::ordered_json withType = nlohmann::ordered_json::object();
    for (const auto& [key, value] : entry.items()) {
      // ordered_json keeps insertion order, so "type" lands directly before "name".
      if (key == "name") withType["type"] = "mark";
      withType[key] = value;
    }
    typed.push_back(std::move(withType));
  }
  // Compact output; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
  return typed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace report
