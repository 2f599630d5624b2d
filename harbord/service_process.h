// Registration as a service process, which keeps a program alive across a user's log-off on
// systems that offer it. Attempted once per process.
#pragma once

// Looks the registration entry up by name among the program's loaded libraries and calls it
// when it is there. Only the first call of a process does anything.
void RegisterServiceProcessOnce();

// How many times the lookup was made in this process: 0 before the first call, then 1.
int ServiceProcessAttempts();
