// CmdLine: reading the command line, following "/XCL:" atoms, tokenising options with their
// quoting, reading response files, and deriving the installation's directories.
#include "text/cmd_line.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/atoms.h"
#include "platform/process_command_line.h"
#include "platform/process_info.h"

namespace {

// The options that only keep their last value, in the order of CmdLine::values_.
constexpr const char* kValueNames[] = {"N", "N2", "N3", "L", "R", "S", "UID", "MN", "GN"};
// Values of these name the node's address.
constexpr int kAddressValueCount = 3;

bool IsSpace(char c) {
  return plat::IsCommandLineSpace(c);
}

// '\' still separates directories in paths that were written the other way.
bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

void EnsureSeparator(std::string* dir) {
  if (dir->empty() || !IsSeparator(dir->back())) *dir += '/';
}

// The command line that an "/XCL:<atom>" inside it stands for: the atom's name when the
// number (read like atol) is an atom that has one; otherwise the line itself. Numbers that
// do not fit an atom are refused rather than cut down to another atom's number.
std::string FollowAtom(const std::string& line) {
  size_t at = line.find("/XCL:");
  if (at == std::string::npos) return line;
  const char* p = line.c_str() + at + 5;
  while (IsSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint32_t number = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && number <= 0xFFFF) {
    number = number * 10 + static_cast<uint32_t>(*p++ - '0');
  }
  if (negative || number == 0 || number > 0xFFFF) return line;
  std::string name;
  if (!plat::GlobalGetAtomName(static_cast<uint16_t>(number), &name)) return line;
  return name;
}

// The command line after the program name, leading space included. A quoted program name
// without its closing quote leaves no arguments.
std::string ArgumentsOf(const std::string& line) {
  size_t from;
  if (!line.empty() && line[0] == '"') {
    size_t close = line.find('"', 1);
    from = close == std::string::npos ? line.size() : close + 1;
  } else {
    size_t space = line.find(' ');
    from = space == std::string::npos ? line.size() : space;
  }
  return line.substr(from);
}

// The parent of a program directory, ending in a separator: "/opt/h/bin/" gives "/opt/h/".
std::string ParentDirectory(std::string dir) {
  if (!dir.empty() && IsSeparator(dir.back())) dir.pop_back();
  size_t sep = dir.find_last_of("/\\");
  dir.erase(sep == std::string::npos ? 0 : sep + 1);
  EnsureSeparator(&dir);
  return dir;
}

}  // namespace

CmdLine::CmdLine(int parse) {
  if (!parse) return;
  Source source;
  source.commandLine = plat::CommandLine();
  source.programPath = plat::ProgramPath();
  std::string cwd;
  if (plat::CurrentDirectory(&cwd)) source.workingDirectory = cwd;
  Construct(source);
}

CmdLine::CmdLine(int parse, const Source& source) {
  if (parse) Construct(source);
}

CmdLine::~CmdLine() = default;

void CmdLine::Construct(const Source& source) {
  if (source.workingDirectory) {
    currentDirectory_ = *source.workingDirectory;
    EnsureSeparator(&*currentDirectory_);
  }
  std::string line = FollowAtom(source.commandLine);

  size_t sep = source.programPath.find_last_of("/\\");
  if (sep != std::string::npos) {
    programDirectory_ = source.programPath.substr(0, sep + 1);
  } else {
    programDirectory_ = currentDirectory_;
  }
  if (programDirectory_) {
    installRoot_ = ParentDirectory(*programDirectory_);
    dataDirectory_ = *installRoot_ + "data/";
    logDirectory_ = *installRoot_ + "log/";
    tempDataDirectory_ = *installRoot_ + "tempdata/";
    prodDataDirectory_ = *installRoot_ + "proddata/";
  }

  argumentText_ = ArgumentsOf(line);
  parseArguments(argumentText_->c_str());
}

const char* CmdLine::optionValue(const char* name) const {
  if (!name) return nullptr;
  for (int i = 0; i < kValueCount; ++i) {
    if (strcasecmp(name, kValueNames[i]) == 0) return Get(values_[i]);
  }
  return nullptr;
}

int CmdLine::onOption(const char* name, const char* value) {
  if (!name) return 0;
  if (strcasecmp(name, "INIT") == 0) {
    initOption_ = true;
    return 1;
  }
  if (strcasecmp(name, "MANAGER") == 0) {
    managerOption_ = true;
    return 1;
  }
  if (!value) return 0;
  if (strcasecmp(name, "NDP") == 0) {
    dataDirectory_ = value;
    return 1;
  }
  for (int i = 0; i < kValueCount; ++i) {
    if (strcasecmp(name, kValueNames[i]) != 0) continue;
    std::string v = value;
    if (i < kAddressValueCount) {
      addressGiven_ = true;
      // An IPX address is written network.node; a ':' in that place is taken as the '.'.
      if (v.size() > 13 && strncasecmp(v.c_str(), "IPX", 3) == 0 && v[13] == ':') v[13] = '.';
    }
    values_[i] = std::move(v);
    return 1;
  }
  return 0;
}

void CmdLine::parseArguments(const char* text) {
  if (text) ParseAt(text, 0);
}

void CmdLine::ParseAt(const char* text, int depth) {
  std::string token;
  token.reserve(strlen(text));
  const char* p = text;
  for (;;) {
    while (IsSpace(*p)) ++p;
    if (!*p) return;
    plat::CommandWordKind kind = plat::TakeCommandWordKind(&p);
    // An unclosed quote runs to the end of the text; what was read still counts.
    (void)plat::CollectCommandToken(&p, kind, &token);
    switch (kind) {
      case plat::CommandWordKind::kOption: {
        size_t colon = token.find(':');
        if (colon == std::string::npos) {
          onOption(token.c_str(), nullptr);
        } else {
          std::string name = token.substr(0, colon);
          onOption(name.c_str(), token.c_str() + colon + 1);
        }
        break;
      }
      case plat::CommandWordKind::kResponseFile:
        ReadResponseFile(token.c_str(), depth + 1);
        break;
      case plat::CommandWordKind::kPositional:
        onOption("", token.c_str());
        break;
    }
  }
}

void CmdLine::ReadResponseFile(const char* name, int depth) {
  FILE* file = depth <= kMaxResponseDepth ? fopen(name, "rbe") : nullptr;
  if (!file) {
    responseFileError_ = true;
    return;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  bool tooLarge = false;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (text.size() + n > kMaxResponseFileSize) {
      tooLarge = true;
      break;
    }
    text.append(chunk, n);
  }
  bool readError = ferror(file) != 0;
  fclose(file);
  if (tooLarge || readError) {
    responseFileError_ = true;
    return;
  }
  // The file is text: it ends at its first NUL, and its line structure means nothing.
  text.resize(strnlen(text.c_str(), text.size()));
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  ParseAt(text.c_str(), depth);
}
