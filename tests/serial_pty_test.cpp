// The GNSS serial port through a real pseudo-terminal: the line settings that
// init_serial leaves, what serial_drain takes from the port in one cycle, and
// the controller's reports following what is written to its port.
#include "device.h"
#include "nmea_input.h"
#include "serial.h"
#include "settings.h"
#include "support/position.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <memory>
#include <optional>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::steady_clock;

const char kTopic[] = "marvoskelta/02";

const std::string kM9n = // last $GNRMC of ublox-neo-m9n_1hz
    "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*07\n";
const Position kM9nPos{"3806.63006", 'N', "12237.61538", 'W'};

// ---- init_serial ------------------------------------------------------------------

TEST(InitSerial, LeavesRawNineSixHundredLineAndCarriageReturnTranslation) {
    for (bool icrnl : {true, false}) {
        SCOPED_TRACE(icrnl ? "ICRNL on before" : "ICRNL off before");
        PtyPair pty;
        ASSERT_TRUE(pty.open()) << pty.error();
        // A line left behind by some terminal program: cooked, echoing, flow control.
        ASSERT_TRUE(pty.set_slave_termios([&](termios &t) {
            t.c_iflag |= IXON | IXOFF | IXANY;
            if (icrnl) {
                t.c_iflag |= ICRNL;
            } else {
                t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
            }
            t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
            t.c_oflag |= OPOST;
            t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | CREAD);
            t.c_cflag |= CS7 | CSTOPB | PARENB;
            t.c_cc[VMIN] = 3;
            t.c_cc[VTIME] = 7;
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
        })) << pty.error();

        int port = init_serial(pty.slave_path().c_str(), B9600);
        ASSERT_GE(port, 0);
        termios t = pty.slave_termios();
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ((t.c_iflag & ICRNL) != 0, icrnl);
        EXPECT_EQ(t.c_cc[VMIN], 3);
        EXPECT_EQ(t.c_cc[VTIME], 7);

        // Nothing waiting: the read returns at once instead of blocking the cycle.
        EXPECT_NE(fcntl(port, F_GETFL) & O_NONBLOCK, 0);
        char byte;
        errno = 0;
        EXPECT_EQ(read(port, &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
        close(port);
    }
}

TEST(InitSerial, PathThatCannotBeOpenedGivesPerrorLine) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string err;
    };
    for (const Case &c :
         {Case{dir.file("no-such-tty"), "open serial port: No such file or directory\n"},
          Case{dir.path(), "open serial port: Is a directory\n"}}) {
        SCOPED_TRACE(c.path);
        int port = 0;
        std::string err = printed_both([&] { port = init_serial(c.path.c_str(), B9600); }).err;
        EXPECT_EQ(port, -1);
        EXPECT_EQ(err, c.err);
    }
}

TEST(SerialInit, OpensTheConfiguredDevice) {
    TempDir dir;
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    settings_Defaults();
    struct Case {
        std::string device;
        bool opens;
    };
    for (const Case &c : {Case{dir.file("no-such-tty"), false}, Case{pty.slave_path(), true}}) {
        SCOPED_TRACE(c.device);
        gSerialDevice = c.device;
        int result = 0;
        std::string out = printed_both([&] { result = serial_Init(); }).out;
        if (c.opens) {
            EXPECT_GE(fd, 0);
            EXPECT_GE(result, 0);
            EXPECT_EQ(out, "Serial communication started...\n");
            serial_Close();
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(out, "");
        }
        fd = -1;
    }
    settings_Defaults();
}

// ---- serial_drain -----------------------------------------------------------------

class Drain : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.open()) << pty.error();
        fd = init_serial(pty.slave_path().c_str(), B9600);
        ASSERT_GE(fd, 0);
        nmea_reset_line();
        store(kPrevious);
    }
    void TearDown() override {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
        nmea_reset_line();
    }

    PtyPair pty;
};

// Six seconds of a u-blox M9N's output, about 8 KB, waiting in the port when a
// cycle begins: the report must carry the sixth second, not the first.
TEST_F(Drain, OneCycleTakesEverythingWaiting) {
    std::string capture = read_nmea("ublox-neo-m9n_1hz.nmea");
    // Up to the line before the seventh $GNRMC (223751.00) of the capture.
    std::string burst = capture.substr(0, 8001);
    ASSERT_TRUE(burst.ends_with("\n")) << burst.substr(burst.size() - 80);
    ASSERT_EQ(count_of(burst, "$GNRMC"), 6u);
    ASSERT_TRUE(pty.write(burst)) << pty.error();

    long taken = 0;
    std::string out = printed([&] { taken = serial_drain(); });
    EXPECT_EQ(taken, static_cast<long>(burst.size()));
    EXPECT_EQ(stored(), (Position{"3806.62969", 'N', "12237.61389", 'W'}));
    EXPECT_EQ(count_of(out, "Time (UTC): "), 6u) << out;
    EXPECT_NE(out.find("Time (UTC): 223750.00\n"), std::string::npos) << out;

    out = printed([&] { taken = serial_drain(); });
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(out, "");
}

TEST_F(Drain, SentenceSplitAcrossCyclesIsJoined) {
    ASSERT_TRUE(pty.write(kM9n.substr(0, 40))) << pty.error();
    long taken = 0;
    std::string out = printed([&] { taken = serial_drain(); });
    EXPECT_EQ(taken, 40);
    EXPECT_EQ(out, "");
    EXPECT_EQ(stored(), kPrevious);

    ASSERT_TRUE(pty.write(kM9n.substr(40))) << pty.error();
    out = printed([&] { taken = serial_drain(); });
    EXPECT_EQ(taken, static_cast<long>(kM9n.size() - 40));
    EXPECT_EQ(stored(), kM9nPos);
    EXPECT_EQ(out, "Time (UTC): 223845.00\nLatitude: 3806.63006\nLongitude: 12237.61538\n");
}

// Runs serial_drain on a thread of its own, so that a drain that never returns
// fails the test instead of hanging it.
std::optional<long> drain_within(Millis limit) {
    auto done = std::make_shared<std::promise<long>>();
    std::future<long> result = done->get_future();
    std::thread([done] { done->set_value(serial_drain()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

// How the far side of a serial line goes away.
struct GoneCase {
    const char *name;
    // Makes the line go away; master and slave are the test's ends of the pair.
    std::function<void(int &master, int &slave)> go;
    bool needs_root = false;
};

void PrintTo(const GoneCase &c, std::ostream *out) {
    *out << c.name;
}

class DrainGone : public testing::TestWithParam<GoneCase> {};

// The receiver is gone: the drain returns at once, closes the dead descriptor
// (fd -1) and keeps the position, and a drain with no port takes nothing.
TEST_P(DrainGone, ClosesTheDeadPortAndKeepsThePosition) {
    if (GetParam().needs_root && geteuid() != 0) {
        GTEST_SKIP() << "hanging up a line takes CAP_SYS_ADMIN";
    }
#if defined(BOAT_UNDER_EMULATOR)
    if (GetParam().needs_root) {
        GTEST_SKIP() << "qemu-user does not pass TIOCVHANGUP on";
    }
#endif
    int master = -1;
    int slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << strerror(errno);
    fd = init_serial(name, B9600);
    ASSERT_GE(fd, 0);
    nmea_reset_line();
    store(kPrevious);
    ASSERT_EQ(write(master, kM9n.data(), 30), 30);
    ASSERT_TRUE(drain_within(kDefaultWait).has_value());
    GetParam().go(master, slave);
    std::optional<long> taken = drain_within(kDefaultWait);
    ASSERT_TRUE(taken.has_value()) << "serial_drain did not return on a hung-up line";
    EXPECT_EQ(*taken, 0);
    EXPECT_EQ(fd, -1) << "the dead descriptor is kept";

    taken = drain_within(kDefaultWait);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, 0);
    EXPECT_EQ(stored(), kPrevious);
    // What the next device sends does not finish the sentence the last one began.
    std::string rest = kM9n.substr(30);
    printed([&] { nmea_feed(rest.data(), static_cast<long>(rest.size())); });
    EXPECT_EQ(stored(), kPrevious);
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    for (int end : {master, slave}) {
        if (end >= 0) {
            close(end);
        }
    }
    nmea_reset_line();
}

INSTANTIATE_TEST_SUITE_P(Lines, DrainGone,
                         testing::Values(
                             // A pseudo-terminal whose other side closed: reads fail with EIO.
                             GoneCase{"FarSideClosed",
                                      [](int &master, int &slave) {
                                          close(master);
                                          close(slave);
                                          master = slave = -1;
                                      }},
                             // What an unplugged USB receiver's tty does: the kernel hangs the line
                             // up, reads return 0 and poll reports the hang-up.
                             GoneCase{"LineHungUp",
                                      [](int &, int &slave) {
                                          if (ioctl(slave, TIOCVHANGUP) != 0) {
                                              ADD_FAILURE() << "TIOCVHANGUP: " << strerror(errno);
                                          }
                                      },
                                      true}),
                         [](const testing::TestParamInfo<GoneCase> &info) {
                             return std::string(info.param.name);
                         });

// A line set to VMIN 0 and VTIME 0 returns 0 from a read with nothing waiting:
// that is no hang-up, and the port stays open.
TEST_F(Drain, ReadOfZeroOnALiveLineKeepsThePort) {
    ASSERT_TRUE(pty.set_slave_termios([](termios &t) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    })) << pty.error();
    char byte;
    ASSERT_EQ(read(fd, &byte, 1), 0) << "this kernel does not return 0 here";
    int port = fd;
    EXPECT_EQ(serial_drain(), 0);
    EXPECT_EQ(fd, port);
    ASSERT_TRUE(pty.write(kM9n)) << pty.error();
    printed([] { serial_drain(); });
    EXPECT_EQ(stored(), kM9nPos);
}

// ---- The controller -----------------------------------------------------------------

struct Report {
    std::string ip;
    std::string id;
    std::string n;
    std::string e;
};

std::optional<Report> parse_report(const MqttMessage &m) {
    if (m.topic != kTopic) {
        return std::nullopt;
    }
    cJSON *doc = cJSON_ParseWithLength(m.payload.data(), m.payload.size());
    cJSON *entry = cJSON_GetArrayItem(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "body"), "data"), 0);
    auto text = [&](const char *name) -> std::optional<std::string> {
        const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, name));
        return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
    };
    std::optional<Report> out;
    auto ip = text("ip"), id = text("ID"), n = text("N"), e = text("E");
    if (ip && id && n && e) {
        out = Report{*ip, *id, *n, *e};
    }
    cJSON_Delete(doc);
    return out;
}

// The i-th position of the fast stream below: a F9P sentence with its own latitude.
std::string stream_lat(int i) {
    char text[16];
    snprintf(text, sizeof text, "4553.%05d", i);
    return text;
}

std::string stream_sentence(int i) {
    return sentence("GNRMC,004024.00,A," + stream_lat(i) + ",S,17030.00670,E,0.040,,120419,,,A,V");
}

// Index of the stream position a report carries; -1 for any other.
int stream_index(const Report &r) {
    if (r.e != "17030.00670" || r.n.size() != 10 || !r.n.starts_with("4553.")) {
        return -1;
    }
    return std::stoi(r.n.substr(5));
}

class Controller : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_available()) << "mosquitto is not installed";
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(client.connect(broker.port()));
        ASSERT_TRUE(client.subscribe(kTopic));
    }

    void TearDown() override {
        // Sanitizer builds of the controller report into its console.
        std::string out = controller.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    bool start(const std::string &serial_device) {
        ProcessOptions options;
        options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", dir.file("trace")},
                                               {"BOAT_SERIAL_DEVICE", serial_device}});
        started = steady_clock::now();
        return controller.start(options);
    }

    // The first report at index >= from of the messages heard, with its index.
    std::optional<std::pair<size_t, Report>> next_report(size_t from, Millis limit) {
        std::optional<std::pair<size_t, Report>> found;
        client.wait_for(
            [&](const std::vector<MqttMessage> &all) {
                for (size_t i = from; i < all.size(); i++) {
                    if (std::optional<Report> r = parse_report(all[i])) {
                        found = std::make_pair(i, *r);
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    TempDir dir;
    Broker broker;
    MqttClient client;
    Process controller;
    steady_clock::time_point started;
};

TEST_F(Controller, ReportsFollowWhatTheReceiverSends) {
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    ASSERT_TRUE(start(pty.slave_path())) << controller.error();

    // The first report goes out before the first pause of the cycle.
    auto first = next_report(0, kDefaultWait);
    ASSERT_TRUE(first) << controller.output();
    EXPECT_LT(client.messages()[first->first].at - started, std::chrono::seconds(kReportPause));
    EXPECT_EQ(first->second.id, kTopic);
    EXPECT_EQ(first->second.n, "");
    EXPECT_EQ(first->second.e, "");
    ASSERT_TRUE(controller.wait_output("ip:")) << controller.output();
    std::string out = controller.output();
    size_t ip_at = out.find("ip:") + 3;
    EXPECT_EQ(first->second.ip, out.substr(ip_at, out.find('\n', ip_at) - ip_at));
    EXPECT_NE(out.find("Serial communication started...\n"), std::string::npos) << out;

    // A sentence written to the port is in the next report built after it: the
    // first report that arrives afterwards may have been built just before.
    size_t from = client.count();
    ASSERT_TRUE(pty.write("$GNRMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,"
                          "V*08\r\n"))
        << pty.error();
    auto racing = next_report(from, Millis(20000));
    ASSERT_TRUE(racing);
    auto next = next_report(racing->first + 1, Millis(20000));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->second.n, "4552.65393");
    EXPECT_EQ(next->second.e, "17030.00670");

    // Ten sentences a second for seven seconds, far more than one read of 255
    // bytes a cycle keeps up with: each report carries a position written less
    // than a second before it arrived.
    constexpr int kSentences = 70;
    std::vector<steady_clock::time_point> written;
    from = client.count();
    for (int i = 0; i < kSentences; i++) {
        written.push_back(steady_clock::now());
        ASSERT_TRUE(pty.write(stream_sentence(i))) << pty.error();
        std::this_thread::sleep_for(Millis(100));
    }
    auto after = next_report(client.count(), Millis(20000));
    ASSERT_TRUE(after);
    auto last = next_report(after->first + 1, Millis(20000));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->second.n, stream_lat(kSentences - 1)) << "the newest position";

    std::vector<MqttMessage> all = client.messages();
    int reports_in_stream = 0;
    for (size_t i = from; i < all.size() && all[i].at <= written.back(); i++) {
        std::optional<Report> r = parse_report(all[i]);
        if (!r) {
            continue;
        }
        reports_in_stream++;
        int newest = -1; // last written before the report arrived
        int floor = -1;  // last written a second before that
        for (int k = 0; k < kSentences; k++) {
            if (written[k] < all[i].at) {
                newest = k;
            }
            if (written[k] < all[i].at - std::chrono::seconds(1)) {
                floor = k;
            }
        }
        int carried = stream_index(*r);
        SCOPED_TRACE("report " + all[i].payload);
        EXPECT_LE(carried, newest);
        EXPECT_GE(carried, floor);
    }
    EXPECT_GE(reports_in_stream, 1);
}

TEST_F(Controller, NoSerialDeviceStillReports) {
    ASSERT_TRUE(start(dir.file("no-such-tty"))) << controller.error();
    ASSERT_TRUE(controller.wait_output("open serial port: No such file or directory\n"))
        << controller.output();
    auto first = next_report(0, kDefaultWait);
    ASSERT_TRUE(first) << controller.output();
    auto second = next_report(first->first + 1, Millis(20000));
    ASSERT_TRUE(second) << controller.output();
    for (const Report &r : {first->second, second->second}) {
        EXPECT_EQ(r.id, kTopic);
        EXPECT_EQ(r.n, "");
        EXPECT_EQ(r.e, "");
    }
    EXPECT_EQ(controller.output().find("Serial communication started..."), std::string::npos);
}

// The position topic: nothing before the first position, then one retained
// document a cycle whose age grows while the receiver says nothing more.
TEST_F(Controller, PositionTopicRetainedWithGrowingAge) {
    const std::string topic = std::string(kTopic) + "/position";
    MqttClient maps;
    ASSERT_TRUE(maps.connect(broker.port()));
    ASSERT_TRUE(maps.subscribe(topic));
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    ASSERT_TRUE(start(pty.slave_path())) << controller.error();
    auto first = next_report(0, kDefaultWait);
    ASSERT_TRUE(first) << controller.output();
    auto second = next_report(first->first + 1, Millis(20000));
    ASSERT_TRUE(second) << controller.output();
    EXPECT_EQ(maps.count(), 0u) << maps.messages()[0].payload;

    // A GPS-only receiver in the southern and eastern hemispheres.
    ASSERT_TRUE(pty.write(sentence("GPRMC,004024.00,A,3351.40800,S,15112.91800,E,1.5,90.0,"
                                   "120419,,,A")))
        << pty.error();
    auto is_position = [](const MqttMessage &m) {
        return m.payload.starts_with(R"({"latitude":-33.8568000,"longitude":151.2153000,)");
    };
    auto one = maps.wait_message(is_position, 0, Millis(20000));
    ASSERT_TRUE(one) << controller.output();
    EXPECT_EQ(one->topic, topic);
    auto two = maps.wait_message(is_position, maps.count(), Millis(20000));
    ASSERT_TRUE(two);
    auto age = [](const MqttMessage &m) {
        cJSON *doc = cJSON_Parse(m.payload.c_str());
        double seconds = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(doc, "age_s"));
        cJSON_Delete(doc);
        return seconds;
    };
    const std::string body = R"({"latitude":-33.8568000,"longitude":151.2153000,"fix":true,)"
                             R"("time":"2019-04-12T00:40:24.00Z","speed_knots":1.5,)"
                             R"("course_deg":90,"age_s":)";
    EXPECT_TRUE(one->payload.starts_with(body)) << one->payload;
    EXPECT_TRUE(two->payload.starts_with(body)) << two->payload;
    // A cycle of about 3 s between them, whatever the machine's load.
    EXPECT_GT(age(*two) - age(*one), 2.0) << one->payload << " then " << two->payload;
    // The report beside it carries the receiver's own text, as before.
    auto report = next_report(client.count(), Millis(20000));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->second.n, "3351.40800");
    EXPECT_EQ(report->second.e, "15112.91800");

    // Retained: a map that subscribes later has it at once.
    MqttClient late;
    ASSERT_TRUE(late.connect(broker.port()));
    ASSERT_TRUE(late.subscribe(topic));
    EXPECT_TRUE(late.wait_message(is_position, 0));
}

// udev's /dev/serial/by-id names are links to the tty of the moment; the link
// is replaced in one step, as udev does it.
bool point_link(const std::string &link, const std::string &target) {
    std::string next = link + ".next";
    unlink(next.c_str());
    return symlink(target.c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0;
}

std::function<bool(const MqttMessage &)> carries(const std::string &lat) {
    return [lat](const MqttMessage &m) {
        std::optional<Report> r = parse_report(m);
        return r && r->n == lat;
    };
}

// A USB receiver unplugged and plugged in again: its old tty is gone and a new
// one stands behind the same link.
TEST_F(Controller, ReceiverReplacedBehindItsLinkIsReadAgain) {
    auto before = std::make_unique<PtyPair>();
    ASSERT_TRUE(before->open()) << before->error();
    std::string link = dir.file("gnss");
    ASSERT_TRUE(point_link(link, before->slave_path())) << strerror(errno);
    ASSERT_TRUE(start(link)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Serial communication started...\n")) << controller.output();
    ASSERT_TRUE(before->write(stream_sentence(1))) << before->error();
    ASSERT_TRUE(client.wait_message(carries(stream_lat(1)), 0, Millis(20000)))
        << controller.output();

    size_t from = client.count();
    before.reset();
    PtyPair after;
    ASSERT_TRUE(after.open()) << after.error();
    ASSERT_TRUE(point_link(link, after.slave_path())) << strerror(errno);
    ASSERT_TRUE(after.write(stream_sentence(2))) << after.error();

    // The first report may have been built before the change; the next cycle
    // finds the hang-up, opens the link again and reads the new tty.
    std::vector<std::string> carried;
    size_t at = from;
    for (int i = 0; i < 3; i++) {
        auto r = next_report(at, Millis(20000));
        ASSERT_TRUE(r) << controller.output();
        carried.push_back(r->second.n);
        at = r->first + 1;
        if (r->second.n == stream_lat(2)) {
            break;
        }
    }
    EXPECT_EQ(carried.back(), stream_lat(2)) << "within two cycles of the change";
    for (const std::string &n : carried) {
        EXPECT_TRUE(n == stream_lat(1) || n == stream_lat(2)) << "the position read last: " << n;
    }
    // The console comes a moment after the report that the same cycle published.
    controller.wait_until([](const std::string &out, const std::string &) {
        return count_of(out, "Serial communication started...\n") >= 2;
    });
    std::string out = controller.output();
    EXPECT_EQ(count_of(out, "Serial communication started...\n"), 2u) << out;
    EXPECT_LE(count_of(out, "open serial port: "), 1u) << out;
}

// A port that cannot be opened: the system's reason as always, then a line
// naming the setting, the path and what mends it. As the user nobody when
// this runs as root, which no file mode stops.
TEST(SerialPort, OneThatCannotBeOpenedNamesTheSettingThePathAndTheFix) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string denied = dir.file("ttyAMA0");
    ASSERT_TRUE(write_text_file(denied, ""));
    bool as_nobody = geteuid() == 0;
    // The group a GNSS receiver's port has on Debian, and the one to join.
    struct group *dialout = getgrnam("dialout");
    if (as_nobody && dialout != nullptr) {
        ASSERT_EQ(chown(denied.c_str(), 0, dialout->gr_gid), 0);
    }
    ASSERT_EQ(chmod(denied.c_str(), as_nobody ? 0660 : 0), 0);
    struct passwd *self = getpwuid(as_nobody ? 65534 : geteuid());
    ASSERT_NE(self, nullptr);
    std::string user = self->pw_name;
    struct Case {
        std::string path;
        std::string reason;
        std::string fix;
    } cases[] = {
        {dir.file("ttyUSB0"), "No such file or directory",
         "there is no such device (yet): a USB receiver is best named by its path in "
         "/dev/serial/by-id, one on the header's UART is /dev/ttyAMA0; it is opened as soon as it "
         "appears"},
        {denied, "Permission denied",
         as_nobody && dialout != nullptr
             ? "this user may not open it; it is the group dialout's, and " + user +
                   " is not in it: sudo usermod -aG dialout " + user + ", then log in again"
             : "this user may not open it; it is the group "},
        {dir.path(), "Is a directory", "it cannot be opened as the receiver's port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Process controller;
        ProcessOptions options;
        options.mode = ProcessOptions::Mode::pipes;
        options.env = make_env(1, {{"BOAT_SERIAL_DEVICE", c.path}});
        if (as_nobody) {
            options.program = "/usr/bin/setpriv";
            options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", kControllerPath};
        }
        ASSERT_TRUE(controller.start(options)) << controller.error();
        std::string first = "open serial port: " + c.reason + "\n";
        std::string second = "BOAT_SERIAL_DEVICE: '" + c.path + "': " + c.fix;
        ASSERT_TRUE(controller.wait_error(first + second)) << controller.error_output();
        EXPECT_EQ(count_of(controller.error_output(), "BOAT_SERIAL_DEVICE: "), 1u);
        EXPECT_EQ(controller.stop(), ExitStatus::killed(SIGTERM));
    }
}

// ---- The port's settings, put back ------------------------------------------------

// A terminal's own settings, as a shell leaves them: cooked, echoing, Ctrl-C
// a signal, flow control, output processing, 38400 baud.
void as_a_shell_leaves_it(termios &t) {
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_iflag |= IXON | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
}

// What the controller changes, and the rest a terminal's user would miss.
std::string settings_of(const termios &t) {
    char text[160];
    snprintf(text, sizeof text,
             "iflag %o oflag %o cflag %o lflag %o ispeed %u ospeed %u min %d time %d", t.c_iflag,
             t.c_oflag, t.c_cflag, t.c_lflag, static_cast<unsigned>(cfgetispeed(&t)),
             static_cast<unsigned>(cfgetospeed(&t)), t.c_cc[VMIN], t.c_cc[VTIME]);
    return text;
}

// A terminal given as the receiver's port (a user's own pane) is raw while
// the controller has it, and as it was once the controller lets it go: at the
// orderly stop, a crash, or a start that ends early.
struct PortEnd {
    const char *name;
    int sig; // sent once the port is open; 0: the start ends by itself
    Env env; // to make it end so
    ExitStatus status;
};

// In the tests' names: the end's.
void PrintTo(const PortEnd &end, std::ostream *out) {
    *out << end.name;
}

class PortSettings : public testing::TestWithParam<PortEnd> {};

TEST_P(PortSettings, AreBackWhenTheControllerLetsThePortGo) {
    const PortEnd &end = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    ASSERT_TRUE(pty.set_slave_termios(as_a_shell_leaves_it)) << pty.error();
    std::string before = settings_of(pty.slave_termios());
    TempDir dir;
    Env env = {{"BOAT_SIM_TRACE", dir.file("trace")}, {"BOAT_SERIAL_DEVICE", pty.slave_path()}};
    env.insert(env.end(), end.env.begin(), end.env.end());
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    options.env = make_env(1, env);
    ASSERT_TRUE(controller.start(options)) << controller.error();
    if (end.sig != 0) {
        ASSERT_TRUE(controller.wait_output("Serial communication started...\n"))
            << controller.output();
        ASSERT_TRUE(controller.wait_output("Thread speed is runing\n")) << controller.output();
        termios raw = pty.slave_termios();
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << settings_of(raw);
        EXPECT_EQ(cfgetispeed(&raw), static_cast<speed_t>(B9600));
        ASSERT_TRUE(controller.signal(end.sig));
    }
    EXPECT_EQ(controller.wait_exit(), end.status) << controller.error_output();
    EXPECT_EQ(settings_of(pty.slave_termios()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortSettings,
    testing::Values(PortEnd{"Sigterm", SIGTERM, {}, ExitStatus::killed(SIGTERM)},
                    PortEnd{"CtrlC", SIGINT, {}, ExitStatus::killed(SIGINT)},
                    PortEnd{"HangUp", SIGHUP, {}, ExitStatus::killed(SIGHUP)},
                    PortEnd{"Crash", SIGSEGV, {}, ExitStatus::killed(SIGSEGV)},
                    PortEnd{
                        "BoardFails", 0, {{"BOAT_SIM_SETUP_FAIL", "1"}}, ExitStatus::exited(1)}),
    [](const auto &info) { return std::string(info.param.name); });

// A receiver replaced behind its link: the new port's settings are the ones
// put back at the stop.
TEST_F(Controller, AReplacedReceiversSettingsAreBackAtTheStop) {
    auto first = std::make_unique<PtyPair>();
    ASSERT_TRUE(first->open()) << first->error();
    std::string link = dir.file("gnss");
    ASSERT_TRUE(point_link(link, first->slave_path())) << strerror(errno);
    ASSERT_TRUE(start(link)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Serial communication started...\n")) << controller.output();
    PtyPair second;
    ASSERT_TRUE(second.open()) << second.error();
    ASSERT_TRUE(second.set_slave_termios(as_a_shell_leaves_it)) << second.error();
    std::string before = settings_of(second.slave_termios());
    ASSERT_TRUE(point_link(link, second.slave_path())) << strerror(errno);
    first.reset();
    ASSERT_TRUE(controller.wait_until(
        [](const std::string &out, const std::string &) {
            return count_of(out, "Serial communication started...\n") >= 2;
        },
        Millis(20000)))
        << controller.output();
    termios raw = second.slave_termios();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << settings_of(raw);
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_EQ(settings_of(second.slave_termios()), before);
}

// A receiver plugged in after start (or a device node that udev makes late).
TEST_F(Controller, ReceiverThatAppearsAfterStartIsRead) {
    std::string link = dir.file("gnss");
    ASSERT_TRUE(start(link)) << controller.error();
    ASSERT_TRUE(controller.wait_output("open serial port: No such file or directory\n"))
        << controller.output();
    std::this_thread::sleep_until(started + std::chrono::seconds(5));
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    ASSERT_TRUE(point_link(link, pty.slave_path())) << strerror(errno);
    ASSERT_TRUE(pty.write(stream_sentence(3))) << pty.error();
    ASSERT_TRUE(client.wait_message(carries(stream_lat(3)), 0, Millis(20000)))
        << controller.output();
    ASSERT_TRUE(controller.wait_output("Serial communication started...\n")) << controller.output();
    std::string out = controller.output();
    EXPECT_EQ(count_of(out, "open serial port: "), 1u) << "once per outage, not every cycle:\n"
                                                       << out;
    EXPECT_EQ(count_of(out, "Serial communication started...\n"), 1u) << out;
    EXPECT_LT(out.find("open serial port: "), out.find("Serial communication started..."));
}

} // namespace
