// Who may open a file this process was refused.
#include "access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Big enough for any entry of /etc/passwd or /etc/group that a board has.
constexpr size_t kEntryBuffer = size_t{16} * 1024;

std::string user_name() {
    uid_t uid = geteuid();
    std::vector<char> buf(kEntryBuffer);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buf(kEntryBuffer);
    struct group entry {};
    struct group *found = nullptr;
    if (getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// Whether this process has the group now: a user added to it since the
// process's session began does not.
bool in_group(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    n = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; i++) {
        if (groups[static_cast<size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

// Whether this process has the group of that name; false when there is none.
bool has_group(const char *name) {
    std::vector<char> buf(kEntryBuffer);
    struct group entry {};
    struct group *found = nullptr;
    return getgrnam_r(name, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
           in_group(found->gr_gid);
}

} // namespace

std::string access_Fix(const std::string &path, const char *group, const std::string &mend) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    std::string user = user_name();
    bool member = has_group(group);
    std::string join =
        std::string("sudo usermod -aG ") + group + " " + user + ", then log in again";
    std::string owner = group_name(st.st_gid);
    if (owner == group) {
        if (!member) {
            return "; it is the group " + owner + "'s, and " + user + " is not in it: " + join;
        }
        return "; ls -l " + path + " shows who may";
    }
    std::string fix = "; it is the group " + owner + "'s: " + mend;
    if (!member) {
        fix += "; and " + user + " is not in the group " + group + ": " + join;
    }
    return fix;
}
