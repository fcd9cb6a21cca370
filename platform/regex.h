#pragma once
// Regular expressions for user-supplied patterns (header filters, block entries, custom
// rules): PCRE2 with ECMAScript-compatible options, case-insensitive, JIT-compiled once.
// Every search is bounded by a match limit and a time budget, so a pathological pattern
// on a large body ends and reports what it found so far. An invalid pattern matches
// nothing. Texts are 8-bit; case folding covers ASCII letters.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Regex {
 public:
  enum class Scope {
    kAnywhere,   // a match may start and end anywhere in the text
    kWholeText,  // the match must cover the whole text
  };
  static constexpr std::chrono::milliseconds kDefaultBudget{250};

  explicit Regex(std::string_view pattern, Scope scope = Scope::kAnywhere);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool IsValid() const { return code_ != nullptr; }

  // True when the pattern matches (anywhere or the whole text, by scope).
  bool Matches(std::string_view text, std::chrono::milliseconds budget = kDefaultBudget) const;

  struct Found {
    int32_t count = 0;     // non-overlapping matches
    std::string first;     // text of the first match
    bool complete = true;  // false when a limit or the budget cut the search short
  };
  // All non-overlapping matches, left to right.
  Found FindAll(std::string_view text, std::chrono::milliseconds budget = kDefaultBudget) const;

 private:
  struct Code;
  Code* code_ = nullptr;
};

}  // namespace platform
