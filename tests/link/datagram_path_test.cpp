// The tools' datagram path, in this process: what goes to the boat's address
// as a datagram, how often, and what stays on the broker.
#include "datagram_path.h"

#include "broker_settings.h"
#include "datagram_wire.h"
#include "support/support.h"
#include "support/udp_sink.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the sending side of the datagram path against a UDP sink in the same process. The fixture
// puts the sink's address, the key and a client id into the settings globals and then starts the
// path. The test hands over one command at a time, with whether the broker took it, and drains the
// sink to compare count and text. The globals go back to their defaults once the path is stopped,
// and a last test starts it with no address at all.
const std::string kKey(48, 'z');

class DatagramPath : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(sink_.address().empty());
        datagram_Defaults();
        std::string error;
        ASSERT_TRUE(datagram_ParseAddress("BOAT_COMMAND_UDP", sink_.address(), gCommandUdp, error))
            << error;
        gCommandKey = kKey;
        gClientId = "operator-path-test";
        ASSERT_TRUE(datagram_PathStart(error)) << error;
    }
    void TearDown() override {
        // The drive test has already stopped the path in its body, so a stop has to bear being
        // repeated.
        datagram_PathStop();
        datagram_Defaults();
        broker_Defaults();
    }

    // What came, each checked for its MAC and given as its text.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string &d : sink_.take()) {
            EXPECT_EQ(
                datagram_Verify(kKey, reinterpret_cast<const unsigned char *>(d.data()), d.size()),
                DatagramCheck::good);
            // The MAC is the tail of the datagram, so cutting kDatagramMacBytes off the end leaves
            // the command's text.
            out.push_back(d.substr(0, d.size() - kDatagramMacBytes));
        }
        return out;
    }

    UdpSink sink_;
};

TEST_F(DatagramPath, DrivesOnceStopsAndHoldsThriceTheRestStaysOnTheBroker) {
    const std::string ahead = wire_Drive(40, -40);
    const std::string stop = wire_Drive(0, 0);
    const std::string pin = wire_Pin(7, 1);
    const std::string report = wire_Command(kMessageReport);
    const std::string silence = wire_Command(kMessageSilence);
    const std::string hold = wire_Hold();
    const std::string release = wire_Release();
    struct Case {
        const char *what;
        std::string text;
        bool broker_took;
        size_t copies;
    };
    // Stops and holds go out in every copy even when the broker refused them; a moving drive or a
    // release goes once, and only if the broker took it.
    const Case cases[] = {
        {"a drive", ahead, true, 1},
        {"a stop", stop, true, kDatagramStopCopies},
        {"a drive the broker did not take", ahead, false, 0},
        {"a stop the broker did not take", stop, false, kDatagramStopCopies},
        {"a hold", hold, true, kDatagramStopCopies},
        {"a hold the broker did not take", hold, false, kDatagramStopCopies},
        {"a release", release, true, 1},
        {"a release the broker did not take", release, false, 0},
        {"a pin command", pin, true, 0},
        {"a report request", report, true, 0},
        {"silence", silence, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        datagram_PathSend(c.text, c.broker_took);
        // Drained in each round, so that one case's copies are not counted in the next.
        std::vector<std::string> got = texts();
        EXPECT_EQ(got.size(), c.copies);
        for (const std::string &text : got) {
            EXPECT_EQ(text, c.text) << "the command as on the broker, seq and all";
        }
    }
    datagram_PathStop();
    datagram_PathSend(ahead, true);
    EXPECT_TRUE(texts().empty()) << "stopped";
}

TEST(DatagramPathOff, SendsNothingWithoutAnAddress) {
    UdpSink sink;
    datagram_Defaults();
    std::string error;
    EXPECT_TRUE(datagram_PathStart(error)) << "off is no failure";
    datagram_PathSend(wire_Drive(0, 0), true);
    EXPECT_TRUE(sink.take(100).empty());
    datagram_PathStop();
}

} // namespace
