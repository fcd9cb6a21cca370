#pragma once
// The project's web-performance rule engine. It is fed the resources of one page load
// (body, start time, method, URL, status, request and response headers), the primary
// resource and the onload time, and grades the page rule by rule; the results are
// formatted as readable texts and written as JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagespeed {

struct Version {
  int major = 0;
  int minor = 0;
};
Version GetVersion();

// What an input supplies; a rule runs only when the input supplies all it needs.
enum Capability : uint32_t {
  kRequestHeaders = 1u << 0,
  kResponseBodies = 1u << 1,
  kRequestStartTimes = 1u << 2,
  kOnload = 1u << 3,
};

enum class ResourceType { kHtml, kText, kCss, kJavaScript, kImage, kFont, kRedirect, kOther };

class Resource {
 public:
  using Header = std::pair<std::string, std::string>;

  void SetResponseBody(std::string body) { body_ = std::move(body); }
  void SetRequestStartTimeMillis(int64_t ms) { startMs_ = ms; }
  void SetRequestMethod(std::string method) { method_ = std::move(method); }
  void SetUrl(std::string url) { url_ = std::move(url); }
  void SetResponseStatusCode(int status) { status_ = status; }
  void AddRequestHeader(std::string name, std::string value);
  void AddResponseHeader(std::string name, std::string value);

  const std::string& body() const { return body_; }
  int64_t startMs() const { return startMs_; }  // -1 when unknown
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  int status() const { return status_; }
  const std::vector<Header>& requestHeaders() const { return requestHeaders_; }
  const std::vector<Header>& responseHeaders() const { return responseHeaders_; }

  // The first header of that name, compared without regard to case; empty when absent.
  std::string_view GetRequestHeader(std::string_view name) const;
  std::string_view GetResponseHeader(std::string_view name) const;
  bool HasResponseHeader(std::string_view name) const;

  // From the status and the Content-Type header, else from the URL's extension.
  ResourceType Type() const;
  // The host part of the URL, lower-cased.
  std::string Host() const;

 private:
  std::string body_;
  int64_t startMs_ = -1;
  std::string method_;
  std::string url_;
  int status_ = 0;
  std::vector<Header> requestHeaders_;
  std::vector<Header> responseHeaders_;
};

enum class OnloadState { kUnknown, kLoaded, kNotLoaded };

class Input {
 public:
  // Refused after Freeze, for a URL without a scheme and host, and for a URL already added.
  bool AddResource(std::unique_ptr<Resource> resource);
  // Refused unless a resource of that URL was added.
  bool SetPrimaryResourceUrl(const std::string& url);
  void SetOnloadTimeMillis(int64_t ms);
  void SetOnloadState(OnloadState state) { onloadState_ = state; }
  void Freeze() { frozen_ = true; }

  bool frozen() const { return frozen_; }
  const std::vector<std::unique_ptr<Resource>>& resources() const { return resources_; }
  const Resource* primary() const { return primary_; }
  OnloadState onloadState() const { return onloadState_; }
  int64_t onloadMs() const { return onloadMs_; }  // -1 when unknown
  // Whether the resource was requested before onload (true while onload is not known).
  bool RequestedBeforeOnload(const Resource& resource) const;
  uint32_t Capabilities() const;

 private:
  std::vector<std::unique_ptr<Resource>> resources_;
  const Resource* primary_ = nullptr;
  OnloadState onloadState_ = OnloadState::kUnknown;
  int64_t onloadMs_ = -1;
  bool frozen_ = false;
};

// One resource a rule has something to say about.
struct Finding {
  std::string url;
  std::string detail;      // readable text
  int64_t savedBytes = 0;  // what fixing it would save
};

struct RuleResult {
  std::string name;   // stable identifier
  std::string title;  // readable
  int score = 100;    // 0-100
  int64_t consideredBytes = 0;
  int64_t savedBytes = 0;
  int32_t consideredCount = 0;
  int32_t savedRequests = 0;
  std::vector<Finding> findings;
};

struct Results {
  std::vector<RuleResult> rules;
  int score = 100;  // mean of the rule scores
  int32_t resourceCount = 0;
  std::string primaryUrl;
  OnloadState onloadState = OnloadState::kUnknown;
  int64_t onloadMs = -1;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string_view Name() const = 0;
  virtual std::string_view Title() const = 0;
  virtual uint32_t Needs() const = 0;
  // Fills findings, the counts and the savings of `result`; the engine scores it.
  virtual void Evaluate(const Input& input, RuleResult& result) const = 0;
};

using RuleList = std::vector<std::unique_ptr<Rule>>;
RuleList StandardRules();
// Drops the rules that need more than `supplied`.
void RemoveIncompatibleRules(RuleList& rules, uint32_t supplied);

class Engine {
 public:
  explicit Engine(RuleList rules) : rules_(std::move(rules)) {}
  // False for an input that is not frozen. Rules whose needs the input does not meet
  // are left out of the results.
  bool ComputeResults(const Input& input, Results& results) const;

 private:
  RuleList rules_;
};

// "1.5KiB", "230B", "2.1MiB".
std::string FormatBytes(int64_t bytes);
// The results as one JSON object, without line ends.
std::string ResultsToJson(const Results& results);

}  // namespace pagespeed
