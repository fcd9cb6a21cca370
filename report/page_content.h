#pragma once
// The page content files: response bodies, links, cookies, the not-found list, the
// timeline and the page's timing marks. Pure formatting and parsing over explicit
// inputs; the engine glue is in page_content_files.cpp, the page scripts in
// page_scripts.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "net/tracked_events.h"

namespace report {

// Navigation timings of the page, in ms from navigation start; 0 when unknown.
struct NavigationTimings {
  int32_t domContentLoadedStart = 0;
  int32_t domContentLoadedEnd = 0;
  int32_t firstPaint = 0;
  int32_t loadEventStart = 0;
  int32_t loadEventEnd = 0;
  bool operator==(const NavigationTimings&) const = default;
};
// "dclStart,dclEnd,firstPaint,loadStart,loadEnd": each number from 1 to 3,599,999 is
// taken, anything else leaves its field 0.
NavigationTimings ParseNavigationTimings(std::string_view text);

// One entry of the bodies archive: its name and the bytes it holds.
struct BodyEntry {
  std::string name;
  std::string bytes;
};
// Whether the request's body goes into the archive when it is numbered: a 200 answer
// with a text, script or JSON body.
bool ArchivesBody(const CWinInetRequest& request);
// The text bodies of the page in event-list order. Requests with activity and a status
// are numbered from 1; a numbered 200 response with a text, script or JSON body becomes
// "NNN-response.txt" with its number, so a gap marks a request without a text body.
// `firstOnly` keeps the first entry alone.
std::vector<BodyEntry> BodyArchiveEntries(const std::vector<CWinInetRequest*>& requests, bool firstOnly);
// Writes the entries, deflated at level 9, into a new ZIP archive. No file is left at
// the path when no entry could be written; false then, or when the archive failed.
bool WriteBodiesArchive(const std::string& path, const std::vector<BodyEntry>& entries);

// The links file: the hrefs that begin with "http", each cut at its first '#', each
// distinct text once in first-seen order, each followed by CR LF. Empty when none is kept.
std::string FormatLinksText(const std::vector<std::string>& hrefs);
// The hrefs of one document's links, from the JSON array its page script returned;
// none from text that is not such an array.
std::vector<std::string> HrefsFromJson(std::string_view json);

// The cookies file: a header line, then "host-and-path<TAB>name<TAB>value" CR LF for every
// cookie with a name and a host.
std::string FormatCookiesText(const std::vector<browser::StoredCookie>& cookies);

// The not-found lines: "eventUrl<TAB>host+object" CR LF for every request answered 404.
std::string FormatNotFoundText(const std::string& eventUrl, const std::vector<CWinInetRequest*>& requests);
// UTF-16, little-endian, without a byte order mark; bytes that are not UTF-8 are taken as
// Latin-1 characters.
std::string Utf16LittleEndian(std::string_view utf8);

// The timeline's program record at the measurement start, counted in ms from the
// engine's creation; nullopt when the start lies before it or the clock rate is unknown.
std::optional<std::string> TimelineProgramRecord(int64_t startTime, int64_t engineCreatedTime, double ticksPerMs);
// A JSON array of the records.
std::string FormatTimelineText(const std::vector<std::string>& records);

// The page's mark entries (a JSON array) with a member "type":"mark" put in front of each
// entry's "name". Empty when there is no mark or the text is no JSON array.
std::string MarkEntriesWithType(std::string_view marksJson);

}  // namespace report
