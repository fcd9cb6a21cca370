/*
 * Strips a JavaScript text in one forward pass with two characters of state: `a_` is the character
 * waiting to be written and `b_` the next meaningful one. `b_` is read through Next, which drops
 * comments, on top of Get, which normalizes control characters and keeps one character of
 * lookahead for Peek. Run chooses one of three Action steps for each pair, and Action copies
 * string and regular expression literals whole when it meets them. Any unterminated literal or
 * comment makes Run fail. Take moves the output out, so it is called once, after a successful Run.
 */
#include "report/jsmin.h"

namespace report {
namespace {

constexpr int kEnd = -1;

class JsMinifier {
 public:
  explicit JsMinifier(std::string_view script) : input_(script) { out_.reserve(script.size()); }

  bool Run() {
    if (input_.substr(0, 3) == "\xEF\xBB\xBF") position_ = 3;  // byte order mark
    // With `a_` seeded as LF, the first real character is judged as if it began a line; for "var
    // x" that LF is itself written, so the output starts with a newline.
    a_ = '\n';
    if (!Action(kReadNext)) return false;
    while (a_ != kEnd) {
      bool ok = true;
      switch (a_) {
        // A space survives only before an identifier character: a_=' ', b_='x' writes it (keeping
        // "var x" apart), while before '=' it is dropped by copying `b_` over it.
        case ' ': ok = Action(IsAlphanumeric(b_) ? kOutputA : kCopyB); break;
        case '\n':
          // A newline is kept before a character that can start a new statement, and a space after
          // a newline is read past.
          switch (b_) {
            case '{':
            case '[':
            case '(':
            case '+':
            case '-':
            case '!':
            case '~': ok = Action(kOutputA); break;
            case ' ': ok = Action(kReadNext); break;
            default: ok = Action(IsAlphanumeric(b_) ? kOutputA : kCopyB);
          }
          break;
        default:
          switch (b_) {
            // Trace of "x = 1": after 'x' the space is kept as `a_`, then overwritten by '=' since
            // '=' is no identifier character; after '=' the space is read past, giving "x=1".
            case ' ': ok = Action(IsAlphanumeric(a_) ? kOutputA : kReadNext); break;
            case '\n':
              // A newline after a closing bracket, '+', '-' or a quote is kept so the line break
              // still separates the statements; after other non-identifier characters it is read
              // past.
              switch (a_) {
                case '}':
                case ']':
                case ')':
                case '+':
                case '-':
                case '"':
                case '\'':
                case '`': ok = Action(kOutputA); break;
                default: ok = Action(IsAlphanumeric(a_) ? kOutputA : kReadNext);
              }
              break;
            default: ok = Action(kOutputA);
          }
      }
      if (!ok) return false;
    }
    return true;
  }

  std::string Take() { return std::move(out_); }

 private:
  // The three steps of the algorithm; each falls through to the next.
  enum Step { kOutputA = 1, kCopyB = 2, kReadNext = 3 };

  // Backslash and every byte above 126 count too, so escapes and non-ASCII bytes in identifiers
  // keep the spaces that separate them.
  static bool IsAlphanumeric(int c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           c == '\\' || c > 126;
  }

  int Peek() {
    lookahead_ = Get();
    return lookahead_;
  }

  // Control characters become spaces, CR becomes LF.
  int Get() {
    int c = lookahead_;
    lookahead_ = kEnd;
    // A character held by Peek is handed out first; the input is read only when the lookahead is
    // empty.
    if (c == kEnd) {
      if (position_ >= input_.size()) return kEnd;
      // Bytes are read as unsigned, so non-ASCII bytes come out above 126 and never collide with
      // kEnd.
      c = static_cast<unsigned char>(input_[position_++]);
    }
    if (c >= ' ' || c == '\n' || c == kEnd) return c;
    if (c == '\r') return '\n';
    return ' ';
  }

  // The next character with comments taken out: a line comment counts as its LF, a
  // block comment as one space. kError marks an unterminated comment.
  static constexpr int kError = -2;
  int Next() {
    const int c = GetSkippingComments();
    // The last two characters handed on decide whether "+ +" keeps its separator.
    y_ = x_;
    x_ = c;
    return c;
  }

  int GetSkippingComments() {
    int c = Get();
    if (c != '/') return c;
    // Peek leaves the character after '/' in lookahead_, so for a plain '/' (division or regex)
    // the next Get returns it unconsumed.
    switch (Peek()) {
      case '/':
        for (;;) {
          c = Get();
          if (c <= '\n') return c;  // LF or the end
        }
      case '*':
        Get();
        while (c != ' ') {
          switch (Get()) {
            case '*':
              if (Peek() == '/') {
                Get();
                c = ' ';
              }
              break;
            case kEnd: return kError;
          }
        }
        return c;
      default: return c;
    }
  }

  void Put(int c) { out_.push_back(static_cast<char>(c)); }

  static bool PrecedesRegex(int c) {
    switch (c) {
      case '(':
      case ',':
      case '=':
      case ':':
      case '[':
      case '!':
      case '&':
      case '|':
      case '?':
      case '+':
      case '-':
      case '~':
      case '*':
      case '/':
      case '{':
      case '}':
      case ';':
      case '\n': return true;
      default: return false;
    }
  }

  static bool IsOperatorThatDoubles(int c) { return c == '+' || c == '-' || c == '*' || c == '/'; }

  // The <= tests rely on the numbering 1, 2, 3: kOutputA also does the move of kCopyB and the read
  // of kReadNext, kCopyB also reads.
  bool Action(int step) {
    if (step <= kOutputA) {
      Put(a_);
      // "a + ++b" and "a - -b" must keep a separator between the operators.
      if ((y_ == '\n' || y_ == ' ') && IsOperatorThatDoubles(a_) && IsOperatorThatDoubles(b_)) {
        // Trace of "a + +b": the space before the second '+' is read past with y_ left as ' ',
        // then a_ and b_ are both '+', so "+ +" is written and the output is "a+ +b".
        Put(y_);
      }
    }
    if (step <= kCopyB) {
      a_ = b_;
      // The literal is copied raw up to the same quote character: `b_` still holds the opening
      // quote as terminator, and the closing quote stays in `a_` for a later kOutputA to write.
      if (a_ == '\'' || a_ == '"' || a_ == '`') {
        for (;;) {
          Put(a_);
          a_ = Get();
          if (a_ == b_) break;
          // A backslash and the character after it are written together, so an escaped quote does
          // not end the literal.
          if (a_ == '\\') {
            Put(a_);
            a_ = Get();
          }
          if (a_ == kEnd) return false;
        }
      }
    }
    b_ = Next();
    if (b_ == kError) return false;
    // A '/' after an operator, opening punctuation or newline starts a regular expression literal;
    // after ')' or an identifier it stays division.
    if (b_ == '/' && PrecedesRegex(a_)) {
      Put(a_);
      if (a_ == '/' || a_ == '*') Put(' ');
      Put(b_);
      for (;;) {
        a_ = Get();
        // Inside a character class a '/' does not end the literal, so the class is copied up to
        // its ']'.
        if (a_ == '[') {
          for (;;) {
            Put(a_);
            a_ = Get();
            if (a_ == ']') break;
            if (a_ == '\\') {
              Put(a_);
              a_ = Get();
            }
            if (a_ == kEnd) return false;
          }
        } else if (a_ == '/') {
          const int following = Peek();
          // A closing '/' followed directly by '/' or '*' makes the whole minification fail.
          if (following == '/' || following == '*') return false;
          break;
        } else if (a_ == '\\') {
          Put(a_);
          a_ = Get();
        }
        if (a_ == kEnd) return false;
        Put(a_);
      }
      b_ = Next();
      if (b_ == kError) return false;
    }
    return true;
  }

  std::string_view input_;
  size_t position_ = 0;
  int lookahead_ = kEnd;
  int a_ = 0;
  int b_ = 0;
  int x_ = kEnd;
  int y_ = kEnd;
  std::string out_;
};

}  // namespace

std::optional<std::string> MinifyJavaScript(std::string_view script) {
  JsMinifier minifier(script);
  // A failed run drops its partial output.
  if (!minifier.Run()) return std::nullopt;
  return minifier.Take();
}

}  // namespace report
