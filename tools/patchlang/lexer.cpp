/*
 * Turns patch text into a flat vector of tokens that always ends in one kEnd token, and tracks
 * line and column for each character so that every token and every error carries a location. Run
 * loops by skipping white space and '#' comments, noting the location, and then choosing a token
 * kind from the first character. Numbers pick up a unit written right after them, and strings
 * decode their escapes. The first bad character throws CompileError. ParseInteger reads the number
 * text the lexer keeps, and QuoteBytes writes bytes using only escapes that String reads back.
 */
#include "lexer.h"

#include <cctype>
#include <cstdio>

namespace exemusic::patchlang {

// A location without a file name is shown as "<patch>".
std::string SourceLoc::Text() const {
  return (file ? *file : std::string("<patch>")) + ":" + std::to_string(line) + ":" + std::to_string(col);
}

namespace {

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  Lexer(const std::string& text, const std::string& fileName)
      : s_(text), file_(std::make_shared<const std::string>(fileName)) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    // The three mark bytes are skipped, but the column is left at 1, so locations on the first
    // line ignore them.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;  // a UTF-8 byte order mark
    for (;;) {
      SkipSpace();
      Token t;
      t.loc = Here();
      // Input that is empty or all comments still yields this kEnd token, so the vector is never
      // empty. The parser's Peek relies on that.
      if (i_ >= s_.size()) {
        out.push_back(t);
        return out;
      }
      char c = s_[i_];
      if (IsIdentStart(c)) {
        // The identifier loop stops at '#'. Without the extension below, "C#4" would lex as the
        // identifier "C" followed by a comment. "D#-1" is taken whole as well.
        t.kind = Tok::kIdent;
        while (i_ < s_.size() && IsIdentChar(s_[i_])) t.text += Next();
        // A sharp in a note name (C#4) is part of it, not a comment.
        if (t.text.size() == 1 && t.text[0] >= 'A' && t.text[0] <= 'G' && i_ + 1 < s_.size() && s_[i_] == '#' &&
            (IsDigit(s_[i_ + 1]) || s_[i_ + 1] == '-'))
          while (i_ < s_.size() && (IsIdentChar(s_[i_]) || s_[i_] == '#' || s_[i_] == '-')) t.text += Next();
      } else if (IsDigit(c) || ((c == '-' || c == '+') && StartsNumber(i_ + 1)) || (c == '.' && StartsNumber(i_))) {
        // A sign starts a number only when a digit or ".digit" follows, as in "-.5". A lone '-'
        // falls through to punctuation.
        t.kind = Tok::kNumber;
        t.text = Number();
        // A unit follows its number without a space: 120ms, 2.4kHz, 1/16.
        if (i_ + 1 < s_.size() && s_[i_] == '/' && IsDigit(s_[i_ + 1])) {
          // The unit is either "/" with digits ("1/16" gives text "1" and unit "/16") or a run of
          // letters ("2.4kHz" gives "2.4" and "kHz"). "1/x" takes no unit, and its '/' is then an
          // unexpected character.
          t.unit += Next();
          while (i_ < s_.size() && IsDigit(s_[i_])) t.unit += Next();
        } else {
          while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) t.unit += Next();
        }
      } else if (c == '"') {
        t.kind = Tok::kString;
        t.text = String();
      } else if (c == '.' && i_ + 1 < s_.size() && s_[i_ + 1] == '.') {
        t.kind = Tok::kPunct;
        t.text = "..";
        Next();
        Next();
      } else if (std::string("=(){}[],:.@-").find(c) != std::string::npos) {
        t.kind = Tok::kPunct;
        t.text = std::string(1, Next());
      } else {
        throw CompileError(t.loc, std::string("unexpected character '") + c + "'");
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // This is a reference to the caller's text, so Run must finish while that text lives, as it does
  // inside Lex.
  const std::string& s_;
  std::shared_ptr<const std::string> file_;
  // i_ is a byte index. The line and column count from 1, and the column counts bytes.
  std::size_t i_ = 0;
  int line_ = 1, col_ = 1;

  SourceLoc Here() const { return SourceLoc{file_, line_, col_}; }

  // Next does not check bounds, so each caller first tests i_ against the size.
  char Next() {
    char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return c;
  }

  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // The newline is left for the isspace branch, so the line count still advances.
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') Next();
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        Next();
      } else {
        break;
      }
    }
  }

  // A digit, or a '.' followed by a digit, starts a number at position p.
  bool StartsNumber(std::size_t p) const {
    if (p >= s_.size()) return false;
    if (IsDigit(s_[p])) return true;
    return s_[p] == '.' && p + 1 < s_.size() && IsDigit(s_[p + 1]);
  }

  std::string Number() {
    std::string n;
    // Number is called with a sign only when StartsNumber held after it.
    if (s_[i_] == '-' || s_[i_] == '+') n += Next();
    // A hexadecimal number has no fraction or exponent. "0x" with no digits is returned as it
    // stands, and ParseInteger later rejects it.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      n += Next();
      n += Next();
      while (i_ < s_.size() && HexValue(s_[i_]) >= 0) n += Next();
      return n;
    }
    while (i_ < s_.size() && IsDigit(s_[i_])) n += Next();
    // "0..127" is a range: a '.' followed by another '.' ends the number.
    if (i_ < s_.size() && s_[i_] == '.' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '.')) {
      n += Next();
      while (i_ < s_.size() && IsDigit(s_[i_])) n += Next();
    }
    // The exponent is kept only if digits follow. Otherwise the position is restored, so "2em"
    // gives the number "2" with the unit "em".
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t save = i_;
      int saveLine = line_, saveCol = col_;
      std::string e(1, Next());
      if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) e += Next();
      if (i_ < s_.size() && IsDigit(s_[i_])) {
        while (i_ < s_.size() && IsDigit(s_[i_])) e += Next();
        n += e;
      } else {
        i_ = save;
        line_ = saveLine;
        col_ = saveCol;
      }
    }
    return n;
  }

  std::string String() {
    // Errors about an unclosed string point at its opening quote.
    SourceLoc start = Here();
    Next();  // opening quote
    std::string out;
    for (;;) {
      // A string has to close on the line where it opens.
      if (i_ >= s_.size() || s_[i_] == '\n') throw CompileError(start, "the string is not closed on its line");
      char c = Next();
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) throw CompileError(start, "the string is not closed");
      SourceLoc escLoc = Here();
      char e = Next();
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
          // Exactly two digits are read: "\x41" gives 4*16+1 = 65. "\x4" followed by a non-digit
          // is an error.
          int hi = i_ < s_.size() ? HexValue(s_[i_]) : -1;
          int lo = i_ + 1 < s_.size() ? HexValue(s_[i_ + 1]) : -1;
          if (hi < 0 || lo < 0) throw CompileError(escLoc, "\\x needs two hexadecimal digits");
          Next();
          Next();
          out += static_cast<char>(hi * 16 + lo);
          break;
        }
        default:
          throw CompileError(escLoc, std::string("unknown escape '\\") + e + "' (use \\n \\t \\r \\0 \\\\ \\\" or \\xNN)");
      }
    }
  }
};

}  // namespace

std::vector<Token> Lex(const std::string& text, const std::string& fileName) { return Lexer(text, fileName).Run(); }

// Takes an optional sign and then either 0x hexadecimal or decimal digits. Any other character,
// such as a '.' or an exponent, returns false, so the parser then treats the text as a real
// number. "", "+" and "0x" return false.
bool ParseInteger(const std::string& text, std::int64_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t v = 0;
  bool any = false;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    for (i += 2; i < text.size(); ++i) {
      int h = HexValue(text[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint64_t>(h);
      // The magnitude is checked after each digit against 0xFFFFFFFFFF (40 bits), so v never
      // overflows 64 bits.
      if (v > 0xFFFFFFFFFFull) return false;
      any = true;
    }
  } else {
    for (; i < text.size(); ++i) {
      if (!IsDigit(text[i])) return false;
      v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (v > 0xFFFFFFFFFFull) return false;
      any = true;
    }
  }
  if (!any) return false;
  *value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

std::string QuoteBytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Only printable ASCII is kept as it is. '\r', NUL and bytes from 0x7F up become "\xNN" in
        // upper case, which String decodes back to the same byte.
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        }
    }
  }
  return out + "\"";
}

}  // namespace exemusic::patchlang
