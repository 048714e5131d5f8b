// Building against the vendor's library (-DBOAT_BOARD=wiringpi): the build
// checks the installed wiringPi.h against board/wiringPi.h and stops when a
// call's signature differs, since C names carry none and a wrong library
// would otherwise link without a word. The vendor library is not on this
// machine, so each case configures the project with a stand-in header of its
// own and builds the board library, where the check is.
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// The signatures of upstream WiringPi: clock and range for all channels at once.
const char kUpstreamStyle[] = R"(#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
void pwmWrite(int pin, int value);
void pwmSetClock(int divisor);
void pwmSetRange(unsigned int range);
#ifdef __cplusplus
}
#endif
)";

struct Build {
    ExitStatus status;
    std::string output;
};

Build build_with_header(const TempDir &dir, const std::string &header) {
    std::string include = dir.file("include");
    EXPECT_EQ(mkdir(include.c_str(), 0755), 0);
    EXPECT_TRUE(write_text_file(include + "/wiringPi.h", header));
    Build result;
    auto run = [&](std::vector<std::string> args) {
        Process p;
        EXPECT_TRUE(p.start({.program = BOAT_CMAKE_COMMAND,
                             .args = std::move(args),
                             .env = {},
                             .mode = ProcessOptions::Mode::pipes}))
            << p.error();
        result.status = p.wait_exit(240000ms);
        result.output += p.output() + p.error_output();
        return result.status == ExitStatus::exited(0);
    };
    std::string build = dir.file("build");
    // Warnings are errors, as in every build of ours: vendor.cpp is built nowhere else.
    if (run({"-S", BOAT_SOURCE_DIR, "-B", build, "-DBOAT_BOARD=wiringpi", "-DBOAT_TESTS=OFF",
             "-DBOAT_TOOLS=OFF", "-DBOAT_SANITIZE=", "-DBOAT_WERROR=ON",
             "-DCMAKE_CXX_COMPILER=" BOAT_CXX_COMPILER, "-DWIRINGPI_INCLUDE_DIR=" + include,
             // Never linked: only the board library is built.
             "-DWIRINGPI_LIB=" + dir.file("libwiringPi.so")})) {
        run({"--build", build, "--target", "board"});
    }
    return result;
}

TEST(WiringPiCheck, UpstreamSignaturesStopTheBuildNamingTheCalls) {
    TempDir dir;
    Build b = build_with_header(dir, kUpstreamStyle);
    EXPECT_EQ(b.status.how, ExitStatus::How::exited) << b.output;
    EXPECT_NE(b.status, ExitStatus::exited(0)) << b.output;
    EXPECT_NE(b.output.find("Configuring done"), std::string::npos) << "the build stops, not the "
                                                                       "configuration";
    for (const char *says :
         {"declares pwmSetClock other than void pwmSetClock(int pin, int divisor)",
          "declares pwmSetRange other than void pwmSetRange(int pin, unsigned int range)",
          "every duty would be full power"}) {
        EXPECT_NE(b.output.find(says), std::string::npos) << says << "\n" << b.output;
    }
    for (const char *same : {"declares pinMode", "declares digitalWrite", "declares pwmWrite",
                             "declares wiringPiSetup"}) {
        EXPECT_EQ(b.output.find(same), std::string::npos) << same << "\n" << b.output;
    }
}

TEST(WiringPiCheck, OurOwnSignaturesBuild) {
    TempDir dir;
    std::optional<std::string> ours = read_text_file(BOAT_SOURCE_DIR "/board/wiringPi.h");
    ASSERT_TRUE(ours);
    Build b = build_with_header(dir, *ours);
    EXPECT_EQ(b.status, ExitStatus::exited(0)) << b.output;
}

} // namespace
