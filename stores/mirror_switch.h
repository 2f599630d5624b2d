// Whether bag files keep a mirror copy: "HA.enabled" in "../data/QORServer.prop", relative to
// the current directory, read anew by every BagFile.
#pragma once

bool MirroringEnabled();
