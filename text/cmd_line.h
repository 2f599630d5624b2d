// CmdLine: the process command line of harbord (with "/XCL:" atoms, "@" response files and
// quoting) and the installation's directories derived from where the program lies.
#pragma once

#include <optional>
#include <string>

class CmdLine {
 public:
  // What a CmdLine is built from. The running process supplies these; tests supply their own.
  struct Source {
    std::string commandLine;                      // the whole line, program name first
    std::string programPath;                      // the program's own file
    std::optional<std::string> workingDirectory;  // none when it cannot be read
  };

  // parse == 0: every field empty. Otherwise the running process's command line is read,
  // an "/XCL:" atom followed, the directories derived and the arguments parsed.
  explicit CmdLine(int parse);
  CmdLine(int parse, const Source& source);
  virtual ~CmdLine();
  CmdLine(const CmdLine&) = delete;
  CmdLine& operator=(const CmdLine&) = delete;

  // Handles one item: an option (value null when it has none) or, with the empty name, a
  // positional argument. Returns 1 for an option this class knows, 0 for anything ignored.
  virtual int onOption(const char* name, const char* value);

  // Splits text into options ("/" or "-"), response files ("@") and positional arguments and
  // hands each to onOption. Response files are read and parsed in place.
  void parseArguments(const char* text);

  // Directories end in '/' (the data directory given by "NDP" stays as given). Null when
  // unset. The strings belong to this object.
  const char* currentDirectory() const { return Get(currentDirectory_); }
  const char* programDirectory() const { return Get(programDirectory_); }
  const char* installRoot() const { return Get(installRoot_); }
  const char* dataDirectory() const { return Get(dataDirectory_); }
  const char* logDirectory() const { return Get(logDirectory_); }
  const char* tempDataDirectory() const { return Get(tempDataDirectory_); }
  const char* prodDataDirectory() const { return Get(prodDataDirectory_); }
  const char* argumentText() const { return Get(argumentText_); }

  // The last value of "N", "N2", "N3", "L", "R", "S", "UID", "MN" or "GN" (any case); null
  // when none was given or the name is not one of these.
  const char* optionValue(const char* name) const;
  bool addressGiven() const { return addressGiven_; }
  bool initOption() const { return initOption_; }
  bool managerOption() const { return managerOption_; }
  bool responseFileError() const { return responseFileError_; }

  // Response files may name further response files; nesting deeper than this (a file that
  // names itself, say) is refused as a response-file error. Larger files are refused too.
  static constexpr int kMaxResponseDepth = 16;
  static constexpr size_t kMaxResponseFileSize = 1 << 20;

 private:
  static constexpr int kValueCount = 9;
  static const char* Get(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

  void Construct(const Source& source);
  void ParseAt(const char* text, int depth);
  void ReadResponseFile(const char* name, int depth);

  std::optional<std::string> currentDirectory_;
  std::optional<std::string> programDirectory_;
  std::optional<std::string> installRoot_;
  std::optional<std::string> dataDirectory_;
  std::optional<std::string> logDirectory_;
  std::optional<std::string> tempDataDirectory_;
  std::optional<std::string> prodDataDirectory_;
  std::optional<std::string> argumentText_;
  std::optional<std::string> values_[kValueCount];
  bool addressGiven_ = false;
  bool initOption_ = false;
  bool managerOption_ = false;
  bool responseFileError_ = false;
};
