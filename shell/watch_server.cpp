/*
 * Serves the watch page over HTTP on the loopback address: Start binds a free port, Route installs
 * a gate that runs before every route plus the handlers, and a thread runs the accept loop until
 * Stop. Every request first passes the Host check and then the token check in that gate. Only then
 * do GET handlers read the state, request details or screen picture, and POST handlers turn a JSON
 * body into a call on IWatchCommands whose result Answer writes back. The state handler long-polls
 * WatchState, and StateJson flattens its snapshot, with the derived scale, ticks and check labels,
 * into the JSON the page draws.
 */
#include "shell/watch_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/integer_text.h"
#include "platform/log.h"

namespace watch {

namespace {

using nlohmann::json;

// Used for the bind, the Host check and the printed address, so all three name the same address.
constexpr char kLoopback[] = "127.0.0.1";
// How long a request for the next state waits before it answers with the same one.
constexpr std::chrono::seconds kStateWaitBound{10};

// Page rows carry an empty url, label and tooltip; only request rows get those texts. Each segment
// becomes its phase name with start and end milliseconds.
json RowJson(const WaterfallRow& row) {
  json segments = json::array();
  for (const Segment& segment : RowSegments(row)) {
    segments.push_back({{"phase", PhaseName(segment.phase)}, {"startMs", segment.startMs}, {"endMs", segment.endMs}});
  }
  return {{"number", row.number},
          {"kind", row.kind == RowKind::kPage ? "page" : "request"},
          {"documentId", row.documentId},
          {"host", row.host},
          {"url", row.kind == RowKind::kPage ? "" : row.Url()},
          {"status", row.status},
          {"startMs", row.startMs},
          {"segments", std::move(segments)},
          {"label", row.kind == RowKind::kPage ? "" : BarLabel(row)},
          {"tooltip", row.kind == RowKind::kPage ? "" : RowTooltip(row)},
          {"warning", row.warning},
          {"scores", row.scores}};
}

json StateJson(const Snapshot& snapshot, bool privateDisplay) {
  json rows = json::array();
  for (const WaterfallRow& row : snapshot.rows) rows.push_back(RowJson(row));
  // This is the same span and the same ScaleTicks call with 10 that the exported waterfall uses,
  // so the page's scale matches the picture.
  const int32_t span = ScaleSpanMs(snapshot.rows, snapshot.marks);
  json ticks = json::array();
  for (const Tick& tick : ScaleTicks(span, 10)) ticks.push_back({{"ms", tick.ms}, {"label", tick.label}});
  json checks = json::array();
  // One entry per check, in kCheckNames order, pairing the page score with its ScoreLabel text.
  for (int check = 0; check < kCheckCount; ++check) {
    checks.push_back({{"name", kCheckNames[check]},
                      {"score", snapshot.pageScores[check]},
                      {"label", ScoreLabel(snapshot.pageScores[check])}});
  }
  return {{"version", snapshot.version},
          {"measuring", snapshot.measuring},
          {"resultCommands", snapshot.resultCommands},
          {"resultTabs", snapshot.resultTabs},
          {"url", snapshot.url},
          {"resultCode", snapshot.resultCode},
          {"settings", {{"smallFont", snapshot.settings.smallFont}, {"viewWarnings", snapshot.settings.viewWarnings}}},
          {"message", snapshot.message},
          {"messageNumber", snapshot.messageNumber},
          {"rowHeight", RowHeight(snapshot.settings.smallFont)},
          {"headerRows", kHeaderRows},
          {"spanMs", span},
          {"ticks", std::move(ticks)},
          {"marks",
           {{"documentCompleteMs", snapshot.marks.documentCompleteMs},
            {"startRenderMs", snapshot.marks.startRenderMs},
            {"domElementMs", snapshot.marks.domElementMs}}},
          {"checks", std::move(checks)},
          {"rows", std::move(rows)},
          {"loadDetails", snapshot.loadDetails},
          {"optimizationReport", snapshot.optimizationReport},
          {"privateDisplay", privateDisplay},
          {"programVersion",
           std::string("loadprobe ") + LOADPROBE_VERSION + " (build " + std::to_string(LOADPROBE_BUILD_NUMBER) + ")"}};
}

void Answer(httplib::Response& response, const CommandResult& result) {
  // A refused command answers 409, so the page can tell it apart from a success; both carry the
  // message.
  response.status = result.ok ? 200 : 409;
  response.set_content(json{{"ok", result.ok}, {"message", result.message}}.dump(), "application/json");
}

// The JSON body of a command; nothing when it is not an object.
std::optional<json> Body(const httplib::Request& request) {
  // Parsing without exceptions turns malformed text into a discarded value instead of throwing out
  // of the handler.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A field that is absent or is not a string gives an empty string, so the command receives ""
// rather than the request failing.
std::string StringField(const json& body, const char* name) {
  auto found = body.find(name);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// False unless the field exists and is a JSON true; the string "true" or the number 1 both give
// false.
bool BoolField(const json& body, const char* name) {
  auto found = body.find(name);
  return found != body.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// Reads 16 bytes, retrying until the kernel has filled them all, then writes each byte as two
// lowercase hex digits, so the token is 32 characters long.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got <= 0) continue;
    filled += static_cast<size_t>(got);
  }
  std::string token;
  char digits[3];
  for (unsigned char byte : bytes) {
    snprintf(digits, sizeof(digits), "%02x", byte);
    token += digits;
  }
  return token;
}

bool WatchServer::HostAllowed(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == kLoopback + suffix || host == "localhost" + suffix;
}

bool WatchServer::TokenMatches(const std::string& given, const std::string& token) {
  // An empty server token matches nothing, and a given string of another length is refused before
  // any comparison.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char difference = 0;  // the same time for every wrong token of the right length
  for (size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0;
}

// The token is fixed for the object's life, so an address printed once stays valid until the
// server is destroyed.
WatchServer::WatchServer(IWatchCommands& commands) : commands_(commands), token_(RandomToken()) {}

// Stopping here joins the listening thread before server_ is destroyed under it.
WatchServer::~WatchServer() { Stop(); }

std::string WatchServer::Address() const {
  return std::string("http://") + kLoopback + ":" + std::to_string(port_) + "/?token=" + token_;
}

bool WatchServer::Start(std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // Routes are installed before binding, so they are all in place before the accept loop can take
  // a request.
  Route();
  // Returns the chosen port, or zero or less on failure; HostAllowed and Address both use this
  // port.
  port_ = server_->bind_to_any_port(kLoopback);
  if (port_ <= 0) {
    error = "cannot listen on the loopback address";
    server_.reset();
    return false;
  }
  // The flag is shared with the thread, so the wait below can see a loop that ended without ever
  // running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // A stop that came before the accept loop ran would be lost, and the loop never end.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If the loop ended without running, Stop joins the finished thread and drops the server,
  // leaving the object as if it had never started.
  if (!server_->is_running()) {
    error = "the page server could not accept connections";
    Stop();
    return false;
  }
  return true;
}

void WatchServer::Stop() {
  // A second Stop, or one before any successful Start, returns here.
  if (!server_) return;
  // stop makes listen_after_bind return, which is what lets the join below finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void WatchServer::Route() {
  httplib::Server& server = *server_;
  // A refused Host answers 403 before the token is even read, and a wrong or missing token answers
  // 403 without reaching any route.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!HostAllowed(request.get_header_value("Host"), port_)) {
      platform::Log("[VeltraneExe] - Watch page: refused a request for host '%s'\n",
                    request.get_header_value("Host").c_str());
      response.status = 403;
      response.set_content("Host not allowed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The query token is taken first; only an empty one falls back to the header, so a right
    // header cannot rescue a wrong query token.
    std::string given = request.get_param_value("token");
    if (given.empty()) given = request.get_header_value("X-Loadprobe-Token");
    if (!TokenMatches(given, token_)) {
      response.status = 403;
      response.set_content("Forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page and its answers are for this page only: never framed, never sniffed.
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
    // Unhandled passes the request on to its route, with these headers already set on the
    // response.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    // The page's scripts and styles are inline and it fetches only from its own origin, which is
    // all this policy allows.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    response.set_content(kWatchPage, "text/html; charset=utf-8");
  });
  server.Get("/api/state", [this](const httplib::Request& request, httplib::Response& response) {
    uint64_t seen = 0;
    // A missing or non-numeric since gives 0, and since versions start at 1 such a reader gets the
    // current snapshot at once. With since=5 and version 5, the request waits up to ten seconds
    // for an update, then answers with version 5 again.
    if (request.has_param("since")) seen = strtoull(request.get_param_value("since").c_str(), nullptr, 10);
    const Snapshot snapshot = commands_.State().WaitNewer(seen, kStateWaitBound);
    // PrivateDisplay is read when the answer is built, not taken from the snapshot.
    response.set_content(StateJson(snapshot, commands_.PrivateDisplay()).dump(), "application/json");
  });
  server.Get("/api/request", [this](const httplib::Request& request, httplib::Response& response) {
    const int32_t row = base::LeadingInt32(request.get_param_value("row"));
    const std::optional<RequestTexts> texts = commands_.RequestDetails(row);
    // A row with no texts answers 404 with ok set to false.
    if (!texts) {
      response.status = 404;
      response.set_content(json{{"ok", false}}.dump(), "application/json");
      return;
    }
    json answer{{"ok", true},
                {"title", texts->title},
                {"responseHeaders", texts->responseHeaders},
                {"requestHeaders", texts->requestHeaders},
                {"details", texts->details}};
    // When there is no text body, content is left out of the answer rather than sent as null.
    if (texts->content) answer["content"] = *texts->content;
    response.set_content(answer.dump(), "application/json");
  });
  server.Get("/api/screen.png", [this](const httplib::Request&, httplib::Response& response) {
    const std::vector<uint8_t> png = commands_.LatestScreen();
    // With no picture yet, the answer is 404 with an empty body.
    if (png.empty()) {
      response.status = 404;
      return;
    }
    response.set_content(std::string(png.begin(), png.end()), "image/png");
  });

  // State changes: POST only, each a JSON object.
  auto command = [this, &server](const char* path, auto&& run) {
    server.Post(path, [this, run](const httplib::Request& request, httplib::Response& response) {
      const std::optional<json> body = Body(request);
      if (!body) {
        Answer(response, {false, "The request is not a JSON object"});
        // Answer has just set 409 for the failed result; it is overwritten with 400 because the
        // body itself was unusable.
        response.status = 400;
        return;
      }
      Answer(response, run(*body));
    });
  };
  command("/api/navigate", [this](const json& body) { return commands_.Navigate(StringField(body, "url")); });
  command("/api/run-script", [this](const json& body) { return commands_.RunScriptFile(StringField(body, "path")); });
  command("/api/stop", [this](const json&) { return commands_.StopMeasurement(); });
  command("/api/reset", [this](const json&) { return commands_.ResetMeasurement(); });
  command("/api/font-size", [this](const json& body) { return commands_.SetSmallFont(BoolField(body, "small")); });
  command("/api/view-warnings", [this](const json& body) { return commands_.SetViewWarnings(BoolField(body, "on")); });
  command("/api/export", [this](const json& body) {
    // Only the exact string "checklist" picks the checklist; any other view, or none at all,
    // exports the waterfall.
    const View view = StringField(body, "view") == "checklist" ? View::kChecklist : View::kWaterfall;
    return commands_.ExportPicture(view, StringField(body, "path"));
  });
  command("/api/save-load-details",
          [this](const json& body) { return commands_.SaveLoadDetails(StringField(body, "path")); });
}

}  // namespace watch
