#include "speech_engine.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>
#include <xmmintrin.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace exemusic {

// ---------------------------------------------------------------- markup translation

namespace {

struct Attribute {
  std::string name;
  std::string value;
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  bool closing = false;
  bool empty = false;  // <name ... />
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ':' || c == '.';
}

std::string LowerName(std::string_view s, std::size_t& i) {
  std::string name;
  if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '.')) return name;  // not a name start
  while (i < s.size() && IsNameChar(s[i])) name += Lower(s[i++]);
  return name;
}

// Parses the inside of <...>; false when it is not a tag.
bool ParseTag(std::string_view s, Tag* tag) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '/') {
    tag->closing = true;
    ++i;
  }
  tag->name = LowerName(s, i);
  if (tag->name.empty()) return false;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) return true;
    if (s[i] == '/') {
      tag->empty = true;
      return true;
    }
    Attribute a;
    a.name = LowerName(s, i);
    if (a.name.empty()) return false;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote) a.value += s[i++];
        ++i;
      } else {
        while (i < s.size() && !IsSpace(s[i]) && s[i] != '/') a.value += s[i++];
      }
    }
    tag->attributes.push_back(std::move(a));
  }
}

const std::string* Find(const Tag& tag, const char* name) {
  for (const Attribute& a : tag.attributes)
    if (a.name == name) return &a.value;
  return nullptr;
}

// A signed decimal number, clamped to lo..hi; false when there is none.
bool Number(const std::string* text, int lo, int hi, int* out) {
  if (!text) return false;
  std::size_t i = 0;
  while (i < text->size() && IsSpace((*text)[i])) ++i;
  bool negative = false;
  if (i < text->size() && ((*text)[i] == '-' || (*text)[i] == '+')) negative = (*text)[i++] == '-';
  if (i >= text->size() || (*text)[i] < '0' || (*text)[i] > '9') return false;
  long v = 0;
  while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9') {
    v = v * 10 + ((*text)[i++] - '0');
    if (v > 1000000) v = 1000000;
  }
  if (negative) v = -v;
  *out = static_cast<int>(v < lo ? lo : (v > hi ? hi : v));
  return true;
}

// Windows language identifiers of the common voices, as language tags.
const char* LanguageOf(const std::string* langid) {
  if (!langid) return nullptr;
  unsigned long id = 0;
  std::size_t i = 0;
  for (; i < langid->size() && i < 8; ++i) {
    const char c = Lower((*langid)[i]);
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) break;  // a list such as "409;9" names its first choice first
    id = id * 16 + static_cast<unsigned long>(digit);
  }
  if (i == 0) return nullptr;
  static const struct {
    unsigned long id;
    const char* tag;
  } kLanguages[] = {
      {0x409, "en-us"}, {0x809, "en-gb"}, {0x407, "de"},    {0x40C, "fr"}, {0x410, "it"}, {0x40A, "es"},
      {0xC0A, "es"},    {0x416, "pt-br"}, {0x816, "pt"},    {0x413, "nl"}, {0x41D, "sv"}, {0x406, "da"},
      {0x414, "nb"},    {0x40B, "fi"},    {0x415, "pl"},    {0x419, "ru"}, {0x405, "cs"}, {0x40E, "hu"},
      {0x408, "el"},    {0x41F, "tr"},    {0x411, "ja"},    {0x412, "ko"}, {0x804, "cmn"},
  };
  for (const auto& l : kLanguages)
    if (l.id == id) return l.tag;
  return nullptr;
}

// Speaking rates -10..10 as percentages: each step is a tenth of the way to three times
// (or a third of) the normal rate.
constexpr int kRatePercent[21] = {33,  37,  42,  46,  52,  58,  64,  72,  80,  90, 100,
                                  112, 125, 139, 155, 173, 193, 216, 241, 269, 300};

struct Mapped {
  std::string open;
  std::string close;
};

// The SSML for one opening (or empty) tag; both strings are empty for a dropped tag.
Mapped MapTag(const Tag& tag) {
  int v = 0;
  if (tag.name == "lang") {
    if (const char* lang = LanguageOf(Find(tag, "langid")))
      return {std::string("<voice xml:lang=\"") + lang + "\">", "</voice>"};
  } else if (tag.name == "silence") {
    if (Number(Find(tag, "msec"), 0, 1000000, &v)) return {"<break time=\"" + std::to_string(v) + "ms\"/>", ""};
  } else if (tag.name == "emph") {
    return {"<emphasis>", "</emphasis>"};
  } else if (tag.name == "rate") {
    const std::string* speed = Find(tag, "absspeed");
    if (!speed) speed = Find(tag, "speed");
    if (Number(speed, -10, 10, &v))
      return {"<prosody rate=\"" + std::to_string(kRatePercent[v + 10]) + "%\">", "</prosody>"};
  } else if (tag.name == "pitch") {
    const std::string* middle = Find(tag, "absmiddle");
    if (!middle) middle = Find(tag, "middle");
    // One step of pitch is taken as a semitone.
    if (Number(middle, -10, 10, &v))
      return {std::string("<prosody pitch=\"") + (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v) + "st\">",
              "</prosody>"};
  } else if (tag.name == "volume") {
    if (Number(Find(tag, "level"), 0, 100, &v))
      return {"<prosody volume=\"" + std::to_string(v) + "%\">", "</prosody>"};
  }
  return {};
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Windows-1252's characters at 0x80..0x9F; the five unassigned bytes keep their value.
constexpr unsigned short kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

int HexDigit(char c) {
  const char l = Lower(c);
  return l >= 'a' ? l - 'a' + 10 : l - '0';
}

// Length of a character or entity reference at s[i] == '&', 0 when there is none.
std::size_t EntityLength(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && s[j] == 'x';  // XML writes no upper-case X here
    if (hex) ++j;
    const std::size_t digits = j;
    unsigned long code = 0;
    while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : (s[j] >= '0' && s[j] <= '9'))) {
      if (j - digits < 7) code = code * (hex ? 16 : 10) + static_cast<unsigned long>(HexDigit(s[j]));
      ++j;
    }
    if (j == digits || j - digits > 6) return 0;
    // A reference to a character XML forbids (a control character, a surrogate, past
    // U+10FFFF) would make the whole text unreadable to the synthesiser: it stays text.
    const bool xmlChar = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!xmlChar) return 0;
  } else {
    static const char* const kNames[] = {"amp", "lt", "gt", "quot", "apos"};
    bool known = false;
    for (const char* name : kNames) {
      const std::size_t n = std::strlen(name);
      if (s.substr(j, n) == name) {
        j += n;
        known = true;
        break;
      }
    }
    if (!known) return 0;
  }
  return j < s.size() && s[j] == ';' ? j + 1 - i : 0;
}

class Translator {
 public:
  std::string Run(std::string_view s) {
    out_ = "<speak>";
    scopes_.push_back(Scope{});
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '<') {
        i = Markup(s, i);
      } else if (c == '&') {
        const std::size_t n = EntityLength(s, i);
        if (n) {
          out_.append(s.substr(i, n));
          i += n;
        } else {
          out_ += "&amp;";
          ++i;
        }
      } else {
        Text(static_cast<unsigned char>(c));
        ++i;
      }
    }
    while (!scopes_.empty()) CloseScope();
    out_ += "</speak>";
    return out_;
  }

 private:
  struct Scope {
    std::string name;                 // the element this scope belongs to; "" for the text itself
    std::string close;                // its own SSML end tag
    std::vector<std::string> pending; // end tags of the empty tags inside it, in order
  };

  void Text(unsigned char c) {
    if (c == '>') {
      out_ += "&gt;";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out_ += ' ';
    } else if (c >= 0x80 && c < 0xA0) {
      AppendUtf8(out_, kCp1252High[c - 0x80]);
    } else {
      AppendUtf8(out_, c);
    }
  }

  // Handles markup at s[i] == '<' and returns the index after it.
  std::size_t Markup(std::string_view s, std::size_t i) {
    if (s.substr(i, 4) == "<!--") {
      const std::size_t end = s.find("-->", i + 4);
      return end == std::string_view::npos ? s.size() : end + 3;
    }
    // Find the end, skipping quoted attribute values.
    std::size_t j = i + 1;
    char quote = 0;
    for (; j < s.size(); ++j) {
      if (quote) {
        if (s[j] == quote) quote = 0;
      } else if (s[j] == '"' || s[j] == '\'') {
        quote = s[j];
      } else if (s[j] == '>' || s[j] == '<') {
        break;
      }
    }
    const bool declaration = i + 1 < s.size() && (s[i + 1] == '?' || s[i + 1] == '!');
    Tag tag;
    if (j >= s.size() || s[j] != '>' || (!declaration && !ParseTag(s.substr(i + 1, j - i - 1), &tag))) {
      out_ += "&lt;";  // a lone '<' is text
      return i + 1;
    }
    if (!declaration) Element(tag);
    return j + 1;
  }

  void Element(const Tag& tag) {
    if (tag.closing) {
      for (std::size_t k = scopes_.size(); k-- > 1;) {
        if (scopes_[k].name != tag.name) continue;
        while (scopes_.size() > k) CloseScope();
        break;
      }
      return;
    }
    Mapped m = MapTag(tag);
    out_ += m.open;
    if (tag.empty) {
      if (!m.close.empty()) scopes_.back().pending.push_back(std::move(m.close));
    } else {
      scopes_.push_back(Scope{tag.name, std::move(m.close), {}});
    }
  }

  void CloseScope() {
    Scope& s = scopes_.back();
    for (std::size_t k = s.pending.size(); k-- > 0;) out_ += s.pending[k];
    out_ += s.close;
    scopes_.pop_back();
  }

  std::string out_;
  std::vector<Scope> scopes_;
};

}  // namespace

std::string TranslateSpeechMarkup(std::string_view text) { return Translator().Run(text); }

// ---------------------------------------------------------------- espeak-ng

namespace {

constexpr unsigned kDefaultFloatMode = 0x1F80;  // round to nearest, no flushing, exceptions masked
constexpr double kOutputRate = 44100.0;

int Collect(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<std::vector<short>*>(events ? events->user_data : nullptr);
  if (out && wav && count > 0) out->insert(out->end(), wav, wav + count);
  return 0;
}

class EspeakSynth final : public SpeechSynth {
 public:
  bool Speak(std::string_view text, std::vector<std::uint8_t>* pcm) override {
    const std::string ssml = TranslateSpeechMarkup(text);
    std::lock_guard<std::mutex> lock(mutex_);
    // The synthesiser's output depends on what it spoke before in the process: a text is
    // spoken once and its first sound kept, so that every engine of a process (a player's
    // jumps and reloads) gets the sound a fresh process gets.
    auto known = spoken_.find(ssml);
    if (known == spoken_.end()) {
      std::vector<std::uint8_t> fresh;
      if (!SpeakInDefaultMode(this, ssml, &fresh)) return false;
      known = spoken_.emplace(ssml, std::move(fresh)).first;
    }
    pcm->insert(pcm->end(), known->second.begin(), known->second.end());
    return true;
  }

 private:
  // The synthesiser and the resampler expect the usual floating-point mode, not the
  // render thread's: their output then does not depend on the thread that asks.
  __attribute__((noinline)) static bool SpeakInDefaultMode(EspeakSynth* self, const std::string& ssml,
                                                           std::vector<std::uint8_t>* pcm) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(kDefaultFloatMode);
    const bool ok = self->SpeakLocked(ssml, pcm);
    _mm_setcsr(saved);
    return ok;
  }

  // Initialising twice in one process hangs the synthesiser: it is set up once, here.
  bool Start() {
    if (started_) return rate_ > 0;
    started_ = true;
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (rate <= 0) return false;
    espeak_SetSynthCallback(Collect);
    if (espeak_SetVoiceByName("en-us") != EE_OK) return false;
    rate_ = rate;
    return true;
  }

  __attribute__((noinline)) bool SpeakLocked(const std::string& ssml, std::vector<std::uint8_t>* pcm) {
    if (!Start()) return false;
    // Every text starts from the same voice, whatever the one before switched to.
    if (espeak_SetVoiceByName("en-us") != EE_OK) return false;
    std::vector<short> spoken;
    espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakSSML, nullptr,
                 &spoken);
    std::vector<short> resampled;
    const std::vector<short>* out = &spoken;
    if (rate_ != 44100 && !spoken.empty()) {
      const std::size_t room = spoken.size() * 44100u / static_cast<unsigned>(rate_) + 64;
      resampled.resize(room);
      soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
      io.flags |= SOXR_NO_DITHER;  // dithering draws from a random seed
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      std::size_t done = 0;
      if (soxr_oneshot(rate_, kOutputRate, 1, spoken.data(), spoken.size(), nullptr, resampled.data(), room, &done,
                       &io, &quality, nullptr))
        done = 0;
      resampled.resize(done);
      out = &resampled;
    }
    const std::size_t at = pcm->size();
    pcm->resize(at + out->size() * 2);
    for (std::size_t i = 0; i < out->size(); ++i) {
      const auto v = static_cast<std::uint16_t>((*out)[i]);
      (*pcm)[at + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      (*pcm)[at + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> spoken_;
  bool started_ = false;
  int rate_ = 0;  // the synthesiser's own rate; 0 when it or its voice is missing
};

}  // namespace

SpeechSynth* SystemSpeech() {
  static EspeakSynth synth;
  return &synth;
}

}  // namespace exemusic
