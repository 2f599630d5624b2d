// The debug log of harbord: one process-wide unbuffered stream, open only while the marker
// "svcmgr.dbg" exists in the log directory. Every part of harbord writes to it through here.
#pragma once

#include <cstdio>
#include <string>

// The log stream; null when logging is off.
FILE* LogStream();

// One formatted print to the log when it is open; nothing otherwise. Each call is one write,
// so lines of different threads and processes do not interleave.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens the log file for appending, unbuffered, and makes it the log stream. False (and
// logging stays off) when it cannot be opened.
bool OpenLog(const std::string& path);

// Empties the open log, for the instance that starts the installation's log afresh.
void EmptyLog();
