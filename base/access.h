// Who may open a device or a file that this process was refused, for the
// lines that say what to do about it: "it is the group gpio's, and alice is
// not in it: sudo usermod -aG gpio alice, then log in again".
#pragma once

#include <string>

// What mends EACCES on path, a file meant for the members of group (gpio,
// dialout), in words that start with "; " to follow the line's reason:
// - the file is the group's and this process is not in it: add the user to
//   the group (a user added since logging in is not in it yet);
// - the file is another group's (or the group does not exist here): mend,
//   which says how the file comes to be the group's (the package's udev
//   rule), and the user's membership if it lacks it;
// - otherwise: ls -l path shows who may.
// "" when path cannot even be looked at. Safe on any thread; not async-signal-safe.
std::string access_Fix(const std::string &path, const char *group, const std::string &mend);
