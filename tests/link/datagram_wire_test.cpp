// Commands as datagrams: the framing and its MAC against RFC 4231's own
// vectors, what a datagram that was tampered with, cut or padded is, and the
// two settings as the controller and the tools read them.
#include "datagram_wire.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Checks how command datagrams are sealed and verified, then how the address and key settings
// behind them are read. Texts go through datagram_Seal and back through datagram_Verify: published
// vectors pin the MAC's bytes, and altered copies pin each kind of refusal. The settings tests
// call the rows' store functions, which fill gCommandUdp and gCommandKey one at a time, while
// datagram_Resolve judges the two together. Those globals outlive a test, so the fixture and the
// table loops put the defaults back.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: 0xaa as a signed char is negative and would index before the
    // array. As 170 it gives 170 >> 4 = 10 and 170 & 15 = 10, so "aa".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

DatagramCheck verify(const std::string &key, const std::string &datagram) {
    // The length comes from size(), not from a terminator, because a MAC may hold zero bytes.
    return datagram_Verify(key, reinterpret_cast<const unsigned char *>(datagram.data()),
                           datagram.size());
}

// RFC 4231, test cases 2 and 6: the MAC is HMAC-SHA-256 of the text alone,
// and it follows the text, nothing between, also for a key longer than a block.
TEST(DatagramWire, TheMacIsHmacSha256OfTheTextAfterIt) {
    struct Vector {
        std::string key;
        std::string text;
        const char *mac;
    };
    const Vector vectors[] = {
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.text);
        std::string datagram = datagram_Seal(v.key, v.text);
        // Fatal, because substr below throws when its start lies past the end, as it would on the
        // empty string of a refused seal. The first vector has 28 bytes of text and 32 of MAC, so
        // 60.
        ASSERT_EQ(datagram.size(), v.text.size() + kDatagramMacBytes);
        EXPECT_EQ(datagram.substr(0, v.text.size()), v.text);
        EXPECT_EQ(hex(datagram.substr(v.text.size())), v.mac);
        EXPECT_EQ(verify(v.key, datagram), DatagramCheck::good);
    }
}

TEST(DatagramWire, WhatIsNotTheSendersIsRefused) {
    const std::string key(64, 'k');
    const std::string text = R"({"head":{"message_type":3,"ts":1,"seq":2,"src":"a"},"body":{}})";
    const std::string sealed = datagram_Seal(key, text);
    // An empty result is how datagram_Seal refuses; flipped() and the size() - 1 below need real
    // bytes to work on.
    ASSERT_FALSE(sealed.empty());
    // Works on a copy, so the cases stay independent. XOR with 1 changes a byte whatever its
    // value: offset 30 is the colon after "ts", which becomes a semicolon.
    auto flipped = [&](size_t at) {
        std::string d = sealed;
        d[at] = static_cast<char>(d[at] ^ 0x01);
        return d;
    };
    // kDatagramMax counts the MAC too, so this is the most text that still fits.
    const std::string longest_text(kDatagramMax - kDatagramMacBytes, ' ');
    struct Case {
        const char *what;
        std::string datagram;
        DatagramCheck check;
    };
    // The length limits show as results of their own: a MAC with no text is short_, and one byte
    // over kDatagramMax is too_long. In between, a cut or added byte is simply wrong, like a
    // changed one.
    const Case cases[] = {
        {"as sealed", sealed, DatagramCheck::good},
        {"a bit of the text changed", flipped(30), DatagramCheck::wrong},
        {"a bit of the MAC changed", flipped(sealed.size() - 1), DatagramCheck::wrong},
        {"under another key", datagram_Seal(std::string(64, 'K'), text), DatagramCheck::wrong},
        {"the MAC's last byte cut", sealed.substr(0, sealed.size() - 1), DatagramCheck::wrong},
        {"a byte added after the MAC", sealed + "x", DatagramCheck::wrong},
        {"the text alone", text, DatagramCheck::wrong},
        {"a MAC alone", sealed.substr(text.size()), DatagramCheck::short_},
        {"nothing", "", DatagramCheck::short_},
        {"the longest", datagram_Seal(key, longest_text), DatagramCheck::good},
        {"one byte longer", datagram_Seal(key, longest_text) + " ", DatagramCheck::too_long},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(key, c.datagram), c.check);
    }
    // Nothing longer is made at all.
    EXPECT_EQ(datagram_Seal(key, longest_text + " "), "");
}

class DatagramSettings : public testing::Test {
  protected:
    void SetUp() override { datagram_Defaults(); }
    void TearDown() override { datagram_Defaults(); }

    // A key file of its own at mode with contents; its path.
    std::string key_file(const std::string &contents, mode_t mode) {
        // The counter gives each file a new name. The case table makes its files before the loop
        // reads the first, so a shared name would leave only the last contents.
        std::string path = dir_.file("key-" + std::to_string(++files_));
        EXPECT_TRUE(write_text_file(path, contents));
        // Set after the write, since chmod is not subject to the umask and a file at 0400 could
        // not be opened for writing by an ordinary owner.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    bool store(const SettingRow &row, const std::string &value, std::string &error) {
        // The row's variable name goes in as the name to complain about, which is why the refusals
        // below start with it.
        return row.store(row.env, value, error);
    }

    TempDir dir_;
    int files_ = 0;
};

TEST_F(DatagramSettings, TheKeyFileIsTheOwnersAloneAndLongEnough) {
    const SettingRow row = datagram_KeyRow("help");
    EXPECT_STREQ(row.env, "BOAT_COMMAND_KEY_FILE");
    EXPECT_STREQ(row.flag, "--command-key-file");
    const std::string key(64, 'a');
    // Made at 0600 so that its permissions give no reason to refuse it; only its file type does.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
        std::string stored; // "": refused
        std::string error;  // what the refusal says
    };
    const std::string missing = dir_.file("missing");
    // The size limits are tried at their edges: 32 bytes pass and 31 do not, and kCommandKeyMax +
    // 1 is too many. Of the mode, the owner's bits do not matter (0400, 0600 and 0700 pass), but a
    // read or write bit for others does, such as the 040 in 0640.
    const Case cases[] = {
        {"64 characters and a line end", key_file(key + "\n", 0600), key, ""},
        {"CR LF stripped as well", key_file(key + "\r\n", 0400), key, ""},
        {"32 bytes", key_file(std::string(32, 'b'), 0600), std::string(32, 'b'), ""},
        {"an owner's execute bit", key_file(key, 0700), key, ""},
        {"31 bytes", key_file(std::string(31, 'c'), 0600), "",
         "holds 31 bytes, less than the 32 of a key; make one with: (umask 077; openssl rand "
         "-hex 32 > "},
        {"its group may read it", key_file(key, 0640), "",
         "may be read or written by other users "
         "(mode 0640): chmod 600 "},
        {"anyone may read it", key_file(key, 0604), "", "(mode 0604): chmod 600 "},
        {"its group may write it", key_file(key, 0620), "", "(mode 0620): chmod 600 "},
        {"more than a key", key_file(std::string(kCommandKeyMax + 1, 'd'), 0600), "",
         "holds more than 4096 bytes: no key"},
        {"missing", missing, "",
         "cannot read " + missing + ": No such file or directory; make one"},
        {"a directory", dir_.path(), "", " is not a regular file"},
        {"a FIFO, which would block a reader", dir_.file("fifo"), "", " is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a key accepted in one case would still be in gCommandKey when the next case
        // expects a refusal to leave it empty.
        datagram_Defaults();
        std::string error;
        bool stored = store(row, c.path, error);
        EXPECT_EQ(stored, !c.stored.empty()) << error;
        EXPECT_EQ(gCommandKey, c.stored);
        if (!c.error.empty()) {
            EXPECT_TRUE(error.starts_with("BOAT_COMMAND_KEY_FILE: ")) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find(c.path), std::string::npos) << error;
        }
        // The key itself is never in a message.
        EXPECT_EQ(error.find(key), std::string::npos) << error;
    }
}

TEST_F(DatagramSettings, TheAddressIsNumericWithAPort) {
    const SettingRow row = datagram_AddressRow("help");
    EXPECT_STREQ(row.env, "BOAT_COMMAND_UDP");
    struct Case {
        std::string value;
        int family; // -1: refused; AF_UNSPEC: off
        int port;
    };
    // An IPv6 address needs its brackets because fd00::2:4711 is a valid address by itself, so its
    // port could not be told apart. Brackets around an IPv4 address are refused too, and ports are
    // tried at 0, 1, 65535 and 65536.
    const Case cases[] = {
        {"10.8.0.2:4711", AF_INET, 4711},
        {"127.0.0.1:1", AF_INET, 1},
        {"[fd00::2]:65535", AF_INET6, 65535},
        {"", AF_UNSPEC, 0},
        {"boat.example:4711", -1, 0},
        {"10.8.0.2", -1, 0},
        {"10.8.0.2:", -1, 0},
        {"10.8.0.2:0", -1, 0},
        {"10.8.0.2:65536", -1, 0},
        {"10.8.0.2:47a1", -1, 0},
        {"fd00::2:4711", -1, 0},
        {"[fd00::2]4711", -1, 0},
        {"[fd00::2:4711", -1, 0},
        {"[10.8.0.2]:4711", -1, 0},
        {"10.8.0.256:4711", -1, 0},
        {":4711", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        datagram_Defaults();
        std::string error;
        bool stored = store(row, c.value, error);
        EXPECT_EQ(stored, c.family != -1) << error;
        if (c.family == -1) {
            EXPECT_EQ(error, "BOAT_COMMAND_UDP: '" + c.value +
                                 "' is not ADDRESS:PORT with a numeric address ([ADDRESS]:PORT "
                                 "for IPv6) and a port from 1 to 65535");
            // A refused value leaves nothing behind: length 0 means that the datagrams are off.
            EXPECT_EQ(gCommandUdp.length, 0U);
            continue;
        }
        // An empty value is accepted and switches the datagrams off, unlike a malformed one.
        if (c.family == AF_UNSPEC) {
            EXPECT_EQ(gCommandUdp.length, 0U);
            continue;
        }
        EXPECT_EQ(gCommandUdp.addr.ss_family, c.family);
        EXPECT_EQ(gCommandUdp.text, c.value);
        const auto &any = gCommandUdp.addr;
        // The family decides which sockaddr the storage holds. The port is in network byte order:
        // 4711 is 0x1267, which a little-endian machine would read as 0x6712, or 26386, without
        // ntohs.
        int port = c.family == AF_INET
                       ? ntohs(reinterpret_cast<const struct sockaddr_in &>(any).sin_port)
                       : ntohs(reinterpret_cast<const struct sockaddr_in6 &>(any).sin6_port);
        EXPECT_EQ(port, c.port);
    }
}

TEST_F(DatagramSettings, AnAddressAndAKeyGoTogether) {
    std::string error;
    EXPECT_TRUE(datagram_Resolve(error)) << "both off";
    // Storing one setting without the other succeeds; only datagram_Resolve refuses the half pair,
    // so the two can be read in either order.
    ASSERT_TRUE(store(datagram_AddressRow(""), "127.0.0.1:4711", error)) << error;
    EXPECT_FALSE(datagram_Resolve(error));
    EXPECT_EQ(error, "BOAT_COMMAND_UDP: the datagrams need the boat's key (BOAT_COMMAND_KEY_FILE)");
    ASSERT_TRUE(store(datagram_KeyRow(""), key_file(std::string(32, 'k'), 0600), error)) << error;
    EXPECT_TRUE(datagram_Resolve(error)) << error;
    // Clears the address but keeps the key, which gives the opposite half pair.
    ASSERT_TRUE(store(datagram_AddressRow(""), "", error)) << error;
    EXPECT_FALSE(datagram_Resolve(error));
    EXPECT_EQ(error,
              "BOAT_COMMAND_KEY_FILE: a key needs the boat's datagram address (BOAT_COMMAND_UDP)");
}

} // namespace
