// The installation's directories, from the process-wide command line: the install root is
// the parent of the directory that holds the program.
#pragma once

#include <string>

class CmdLine;

// The process-wide command line, built with the static objects before the entry point runs
// and destroyed at exit.
const CmdLine& ProcessCmdLine();

// install root + "bin/"; logs "\nbin=%s.".
std::string BinDirectory();
// install root + "log/".
std::string LogDirectory();
// install root + "classes/extensions/"; logs "\next=%s.".
std::string ExtensionsDirectory();
