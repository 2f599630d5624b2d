// The bus library's own reports: what it did on its own account (a connection dropped, a
// message refused) goes to standard error, one line per event, so a daemon's log catches it.
#pragma once

namespace qoripc {

// One line "qoripc[<pid>]: <text>" written with a single write.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qoripc
