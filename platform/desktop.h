// Window stations and desktops: a Linux process is always on the interactive station and its
// default desktop, so there is never anything to switch to.
#pragma once

namespace plat {

// "WinSta0": the window station of every process.
inline const char* ProcessWindowStationName() {
  return "WinSta0";
}

// "Default": the desktop of every thread.
inline const char* ThreadDesktopName() {
  return "Default";
}

}  // namespace plat
