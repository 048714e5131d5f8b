// boat-console's map and position panel in a real browser: Debian's chromium,
// driven by playwright-core (tests/browser/console_map.mjs), against a real
// mosquitto and two boat-consoles, one drawing its own grid and one laying the
// tiles of a loopback tile server of this test's own under the track.
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kPositionTopic = "marvoskelta/02/position";
// Markup in the setting must come out as text on the page.
constexpr const char *kAttribution = "Tiles <b>harbour</b> & co";

const std::string kBrowserDir = BOAT_BROWSER_TEST_DIR;

// Tries the PATH directories in order and returns the first match this user may execute, so an
// earlier directory wins. An unset PATH is read as an empty list and gives the empty string, like
// a name found nowhere.
std::string on_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// The address boat-console prints once it listens; empty when it does not.
std::string console_url(Process &console) {
    // The address ends in a slash and a newline, so waiting for both means the port has arrived
    // whole.
    if (!console.wait_output("/\n")) {
        return "";
    }
    std::smatch found;
    // The match results hold iterators into the searched string, so it is kept in a named copy
    // that lives until found[1] is read.
    const std::string banner = console.output();
    if (!std::regex_search(banner, found, std::regex("serving (http://127\\.0\\.0\\.1:[0-9]+/)"))) {
        return "";
    }
    return found[1].str();
}

// Each process starts once the addresses it needs are known: broker, tile server, the two
// consoles, then the script that drives the browser, which gets them all through its environment.
// The script checks the pages; this test judges its exit status, its closing line and the tile
// server's log.
TEST(BoatConsoleMapBrowser, ZoomsFollowsRefusesPolesClearsExportsAndShowsTiles) {
    const std::string node = on_path("node");
    const char *chromiumSetting = getenv("BOAT_CHROMIUM");
    // BOAT_CHROMIUM wins over PATH. Set but empty, it leaves no browser path, and the test is
    // skipped below.
    const std::string chromium = chromiumSetting != nullptr ? chromiumSetting : on_path("chromium");
    const std::string mosquittoPub = on_path("mosquitto_pub");
    struct stat st;
    if (!broker_available() || mosquittoPub.empty()) {
        GTEST_SKIP() << "mosquitto or mosquitto_pub is missing";
    }
    if (node.empty() || chromium.empty() ||
        stat((kBrowserDir + "/node_modules/playwright-core").c_str(), &st) != 0) {
        GTEST_SKIP() << "needs node, chromium and playwright-core (./scripts/test installs them)";
    }

    // Locals are destroyed in reverse order, so this download directory, declared first, outlives
    // the broker and the processes below.
    TempDir dir;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();

    Process tileServer;
    ASSERT_TRUE(tileServer.start({.program = node,
                                  .args = {kBrowserDir + "/tile_server.mjs"},
                                  .mode = ProcessOptions::Mode::pipes}))
        << tileServer.error();
    // The pattern below has no end mark: on half a line, port 41000 could be read as 41. The
    // newline shows that the line is complete.
    ASSERT_TRUE(tileServer.wait_output("\n")) << tileServer.error_output();
    std::smatch found;
    const std::string tileBanner = tileServer.output();
    ASSERT_TRUE(
        std::regex_search(tileBanner, found, std::regex("tiles (http://127\\.0\\.0\\.1:[0-9]+)")))
        << tileBanner;
    const std::string tileBase = found[1].str();

    Process plain;
    // Port 0 lets the system pick a free port, so the two consoles cannot collide; the real number
    // comes from the banner.
    ASSERT_TRUE(plain.start(
        {.program = BOAT_CONSOLE_PATH, .args = {"--port", "0"}, .env = make_env(broker.port())}))
        << plain.error();
    const std::string plainUrl = console_url(plain);
    ASSERT_NE(plainUrl, "") << plain.output();

    Process tiled;
    ASSERT_TRUE(tiled.start({.program = BOAT_CONSOLE_PATH,
                             .args = {"--port", "0", "--tile-attribution", kAttribution},
                             .env = make_env(broker.port(), {{"BOAT_CONSOLE_TILE_URL",
                                                              tileBase + "/{z}/{x}/{y}.png"}})}))
        << tiled.error();
    const std::string tiledUrl = console_url(tiled);
    ASSERT_NE(tiledUrl, "") << tiled.output();

    Process browser;
    ASSERT_TRUE(browser.start({.program = node,
                               .args = {kBrowserDir + "/console_map.mjs"},
                               .env = {{"CONSOLE_URL", plainUrl},
                                       {"TILES_CONSOLE_URL", tiledUrl},
                                       {"TILE_BASE", tileBase},
                                       {"TILE_ATTRIBUTION", kAttribution},
                                       {"BROKER_PORT", std::to_string(broker.port())},
                                       {"POSITION_TOPIC", kPositionTopic},
                                       {"MOSQUITTO_PUB", mosquittoPub},
                                       {"CHROMIUM", chromium},
                                       {"DOWNLOADS", dir.path()},
                                       {"SCREENSHOTS", BOAT_ARTEFACT_DIR},
                                       {"NODE_PATH", kBrowserDir + "/node_modules"}},
                               .mode = ProcessOptions::Mode::pipes}))
        << browser.error();
    // Two minutes cover the whole browser run, not a single check.
    ExitStatus status = browser.wait_exit(Millis(120000));
    const std::string out = browser.output();
    ASSERT_EQ(status, ExitStatus::exited(0)) << out << browser.error_output();
    // Exit status 0 alone would also pass a script that ended early without reaching its last
    // line.
    ASSERT_NE(out.find("map checks passed"), std::string::npos) << out;

    // The tiles came from the tile server, asked as the template says, and
    // nothing else was asked of it.
    const std::string tileLog = tileServer.output();
    // Each part must be digits, so a request with {z} left unfilled does not match.
    EXPECT_TRUE(std::regex_search(tileLog, std::regex("TILE /[0-9]+/[0-9]+/[0-9]+\\.png")))
        << tileLog;
    EXPECT_EQ(tileLog.find("OTHER"), std::string::npos) << tileLog;

    for (Process *console : {&plain, &tiled}) {
        ASSERT_TRUE(console->signal(SIGTERM));
        // A console killed by the signal would not compare equal to exited(0): it has to catch
        // SIGTERM and end by itself.
        EXPECT_EQ(console->wait_exit(), ExitStatus::exited(0)) << console->output();
    }
    ASSERT_TRUE(tileServer.signal(SIGTERM));
    EXPECT_EQ(tileServer.wait_exit(), ExitStatus::exited(0));
}

} // namespace
