// The command-line dialect: cutting a line into words and writing words back as a line. CmdLine
// reads its options with the same tokenizer, so a started program reads what was written.
#include "platform/process_command_line.h"

#include <cctype>

namespace plat {
namespace {

bool StartsAnOption(char c) {
  return c == '/' || c == '-';
}

// Whether a token of this kind must be quoted to come back unchanged.
bool NeedsQuotes(CommandWordKind kind, const std::string& token) {
  if (kind == CommandWordKind::kPositional && token.empty()) return true;
  bool inValue = false;
  for (char c : token) {
    if (c == '"' || IsCommandLineSpace(c)) return true;
    if (kind == CommandWordKind::kOption && !inValue && StartsAnOption(c)) return true;
    if (c == ':') inValue = true;
  }
  return false;
}

void AppendQuoted(const std::string& token, std::string* line) {
  *line += '"';
  for (char c : token) {
    if (c == '"') *line += '"';
    *line += c;
  }
  *line += '"';
}

// Unquoted, a program name ends at its first blank, and white space before it is skipped.
bool ProgramNeedsQuotes(const std::string& name) {
  return name.empty() || name[0] == '"' || IsCommandLineSpace(name[0]) ||
         name.find(' ') != std::string::npos;
}

void AppendProgramName(const std::string& name, std::string* line) {
  if (!ProgramNeedsQuotes(name)) {
    *line += name;
    return;
  }
  *line += '"';
  for (char c : name) {
    if (c != '"') *line += c;
  }
  *line += '"';
}

}  // namespace

bool IsCommandLineSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

CommandWordKind TakeCommandWordKind(const char** p) {
  char first = **p;
  if (StartsAnOption(first)) {
    ++*p;
    return CommandWordKind::kOption;
  }
  if (first == '@') {
    ++*p;
    return CommandWordKind::kResponseFile;
  }
  return CommandWordKind::kPositional;
}

// Once an option's ':' is seen the rest is its value, where '/' and '-' are ordinary
// characters, because values are paths here ("/NDP:/var/lib/harbor/").
bool CollectCommandToken(const char** p, CommandWordKind kind, std::string* token) {
  const char* s = *p;
  bool quoted = false;
  bool inValue = false;
  token->clear();
  while (*s) {
    char c = *s;
    if (c == '"') {
      if (quoted && s[1] == '"') {
        *token += '"';
        s += 2;
      } else {
        quoted = !quoted;
        ++s;
      }
      continue;
    }
    if (!quoted && IsCommandLineSpace(c)) break;
    if (!quoted && kind == CommandWordKind::kOption && !inValue && StartsAnOption(c)) break;
    if (c == ':') inValue = true;
    *token += c;
    ++s;
  }
  *p = s;
  return !quoted;
}

bool SplitCommandLine(const char* commandLine, std::vector<std::string>* words) {
  if (!commandLine || !words) return false;
  words->clear();
  const char* p = commandLine;
  while (IsCommandLineSpace(*p)) ++p;
  std::string word;
  if (*p == '"') {
    const char* close = p + 1;
    while (*close && *close != '"') ++close;
    if (!*close) return false;
    word.assign(p + 1, close);
    p = close + 1;
  } else {
    const char* end = p;
    while (*end && *end != ' ') ++end;
    word.assign(p, end);
    p = end;
  }
  if (word.empty()) return false;
  words->push_back(word);
  std::string token;
  for (;;) {
    while (IsCommandLineSpace(*p)) ++p;
    if (!*p) return true;
    const char* start = p;
    CommandWordKind kind = TakeCommandWordKind(&p);
    if (!CollectCommandToken(&p, kind, &token)) return false;
    word.assign(start, kind == CommandWordKind::kPositional ? 0 : 1);
    words->push_back(word + token);
  }
}

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  if (words.empty()) return line;
  AppendProgramName(words[0], &line);
  for (size_t i = 1; i < words.size(); ++i) {
    line += ' ';
    const char* p = words[i].c_str();
    CommandWordKind kind = TakeCommandWordKind(&p);
    line.append(words[i].c_str(), p);
    std::string token(p);
    if (NeedsQuotes(kind, token)) {
      AppendQuoted(token, &line);
    } else {
      line += token;
    }
  }
  return line;
}

}  // namespace plat
