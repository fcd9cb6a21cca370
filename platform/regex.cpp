#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <limits>
#include <utility>

namespace platform {
namespace {

// Backtracking steps per match call: ends exponential patterns in milliseconds while
// leaving room for any pattern a person writes for a header or a body.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;
// The clock is read once per this many callouts.
constexpr uint32_t kCalloutsPerClockRead = 1024;

// ECMAScript behaviour: \u escapes, [] and [^] classes, unset back-references match
// empty, $ only at the very end, and '.' stops at CR as well as LF.
constexpr uint32_t kCompileOptions = PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY | PCRE2_AUTO_CALLOUT;

struct Budget {
  std::chrono::steady_clock::time_point deadline;
  uint32_t callouts = 0;
};

int CheckBudget(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<Budget*>(data);
  if (++budget->callouts % kCalloutsPerClockRead == 0 && std::chrono::steady_clock::now() > budget->deadline) {
    return PCRE2_ERROR_CALLOUT;
  }
  return 0;
}

// Match data, limits and JIT stack cannot be shared between threads that match at once.
class Scratch {
 public:
  Scratch()
      : matchData_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        jitStack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, kMatchLimit);
      pcre2_set_depth_limit(context_, kMatchLimit);
      pcre2_set_heap_limit(context_, kHeapLimitKiB);
      if (jitStack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jitStack_);
    }
  }
  ~Scratch() {
    pcre2_jit_stack_free(jitStack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(matchData_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return matchData_ != nullptr && context_ != nullptr; }
  pcre2_match_data* matchData() { return matchData_; }
  pcre2_match_context* ContextFor(Budget* budget) {
    pcre2_set_callout(context_, CheckBudget, budget);
    return context_;
  }

 private:
  pcre2_match_data* matchData_;
  pcre2_match_context* context_;
  pcre2_jit_stack* jitStack_;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

PCRE2_SPTR Subject(std::string_view text) {
  static const char kEmpty[1] = {0};
  return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : kEmpty);
}

}  // namespace

struct Regex::Code {
  pcre2_code* compiled = nullptr;
};

Regex::Regex(std::string_view pattern, Scope scope) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return;
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  uint32_t options = kCompileOptions;
  if (scope == Scope::kWholeText) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* compiled = pcre2_compile(Subject(pattern), pattern.size(), options, &error, &errorOffset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) return;
  // Without JIT (unsupported pattern or platform) the interpreter runs under the same limits.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  code_ = new Code{compiled};
}

Regex::~Regex() {
  if (code_ != nullptr) pcre2_code_free(code_->compiled);
  delete code_;
}

Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    Regex dropped(std::move(*this));
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

bool Regex::Matches(std::string_view text, std::chrono::milliseconds budget) const {
  if (code_ == nullptr) return false;
  Scratch& scratch = ThreadScratch();
  if (!scratch.ok()) return false;
  Budget limit{std::chrono::steady_clock::now() + budget};
  int rc =
      pcre2_match(code_->compiled, Subject(text), text.size(), 0, 0, scratch.matchData(), scratch.ContextFor(&limit));
  return rc >= 0;
}

Regex::Found Regex::FindAll(std::string_view text, std::chrono::milliseconds budget) const {
  Found found;
  if (code_ == nullptr) return found;
  Scratch& scratch = ThreadScratch();
  if (!scratch.ok()) {
    found.complete = false;
    return found;
  }
  Budget limit{std::chrono::steady_clock::now() + budget};
  pcre2_match_context* context = scratch.ContextFor(&limit);
  PCRE2_SPTR subject = Subject(text);
  size_t position = 0;
  uint32_t options = 0;
  while (position <= text.size()) {
    int rc = pcre2_match(code_->compiled, subject, text.size(), position, options, scratch.matchData(), context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(scratch.matchData());
    // A negative code is a limit or the budget; \K inside an assertion can put the
    // start after the end, which has no sensible next position.
    if (rc < 0 || range[0] > range[1] || found.count == std::numeric_limits<int32_t>::max()) {
      found.complete = false;
      break;
    }
    if (found.count == 0) found.first.assign(text.substr(range[0], range[1] - range[0]));
    ++found.count;
    // After an empty match the next one may start at the same place only if it is not empty.
    options = range[0] == range[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
    position = range[1];
  }
  return found;
}

}  // namespace platform
