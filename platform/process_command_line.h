// The one command-line dialect of this system, both ways: how a line is cut into words, and how
// an argument vector is written back as a line that cuts into the same words.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The dialect. White space separates words. A word's first character decides its kind: '/'
// or '-' an option, '@' a response file, anything else a positional word (to which that
// character belongs). A double quote switches quoting on or off and is dropped; inside quotes
// two double quotes give one. Outside quotes an option's name (the part before its first ':')
// also ends at '/' or '-', which starts the next option: "/INIT/MANAGER" is two options.
// The program name, first on a line, is simpler: either everything up to the first blank, or
// a double quote, the name, and the next double quote.
enum class CommandWordKind { kOption, kResponseFile, kPositional };

// White space as the dialect sees it.
bool IsCommandLineSpace(char c);

// The kind that a word starting at *p has; for an option or a response file *p is moved past
// its '/', '-' or '@', which is not part of the token.
CommandWordKind TakeCommandWordKind(const char** p);

// Collects one token of the given kind from *p (white space already skipped) into *token and
// moves *p past it. False when the text ended inside quotes (the token holds what was read).
bool CollectCommandToken(const char** p, CommandWordKind kind, std::string* token);

// Splits a command line into its words: the program name first, then every word with its
// '/', '-' or '@' kept in front. The exact inverse of JoinCommandLine. False on an unbalanced
// quote or a line without a program name.
[[nodiscard]] bool SplitCommandLine(const char* commandLine, std::vector<std::string>* words);

// Writes an argument vector (program first) as one line that SplitCommandLine cuts into the
// same vector, and from which CmdLine reads every argument as the one item it is: a leading
// '/', '-' or '@' stays outside the quotes, a word that needs quotes gets them around the rest,
// and a double quote inside is doubled ("/NDP:/srv/my state/" becomes /"NDP:/srv/my state/").
// A program name can hold no double quote in this dialect; such a quote is left out.
std::string JoinCommandLine(const std::vector<std::string>& words);

}  // namespace plat
