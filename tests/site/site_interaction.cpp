#include "site_interaction.h"

#include <algorithm>
#include <cstdio>

#include "site_content.h"

namespace loadprobe::test_site {
namespace {

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title></head>\n<body>" + body + "</body></html>\n";
}

// The user name, password and choice go to /login/post; the button "off" is disabled.
std::string LoginPage() {
  return Page("Login",
              "<h1>Log in</h1>\n"
              "<form id=\"login\" action=\"/login/post\" method=\"post\">\n"
              "<input id=\"user\" name=\"user\">\n"
              "<input id=\"password\" name=\"password\" type=\"password\">\n"
              "<textarea id=\"note\" name=\"note\"></textarea>\n"
              "<select id=\"choice\" name=\"choice\"><option value=\"a\">A</option>"
              "<option value=\"b\">B</option></select>\n"
              "<button id=\"go\" type=\"submit\">Log in</button>\n</form>\n"
              "<button id=\"off\" disabled onclick=\"new Image().src='/status/204?clicked=off'\">Off</button>\n");
}

std::string WelcomePage() {
  return Page("Welcome", "<h1>Welcome</h1>\n<img src=\"/png/16x16/welcome.png\" alt=\"\">\n");
}

// Every key, mouse and page event reaching the document is reported as
// /status/204?event=<type>&target=<id>&code=<keyCode>&which=..&ctrl=..&alt=..&shift=..&x=..&y=..
// The field has the focus from the start; the page has a global "pageGlobal".
std::string EventsPage() {
  return Page("Events",
              "<h1>Events</h1>\n<input id=\"field\" autofocus>\n<div id=\"pad\" style=\"width:300px;height:200px\">"
              "pad</div>\n"
              "<script>var pageGlobal='global7316';\n"
              "function report(e){var q='event='+e.type+'&target='+encodeURIComponent((e.target&&e.target.id)||'')+"
              "'&code='+(e.keyCode||0)+'&which='+(e.which||0)+'&ctrl='+(e.ctrlKey?1:0)+'&alt='+(e.altKey?1:0)+"
              "'&shift='+(e.shiftKey?1:0)+'&x='+(e.clientX===undefined?'':e.clientX)+'&y='+"
              "(e.clientY===undefined?'':e.clientY);new Image().src='/status/204?'+q;}\n"
              "['keypress','keydown','keyup','click','mousedown','mouseup','pingme'].forEach(function(t){"
              "document.addEventListener(t,report,true);});\n"
              "document.getElementById('field').focus();</script>\n");
}

// The file input's file goes to /upload/post; the button "nochooser" opens no chooser.
std::string UploadPage() {
  return Page("Upload",
              "<h1>Upload</h1>\n"
              "<form id=\"upform\" action=\"/upload/post\" method=\"post\" enctype=\"multipart/form-data\">\n"
              "<input id=\"file\" type=\"file\" name=\"upload\">\n</form>\n"
              "<button id=\"nochooser\">No chooser</button>\n");
}

std::string UploadedPage() { return Page("Uploaded", "<h1>Uploaded</h1>\n"); }

// Elements to search for, a frame of this origin and one of `other` (an origin such as
// http://127.0.0.2:port), whose elements are found only there.
std::string FramesPage(const std::string& other) {
  std::string body =
      "<h1 id=\"heading\">Frames</h1>\n"
      "<div id=\"top\" class=\"box big\" title=\"Top title\">Top text here</div>\n"
      "<div id=\"second\" class=\"box\">Second box</div>\n"
      "<p id=\"para\" class=\"box\">A paragraph box</p>\n"
      "<input id=\"q-input\" name=\"q\" value=\"query\">\n"
      "<input id=\"more\" name=\"query-more\" value=\"more\">\n"
      "<a id=\"nextlink\" href=\"/file/next.html\">Next page</a>\n"
      "<iframe id=\"inner\" src=\"/frames/inner\"></iframe>\n";
  if (!other.empty()) body += "<iframe id=\"outer\" src=\"" + HtmlEscape(other) + "/frames/other\"></iframe>\n";
  return Page("Frames", body);
}

std::string InnerFramePage() { return Page("Inner", "<p id=\"inner-only\" class=\"deep\">Inner words</p>\n"); }

std::string OtherOriginFramePage() {
  return Page("Other origin", "<span id=\"far\" class=\"remote\">Far away text</span>\n");
}

// A search field and a link that goes to /search/results?q=<what the field holds>.
std::string SearchPage() {
  return Page("Search",
              "<h1>Search</h1>\n<input id=\"q\" name=\"q\">\n"
              "<a id=\"go\" href=\"/search/results\" onclick=\"location.href='/search/results?q='+"
              "encodeURIComponent(document.getElementById('q').value);return false;\">Search now</a>\n");
}

std::string SearchResultsPage() {
  return Page("Results", "<h1>Results</h1>\n<img src=\"/png/16x16/results.png\" alt=\"\">\n");
}

// `n` elements, each a div with id e<i> and data-k="v<i>"; the last is the one searched for.
std::string ElementsPage(long n) {
  std::string body = "<h1>Elements</h1>\n";
  body.reserve(static_cast<size_t>(n) * 40);
  for (long i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    body += "<div id=\"e" + index + "\" data-k=\"v" + index + "\">" + index + "</div>\n";
  }
  return Page("Elements", body);
}

}  // namespace

bool InteractionPage(const std::string& path, const std::function<std::string(const char*)>& param, std::string& body) {
  if (path == "/login") {
    body = LoginPage();
  } else if (path == "/login/post") {
    body = WelcomePage();
  } else if (path == "/events") {
    body = EventsPage();
  } else if (path == "/upload") {
    body = UploadPage();
  } else if (path == "/upload/post") {
    body = UploadedPage();
  } else if (path == "/frames") {
    body = FramesPage(param("other"));
  } else if (path == "/frames/inner") {
    body = InnerFramePage();
  } else if (path == "/frames/other") {
    body = OtherOriginFramePage();
  } else if (path == "/search") {
    body = SearchPage();
  } else if (path == "/search/results") {
    body = SearchResultsPage();
  } else if (path == "/elements") {
    long n = 0;
    std::sscanf(param("n").c_str(), "%ld", &n);
    body = ElementsPage(std::clamp(n, 0L, 100000L));
  } else {
    return false;
  }
  return true;
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace loadprobe::test_site
