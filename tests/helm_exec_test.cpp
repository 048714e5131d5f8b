// The hold, the lease and the boat's word, end to end: the controller on the
// simulated board behind a real mosquitto, a crew of senders stamping their
// commands as the tools do, the duty read from the board's trace and the word
// heard on the motors topic.
#include "clock.h"
#include "support/support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";
const std::string kMotorsTopic = "marvoskelta/02/motors";
constexpr int kLeftPwm = 21;
constexpr int kRightPwm = 2;
constexpr int64_t kTwoTo53 = 9007199254740992;

int64_t wall_ms() {
    return now_ns(CLOCK_REALTIME) / kNsPerMs;
}

// One member of the crew: its commands stamped as link/wire stamps the tools'
// (ts the wall clock's ms, seq one more a command and never behind it, src its name).
struct Sender {
    std::string src;
    std::atomic<int64_t> last_seq{0}; // a stick's thread counts it up

    std::string head(int type, int64_t ts = -1, int64_t seq = -1) {
        int64_t now = wall_ms();
        if (seq < 0) {
            seq = std::max(last_seq.load() + 1, now);
            last_seq = seq;
        }
        return R"({"head":{"message_type":)" + std::to_string(type) +
               ",\"ts\":" + std::to_string(ts < 0 ? now : ts) + ",\"seq\":" + std::to_string(seq) +
               ",\"src\":\"" + src + "\"}";
    }
    // Both motors at val, astern for a negative one.
    std::string drive(int val, int64_t ts = -1, int64_t seq = -1) {
        int a = std::abs(val);
        std::string left = val >= 0 ? "1" : "3";
        std::string right = val >= 0 ? "2" : "4";
        return head(kMessageDrive, ts, seq) + R"(,"body":{"p_ctrl_req":{"data":[{"mode":)" + left +
               ",\"val\":" + std::to_string(a) + "},{\"mode\":" + right +
               ",\"val\":" + std::to_string(a) + "}]}}}";
    }
    std::string stop(int64_t ts = -1, int64_t seq = -1) { return drive(0, ts, seq); }
    std::string hold() { return head(kMessageHold) + R"(,"body":{}})"; }
    std::string release() { return head(kMessageRelease) + R"(,"body":{}})"; }
};

// Drive commands from one sender every 50 ms, as boat-operator drive and the
// console send them, on a thread of their own until stopped.
class Stick {
  public:
    Stick(MqttClient &client, Sender &sender, int val) : client_(client), sender_(sender) {
        val_ = val;
        thread_ = std::thread([this] {
            auto next = Clock::now();
            while (!stop_) {
                client_.send(kTopic, sender_.drive(val_));
                last_sent_ = now_ns();
                next += 50ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Stick() { let_go(); }
    Stick(const Stick &) = delete;
    Stick &operator=(const Stick &) = delete;
    // Stops sending; returns when the last command was handed to the client.
    int64_t let_go() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return last_sent_;
    }

  private:
    MqttClient &client_;
    Sender &sender_;
    std::atomic<int> val_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> last_sent_{0};
    std::thread thread_;
};

class HelmExec : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        trace_ = dir_.file("trace");
        ASSERT_TRUE(broker_.start({.tcp_nodelay = true})) << broker_.error();
        for (MqttClient *c : {&operator_, &deck_, &watcher_}) {
            ASSERT_TRUE(c->set_tcp_nodelay(true));
            ASSERT_TRUE(c->connect(broker_.port())) << c->connack();
        }
        ASSERT_TRUE(watcher_.subscribe(kMotorsTopic));
    }
    void TearDown() override {
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    void start_controller(const Env &extra = {}) {
        Env env = {{"BOAT_SIM_TRACE", trace_},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                   {"BOAT_COMMAND_CLOCK", "always"}};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(controller_.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller_.output();
        ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2")) << broker_.log();
        // The stale window ends at most 5 s after the controller's start.
        std::this_thread::sleep_for(5500ms);
    }

    static bool has_duty(const std::vector<TraceLine> &lines, int pin, int64_t duty,
                         int64_t after = 0) {
        for (const TraceLine &l : trace_lines(lines, pin, "pwm")) {
            if (l.value == duty && l.ns > after) {
                return true;
            }
        }
        return false;
    }

    // When the left motor first showed duty after after, waiting for it; -1: never.
    int64_t first_duty(int64_t duty, int64_t after, Millis timeout = 3000ms) {
        int64_t at = -1;
        wait_trace(
            trace_,
            [&](const std::vector<TraceLine> &lines) {
                for (const TraceLine &l : trace_lines(lines, kLeftPwm, "pwm")) {
                    if (l.value == duty && l.ns > after) {
                        at = l.ns;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return at;
    }

    // Every duty other than 0 on either motor after from (and before until, 0: no end).
    std::vector<TraceLine> duties_after(int64_t from, int64_t until = 0) {
        std::vector<TraceLine> out;
        std::vector<TraceLine> lines = read_trace(trace_);
        for (int pin : {kLeftPwm, kRightPwm}) {
            for (const TraceLine &l : trace_lines(lines, pin, "pwm")) {
                if (l.ns > from && (until == 0 || l.ns < until) && l.value != 0) {
                    out.push_back(l);
                }
            }
        }
        return out;
    }

    // The boat's words heard from index from on, parsed.
    std::vector<std::pair<int64_t, BoatWord>> words(size_t from = 0) {
        std::vector<std::pair<int64_t, BoatWord>> out;
        std::vector<MqttMessage> all = watcher_.messages();
        for (size_t i = from; i < all.size(); i++) {
            BoatWord w;
            if (all[i].topic == kMotorsTopic &&
                wire_ReadWord(all[i].payload.data(), all[i].payload.size(), w)) {
                out.emplace_back(steady_ns(all[i].at), w);
            }
        }
        return out;
    }

    // The first word from index from on for which pred holds, waiting for it; its arrival or -1.
    int64_t wait_word(const std::function<bool(const BoatWord &)> &pred, size_t from = 0,
                      Millis timeout = 3000ms) {
        std::optional<MqttMessage> m = watcher_.wait_message(
            [&](const MqttMessage &msg) {
                BoatWord w;
                return msg.topic == kMotorsTopic &&
                       wire_ReadWord(msg.payload.data(), msg.payload.size(), w) && pred(w);
            },
            from, timeout);
        return m ? steady_ns(m->at) : -1;
    }

    static size_t count_of(const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            n++;
        }
        return n;
    }

    TempDir dir_;
    std::string trace_;
    Broker broker_;
    MqttClient operator_;
    MqttClient deck_;
    MqttClient watcher_;
    Process controller_;
    Sender op_{"operator-7"};
    Sender deck_sender_{"deck-2"};
};

// The driver holds the stick; an onlooker presses STOP (the hold) and drives
// itself 5 ms later. Today's controller ignored the hold and drove the motors
// astern at the onlooker's duty 6 ms after it: now both stay at 0, the
// direction pins stay as they were, and the hold is said once, until a
// release on purpose gives the boat back to the driver.
TEST_F(HelmExec, AnOnlookersDriveFiveMsAfterAHoldGivesNoDuty) {
    start_controller();
    Stick stick(operator_, op_, 50);
    ASSERT_GT(first_duty(450, 0), 0) << controller_.output();
    std::this_thread::sleep_for(300ms);
    const int64_t hold_sent = now_ns();
    ASSERT_TRUE(deck_.send(kTopic, deck_sender_.hold()));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(deck_.send(kTopic, deck_sender_.drive(-80)));
    // The driver goes on holding the stick for a second.
    std::this_thread::sleep_for(1000ms);
    const int64_t held_until = now_ns();
    std::vector<TraceLine> lines = read_trace(trace_);
    // The hold's 0, on both motors, within a generous bound of its sending.
    for (int pin : {kLeftPwm, kRightPwm}) {
        std::optional<int64_t> last = trace_last(lines, pin, "pwm");
        EXPECT_EQ(last.value_or(-1), 0) << "pin " << pin;
    }
    int64_t zero_at = -1;
    for (const TraceLine &l : trace_lines(lines, kLeftPwm, "pwm")) {
        if (l.ns > hold_sent && l.value == 0) {
            zero_at = l.ns;
            break;
        }
    }
    ASSERT_GT(zero_at, 0) << controller_.output();
    EXPECT_LT(zero_at - hold_sent, 500 * kNsPerMs);
    for (const TraceLine &l : duties_after(zero_at, held_until)) {
        ADD_FAILURE() << "pin " << l.pin << " duty " << l.value << " "
                      << static_cast<double>(l.ns - zero_at) / 1e6 << " ms after the hold's 0";
    }
    for (int pin : {kLeftDirPin1, kLeftDirPin2, kRightDirPin1, kRightDirPin2}) {
        for (const TraceLine &l : trace_lines(lines, pin, "level")) {
            EXPECT_LT(l.ns, zero_at) << "direction pin " << pin << " changed under the hold";
        }
    }
    std::string out = controller_.output();
    EXPECT_EQ(count_of(out, "Held by deck-2: both motors at 0 until a release\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "Drive command from operator-7 refused: held by deck-2"), 1u) << out;
    EXPECT_EQ(count_of(out, "Drive command from deck-2 refused: held by deck-2"), 1u) << out;

    // Released on purpose, the driver who holds the stick drives again.
    const int64_t released = now_ns();
    ASSERT_TRUE(deck_.publish(kTopic, deck_sender_.release()));
    EXPECT_GT(first_duty(450, released), 0) << controller_.output();
    EXPECT_TRUE(controller_.wait_output("Released by deck-2\n"));
}

// A rogue page that drives on every STOP it presses, ten times in 3 s, beside
// a driver who holds the stick: once the first hold is in, the motors stay at 0.
TEST_F(HelmExec, ARogueDrivingOnEveryStopLeavesTheMotorsAtZeroOnceHeld) {
    start_controller();
    Stick stick(operator_, op_, 60);
    ASSERT_GT(first_duty(540, 0), 0) << controller_.output();
    const int64_t first_hold = now_ns();
    Sender rogue{"rogue-page"};
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(deck_.send(kTopic, rogue.hold()));
        ASSERT_TRUE(deck_.send(kTopic, rogue.drive(100)));
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(300ms);
    int64_t zero_at = first_duty(0, first_hold, 1000ms);
    ASSERT_GT(zero_at, 0);
    for (const TraceLine &l : duties_after(zero_at)) {
        ADD_FAILURE() << "pin " << l.pin << " duty " << l.value << " "
                      << static_cast<double>(l.ns - zero_at) / 1e6 << " ms after the hold's 0";
    }
    std::string out = controller_.output();
    EXPECT_EQ(count_of(out, "Held by rogue-page"), 1u) << out;
    EXPECT_EQ(count_of(out, "Drive command from rogue-page refused: held by rogue-page"), 1u)
        << "one line for the episode\n"
        << out;
}

// Two senders on one boat: the first to drive has it; the other's drive
// commands are refused, with one line, until the driver stops, and later until
// the driver has been quiet for 1 s, never before. Today's controller obeyed
// whoever spoke last.
TEST_F(HelmExec, TwoSendersOneDrivesTheOtherWaitsForAStopOrOneSecondOfQuiet) {
    start_controller();
    int64_t from = now_ns();
    auto op_stick = std::make_unique<Stick>(operator_, op_, 30);
    ASSERT_GT(first_duty(270, from), 0) << controller_.output();
    {
        Stick deck_stick(deck_, deck_sender_, 60);
        std::this_thread::sleep_for(1000ms);
        op_stick->let_go();
        const int64_t stopped = now_ns();
        ASSERT_TRUE(operator_.publish(kTopic, op_.stop()));
        EXPECT_TRUE(duties_after(from, stopped).size() > 0);
        for (const TraceLine &l : duties_after(from, stopped)) {
            EXPECT_NE(l.value, 540) << "the other sender drove while the driver held the stick";
        }
        // The driver's stop ends its lease: the other's next drive takes the boat.
        int64_t taken = first_duty(540, stopped, 1000ms);
        ASSERT_GT(taken, 0) << controller_.output();
        EXPECT_LT(taken - stopped, 500 * kNsPerMs);

        // Now the other has it; the first one asks all along and is refused
        // until the other has been quiet for a second.
        op_stick = std::make_unique<Stick>(operator_, op_, 30);
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(has_duty(read_trace(trace_), kLeftPwm, 270, taken)) << controller_.output();
        const int64_t last = deck_stick.let_go();
        int64_t back = first_duty(270, last, 3000ms);
        ASSERT_GT(back, 0) << controller_.output();
        EXPECT_GE(back - last, kNsPerSec) << "the lease passed before 1 s of quiet";
        EXPECT_LT(back - last, 2 * kNsPerSec);
    }
    op_stick->let_go();
    std::string out = controller_.output();
    EXPECT_GE(count_of(out, "Drive command from deck-2 refused: operator-7 drives"), 1u) << out;
    EXPECT_LE(count_of(out, "Drive command from deck-2 refused: operator-7 drives"), 2u)
        << "one line an episode\n"
        << out;
    EXPECT_EQ(count_of(out, "Drive command from operator-7 refused: deck-2 drives"), 1u) << out;
}

// The hold is the boat's, not the session's: a broker restart leaves it held,
// and the word says so when the link is back.
TEST_F(HelmExec, AHoldSurvivesABrokerRestart) {
    start_controller();
    ASSERT_TRUE(deck_.publish(kTopic, deck_sender_.hold()));
    ASSERT_TRUE(controller_.wait_output("Held by deck-2")) << controller_.output();
    ASSERT_TRUE(broker_.restart()) << broker_.error();
    ASSERT_TRUE(controller_.wait_output("back after", 20000ms)) << controller_.output();
    ASSERT_TRUE(operator_.wait_connections(2, 10000ms));
    ASSERT_TRUE(watcher_.wait_connections(2, 10000ms));
    size_t seen = watcher_.count();
    // Until the controller's subscription is back, a command would go nowhere.
    auto deadline = Clock::now() + 10s;
    while (count_of(broker_.log(), "Sending SUBACK to device/quendrova2") < 2 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(count_of(broker_.log(), "Sending SUBACK to device/quendrova2"), 2u) << broker_.log();
    EXPECT_GT(
        wait_word([](const BoatWord &w) { return w.held && w.held_by == "deck-2"; }, seen, 5000ms),
        0)
        << "the word after the reconnect says held";
    const int64_t from = now_ns();
    {
        Stick stick(operator_, op_, 40);
        std::this_thread::sleep_for(1000ms);
    }
    EXPECT_TRUE(duties_after(from).empty()) << controller_.output();
    EXPECT_EQ(count_of(controller_.output(), "Held by"), 1u);
    const int64_t released = now_ns();
    ASSERT_TRUE(deck_.publish(kTopic, deck_sender_.release()));
    ASSERT_TRUE(controller_.wait_output("Released by deck-2")) << controller_.output();
    Stick stick(operator_, op_, 40);
    EXPECT_GT(first_duty(360, released), 0) << controller_.output();
}

// A stop stamped with the operator's src and a seq of 2^53, a seq 10^9 ahead
// or a ts an hour ahead stops the motors once, and the operator, who holds the
// stick, drives on. Today's controller took the stop's seq (or, against the
// fastest delivery, its ts) as the operator's last and refused every later
// drive. Against whatever the clock is worth on this machine (synced).
TEST_F(HelmExec, AStampedStopFarAheadLeavesTheOperatorDriving) {
    start_controller({{"BOAT_COMMAND_CLOCK", "synced"}});
    struct Forged {
        const char *what;
        std::function<std::string()> stop;
    };
    const Forged forged[] = {
        {"seq 2^53", [&] { return Sender{op_.src}.stop(-1, kTwoTo53); }},
        {"seq 10^9 ahead", [&] { return Sender{op_.src}.stop(-1, op_.last_seq + 1000000000); }},
        {"ts an hour ahead",
         [&] { return Sender{op_.src}.stop(wall_ms() + 3600000, op_.last_seq + 1); }},
    };
    Stick stick(operator_, op_, 40);
    ASSERT_GT(first_duty(360, 0), 0) << controller_.output();
    for (const Forged &f : forged) {
        SCOPED_TRACE(f.what);
        std::this_thread::sleep_for(300ms);
        const int64_t sent = now_ns();
        ASSERT_TRUE(deck_.publish(kTopic, f.stop()));
        int64_t zero = first_duty(0, sent, 1000ms);
        ASSERT_GT(zero, 0) << "the stop is obeyed\n" << controller_.output();
        int64_t again = first_duty(360, zero, 1000ms);
        ASSERT_GT(again, 0) << "the operator drives on\n" << controller_.output();
        EXPECT_LT(again - zero, 300 * kNsPerMs);
        // And keeps driving: no 0 for the next second.
        std::this_thread::sleep_for(1000ms);
        for (const TraceLine &l : trace_lines(read_trace(trace_), kLeftPwm, "pwm")) {
            EXPECT_FALSE(l.ns > again && l.value == 0)
                << static_cast<double>(l.ns - again) / 1e6 << " ms later, a 0\n"
                << controller_.output();
        }
    }
    EXPECT_EQ(controller_.output().find("Drive command from operator-7 dropped"), std::string::npos)
        << controller_.output();
}

// The boat's word follows every change of what the keepers apply, within a
// generous bound of the trace's change (the measured delays are printed), at
// 20 words a second at most, once a second while a motor runs, and not at all
// while the controller is frozen.
TEST_F(HelmExec, TheWordFollowsEachDutyChangeAndGoesSilentWhileFrozen) {
    start_controller();
    struct Change {
        const char *what;
        int val; // 0: let the window close
        int duty;
        bool astern;
    };
    const Change changes[] = {
        {"ahead", 30, 270, false},
        {"the window closes", 0, 0, false},
        {"astern", -60, 540, true},
        {"the window closes again", 0, 0, true},
    };
    int64_t worst = 0;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        size_t seen = watcher_.count();
        int64_t from = now_ns();
        if (c.val != 0) {
            ASSERT_TRUE(operator_.publish(kTopic, op_.drive(c.val)));
        }
        int64_t changed = first_duty(c.duty, from, 1000ms);
        ASSERT_GT(changed, 0) << controller_.output();
        int64_t heard = wait_word(
            [&](const BoatWord &w) {
                return w.motors[kLeftMotor].duty == c.duty &&
                       w.motors[kRightMotor].duty == c.duty &&
                       w.motors[kLeftMotor].astern == c.astern &&
                       w.motors[kRightMotor].astern == c.astern;
            },
            seen, 2000ms);
        ASSERT_GT(heard, 0) << controller_.output();
        worst = std::max(worst, heard - changed);
        printf("%s: %.1f ms\n", c.what, static_cast<double>(heard - changed) / 1e6);
        EXPECT_LT(heard - changed, 250 * kNsPerMs);
    }
    printf("word after the duty's change: at worst %.1f ms\n", static_cast<double>(worst) / 1e6);

    // Driving steadily for 2.5 s: the changes at the start, then one word a
    // second without a change, each naming the driver.
    size_t seen = watcher_.count();
    {
        Stick stick(operator_, op_, 20);
        std::this_thread::sleep_for(300ms);
        size_t steady_from = watcher_.count();
        std::this_thread::sleep_for(2200ms);
        std::vector<std::pair<int64_t, BoatWord>> steady = words(steady_from);
        EXPECT_GE(steady.size(), 2u);
        EXPECT_LE(steady.size(), 3u);
        ASSERT_FALSE(steady.empty());
        EXPECT_EQ(steady.back().second.driver, "operator-7");
        EXPECT_FALSE(steady.back().second.held);
        EXPECT_EQ(steady.back().second.motors[kLeftMotor].duty, 180);
        int64_t ms = wall_ms();
        EXPECT_LE(std::llabs(steady.back().second.ts_ms - ms), 2000)
            << "ts is the boat's wall clock";

        // Frozen: not a word; thawed: words again.
        ASSERT_TRUE(controller_.signal(SIGSTOP));
        std::this_thread::sleep_for(100ms);
        size_t frozen = watcher_.count();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(watcher_.count(), frozen) << "a frozen boat said something";
        ASSERT_TRUE(controller_.signal(SIGCONT));
        EXPECT_GT(wait_word([](const BoatWord &) { return true; }, frozen, 2000ms), 0);
    }
    // Stopped and the lease lapsed: a last word names nobody.
    size_t let_go = watcher_.count();
    EXPECT_GT(wait_word([](const BoatWord &w) { return !w.driver.has_value(); }, let_go, 3000ms),
              0);

    // Changes every 10 ms for a second: at most 20 words a second of them.
    std::this_thread::sleep_for(300ms);
    seen = watcher_.count();
    auto start = Clock::now();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_until(start + i * 10ms);
        operator_.send(kTopic, op_.drive(i % 2 == 0 ? 10 : 20));
    }
    std::this_thread::sleep_for(300ms);
    // 1.3 s of words: 26 at one every 50 ms, and the lease's lapse.
    std::vector<std::pair<int64_t, BoatWord>> burst = words(seen);
    EXPECT_GE(burst.size(), 10u);
    EXPECT_LE(burst.size(), 28u) << "more than 20 words a second";

    // Not retained: a watcher that comes later hears nothing of an idle boat.
    std::this_thread::sleep_for(1500ms);
    MqttClient late;
    ASSERT_TRUE(late.connect(broker_.port()));
    ASSERT_TRUE(late.subscribe(kMotorsTopic));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(late.count(), 0u) << late.messages().front().payload;
}

// Held, the boat says so every second; started held (BOAT_START_HELD=1) it
// names nobody, refuses every drive, and drives once released.
TEST_F(HelmExec, StartedHeldTheBoatSaysSoAndDrivesOnlyOnceReleased) {
    start_controller({{"BOAT_START_HELD", "1"}});
    EXPECT_NE(controller_.output().find(
                  "Held at start (BOAT_START_HELD=1): both motors at 0 until a release"),
              std::string::npos)
        << controller_.output();
    size_t seen = watcher_.count();
    const int64_t from = now_ns();
    {
        Stick stick(operator_, op_, 40);
        std::this_thread::sleep_for(2200ms);
    }
    EXPECT_TRUE(duties_after(from).empty()) << controller_.output();
    std::vector<std::pair<int64_t, BoatWord>> held = words(seen);
    EXPECT_GE(held.size(), 2u) << "a held boat says so every second";
    for (const auto &[at, w] : held) {
        EXPECT_TRUE(w.held);
        EXPECT_FALSE(w.held_by.has_value());
        EXPECT_EQ(w.motors[kLeftMotor].duty, 0);
    }
    EXPECT_TRUE(controller_.wait_output(
        "Drive command from operator-7 refused: held since the start until a release"));
    const int64_t released = now_ns();
    seen = watcher_.count();
    ASSERT_TRUE(operator_.publish(kTopic, op_.release()));
    EXPECT_GT(wait_word([](const BoatWord &w) { return !w.held; }, seen), 0);
    Stick stick(operator_, op_, 40);
    EXPECT_GT(first_duty(360, released), 0) << controller_.output();
    EXPECT_TRUE(controller_.wait_output("Released by operator-7\n"));
}

} // namespace
