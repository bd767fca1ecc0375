// Tokens of the patch language. Comments run from '#' to the end of the line; line breaks
// are ordinary white space.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace exemusic::patchlang {

struct SourceLoc {
  std::shared_ptr<const std::string> file;  // shared by every token of one file
  int line = 0;
  int col = 0;
  std::string Text() const;  // "file:line:col"
};

// The first error met; compiling stops there.
struct CompileError : std::runtime_error {
  SourceLoc loc;
  CompileError(SourceLoc where, const std::string& message) : std::runtime_error(message), loc(std::move(where)) {}
  std::string Text() const { return loc.Text() + ": " + what(); }
};

enum class Tok { kIdent, kNumber, kString, kPunct, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, punctuation ("=", "..", "@", ...), number as written, or decoded string
  std::string unit;  // numbers: the unit written right after it ("ms", "kHz", "/16"), if any
  SourceLoc loc;
  bool Is(const char* punct) const { return kind == Tok::kPunct && text == punct; }
  bool IsWord(const char* word) const { return kind == Tok::kIdent && text == word; }
};

std::vector<Token> Lex(const std::string& text, const std::string& fileName);

// Numbers as the language writes them: decimal or 0x hexadecimal integers, with a sign.
bool ParseInteger(const std::string& text, std::int64_t* value);

// Quotes bytes as a string literal the lexer reads back to the same bytes.
std::string QuoteBytes(const std::string& bytes);

}  // namespace exemusic::patchlang
