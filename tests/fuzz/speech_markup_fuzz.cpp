// A speech text from outside, translated into the markup the synthesiser reads. The
// translation must always be well-formed: valid UTF-8, only characters XML allows, tags
// that open and close in order inside one <speak> element, quoted attribute values, and
// every '&' the start of a reference to an entity or a character XML allows.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "platform/speech_engine.h"

using namespace exemusic;

namespace {

bool XmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the UTF-8 character at s[i], advancing i; false for a malformed one.
bool NextChar(std::string_view s, std::size_t& i, std::uint32_t* c) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
  std::uint32_t v = extra == 0 ? b : b & (0x3Fu >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return false;
    v = (v << 6) | (t & 0x3Fu);
  }
  static const std::uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
  if (v < kLeast[extra]) return false;  // overlong
  i += 1 + extra;
  *c = v;
  return true;
}

bool IsName(char c) { return (c >= 'a' && c <= 'z') || c == ':'; }

// The length of the reference at s[i] == '&', 0 when it is not a well-formed one.
std::size_t Reference(std::string_view s, std::size_t i) {
  const std::size_t semi = s.find(';', i);
  if (semi == std::string_view::npos) return 0;
  const std::string_view body = s.substr(i + 1, semi - i - 1);
  for (std::string_view name : {"amp", "lt", "gt", "quot", "apos"})
    if (body == name) return semi + 1 - i;
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x';
  std::size_t k = hex ? 2 : 1;
  if (k >= body.size()) return 0;
  std::uint64_t v = 0;
  for (; k < body.size(); ++k) {
    const char c = body[k];
    int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return 0;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (v > 0x10FFFF) return 0;
  }
  return XmlChar(static_cast<std::uint32_t>(v)) ? semi + 1 - i : 0;
}

// Checks the tag at s[i] == '<' and returns the index after it; `open` holds the
// elements still open.
std::size_t Tag(std::string_view s, std::size_t i, std::vector<std::string>& open) {
  ++i;
  const bool closing = i < s.size() && s[i] == '/';
  if (closing) ++i;
  std::string name;
  while (i < s.size() && IsName(s[i])) name += s[i++];
  FUZZ_CHECK(!name.empty());
  for (;;) {
    FUZZ_CHECK(i < s.size());
    if (s[i] == '>') {
      if (closing) {
        FUZZ_CHECK(!open.empty() && open.back() == name);
        open.pop_back();
      } else {
        open.push_back(name);
      }
      return i + 1;
    }
    if (s[i] == '/') {
      FUZZ_CHECK(!closing && i + 1 < s.size() && s[i + 1] == '>');
      return i + 2;
    }
    FUZZ_CHECK(!closing && s[i] == ' ');
    ++i;
    std::string attribute;
    while (i < s.size() && IsName(s[i])) attribute += s[i++];
    FUZZ_CHECK(!attribute.empty() && i + 1 < s.size() && s[i] == '=' && s[i + 1] == '"');
    const std::size_t end = s.find('"', i + 2);
    FUZZ_CHECK(end != std::string_view::npos);
    FUZZ_CHECK(s.substr(i + 2, end - i - 2).find_first_of("<&") == std::string_view::npos);
    i = end + 1;
  }
}

}  // namespace

EXEMUSIC_FUZZ_TARGET(speech_markup) {
  const std::string out = TranslateSpeechMarkup(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view s = out;
  FUZZ_CHECK(s.starts_with("<speak>") && s.ends_with("</speak>"));
  std::vector<std::string> open;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      i = Tag(s, i, open);
      // The root element ends only at the end.
      FUZZ_CHECK(!open.empty() || i == s.size());
      FUZZ_CHECK(open.empty() || open.front() == "speak");
    } else if (s[i] == '&') {
      const std::size_t n = Reference(s, i);
      FUZZ_CHECK(n > 0);
      i += n;
    } else {
      std::uint32_t c = 0;
      FUZZ_CHECK(NextChar(s, i, &c));
      FUZZ_CHECK(XmlChar(c));
    }
  }
  FUZZ_CHECK(open.empty());
}
