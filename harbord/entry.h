// harbord's start-up and main loop (WinMain) and its exit procedure.
#pragma once

// Opens the debug log when its marker exists, makes sure only one instance runs, initialises
// the service manager and runs the main thread's message loop until the quit message.
// Returns 0 in every case; a second instance returns at once.
int WinMain();

// Registered with atexit by WinMain: tears down what start-up built.
void exit_proc();
