// Stopping a daemon the Linux way: SIGTERM and SIGINT become the quit message.
#pragma once

namespace plat {

// From now on SIGTERM and SIGINT post the quit message (exit code 0) to the main thread of
// this process. Safe to call more than once. False, with errno at the cause, when it cannot be
// set up.
[[nodiscard]] bool RouteTerminationSignalsToQuit();

}  // namespace plat
