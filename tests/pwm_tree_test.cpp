// The PWM class tree (boat-pwmfs) the Linux board's tests stand on: it must
// refuse what Linux 6.1's PWM core and sysfs refuse, or the board tests prove
// nothing about a real chip.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

#define START_OR_SKIP(tree, options)                                                               \
    do {                                                                                           \
        if (!(tree).start(options)) {                                                              \
            if ((tree).unavailable()) {                                                            \
                GTEST_SKIP() << (tree).error();                                                    \
            }                                                                                      \
            FAIL() << (tree).error();                                                              \
        }                                                                                          \
    } while (0)

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool wait_exists(const std::string &path, Millis timeout = kDefaultWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A write into pwmchip0 (file relative to it) and the errno it must give; a
// null text waits for the file to appear instead.
struct Step {
    const char *file;
    const char *text;
    int error;
};

struct RuleCase {
    const char *name;
    std::vector<std::string> table;
    std::vector<Step> steps;
    PwmChannelState channel0; // afterwards
};

constexpr uint64_t kGood = 13666000;

const RuleCase kRuleCases[] = {
    {"DutyBeforePeriodOnAFreshChannel",
     {},
     {{"export", "0", 0},
      {"pwm0/duty_cycle", nullptr, 0},
      {"pwm0/duty_cycle", "0", EINVAL},
      {"pwm0/duty_cycle", "500", EINVAL},
      {"pwm0/enable", "1", EINVAL},
      {"pwm0/period", "1000", 0},
      {"pwm0/duty_cycle", "500", 0},
      {"pwm0/enable", "1", 0}},
     {true, false, 1000, 500, false, true}},
    {"EnableZeroWithPeriodZero",
     {},
     {{"export", "0", 0}, {"pwm0/enable", nullptr, 0}, {"pwm0/enable", "0", EINVAL}},
     {true, false, 0, 0, false, false}},
    {"DutyAbovePeriod",
     {"chip 0 fe20c000.pwm", "channel 0 0 good"},
     {{"pwm0/duty_cycle", "13666001", EINVAL},
      {"pwm0/duty_cycle", "13666000", 0},
      {"pwm0/period", "1000", EINVAL},
      {"pwm0/duty_cycle", "0", 0},
      {"pwm0/period", "1000", 0}},
     {true, false, 1000, 0, false, true}},
    {"ExportTwiceAndUnexportTwice",
     {},
     {{"export", "0", 0},
      {"export", "0", EBUSY},
      {"unexport", "0", 0},
      {"unexport", "0", ENODEV},
      {"unexport", "1", ENODEV}},
     {false, false, 0, 0, false, false}},
    {"PastNpwm",
     {"chip 0 1f00098000.pwm npwm=4"},
     {{"export", "4", ENODEV}, {"unexport", "4", ENODEV}, {"export", "3", 0}},
     {false, false, 0, 0, false, false}},
    {"AnotherUsersRunningChannel",
     {"chip 0 fe20c000.pwm", "channel 0 0 running"},
     {{"export", "0", EBUSY}, {"pwm0/duty_cycle", "0", 0}},
     {true, false, kGood, 0, false, true}},
    // 6.1's core hands a polarity change of an enabled channel to the driver,
    // which may take it (full power at once for a duty of 0) or refuse it.
    {"PolarityOfAnEnabledChannelTaken",
     {"chip 0 fe20c000.pwm", "channel 0 0 good"},
     {{"pwm0/polarity", "inversed", 0},
      {"pwm0/polarity", "normal\n", 0},
      {"pwm0/polarity", "inversed", 0}},
     {true, false, kGood, 0, true, true}},
    {"PolarityOnlyWhileDisabledOnAFixedPolarityDriver",
     {"chip 0 fe20c000.pwm fixed-polarity", "channel 0 0 good"},
     {{"pwm0/polarity", "inversed", EBUSY},
      {"pwm0/polarity", "normal", 0}, // the state in force: nothing to change
      {"pwm0/enable", "0", 0},
      {"pwm0/polarity", "inversed\n", 0},
      {"pwm0/enable", "1", 0},
      {"pwm0/polarity", "normal", EBUSY}},
     {true, false, kGood, 0, true, true}},
    {"InversedIsKeptUntilChanged",
     {"chip 0 fe20c000.pwm fixed-polarity", "channel 0 0 inversed"},
     {{"export", "0", 0},
      {"pwm0/polarity", nullptr, 0},
      {"pwm0/enable", "1", 0},
      {"pwm0/polarity", "normal", EBUSY},
      {"pwm0/enable", "0", 0},
      {"pwm0/polarity", "normal", 0}},
     {true, false, kGood, 0, false, false}},
    // kstrtou64 and kstrtoint: one line end, a plus sign, 0x and 0 prefixes; no
    // blanks, no minus for the unsigned ones, ERANGE past 64 bits.
    {"NumbersAsTheKernelReadsThem",
     {"chip 0 fe20c000.pwm", "channel 0 0 good"},
     {{"pwm0/period", " 1000", EINVAL},
      {"pwm0/period", "1000 ", EINVAL},
      {"pwm0/period", "1000\n\n", EINVAL},
      {"pwm0/period", "-1000", EINVAL},
      {"pwm0/period", "\n", EINVAL},
      {"pwm0/period", "1e6", EINVAL},
      {"pwm0/period", "99999999999999999999", ERANGE},
      {"pwm0/period", "0x", EINVAL},
      {"pwm0/period", "+1000\n", 0},
      {"pwm0/duty_cycle", "0x10", 0},
      {"pwm0/duty_cycle", "010", 0},
      {"pwm0/enable", "2", EINVAL},
      {"pwm0/enable", "-1", EINVAL},
      {"pwm0/enable", "true", EINVAL},
      {"pwm0/enable", "-0", 0},
      {"pwm0/polarity", "Normal", EINVAL},
      {"pwm0/polarity", "inverted", EINVAL},
      {"pwm0/polarity", "inversed ", EINVAL},
      {"export", "zero", EINVAL},
      {"export", "4294967296", ERANGE}},
     {true, false, 1000, 8, false, false}},
    // A driver whose apply fails (a bus error, a clock that will not lock):
    // the core's own checks come first, a state equal to the one in force
    // never reaches the driver, and a refused write changes nothing.
    {"DriverThatFailsDutyWrites",
     {"chip 0 fe20c000.pwm", "channel 0 0 running fail=duty_cycle:EIO"},
     {{"pwm0/duty_cycle", "0", EIO},
      {"pwm0/duty_cycle", "13666001", EINVAL},
      {"pwm0/duty_cycle", "6833000", 0},
      {"pwm0/enable", "0", 0},
      {"pwm0/duty_cycle", "0", EIO},
      {"pwm0/period", "20000000", 0}},
     {true, false, 20000000, 6833000, false, false}},
    {"DriverThatFailsTwoAttributes",
     {"chip 0 fe20c000.pwm", "channel 0 0 good fail=enable:ETIMEDOUT fail=polarity:EIO"},
     {{"pwm0/enable", "0", ETIMEDOUT},
      {"pwm0/enable", "1", 0},
      {"pwm0/polarity", "inversed", EIO},
      {"pwm0/duty_cycle", "100", 0}},
     {true, false, kGood, 100, false, true}},
    // A driver whose request fails: the export past the core's checks.
    {"DriverThatFailsExport",
     {"chip 0 fe20c000.pwm", "channel 0 0 fresh fail=export:EIO"},
     {{"export", "2", ENODEV}, {"export", "0", EIO}, {"export", "1", 0}},
     {false, false, 0, 0, false, false}},
    {"StateSurvivesUnexport",
     {},
     {{"export", "0", 0},
      {"pwm0/period", nullptr, 0},
      {"pwm0/period", "20000000", 0},
      {"pwm0/duty_cycle", "1500000", 0},
      {"pwm0/polarity", "inversed", 0},
      {"pwm0/enable", "1", 0},
      {"unexport", "0", 0},
      {"export", "0", 0},
      {"pwm0/period", nullptr, 0}},
     {true, false, 20000000, 1500000, true, true}},
};

void PrintTo(const RuleCase &c, std::ostream *out) {
    *out << c.name;
}

class PwmTreeRules : public ::testing::TestWithParam<RuleCase> {};

} // namespace

TEST_P(PwmTreeRules, RefusesWhatTheKernelRefuses) {
    const RuleCase &c = GetParam();
    PwmTree tree;
    PwmTreeOptions options;
    options.table = c.table;
    options.delay = 20ms;
    START_OR_SKIP(tree, options);
    std::vector<PwmWrite> expected;
    for (const Step &s : c.steps) {
        std::string path = std::string("pwmchip0/") + s.file;
        if (s.text == nullptr) {
            ASSERT_TRUE(wait_exists(tree.file(path))) << path;
            continue;
        }
        EXPECT_EQ(tree.write(path, s.text), s.error)
            << s.file << " <- \"" << s.text << "\": " << strerror(s.error);
        expected.push_back({std::string("pwmchip0/") + s.file, s.text, s.error});
    }
    EXPECT_EQ(tree.writes(), expected);
    EXPECT_EQ(tree.state(0, 0), c.channel0);
    // What sysfs shows agrees with the tree's own record.
    if (c.channel0.exported) {
        EXPECT_EQ(read_text_file(tree.file("pwmchip0/pwm0/period")),
                  std::to_string(c.channel0.period) + "\n");
        EXPECT_EQ(read_text_file(tree.file("pwmchip0/pwm0/duty_cycle")),
                  std::to_string(c.channel0.duty_cycle) + "\n");
        EXPECT_EQ(read_text_file(tree.file("pwmchip0/pwm0/polarity")),
                  c.channel0.inversed ? "inversed\n" : "normal\n");
        EXPECT_EQ(read_text_file(tree.file("pwmchip0/pwm0/enable")),
                  c.channel0.enabled ? "1\n" : "0\n");
    } else {
        EXPECT_FALSE(exists(tree.file("pwmchip0/pwm0")));
    }
    EXPECT_TRUE(tree.stop()) << tree.error();
}

INSTANTIATE_TEST_SUITE_P(Cases, PwmTreeRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PwmTree, ClaimedChannelGivesEbusyAndNoDirectory) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 0 fe20c000.pwm", "channel 0 1 claimed"};
    options.delay = 20ms;
    START_OR_SKIP(tree, options);
    EXPECT_EQ(tree.write("pwmchip0/export", "1"), EBUSY);
    EXPECT_EQ(tree.write("pwmchip0/unexport", "1"), ENODEV);
    // Well past the delay: a held channel never gets a pwmK/.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(exists(tree.file("pwmchip0/pwm1")));
    EXPECT_EQ(tree.state(0, 1), (PwmChannelState{false, true, 0, 0, false, false}));
}

TEST(PwmTree, ChannelDirectoryAppearsOnlyAfterTheDelay) {
    PwmTree tree;
    PwmTreeOptions options;
    options.delay = 3000ms;
    START_OR_SKIP(tree, options);
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(tree.write("pwmchip0/export", "0"), 0);
    bool absent = !exists(tree.file("pwmchip0/pwm0")) &&
                  !exists(tree.file("pwmchip0/pwm0/duty_cycle")) &&
                  tree.write("pwmchip0/pwm0/period", "1000") == ENOENT;
    // Only meaningful when this thread was not held up for the whole delay.
    if (std::chrono::steady_clock::now() - before < 2500ms) {
        EXPECT_TRUE(absent);
    }
    EXPECT_TRUE(tree.state(0, 0)->exported);
    EXPECT_TRUE(wait_exists(tree.file("pwmchip0/pwm0/duty_cycle")));
}

// kernfs: a descriptor of an unregistered pwmK/ fails with ENODEV, also once the
// channel is exported again (that is a new directory).
TEST(PwmTree, DescriptorOfAnUnexportedChannelFails) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 0 fe20c000.pwm", "channel 0 0 good"};
    START_OR_SKIP(tree, options);
    std::string duty = tree.file("pwmchip0/pwm0/duty_cycle");
    int f = ::open(duty.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0) << strerror(errno);
    EXPECT_EQ(::pwrite(f, "100\n", 4, 0), 4);
    EXPECT_EQ(::pwrite(f, "200\n", 4, 0), 4) << "the offset means nothing to sysfs";
    ASSERT_EQ(tree.write("pwmchip0/unexport", "0"), 0);
    errno = 0;
    EXPECT_EQ(::pwrite(f, "0\n", 2, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    ASSERT_EQ(tree.write("pwmchip0/export", "0"), 0);
    ASSERT_TRUE(wait_exists(duty));
    errno = 0;
    EXPECT_EQ(::pwrite(f, "0\n", 2, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    ::close(f);
    EXPECT_EQ(read_text_file(duty), "200\n");
    EXPECT_EQ(tree.write("pwmchip0/pwm0/duty_cycle", "0"), 0);
}

// A driver that starts failing while in use, and mends: the state file's
// control line changes what it refuses from then on, and anything else
// written there is refused whole.
TEST(PwmTree, ADriversRefusalsChangeWhileRunning) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 0 fe20c000.pwm", "channel 0 0 good"};
    START_OR_SKIP(tree, options);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/duty_cycle", "100"), 0);
    EXPECT_EQ(tree.control("channel 0 0 fail=duty_cycle:EIO fail=enable:ETIMEDOUT"), 0);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/duty_cycle", "200"), EIO);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/enable", "0"), ETIMEDOUT);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/duty_cycle", "200000000"), EINVAL) << "the core first";
    for (const char *bad : {"channel 0 2 fail=duty_cycle:EIO", "channel 1 0 fail=duty_cycle:EIO",
                            "channel 0 0 fail=duty_cycle:EWHAT", "channel 0 0 period=5",
                            "channel 0 0 fail=enable:0 fail=nothing:EIO", "garbage"}) {
        EXPECT_EQ(tree.control(bad), EINVAL) << bad;
    }
    EXPECT_EQ(tree.write("pwmchip0/pwm0/enable", "0"), ETIMEDOUT)
        << "a refused line changes nothing";
    EXPECT_EQ(tree.control("channel 0 0 fail=duty_cycle:0"), 0);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/duty_cycle", "200"), 0);
    EXPECT_EQ(tree.write("pwmchip0/pwm0/enable", "0"), ETIMEDOUT);
    EXPECT_EQ(tree.state(0, 0), (PwmChannelState{true, false, kGood, 200, false, true}));
    std::vector<std::string> logged;
    for (const PwmWrite &w : tree.writes()) {
        logged.push_back(w.path);
    }
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "pwmchip0/pwm0/duty_cycle"), 4)
        << "the control lines are no writes of the class";
    EXPECT_EQ(logged.size(), 7u);
}

TEST(PwmTree, FilesOpenOnlyForWhatTheyDo) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 3 fd8b0010.pwm npwm=1", "channel 3 0 good"};
    START_OR_SKIP(tree, options);
    EXPECT_EQ(read_text_file(tree.file("pwmchip3/npwm")), "1\n");
    EXPECT_EQ(tree.write("pwmchip3/npwm", "2"), EACCES);
    EXPECT_EQ(::open(tree.file("pwmchip3/export").c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::open(tree.file("pwmchip3/pwm0/frequency").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_text_file(tree.file("pwmchip3/pwm0/capture")), std::nullopt);
    // A shell's redirection truncates first; sysfs lets it.
    int f = ::open(tree.file("pwmchip3/pwm0/duty_cycle").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(f, 0) << strerror(errno);
    EXPECT_EQ(::write(f, "5\n", 2), 2);
    ::close(f);
    EXPECT_EQ(read_text_file(tree.file("pwmchip3/pwm0/duty_cycle")), "5\n");
}

// The names a board layer finds a chip by: the platform device and its
// device-tree node, whatever the chip's number.
TEST(PwmTree, DeviceAndDeviceTreeLinks) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 0 1f00098000.pwm npwm=4 of=/axi/pcie@120000/rp1/pwm@98000",
                     "chip 2 fe20c000.pwm"};
    START_OR_SKIP(tree, options);
    std::error_code ec;
    auto device = std::filesystem::canonical(tree.file("pwmchip0/device"), ec);
    EXPECT_EQ(device, std::filesystem::path(tree.root()) / "devices/platform/1f00098000.pwm")
        << ec.message();
    auto node = std::filesystem::canonical(tree.file("pwmchip0/device/of_node"), ec);
    EXPECT_EQ(node, std::filesystem::path(tree.root()) /
                        "firmware/devicetree/base/axi/pcie@120000/rp1/pwm@98000")
        << ec.message();
    EXPECT_EQ(read_text_file(tree.file("pwmchip0/npwm")), "4\n");
    EXPECT_EQ(std::filesystem::read_symlink(tree.file("pwmchip2/device"), ec).filename(),
              "fe20c000.pwm");
    EXPECT_FALSE(exists(tree.file("pwmchip2/device/of_node")));
    std::vector<std::string> chips;
    for (const auto &e : std::filesystem::directory_iterator(tree.pwm_root())) {
        chips.push_back(e.path().filename());
    }
    std::sort(chips.begin(), chips.end());
    EXPECT_EQ(chips, (std::vector<std::string>{"pwmchip0", "pwmchip2"}));
}

// The controller's two keepers write their channels at once, each through a
// descriptor kept open, while a third party reads.
TEST(PwmTree, ConcurrentWritersAreEachAppliedWhole) {
    PwmTree tree;
    PwmTreeOptions options;
    options.table = {"chip 0 fe20c000.pwm", "channel 0 0 good", "channel 0 1 good"};
    START_OR_SKIP(tree, options);
    constexpr int kWrites = 400;
    std::atomic<int> failures{0};
    auto keeper = [&](int channel) {
        std::string path = tree.file("pwmchip0/pwm" + std::to_string(channel) + "/duty_cycle");
        int f = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (int i = 1; i <= kWrites; i++) {
            std::string text = std::to_string(i * 1000 + channel) + "\n";
            if (::pwrite(f, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
                failures++;
            }
        }
        ::close(f);
    };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            std::optional<std::string> text = read_text_file(tree.file("pwmchip0/pwm0/duty_cycle"));
            if (!text || text->empty() || text->back() != '\n') {
                failures++;
            }
        }
    });
    std::thread a(keeper, 0);
    std::thread b(keeper, 1);
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(tree.state(0, 0)->duty_cycle, uint64_t{kWrites * 1000});
    EXPECT_EQ(tree.state(0, 1)->duty_cycle, uint64_t{kWrites * 1000 + 1});
    std::vector<PwmWrite> writes;
    ASSERT_TRUE(tree.wait_writes([](const auto &w) { return w.size() >= 2 * kWrites; },
                                 kDefaultWait, &writes));
    ASSERT_EQ(writes.size(), size_t{2 * kWrites});
    int next[2] = {1, 1};
    for (const PwmWrite &w : writes) {
        int channel = w.path == "pwmchip0/pwm1/duty_cycle" ? 1 : 0;
        ASSERT_EQ(w, (PwmWrite{"pwmchip0/pwm" + std::to_string(channel) + "/duty_cycle",
                               std::to_string(next[channel]++ * 1000 + channel) + "\n", 0}));
    }
}

namespace {

// Runs a shell command as uid and gid (no other groups) through util-linux's setpriv.
ExitStatus run_as(int uid, int gid, const std::string &command) {
    Process p;
    ProcessOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=" + std::to_string(uid),
              "--regid=" + std::to_string(gid),
              "--clear-groups",
              "/bin/sh",
              "-c",
              command};
    o.mode = ProcessOptions::Mode::pipes;
    return p.start(o) ? p.wait_exit() : ExitStatus::exited(-1);
}

} // namespace

// As udev's rule leaves them on a Pi: group gpio may write, once udev has seen
// the export; the controller runs as another user than the tree's.
TEST(PwmTree, OwnerGroupAndModeForOtherUsers) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as other users";
    }
    constexpr int kGpio = 64321; // a group nobody else has
    PwmTree tree;
    PwmTreeOptions options;
    options.group = std::to_string(kGpio);
    options.mode = 0660;
    options.allow_other = true;
    options.delay = 20ms;
    options.udev_delay = 2000ms;
    START_OR_SKIP(tree, options);
    std::string export_file = tree.file("pwmchip0/export");
    struct stat st;
    ASSERT_EQ(::stat(export_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid_t{kGpio});
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_NE(run_as(kGpio + 1, kGpio + 1, "echo 0 > " + export_file), ExitStatus::exited(0));
    ASSERT_EQ(run_as(kGpio + 1, kGpio, "echo 0 > " + export_file), ExitStatus::exited(0));
    std::string period = tree.file("pwmchip0/pwm0/period");
    ASSERT_TRUE(wait_exists(period));
    auto appeared = std::chrono::steady_clock::now();
    ASSERT_EQ(::stat(period.c_str(), &st), 0);
    if (std::chrono::steady_clock::now() - appeared < 1500ms) {
        EXPECT_EQ(st.st_gid, 0u) << "before udev";
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "before udev";
    }
    auto udev_done = [&] { return ::stat(period.c_str(), &st) == 0 && st.st_gid == kGpio; };
    for (auto deadline = appeared + kDefaultWait;
         !udev_done() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(run_as(kGpio + 1, kGpio, "echo 1000 > " + period), ExitStatus::exited(0));
    EXPECT_EQ(tree.state(0, 0)->period, 1000u);
    EXPECT_NE(run_as(kGpio + 1, kGpio + 1, "echo 0 > " + period), ExitStatus::exited(0));
    EXPECT_NE(run_as(kGpio + 1, kGpio + 1, "cat " + period), ExitStatus::exited(0));

    // Without allow_other nobody but the mounting user gets in at all.
    PwmTree closed;
    PwmTreeOptions closed_options;
    closed_options.group = std::to_string(kGpio);
    START_OR_SKIP(closed, closed_options);
    ASSERT_EQ(::chmod(std::filesystem::path(closed.root()).parent_path().c_str(), 0755), 0);
    EXPECT_NE(run_as(kGpio + 1, kGpio, "cat " + closed.file("pwmchip0/npwm")),
              ExitStatus::exited(0));
}

TEST(PwmTree, KilledServerLeavesNoMountBehind) {
    PwmTree tree;
    START_OR_SKIP(tree, PwmTreeOptions{});
    std::string root = tree.root();
    ASSERT_EQ(::kill(tree.pid(), SIGKILL), 0);
    EXPECT_FALSE(tree.stop());
    std::optional<std::string> mounts = read_text_file("/proc/self/mountinfo");
    ASSERT_TRUE(mounts);
    EXPECT_EQ(mounts->find(" " + root + " "), std::string::npos);
    EXPECT_FALSE(exists(root));
}

// A mount whose server died without unmounting answers ENOTCONN: made here by
// hand as a crashed run would leave it, without fusermount3 to clean up.
// Empty when made, else why not.
namespace {

// fstype: "fuse.boat-pwmfs" for a mount that every PwmTree::start sweeps,
// anything else for one that only boat-pwmfs at that mount point may detach
// (other tests' sweeps run in parallel).
std::string make_stale_mount(const std::string &path, const char *fstype = "fuse.boat-pwmfs") {
    if (::mkdir(path.c_str(), 0755) != 0) {
        return "mkdir: " + std::string(strerror(errno));
    }
    int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        return "/dev/fuse: " + std::string(strerror(errno));
    }
    std::string data = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    int made = ::mount("boat-pwmfs", path.c_str(), fstype, MS_NOSUID | MS_NODEV, data.c_str());
    int err = errno;
    ::close(fuse);
    struct stat st;
    if (made != 0) {
        return "mount: " + std::string(strerror(err));
    }
    // ENOENT: a parallel test's sweep took it already, as it should.
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ENOENT)
               ? ""
               : "the mount is not stale";
}

} // namespace

TEST(PwmTree, StaleMountOfACrashedRunIsDetached) {
    TempDir dir("/tmp/boat-pwmfs-");
    std::string stale = dir.file("mnt");
    if (std::string why = make_stale_mount(stale); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Mounting another tree sweeps it away.
    PwmTree tree;
    START_OR_SKIP(tree, PwmTreeOptions{});
    struct stat st;
    EXPECT_EQ(::stat(stale.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT) << "neither mounted nor left as a directory";

    // boat-pwmfs itself mounts over one at its mount point: one that no
    // parallel test's sweep can take from under it.
    ASSERT_EQ(make_stale_mount(stale, "fuse.boat-pwmfs-planted"), "");
    Process pwmfs;
    ProcessOptions o;
    o.program = kPwmfsPath;
    o.args = {stale};
    o.mode = ProcessOptions::Mode::pipes;
    ASSERT_TRUE(pwmfs.start(o)) << pwmfs.error();
    ASSERT_TRUE(pwmfs.wait_output("mounted " + stale)) << pwmfs.error_output();
    EXPECT_EQ(read_text_file(stale + "/class/pwm/pwmchip0/npwm"), "2\n");
    EXPECT_EQ(pwmfs.stop(), ExitStatus::exited(0)) << pwmfs.error_output();
    EXPECT_EQ(::stat(stale.c_str(), &st), 0) << strerror(errno);
}

namespace {

struct CommandResult {
    ExitStatus status;
    std::string output;
    std::string error;
};

CommandResult run(const std::string &program, const std::vector<std::string> &args) {
    Process p;
    ProcessOptions o;
    o.program = program;
    o.args = args;
    o.mode = ProcessOptions::Mode::pipes;
    if (!p.start(o)) {
        return {ExitStatus::exited(-1), "", p.error()};
    }
    ExitStatus status = p.wait_exit();
    if (status.how == ExitStatus::How::running) {
        status = p.stop(); // a mount it should have refused
    }
    return {status, p.output(), p.error_output()};
}

size_t lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(PwmfsCommandLine, RefusesWithOneLine) {
    if (std::string_view(kPwmfsPath).empty()) {
        GTEST_SKIP() << "boat-pwmfs was not built";
    }
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {{dir.path(), "chip 0"}, 2, "expected 'chip N DEVICE"},
        {{dir.path(), "chip 0 a.pwm", "channel 0 2 fresh"}, 2, "expected"},
        {{dir.path(), "chip 0 a.pwm", "channel 0 1 broken"}, 2, "unknown state 'broken'"},
        {{dir.path(), "chip 0 a.pwm npwm=0"}, 2, "bad chip option 'npwm=0'"},
        {{dir.path(), "chip 0 a.pwm", "channel 0 1 good fail=duty_cycle:ENOPE"},
         2,
         "bad channel option 'fail=duty_cycle:ENOPE'"},
        {{dir.path(), "chip 0 a.pwm", "channel 0 1 good fail=frequency:EIO"},
         2,
         "bad channel option 'fail=frequency:EIO'"},
        {{"--delay", "soon", dir.path()}, 2, "--delay takes milliseconds"},
        {{}, 2, "no mount point"},
        {{dir.file("missing")}, 1, "No such file or directory"},
    };
    for (const auto &c : cases) {
        CommandResult r = run(kPwmfsPath, c.args);
        EXPECT_EQ(r.status, ExitStatus::exited(c.code)) << r.error;
        EXPECT_EQ(lines(r.error), 1u) << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
    CommandResult help = run(kPwmfsPath, {"--help"});
    EXPECT_EQ(help.status, ExitStatus::exited(0));
    for (const char *option :
         {"--table", "--log", "--delay", "--udev-delay", "--owner", "--group", "--mode",
          "--allow-other", "--die-with-parent", "claimed", "fail=ATTRIBUTE:ERRNO"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
}

// Where FUSE cannot be had, one line and exit 77, which the tests skip on.
TEST(PwmfsCommandLine, WithoutDevFuseSaysSoInOneLine) {
    if (std::string_view(kPwmfsPath).empty() || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs boat-pwmfs and unshare";
    }
    TempDir dir;
    CommandResult r = run("/usr/bin/unshare", {"--mount", "/bin/sh", "-c",
                                               "mount -t tmpfs none /dev || exit 99; exec " +
                                                   std::string(kPwmfsPath) + " " + dir.path()});
    if (r.status == ExitStatus::exited(99) || r.status == ExitStatus::exited(1)) {
        GTEST_SKIP() << "no mount namespace here: " << r.error;
    }
    EXPECT_EQ(r.status, ExitStatus::exited(77));
    EXPECT_EQ(r.error, "boat-pwmfs: FUSE is not available here: /dev/fuse: No such file or "
                       "directory\n");
}
