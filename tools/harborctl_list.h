// The service listing as "harborctl list --extended" and "harborctl list --json" print it.
#pragma once

// Asks the manager for its listing (extended mode or not) and prints it readably (the normal
// mode's records as a table) or as JSON. Exit 0 when something was listed, 1 when
// nothing was or no reply came, 3 when the manager is not running.
int PrintListing(bool extended, bool json);
