// The patch language's grammar, statement by statement (LANGUAGE.md explains it):
//
//   include "file.patch"                       text of another file, read once
//   const NAME = VALUE                         a name for a constant value
//   constants { VALUE  NAME = VALUE  (L, R) }  the constant table, in this order
//   define NAME(P, ...) { STATEMENTS }         a reusable block; P is replaced by the argument
//   use NAME(ARG, ...) [as PREFIX]             the block's statements, here
//   template NAME { STATEMENTS }               voice nodes: built anew for every note
//   template NAME = MACRO(ARG, ...)            a template made of one block
//   channel N [as NAME] { ITEMS }              signal:, volume:, voices:, list:, output:, nodes
//   pattern [NAME] [loop N] { STEPS }          an arpeggiator pattern
//   data OWNER "bytes" [pad N]                 a node's data block, as bytes
//   text OWNER "text" | text OWNER file "f"    a node's data block: the text and a NUL
//   sample SLOT "file.wav"                     a recording, GSM-encoded from the WAV file
//   sample SLOT rate R byteRate B gsm "BASE64" [pad N]
//   [@WORD] NAME = TYPE(INPUTS) [{ FIELDS }]   a node (root = ... is the node at word 0)
//   [@WORD] words { N N ... }                  raw words of the graph region
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "engine/song.h"
#include "platform/files.h"
#include "program.h"
#include "tools/songfolder/song_paths.h"
#include "types.h"
#include "wav_gsm.h"

namespace exemusic::patchlang {

namespace {

namespace fs = std::filesystem;

// A block made with define. body holds the tokens between its braces, without those braces.
struct Macro {
  std::vector<std::string> params;
  std::vector<Token> body;
  SourceLoc loc;
};

// Copied, never shared: each nested block, template or channel changes its own copy, and the outer
// context is left as it was.
struct Context {
  std::string scope;         // prefix of the names declared here
  bool voice = false;        // inside a template
  std::string templateName;
  int channel = -1;          // inside a channel block
  int depth = 0;             // macro expansion depth
};

// One per top-level parse. The sub-parsers made for includes and for block uses all write into
// this program and see the same blocks and included files.
struct Shared {
  Program program;
  std::map<std::string, Macro> macros;
  std::set<std::string> included;
  const SongPaths* paths = nullptr;  // null: the folder could not be opened, see pathsError
  std::string pathsError;
};

std::string Join(const std::string& scope, const std::string& name) {
  return scope.empty() ? name : scope + "." + name;
}

// A failure becomes a CompileError at from, with the reason from ReadWholeFile.
std::string ReadText(const std::string& path, const SourceLoc& from, const char* what) {
  std::string text, why;
  if (!ReadWholeFile(path, &text, &why))
    throw CompileError(from, std::string("cannot read the ") + what + " '" + path + "' (" + why + ")");
  return text;
}

// Gathers six bits per character and emits a byte whenever eight are ready. Four characters give 3
// bytes, and three characters give 2 bytes with 2 bits dropped. Only '=' may follow the first '='.
// Any other character, white space included, makes the whole input invalid.
bool DecodeBase64(const std::string& text, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    int v = value(text[i]);
    if (v < 0) return false;
    // acc keeps shifting and its high bits fall off the 32-bit value, but only the lowest bits+8
    // are read, so the wrap does no harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  return true;
}

class Parser {
 public:
  // Each parser owns its own token vector. The one for an include or a block use reads only those
  // tokens but adds to the shared program.
  Parser(Shared& shared, std::vector<Token> tokens) : s_(shared), p_(shared.program), t_(std::move(tokens)) {}

  // With untilBrace set, the '}' is left unread for the caller to Take. Reaching the file's end
  // first is an error.
  void Statements(const Context& ctx, bool untilBrace) {
    for (;;) {
      if (untilBrace && Peek().Is("}")) return;
      if (Peek().kind == Tok::kEnd) {
        if (untilBrace) throw CompileError(Peek().loc, "a '}' is missing before the end of the file");
        return;
      }
      Statement(ctx);
    }
  }

 private:
  Shared& s_;
  Program& p_;
  std::vector<Token> t_;
  std::size_t i_ = 0;

  // ---- tokens ----
  const Token& Peek(std::size_t ahead = 0) const {
    // Looking past the end gives the last token, which is the kEnd from Lex or the one Expand
    // appends. This needs t_ to be non-empty.
    std::size_t k = std::min(i_ + ahead, t_.size() - 1);
    return t_[k];
  }
  // Take never moves past the last token, so at the end it keeps returning kEnd.
  const Token& Take() {
    const Token& t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  [[noreturn]] void Fail(const Token& at, const std::string& message) { throw CompileError(at.loc, message); }
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd: return "the end of the file";
      case Tok::kString: return "a string";
      default: return "'" + t.text + t.unit + "'";
    }
  }
  void Expect(const char* punct, const char* what) {
    if (!Peek().Is(punct)) Fail(Peek(), std::string("expected '") + punct + "' " + what + ", found " + Describe(Peek()));
    Take();
  }
  bool Accept(const char* punct) {
    if (!Peek().Is(punct)) return false;
    Take();
    return true;
  }
  const Token& Ident(const char* what) {
    if (Peek().kind != Tok::kIdent) Fail(Peek(), std::string("expected ") + what + ", found " + Describe(Peek()));
    return Take();
  }
  const Token& String(const char* what) {
    if (Peek().kind != Tok::kString) Fail(Peek(), std::string("expected ") + what + " in quotes, found " + Describe(Peek()));
    return Take();
  }
  // A unit or a non-integer is rejected. The range is checked before Take, so the error points at
  // the token, as in "@70000".
  std::int64_t Integer(const char* what, std::int64_t lo, std::int64_t hi) {
    const Token& t = Peek();
    std::int64_t v = 0;
    if (t.kind != Tok::kNumber || !t.unit.empty() || !ParseInteger(t.text, &v))
      Fail(t, std::string("expected ") + what + " (a whole number), found " + Describe(t));
    if (v < lo || v > hi)
      Fail(t, std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + t.text);
    Take();
    return v;
  }

  // ---- statements ----
  void Statement(const Context& ctx) {
    // '@WORD' can come only before a node or a words statement.
    const Token& t = Peek();
    if (t.Is("@")) {
      Take();
      std::uint32_t at = static_cast<std::uint32_t>(Integer("a word index", 0, 65535));
      if (Peek().IsWord("words")) return Words(at);
      const Token& name = Ident("a node name after the word index");
      Expect("=", "after the node name");
      DeclareNode(ctx, name, at);
      return;
    }
    if (t.kind != Tok::kIdent) Fail(t, "expected a statement, found " + Describe(t));
    // This test comes before the statement words, so "NAME = ..." declares a node even when NAME
    // is, say, "include".
    if (Peek(1).Is("=")) {
      const Token& name = Take();
      Take();
      DeclareNode(ctx, name, std::nullopt);
      return;
    }
    const std::string& w = t.text;
    if (w == "include") return Include(ctx);
    if (w == "const") return Const();
    if (w == "constants") return Constants();
    if (w == "define") return Define();
    if (w == "use") return Use(ctx);
    if (w == "template") return Template(ctx);
    if (w == "channel") return Channel(ctx);
    if (w == "pattern") return Pattern();
    if (w == "data" || w == "text") return Data(ctx);
    if (w == "sample") return Sample();
    if (w == "words") return Words(std::nullopt);
    Fail(t, "unknown statement '" + w + "' (a node is declared as NAME = TYPE(...))");
  }

  // The file a name written in the patch stands for, under the song's rule for files;
  // *realPath is its resolved path, one per file however it is named.
  std::string Named(const std::string& name, const SourceLoc& at, SongFileUse use, std::string* realPath = nullptr) {
    // Without a song folder, every statement that names a file fails with the saved reason.
    if (!s_.paths)
      throw CompileError(at, "cannot read the " + std::string(SongFileUseName(use)) + " '" + name + "': " + s_.pathsError);
    std::string real, shown, why;
    if (!s_.paths->Resolve(name, at.file ? *at.file : std::string(), use, &real, &shown, &why))
      throw CompileError(at, why);
    // Each resolved file goes into the program's file list once, whatever name reached it.
    if (std::find(s_.program.files.begin(), s_.program.files.end(), real) == s_.program.files.end())
      s_.program.files.push_back(real);
    if (realPath) *realPath = real;
    return shown;
  }

  std::string ReadNamed(const std::string& name, const SourceLoc& at, SongFileUse use) {
    return ReadText(Named(name, at, use), at, SongFileUseName(use));
  }

  // Files are deduplicated by their resolved path, which comes back in key, while the shown path
  // is what gets read and lexed. The key is recorded before parsing, so a file that includes
  // itself is skipped. The sub-parser gets this context, so an include inside a template adds
  // voice nodes to it.
  void Include(const Context& ctx) {
    Take();
    const Token& file = String("the file to include");
    std::string key;
    const std::string path = Named(file.text, file.loc, SongFileUse::kInclude, &key);
    if (!s_.included.insert(key).second) return;  // every file is read once
    std::string text = ReadText(path, file.loc, "included file");
    Parser sub(s_, Lex(text, path));
    sub.Statements(ctx, false);
  }

  // The value is parsed before the duplicate test, and a duplicate is reported at its name.
  void Const() {
    Take();
    const Token& name = Ident("the constant's name");
    Expect("=", "after the constant's name");
    ConstantEntry c = Literal("a value for the constant");
    c.name = name.text;
    c.loc = name.loc;
    if (p_.aliases.count(name.text)) Fail(name, "the constant '" + name.text + "' is declared twice");
    p_.aliases[name.text] = c;
  }

  void Constants() {
    const Token& kw = Take();
    // Only a table that already has entries makes a second one an error. An empty "constants {}"
    // does not.
    if (!p_.constants.empty()) Fail(kw, "the constant table is given twice");
    Expect("{", "to open the constant table");
    while (!Accept("}")) {
      ConstantEntry c;
      if (Peek().kind == Tok::kIdent && Peek(1).Is("=")) {
        const Token& name = Take();
        Take();
        c = Literal("a constant value");
        c.name = name.text;
        c.loc = name.loc;
      } else {
        c = Literal("a constant value");
      }
      p_.constants.push_back(c);
      // Commas between entries are optional.
      Accept(",");
    }
  }

  // The body is stored as tokens and expanded only at each use. It is found by name at use time,
  // so a block has to be defined before its first use.
  void Define() {
    Take();
    const Token& name = Ident("the block's name");
    if (s_.macros.count(name.text)) Fail(name, "the block '" + name.text + "' is defined twice");
    Macro m;
    m.loc = name.loc;
    Expect("(", "before the block's parameters");
    while (!Accept(")")) {
      m.params.push_back(Ident("a parameter name").text);
      if (!Peek().Is(")")) Expect(",", "between parameters");
    }
    Expect("{", "to open the block");
    // Counting depth keeps the inner braces, such as those of a template or a node's fields,
    // inside the body.
    int depth = 1;
    for (;;) {
      const Token& b = Peek();
      if (b.kind == Tok::kEnd) Fail(name, "the block '" + name.text + "' is not closed");
      if (b.Is("{")) ++depth;
      if (b.Is("}") && --depth == 0) break;
      m.body.push_back(Take());
    }
    Take();
    s_.macros[name.text] = std::move(m);
  }

  // use NAME(ARGS) [as PREFIX], or after "template X =" with the template's context.
  void Use(const Context& ctx) {
    Take();
    Expand(ctx, true);
  }

  // The arguments are split at commas outside any parentheses or braces, so "f(a, g(b, c))" has
  // two arguments. Each argument is a token list that replaces its parameter word by word. An
  // empty argument, as in "f(,x)", is an error.
  void Expand(const Context& ctx, bool allowPrefix) {
    const Token& name = Ident("the name of a block made with define");
    auto it = s_.macros.find(name.text);
    if (it == s_.macros.end()) Fail(name, "no block named '" + name.text + "' is defined (define it before its use)");
    const Macro& m = it->second;
    std::vector<std::vector<Token>> args;
    Expect("(", "before the block's arguments");
    if (!Peek().Is(")")) {
      for (;;) {
        std::vector<Token> arg;
        int depth = 0;
        while (depth > 0 || !(Peek().Is(",") || Peek().Is(")"))) {
          const Token& a = Peek();
          if (a.kind == Tok::kEnd) Fail(name, "the arguments of '" + name.text + "' are not closed");
          if (a.Is("(") || a.Is("{")) ++depth;
          if (a.Is(")") || a.Is("}")) --depth;
          arg.push_back(Take());
        }
        if (arg.empty()) Fail(Peek(), "an argument is missing");
        args.push_back(std::move(arg));
        if (Accept(")")) break;
        Expect(",", "between arguments");
      }
    } else {
      Take();
    }
    if (args.size() != m.params.size())
      Fail(name, "'" + name.text + "' takes " + std::to_string(m.params.size()) + " arguments, not " +
                     std::to_string(args.size()));
    // "as P" joins P onto the scope, so a name n declared inside the block becomes P.n. After
    // "template X =" no prefix is read.
    Context inner = ctx;
    if (allowPrefix && Peek().IsWord("as")) {
      Take();
      inner.scope = Join(ctx.scope, Ident("a prefix for the block's names").text);
    }
    // Thirty-two nested uses are allowed and the next one fails. This also stops a block that uses
    // itself.
    if (ctx.depth >= 32) Fail(name, "blocks are used inside each other more than 32 levels deep");
    inner.depth = ctx.depth + 1;
    std::vector<Token> body;
    for (std::size_t k = 0; k < m.body.size(); ++k) {
      const Token& b = m.body[k];
      // An identifier followed by ':' is a role, field or channel item, and one after '.' is the
      // later part of a dotted name. Neither is replaced, so "p.x" keeps its x even when x is a
      // parameter.
      bool isName = b.kind == Tok::kIdent && !(k + 1 < m.body.size() && m.body[k + 1].Is(":")) &&
                    !(k > 0 && m.body[k - 1].Is("."));
      std::size_t param = m.params.size();
      if (isName)
        for (std::size_t j = 0; j < m.params.size(); ++j)
          if (m.params[j] == b.text) param = j;
      if (param < m.params.size())
        body.insert(body.end(), args[param].begin(), args[param].end());
      else
        body.push_back(b);
    }
    // The appended kEnd carries the use's location, so errors at the end of the expanded body
    // point at the use.
    Token end;
    end.loc = name.loc;
    body.push_back(end);
    Parser sub(s_, std::move(body));
    sub.Statements(inner, false);
  }

  void Template(const Context& ctx) {
    const Token& kw = Take();
    if (ctx.voice) Fail(kw, "a template cannot be declared inside another template");
    const Token& name = Ident("the template's name");
    std::string full = Join(ctx.scope, name.text);
    if (p_.names.count(full)) Fail(name, "'" + full + "' is already the name of a node");
    // Reopening an existing template adds to it. Its location stays that of the first block.
    p_.templates[full];  // a template may be written in several blocks
    if (!p_.templateLocs.count(full)) p_.templateLocs[full] = name.loc;
    Context inner = ctx;
    // Names declared inside become TEMPLATE.name, and the nodes built from them are voice nodes.
    inner.scope = full;
    inner.voice = true;
    inner.templateName = full;
    if (Accept("=")) {
      Expand(inner, false);
      return;
    }
    Expect("{", "to open the template");
    Statements(inner, true);
    // Consumes the '}' that Statements left.
    Take();
  }

  void Channel(const Context& ctx) {
    const Token& kw = Take();
    // Only nesting inside a template or channel is refused, so a channel inside a block used at
    // the top level is allowed.
    if (ctx.voice || ctx.channel >= 0) Fail(kw, "a channel is declared at the top level, not inside a template or channel");
    int c = static_cast<int>(Integer("a channel number", 0, 15));
    ChannelDecl& ch = p_.channels[c];
    if (ch.declared) Fail(kw, "channel " + std::to_string(c) + " is declared twice");
    ch.declared = true;
    ch.loc = kw.loc;
    if (Peek().IsWord("as")) {
      Take();
      ch.name = Join(ctx.scope, Ident("a name for the channel").text);
    }
    Context inner = ctx;
    inner.channel = c;
    Expect("{", "to open the channel");
    while (!Accept("}")) {
      const Token& t = Peek();
      // An item is an identifier followed by ':'. Anything else is parsed as a statement with the
      // channel in its context.
      if (t.kind == Tok::kIdent && Peek(1).Is(":")) {
        Take();
        Take();
        if (t.text == "signal") {
          // The items' expressions use the outer context, not inner. The VoiceManager
          // automatically added in DeclareNode therefore covers only managers declared as
          // statements in the block, and an inline manager in "voices:" is added here.
          ch.signal = Expression(ctx, "the channel's signal");
        } else if (t.text == "volume") {
          ch.volume = Expression(ctx, "the channel's volume");
        } else if (t.text == "voices") {
          do ch.managers.push_back(Expression(ctx, "a voice manager"));
          while (Accept(","));
        } else if (t.text == "list") {
          ch.listType = Ident("the type of the channel's list node").text;
          if (Peek().Is("{")) ch.listAttrs = Attrs();
        } else if (t.text == "output") {
          ch.outAttrs = Attrs();
        } else {
          Fail(t, "unknown channel item '" + t.text + "' (signal, volume, voices, list or output)");
        }
        continue;
      }
      if (t.kind == Tok::kEnd) Fail(kw, "channel " + std::to_string(c) + " is not closed");
      Statement(inner);
    }
  }

  void Pattern() {
    const Token& kw = Take();
    PatternDecl pat;
    pat.loc = kw.loc;
    // Any identifier other than "loop" is taken as the pattern's name.
    if (Peek().kind == Tok::kIdent && !Peek().IsWord("loop")) pat.name = Take().text;
    if (Peek().IsWord("loop")) {
      Take();
      pat.loop = static_cast<std::uint16_t>(Integer("the loop step", 0, 65535));
    }
    Expect("{", "to open the pattern's steps");
    Steps(pat, true);
    // Duplicates are checked only after the steps are read, and only named patterns can clash.
    for (const PatternDecl& other : p_.patterns)
      if (!pat.name.empty() && other.name == pat.name) Fail(kw, "the pattern '" + pat.name + "' is declared twice");
    p_.patterns.push_back(std::move(pat));
  }

  // play OFFSET LENGTH VELOCITY | rest LENGTH [OFFSET] | empty | word N | repeat N { STEPS }
  void Steps(PatternDecl& pat, bool top) {
    while (!Accept("}")) {
      const Token& t = Ident("a step (play, rest, empty, word or repeat)");
      if (t.text == "repeat") {
        std::int64_t n = Integer("the repeat count", 1, 32);
        Expect("{", "to open the repeated steps");
        std::size_t start = pat.steps.size();
        Steps(pat, false);
        // The steps of the repeated block are already added once, so n-1 more copies follow.
        std::vector<std::uint16_t> once(pat.steps.begin() + static_cast<std::ptrdiff_t>(start), pat.steps.end());
        for (std::int64_t k = 1; k < n; ++k) pat.steps.insert(pat.steps.end(), once.begin(), once.end());
      } else if (t.text == "play") {
        std::uint16_t offset = Offset();
        std::uint16_t length = StepLength();
        std::uint16_t velocity = static_cast<std::uint16_t>(Integer("the step's velocity", 1, 255));
        pat.steps.push_back(static_cast<std::uint16_t>(offset | (length << 6) | (velocity << 8)));
      } else if (t.text == "rest") {
        std::uint16_t length = StepLength();
        // Without an offset a rest uses 32, which is 0 semitones. Its velocity byte is 0.
        std::uint16_t offset = Peek().kind == Tok::kNumber ? Offset() : 32;
        std::uint16_t word = static_cast<std::uint16_t>(offset | (length << 6));
        // "rest 0 -32" encodes offset 0 and length 0, which would be the same word as "empty".
        if (word == 0) Fail(t, "this rest is the empty step; write 'empty'");
        pat.steps.push_back(word);
      } else if (t.text == "empty") {
        pat.steps.push_back(0);
      } else if (t.text == "word") {
        pat.steps.push_back(static_cast<std::uint16_t>(Integer("a step word", 0, 65535)));
      } else {
        Fail(t, "unknown step '" + t.text + "' (play, rest, empty, word or repeat)");
      }
      Accept(",");
      // The limit is checked after every step, including one that a repeat expanded, so an
      // overflow is reported at that step.
      if (pat.steps.size() > 32) Fail(t, "a pattern holds at most 32 steps");
    }
    (void)top;
  }

  // Maps -32..31 onto the 6-bit field 0..63.
  std::uint16_t Offset() { return static_cast<std::uint16_t>(Integer("a note offset in semitones", -32, 31) + 32); }

  std::uint16_t StepLength() {
    const Token& t = Peek();
    if (t.kind == Tok::kIdent) {
      auto v = EnumValueOf(kStepLengths, t.text);
      if (!v) Fail(t, "unknown step length '" + t.text + "' (third, half, twoThirds or whole)");
      Take();
      return static_cast<std::uint16_t>(*v);
    }
    return static_cast<std::uint16_t>(Integer("a step length", 0, 3));
  }

  // The owner may be a name, a word index or an inline node. For text, the NUL is appended before
  // the 65535-byte limit is checked, so the limit counts it.
  void Data(const Context& ctx) {
    const Token& kw = Take();
    DataDecl d;
    d.loc = kw.loc;
    d.owner = Expression(ctx, "the node that owns the data");
    if (kw.text == "text") {
      if (Peek().IsWord("file")) {
        Take();
        const Token& f = String("the text file");
        d.bytes = ReadNamed(f.text, f.loc, SongFileUse::kText);
      } else {
        d.bytes = String("the text").text;
      }
      d.bytes.push_back('\0');
    } else {
      d.bytes = String("the data's bytes").text;
      if (Peek().IsWord("pad")) {
        Take();
        d.pad = static_cast<std::uint8_t>(Integer("the pad byte", 0, 255));
      }
    }
    if (d.bytes.size() > 65535) Fail(kw, "a data block holds at most 65535 bytes");
    p_.data.push_back(std::move(d));
  }

  void Sample() {
    const Token& kw = Take();
    SampleDecl smp;
    smp.loc = kw.loc;
    std::int64_t slot = Integer("a sample slot", 0, 65535);
    if (slot == 0xDEAD) Fail(kw, "slot 57005 (0xDEAD) would end the sample list");
    smp.slot = static_cast<std::uint16_t>(slot);
    // Either a WAV file, resolved under the song's rule and encoded now, or the stored record,
    // whose keywords must come in the order rate, byteRate, gsm.
    if (Peek().kind == Tok::kString) {
      const Token& f = Take();
      std::string path = Named(f.text, f.loc, SongFileUse::kRecording);
      std::string error;
      GsmRecording rec;
      if (!EncodeWavFile(path, &rec, &error)) Fail(f, error);
      smp.rate = rec.sampleRate;
      smp.byteRate = rec.byteRate;
      smp.gsm = std::move(rec.bytes);
    } else {
      auto word = [&](const char* w) {
        if (!Peek().IsWord(w)) Fail(Peek(), std::string("expected '") + w + "' in the sample record, found " + Describe(Peek()));
        Take();
      };
      word("rate");
      smp.rate = static_cast<std::uint32_t>(Integer("the sample rate", 0, 0xFFFFFFFF));
      word("byteRate");
      smp.byteRate = static_cast<std::uint32_t>(Integer("the GSM byte rate", 0, 0xFFFFFFFF));
      word("gsm");
      const Token& data = String("the GSM bytes in base64");
      if (!DecodeBase64(data.text, &smp.gsm)) Fail(data, "the GSM bytes are not valid base64");
      if (Peek().IsWord("pad")) {
        Take();
        smp.pad = static_cast<std::uint8_t>(Integer("the pad byte", 0, 255));
      }
    }
    p_.samples.push_back(std::move(smp));
  }

  void Words(std::optional<std::uint32_t> at) {
    const Token& kw = Take();
    RawWords r;
    r.at = at;
    r.loc = kw.loc;
    Expect("{", "to open the words");
    while (!Accept("}")) {
      r.words.push_back(static_cast<std::uint16_t>(Integer("a 16-bit word", 0, 65535)));
      Accept(",");
    }
    p_.raw.push_back(std::move(r));
    // The layout keeps raw words and nodes in the order they are written, and each raw entry is
    // referred to by its index in p_.raw.
    p_.layout.push_back({true, static_cast<int>(p_.raw.size() - 1)});
  }

  // ---- nodes ----
  void DeclareNode(const Context& ctx, const Token& name, std::optional<std::uint32_t> at) {
    std::string full = Join(ctx.scope, name.text);
    bool isRoot = full == "root";
    if (isRoot && ctx.voice) Fail(name, "the root is a load-time node; declare it outside templates");
    if (p_.names.count(full)) Fail(name, "'" + full + "' is declared twice");
    if (p_.templates.count(full)) Fail(name, "'" + full + "' is already the name of a template");
    int index = NewNode(ctx, full, false, name.loc);
    p_.names[full] = index;
    // The root does not enter the layout, because it is fixed at word 0.
    if (isRoot) {
      if (at && *at != 0) Fail(name, "the root always stands at word 0");
      p_.nodes[index].fixed = NodeDecl::kRoot;
      p_.root = index;
    } else {
      p_.nodes[index].at = at;
      p_.layout.push_back({false, index});
    }
    NodeBody(ctx, index);
    // A VoiceManager declared directly in a channel block becomes one of that channel's managers.
    // One declared inside a template there is a voice node and is left out.
    if (ctx.channel >= 0 && !ctx.voice && p_.nodes[index].typeName == "VoiceManager") {
      Expr e;
      e.kind = Expr::kInline;
      e.node = index;
      e.loc = name.loc;
      p_.channels[ctx.channel].managers.push_back(e);
    }
  }

  // Nodes outside templates are load-time nodes. Only named voice nodes join their template's
  // list, not anonymous inline ones.
  int NewNode(const Context& ctx, const std::string& name, bool anonymous, const SourceLoc& loc) {
    NodeDecl n;
    n.name = name;
    n.anonymous = anonymous;
    n.loadTime = !ctx.voice;
    n.templateName = ctx.templateName;
    n.loc = loc;
    p_.nodes.push_back(std::move(n));
    int index = static_cast<int>(p_.nodes.size() - 1);
    if (ctx.voice && !anonymous) p_.templates[ctx.templateName].push_back(index);
    return index;
  }

  // TYPE(ARGS) [{ FIELDS }] for the node just made.
  void NodeBody(const Context& ctx, int index) {
    const Token& type = Ident("a node type");
    p_.nodes[index].typeName = type.text;
    p_.nodes[index].typeLoc = type.loc;
    Expect("(", "after the node type");
    int k = 0;
    while (!Accept(")")) {
      // A bare "channels" input stands for the sixteen names ch0 to ch15. They are resolved later,
      // and Finish defines them.
      if (Peek().IsWord("channels") && (Peek(1).Is(",") || Peek(1).Is(")"))) {
        // The sixteen channel outputs, as inputs in channel order.
        const Token& t = Take();
        for (int c = 0; c < kChannels; ++c) {
          Arg a;
          a.loc = t.loc;
          a.expr.kind = Expr::kName;
          a.expr.name = "ch" + std::to_string(c);
          a.expr.loc = t.loc;
          p_.nodes[index].args.push_back(std::move(a));
          ++k;
        }
        if (!Peek().Is(")")) Expect(",", "between inputs");
        continue;
      }
      Arg a;
      a.loc = Peek().loc;
      if (Peek().kind == Tok::kIdent && Peek(1).Is(":")) {
        a.role = Take().text;
        Take();
      }
      // An inline input is named after its parent and its role or position. The position also
      // counts the sixteen from "channels", so "mix = Mix(channels, Osc())" names the oscillator
      // "mix.16".
      std::string childName = p_.nodes[index].name + "." + (a.role.empty() ? std::to_string(k) : a.role);
      a.expr = Expression(ctx, "an input", childName);
      p_.nodes[index].args.push_back(std::move(a));
      ++k;
      if (!Peek().Is(")")) Expect(",", "between inputs");
    }
    if (Peek().Is("{")) {
      std::vector<Attr> attrs = Attrs();
      for (Attr& a : attrs) {
        // The text and textFile fields do not stay on the node. Each becomes a data block owned by
        // it, ending in a NUL.
        if (a.name == "text" || a.name == "textFile") {
          if (a.value.kind != AttrValue::kString) Fail(Token{Tok::kIdent, a.name, "", a.loc}, a.name + " needs a string");
          DataDecl d;
          d.loc = a.loc;
          d.owner.kind = Expr::kInline;
          d.owner.node = index;
          d.bytes = a.name == "text" ? a.value.text
                                      : ReadNamed(a.value.text, a.value.loc, SongFileUse::kText);
          d.bytes.push_back('\0');
          if (d.bytes.size() > 65535) throw CompileError(a.loc, "a data block holds at most 65535 bytes");
          p_.data.push_back(std::move(d));
        } else {
          p_.nodes[index].attrs.push_back(std::move(a));
        }
      }
    }
  }

  std::vector<Attr> Attrs() {
    Expect("{", "to open the fields");
    std::vector<Attr> out;
    while (!Accept("}")) {
      const Token& name = Ident("a field name");
      Attr a;
      a.name = name.text;
      a.loc = name.loc;
      // A field without ':' keeps the value's default kind.
      if (Accept(":")) {
        const Token& v = Peek();
        a.value.loc = v.loc;
        if (v.kind == Tok::kNumber) {
          if (!v.unit.empty() || !ParseInteger(v.text, &a.value.number))
            Fail(v, "a field value is a whole number, not " + v.text + v.unit);
          Take();
          a.value.kind = AttrValue::kNumber;
          if (Accept("..")) {
            const Token& hi = Peek();
            if (hi.kind != Tok::kNumber || !ParseInteger(hi.text, &a.value.high))
              Fail(hi, "expected the upper end of the range, found " + Describe(hi));
            Take();
            a.value.kind = AttrValue::kRange;
          }
        } else if (v.kind == Tok::kIdent) {
          a.value.kind = AttrValue::kName;
          a.value.text = Take().text;
        } else if (v.kind == Tok::kString) {
          a.value.kind = AttrValue::kString;
          a.value.text = Take().text;
        } else {
          Fail(v, "expected a value for the field '" + a.name + "', found " + Describe(v));
        }
      }
      out.push_back(std::move(a));
      // Commas between fields are optional.
      Accept(",");
    }
    return out;
  }

  // The order of the tests matters. An identifier that ParseNoteName accepts, and that is not
  // followed by '(' or '.', is taken as a note, never as a name. A number with a unit is a
  // quantity to be interpreted later, and a bare number is a mono constant.
  Expr Expression(const Context& ctx, const char* what, const std::string& inlineName = "") {
    const Token& t = Peek();
    Expr e;
    e.loc = t.loc;
    if (t.Is("@")) {
      Take();
      e.kind = Expr::kWord;
      e.word = static_cast<std::uint32_t>(Integer("a word index", 0, 65535));
      return e;
    }
    if (t.Is("(")) {
      ConstantEntry c = Literal(what);
      e.kind = Expr::kStereo;
      e.left = c.left;
      e.right = c.right;
      return e;
    }
    if (t.kind == Tok::kNumber && !t.unit.empty()) {
      e.kind = Expr::kMono;
      try {
        e.quantity = ParseQuantity(t.text + t.unit);
      } catch (const std::invalid_argument& err) {
        Fail(t, err.what());
      }
      Take();
      return e;
    }
    if (t.kind == Tok::kIdent && !Peek(1).Is("(") && !Peek(1).Is(".")) {
      if (std::optional<int> note = ParseNoteName(t.text)) {
        e.kind = Expr::kMono;
        e.quantity = Quantity{"note", static_cast<double>(*note)};
        Take();
        return e;
      }
    }
    if (t.kind == Tok::kNumber || t.Is("-") || t.IsWord("inf") || (t.IsWord("f32") && Peek(1).Is("("))) {
      ConstantEntry c = Literal(what);
      e.kind = Expr::kMono;
      e.left = e.right = c.left;
      return e;
    }
    if (t.kind == Tok::kIdent && Peek(1).Is("(")) {
      e.kind = Expr::kInline;
      // The inline node enters the layout before its body is parsed, so it comes ahead of its own
      // inline inputs.
      e.node = NewNode(ctx, inlineName.empty() ? "(" + t.text + ")" : inlineName, true, t.loc);
      p_.layout.push_back({false, e.node});
      NodeBody(ctx, e.node);
      return e;
    }
    if (t.kind == Tok::kIdent) {
      e.kind = Expr::kName;
      e.scope = ctx.scope;
      e.name = Take().text;
      // A dotted name is gathered whole. The scope is kept so the name can be resolved from where
      // it was written.
      while (Peek().Is(".") && Peek(1).kind == Tok::kIdent) {
        Take();
        e.name += "." + Take().text;
      }
      return e;
    }
    Fail(t, std::string("expected ") + what + ", found " + Describe(t));
  }

  float Scalar(const char* what) {
    const Token& t = Peek();
    // f32(BITS) gives the exact bit pattern of a single, for values that no decimal writes back
    // exactly.
    if (t.IsWord("f32")) {
      Take();
      Expect("(", "before the single's bits");
      std::uint32_t bits = static_cast<std::uint32_t>(Integer("the single's 32 bits", 0, 0xFFFFFFFF));
      Expect(")", "after the single's bits");
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    bool negative = false;
    // The lexer joins '-' with a following number, so '-' stands alone here only before inf or
    // before something that fails below.
    if (t.Is("-") && Peek(1).IsWord("inf")) {
      Take();
      negative = true;
    }
    if (Peek().IsWord("inf")) {
      Take();
      return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (t.kind != Tok::kNumber) Fail(t, std::string("expected ") + what + ", found " + Describe(t));
    if (!t.unit.empty()) Fail(t, "a value with a unit is written only as a node's input, where its meaning is known");
    std::int64_t whole = 0;
    float value;
    // An integer up to 40 bits becomes the nearest single. "-0" is kept as -0.0, because
    // ParseInteger drops the sign.
    if (ParseInteger(t.text, &whole)) {
      value = static_cast<float>(whole);
      if (whole == 0 && t.text[0] == '-') value = -0.0f;
    } else {
      errno = 0;
      char* end = nullptr;
      value = std::strtof(t.text.c_str(), &end);
      // The whole text has to be a real number, so "0x" fails here.
      if (end != t.text.c_str() + t.text.size()) Fail(t, "'" + t.text + "' is not a number");
      // Only overflow to infinity is refused. A value that underflows toward zero is accepted as
      // strtof returns it.
      if (errno == ERANGE && std::isinf(value)) Fail(t, t.text + " is too large for a single; write inf if that is meant");
    }
    Take();
    return value;
  }

  ConstantEntry Literal(const char* what) {
    ConstantEntry c;
    c.loc = Peek().loc;
    if (Accept("(")) {
      c.stereo = true;
      c.left = Scalar("the left lane's value");
      Expect(",", "between the two lanes");
      c.right = Scalar("the right lane's value");
      Expect(")", "after the right lane's value");
    } else {
      // A single value fills both lanes and leaves stereo false.
      c.left = c.right = Scalar(what);
    }
    return c;
  }
};

// Every one of the sixteen channels, declared or not, gets an output node and a list node. Both
// nodes are named by the channel's name, or chN without one, and chN always refers to them too.
void Finish(Program& p, const std::string& fileName) {
  SourceLoc start{std::make_shared<const std::string>(fileName), 1, 1};
  if (p.root < 0) throw CompileError(start, "the patch has no root; declare it as root = TYPE(...)");
  for (int c = 0; c < 16; ++c) {
    ChannelDecl& ch = p.channels[c];
    SourceLoc loc = ch.declared ? ch.loc : start;
    const std::string fixedName = "ch" + std::to_string(c);
    std::string name = ch.name.empty() ? fixedName : ch.name;
    // A user node may not take any of these names. The message says "list" for a name ending in
    // ".list".
    for (const std::string& n : {name, name + ".list", fixedName, fixedName + ".list"})
      if (p.names.count(n))
        throw CompileError(p.nodes[p.names[n]].loc, "'" + n + "' is the name of channel " + std::to_string(c) +
                                                         "'s " + (n.size() > 5 && n.substr(n.size() - 5) == ".list" ? "list" : "output"));
    NodeDecl out;
    out.name = name;
    out.typeName = "ChannelOut";
    out.typeLoc = loc;
    out.fixed = NodeDecl::kChannelOut;
    out.channel = c;
    out.loc = loc;
    out.attrs = ch.outAttrs;
    Arg signal;
    signal.loc = loc;
    // Without a signal item the output reads its own list node. Without a volume item the volume
    // is the mono constant 1.0.
    if (ch.signal) {
      signal.expr = *ch.signal;
    } else {
      signal.expr.kind = Expr::kName;
      signal.expr.name = name + ".list";
      signal.expr.loc = loc;
    }
    Arg volume;
    volume.loc = loc;
    if (ch.volume) {
      volume.expr = *ch.volume;
    } else {
      volume.expr.kind = Expr::kMono;
      volume.expr.left = volume.expr.right = 1.0f;
      volume.expr.loc = loc;
    }
    out.args = {signal, volume};
    p.nodes.push_back(out);
    p.names[name] = p.names[fixedName] = static_cast<int>(p.nodes.size() - 1);

    NodeDecl list;
    list.name = name + ".list";
    // Without a list item the type name stays as ChannelDecl leaves it.
    list.typeName = ch.listType;
    list.typeLoc = loc;
    list.fixed = NodeDecl::kChannelList;
    list.channel = c;
    list.loc = loc;
    list.attrs = ch.listAttrs;
    for (const Expr& m : ch.managers) list.args.push_back(Arg{"", m, m.loc});
    p.nodes.push_back(list);
    p.names[list.name] = p.names[fixedName + ".list"] = static_cast<int>(p.nodes.size() - 1);
  }
}

}  // namespace

namespace {

Program Parse(const std::string& text, const std::string& path, bool fromDisk, const SongPaths* paths,
              const std::string& pathsError) {
  Shared shared;
  shared.paths = paths;
  shared.pathsError = pathsError;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  // The top file counts as included under its canonical path, or as given when that fails, so an
  // include resolving to the same key is skipped.
  shared.included.insert(ec ? path : canonical.string());
  // Text not read from disk is not added to the program's file list.
  if (fromDisk) shared.program.files.push_back(ec ? path : canonical.string());
  Parser parser(shared, Lex(text, path));
  parser.Statements(Context{}, false);
  Finish(shared.program, path);
  return std::move(shared.program);
}

std::string ReadPatch(const std::string& path) {
  SourceLoc from{std::make_shared<const std::string>(path), 1, 1};
  return ReadText(path, from, "patch file");
}

// A patch on its own is a song whose folder is the patch's own.
Program ParseAlone(const std::string& text, const std::string& path, bool fromDisk) {
  SongPaths paths;
  std::string error;
  const std::string folder = fs::path(path).parent_path().string();
  // A path without a folder means the current folder. If the folder cannot be opened, parsing
  // still goes on, and only statements that name files fail, with this error.
  const bool opened = paths.Open(folder.empty() ? "." : folder, "", &error);
  return Parse(text, path, fromDisk, opened ? &paths : nullptr, error);
}

}  // namespace

Program ParseText(const std::string& text, const std::string& path) { return ParseAlone(text, path, false); }

Program ParseFile(const std::string& path) { return ParseAlone(ReadPatch(path), path, true); }

Program ParseFile(const std::string& path, const SongPaths& paths) {
  return Parse(ReadPatch(path), path, true, &paths, "");
}

}  // namespace exemusic::patchlang
