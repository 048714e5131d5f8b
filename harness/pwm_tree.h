// The sysfs PWM class as boat-pwmfs keeps it (the kernel's rules as a FUSE
// tree), mounted for one test, and what was written to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "process.h"

// ---- PWM class tree (boat-pwmfs) -------------------------------------------------

// boat-pwmfs as this build made it; empty when libfuse3 was not there to build it.
constexpr const char *kPwmfsPath = BOAT_PWMFS_PATH;

// How a tree starts; boat-pwmfs --help tells the table's lines and the options.
struct PwmTreeOptions {
    // "chip 0 1f00098000.pwm npwm=4 of=/axi/pcie@120000/rp1/pwm@98000",
    // "channel 0 2 inversed", "channel 0 3 running fail=duty_cycle:EIO" (a driver
    // that refuses those writes), ... Empty: chip 0 fe20c000.pwm (of /soc/pwm@7e20c000)
    // with two fresh channels.
    std::vector<std::string> table{};
    Millis delay{100};    // from an export to its pwmK/, as udev sees it
    Millis udev_delay{0}; // pwmK/ root's with the kernel's modes for this long after
    std::string owner{};  // every file's user and group (name or number); empty: root
    std::string group{};
    int mode = 0;             // the writable files' mode, e.g. 0660; 0: the kernel's
    bool allow_other = false; // other users than root may look in (the controller as boat)
};

// One write as the tree took it: path under class/pwm ("pwmchip0/pwm1/period"),
// the bytes written, and 0 or the errno the writer got.
struct PwmWrite {
    std::string path;
    std::string text;
    int error = 0;
    bool operator==(const PwmWrite &) const = default;
};
// pwmchip0/pwm1/period "1000\n" EINVAL, as in the log.
std::ostream &operator<<(std::ostream &out, const PwmWrite &w);

// A channel as the driver holds it, exported or not.
struct PwmChannelState {
    bool exported = false;
    bool claimed = false; // held by a kernel consumer
    uint64_t period = 0;
    uint64_t duty_cycle = 0;
    bool inversed = false;
    bool enabled = false;
    bool operator==(const PwmChannelState &) const = default;
};
// "exported period=1000 duty_cycle=0 normal enabled"
std::ostream &operator<<(std::ostream &out, const PwmChannelState &s);

// A boat-pwmfs mounted in a temp dir of its own for one test. stop() and the
// destructor unmount it and remove the dir, also after a failed test or a
// server that was killed; start() first detaches mounts a crashed run left.
class PwmTree {
  public:
    PwmTree() = default;
    ~PwmTree();
    PwmTree(const PwmTree &) = delete;
    PwmTree &operator=(const PwmTree &) = delete;

    // Mounts and waits until the tree answers; false (see error()) if not.
    bool start(const PwmTreeOptions &options = {}, Millis timeout = kDefaultWait);
    // After a failed start(): FUSE cannot be used on this machine (boat-pwmfs
    // not built, no /dev/fuse, mounting refused); a test skips with error().
    bool unavailable() const { return unavailable_; }
    const std::string &error() const { return error_; }

    const std::string &root() const { return root_; } // the mount point
    std::string pwm_root() const;                     // root()/class/pwm: the map's pwm-root
    std::string file(std::string_view path) const;    // pwm_root()/path
    std::string log_path() const;
    pid_t pid() const;

    // One write(2) of text to pwm_root()/path, as a board layer or another user
    // of the channel makes it: 0 or the errno it got.
    int write(std::string_view path, std::string_view text) const;
    // Changes what a channel's driver refuses from now on: "channel 0 1
    // fail=duty_cycle:EIO" (":0" for nothing); 0 or the errno the tree answered.
    int control(std::string_view line) const;
    // Every write so far, in the order the tree applied them.
    std::vector<PwmWrite> writes() const;
    // Re-reads the log until pred holds; seen (optional) receives the last writes read.
    bool wait_writes(const std::function<bool(const std::vector<PwmWrite> &)> &pred,
                     Millis timeout = kDefaultWait, std::vector<PwmWrite> *seen = nullptr) const;
    // Channel of pwmchip<chip>, from the tree's own record; nullopt when it has none.
    std::optional<PwmChannelState> state(int chip, int channel) const;

    // SIGTERM, waits, unmounts whatever is left; true when boat-pwmfs ended
    // cleanly, else error() says how it ended and what it wrote to stderr.
    bool stop(Millis timeout = kDefaultWait);

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::string root_;
    std::string error_;
    bool unavailable_ = false;
};

// Detaches every boat-pwmfs mount whose server has gone (ENOTCONN) and removes its
// mount point; returns how many. start() does this itself.
int pwmfs_detach_stale();
