#pragma once

#include <string>

// Folders the program finds relative to its own executable (never the current
// directory), so it runs alike from the build tree and from an installed prefix.
// All returned folders end in '/'.

// Absolute path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// <prefix>/bin/ of the running executable.
std::string ExecutableFolder();
// <prefix>/share/orvella/: installed data (default settings file, placeholder picture,
// device files).
std::string DataFolder();
// <prefix>/lib/orvella/: the device library.
std::string PackageLibFolder();
// $XDG_CONFIG_HOME (else ~/.config) + "/Quillonet/Orvella/".
std::string UserConfigFolder();
// $XDG_CONFIG_HOME (else ~/.config) + "/autostart/".
std::string AutostartFolder();
// $XDG_DATA_HOME (else ~/.local/share) + "/".
std::string UserDataHome();
// Creates the folder and its parents (mode 0700 for new ones); false on failure.
bool MakeFolders(const std::string& path);
