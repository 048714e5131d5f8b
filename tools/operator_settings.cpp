// boat-operator's settings and arguments. See operator_settings.h.
#include "operator_settings.h"

#include "boat.h"
#include "broker_settings.h"
#include "datagram_wire.h"
#include "number.h"
#include "settings_table.h"
#include "wire.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef BOAT_VERSION
// Fallback for a build that does not define the version. A definition from the build has to be a
// string literal too, since kArguments takes it as a string.
#define BOAT_VERSION "unknown"
#endif

namespace {

// The broker's rows, in the operator's words.
const SettingRow kSettings[] = {
    broker_Row("BOAT_BROKER_HOST"),
    broker_Row("BOAT_BROKER_PORT", "broker port (default 1883)"),
    broker_Row("BOAT_BROKER_USER", "broker user name (default: none)"),
    broker_Row("BOAT_BROKER_PASSWORD_FILE", "file holding the broker password"),
    broker_Row("BOAT_BROKER_PASSWORD", "the password, when no file is given"),
    broker_Row("BOAT_BROKER_CA_FILE"),
    broker_Row("BOAT_BROKER_CA_DIR"),
    broker_Row("BOAT_BROKER_CERT_FILE"),
    broker_Row("BOAT_BROKER_KEY_FILE"),
    broker_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    broker_Row("BOAT_DEVICE_TOPIC", "the boat's topic (default marvoskelta/02)"),
    broker_Row("BOAT_REPORT_TOPIC", "the boat's report topic, which watch, report and status "
                                    "follow (default the device topic)"),
    broker_Row("BOAT_STATUS_TOPIC", "the boat's online/offline, which status shows (default "
                                    "device topic + /status; empty: not shown)"),
    broker_Row("BOAT_POSITION_TOPIC", "the boat's position, which status shows (default device "
                                      "topic + /position; empty: not shown)"),
    broker_Row("BOAT_MOTORS_TOPIC", "the boat's word on its motors, which status, hold, release "
                                    "and drive show (default device topic + /motors; empty: "
                                    "not shown)"),
    broker_Row("BOAT_KEEPALIVE"),
    {"BOAT_OPERATOR_CLIENT_ID", "--client-id", "ID", "client identifier (default operator-PID)",
     broker_SetToolClientId},
    wire_PathsRow("2: each drive command over a second session too, ID/2 (default 1)"),
    datagram_AddressRow("the boat's datagram address: each drive command, hold and release goes "
                        "there as a datagram too, a stop and a hold three times (default: off)"),
    datagram_KeyRow("file holding the boat's key for the datagrams (the boat's own file)"),
};

// Where the settings' help starts in --help.
constexpr int kHelpColumn = 46;

// Handed to the argument reader through kArguments. The text is printed in three parts because the
// settings in the middle come from kSettings, the same rows operator_Read reads by, so a new row
// appears in the help without a change here.
void print_help() {
    // This text is a printf format: its two %d take kMaxDuty, given twice at the end, and a
    // percent sign added to the wording would have to be doubled.
    printf("Usage: boat-operator [OPTION]... COMMAND [ARG]...\n"
           "Sends commands to a boat's controller over its MQTT broker and shows its reports.\n"
           "\n"
           "Commands:\n"
           "  drive LEFT RIGHT [--for SECONDS]\n"
           "      run the motors at duty values -%d..%d (negative: backwards), repeating the\n"
           "      command every 50 ms for SECONDS (default 1, decimals allowed), then a stop\n"
           "      command; Ctrl-C sends the stop at once. The boat's word on its motors is\n"
           "      shown as it comes: on one line rewritten on a terminal, a line each otherwise\n"
           "  pin PIN 0|1\n"
           "      drive a pin of the board low or high\n"
           "  report [--no-wait] [--timeout SECONDS] [--raw]\n"
           "      ask for a status report now and print it (waits up to 5 s by default)\n"
           "  silence\n"
           "      stop the periodic status reports, until the controller reconnects or has\n"
           "      heard no command for about 30 s\n"
           "  watch [--count N] [--raw]\n"
           "      print each status report as it arrives, until Ctrl-C or N reports\n"
           "  status [--timeout SECONDS]\n"
           "      ask the boat how it is and print it: online or offline, the report and its\n"
           "      age, the position, fix, speed and course, and the boat's word on its motors,\n"
           "      its hold and its driver (waits up to 5 s for the report and the word)\n"
           "  hold [--no-wait] [--timeout SECONDS]\n"
           "      both motors to 0 and held there, whoever drives, until a release; waits up\n"
           "      to 5 s for the boat to say it is held\n"
           "  release [--no-wait] [--timeout SECONDS]\n"
           "      end the hold; waits up to 5 s for the boat to say it is released\n"
           "\n"
           "Options:\n"
           "  --raw        print reports as the JSON received\n"
           "  --verbose    print each command sent, on standard error\n"
           "  --help       show this help and exit\n"
           "  --version    show the version and exit\n"
           "\n"
           "Settings come from the environment, as for boat-controller; a flag overrides its "
           "variable:\n",
           kMaxDuty, kMaxDuty);
    settings_PrintHelp(kSettings, kHelpColumn);
    printf("The password is never taken from the command line.\n"
           "\n"
           "Exit status: 0 done, 1 broker failure or no answer from the boat, 2 bad usage,\n"
           "130 interrupted\n"
           "(Ctrl-C ends a watch with 0).\n");
}

// Returns the exit status so that a caller can report and leave in one return statement. The
// functions that read arguments use -1 for going on, which this status cannot be mistaken for.
int usage_error(const std::string &message) {
    fprintf(stderr, "boat-operator: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

// For settings that are wrong in themselves or together, from the environment or after the flags;
// unlike usage_error it does not point to --help.
int settings_error(const std::string &message) {
    fprintf(stderr, "boat-operator: %s\n", message.c_str());
    return kExitUsage;
}

// Seconds as a decimal number, more than 0 and at most a day.
bool parse_seconds(const std::string &text, int64_t &ns) {
    if (text.empty()) {
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    // Text after the number, as in "5s", leaves end short of the terminator. strtod also reads
    // "inf" and "nan", which isfinite refuses. 86400 itself is accepted.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) {
        return false;
    }
    // "0.25" becomes 250000000. The largest value allowed, 86400 s, is 8.64e13 ns, far inside the
    // range of int64_t.
    ns = static_cast<int64_t>(std::llround(value * 1e9));
    // A positive number can still round to nothing: "1e-10" is 0.1 ns and becomes 0, which is
    // refused here.
    return ns > 0;
}

// The command and its arguments are words; so is a leading minus followed by
// a digit or a point, a negative drive value, and "-" alone.
bool is_word(const char *arg) {
    // "-50" and "-.5" are words, "--raw" and "-v" are not. The order of the tests matters: an
    // empty argument is settled by the first one, so arg[1] is read only when arg[0] is a minus.
    // The cast keeps isdigit within the values it is defined for.
    return arg[0] != '-' || arg[1] == '\0' || isdigit(static_cast<unsigned char>(arg[1])) ||
           arg[1] == '.';
}

// The command options, in the order of OptionIndex.
enum OptionIndex { kOptVerbose, kOptRaw, kOptNoWait, kOptFor, kOptCount, kOptTimeout };
// take_option finds an option's index from its place in this array, so a new option goes in at the
// same place here and in OptionIndex. The entries marked true are those whose value take_option
// reads.
const ProgramOption kOptions[] = {
    {"--verbose", 'v', false}, {"--raw", 0, false},  {"--no-wait", 0, false},
    {"--for", 0, true},        {"--count", 0, true}, {"--timeout", 0, true},
};

// What the options given say, as they are read.
struct Given {
    // The caller's own structure, filled in as each option is read; after a usage error it may
    // hold part of the command line.
    OperatorOptions &opts;
    std::vector<std::string> options; // the command options given, checked against the command
};

// A command option and its value, into the options given. -1 to go on, else the exit status.
int take_option(void *context, const ProgramOption &option, const std::string &value) {
    // The context is the Given that operator_Read passes to settings_Arguments.
    Given &given = *static_cast<Given *>(context);
    OperatorOptions &opts = given.opts;
    // The subtraction is valid only if option refers to the element of kOptions itself and not to
    // a copy. For "--for", the fourth entry, it gives 3, which is kOptFor.
    const auto index = static_cast<OptionIndex>(&option - kOptions);
    // Returns before the option is recorded, so take_command never checks --verbose against the
    // command and it goes with all of them.
    if (index == kOptVerbose) {
        opts.verbose = true;
        return -1;
    }
    given.options.emplace_back(option.flag);
    long count = 0;
    switch (index) {
    case kOptRaw:
        opts.raw = true;
        break;
    case kOptNoWait:
        opts.wait = false;
        break;
    case kOptFor:
        if (!parse_seconds(value, opts.driveNs)) {
            return usage_error("--for: '" + value + "' is not a number of seconds above 0");
        }
        break;
    case kOptTimeout:
        if (!parse_seconds(value, opts.reportTimeoutNs)) {
            return usage_error("--timeout: '" + value + "' is not a number of seconds above 0");
        }
        break;
    case kOptCount:
        // The range starts at 1 because a count of 0 stands for no limit in OperatorOptions; that
        // is had by leaving the option out.
        if (!number_Parse(value, 1L, LONG_MAX, count)) {
            return usage_error("--count: '" + value + "' is not a whole number above 0");
        }
        opts.count = count;
        break;
    // Already handled above; listed so that the switch names each value of OptionIndex.
    case kOptVerbose:
        break;
    }
    return -1;
}

// What settings_Arguments needs to know of this program. The take function gets the command
// options and answers -1 or an exit status; is_word is what lets a negative duty value through as
// an argument.
const ProgramArguments kArguments = {
    .name = "boat-operator",
    .version = BOAT_VERSION,
    .print_help = print_help,
    .password_refused = "boat-operator: the password is never taken from the command line; "
                        "use BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD",
    .unknown = "boat-operator: unknown option {} (see --help)",
    .needs_value = "boat-operator: {} needs a value (see --help)",
    .bad_setting = "boat-operator: {}",
    .options = kOptions,
    .take = take_option,
    .is_word = is_word,
};

// One row of the table in take_command: args is the exact number of words after the command's
// name, and options are the flags it accepts besides --verbose.
struct CommandInfo {
    const char *name;
    Command command;
    size_t args;
    std::vector<std::string> options;
};

// The command's words into opts. -1 to go on, else the exit status.
int take_arguments(const CommandInfo &info, const std::vector<std::string> &words,
                   OperatorOptions &opts) {
    // take_command has already compared the number of words with info.args, so words[1] and
    // words[2] exist for drive and pin. The commands without arguments need only this line.
    opts.command = info.command;
    long value = 0;
    if (info.command == kDrive) {
        for (int side = 0; side < 2; side++) {
            // "drive -40 60" reads words[1] into left as -40, then words[2] into right as 60. The
            // bounds come from kMaxDuty but the message spells its numbers out, so a change of the
            // limit has to be made in both.
            if (!number_Parse(words[1 + side], static_cast<long>(-kMaxDuty),
                              static_cast<long>(kMaxDuty), value)) {
                return usage_error(std::string("drive: ") + (side == 0 ? "LEFT" : "RIGHT") +
                                   " must be a whole number from -111 to 111, got '" +
                                   words[1 + side] + "'");
            }
            (side == 0 ? opts.left : opts.right) = static_cast<int>(value);
        }
    } else if (info.command == kPin) {
        // The upper bound of INT_MAX is what lets the long be narrowed to int below without loss.
        if (!number_Parse(words[1], 0L, static_cast<long>(INT_MAX), value)) {
            return usage_error("pin: PIN must be a pin number from 0 up, got '" + words[1] + "'");
        }
        opts.pin = static_cast<int>(value);
        // The level is compared as text, so other spellings of the same number, such as "01", are
        // refused.
        if (words[2] != "0" && words[2] != "1") {
            return usage_error("pin: the level must be 0 or 1, got '" + words[2] + "'");
        }
        opts.pinLevel = words[2] == "1" ? 1 : 0;
    }
    return -1;
}

// The command and its arguments, and the options given checked against it.
int take_command(const std::vector<std::string> &words, const std::vector<std::string> &seen,
                 OperatorOptions &opts) {
    // Must come first: words[0] and words.size() - 1 below rely on at least one word.
    if (words.empty()) {
        return usage_error("no command given");
    }
    const CommandInfo kCommands[] = {
        {"drive", kDrive, 2, {"--for"}},
        {"pin", kPin, 2, {}},
        {"report", kReport, 0, {"--no-wait", "--timeout", "--raw"}},
        {"silence", kSilence, 0, {}},
        {"watch", kWatch, 0, {"--count", "--raw"}},
        {"status", kStatus, 0, {"--timeout"}},
        {"hold", kHold, 0, {"--no-wait", "--timeout"}},
        {"release", kRelease, 0, {"--no-wait", "--timeout"}},
    };
    const CommandInfo *info = nullptr;
    // The names in the table differ, so at most one row matches and the loop need not stop early.
    for (const CommandInfo &c : kCommands) {
        if (words[0] == c.name) {
            info = &c;
        }
    }
    if (info == nullptr) {
        return usage_error("unknown command '" + words[0] + "'");
    }
    std::string name = info->name;
    // "drive 50" is two words, one argument against the two wanted, and ends here before
    // take_arguments could index past the end.
    if (words.size() - 1 != info->args) {
        return usage_error(name + " takes " + std::to_string(info->args) + " argument" +
                           (info->args == 1 ? "" : "s") + ", got " +
                           std::to_string(words.size() - 1));
    }
    // Options are checked only now because take_option does not know the command while it reads
    // them. "pin 4 1 --raw" ends with "--raw does not apply to pin".
    for (const std::string &option : seen) {
        bool allowed = false;
        for (const std::string &o : info->options) {
            allowed = allowed || o == option;
        }
        if (!allowed) {
            std::string message = option;
            return usage_error(message.append(" does not apply to ").append(name));
        }
    }
    return take_arguments(*info, words, opts);
}

} // namespace

// Works in layers, each over the one before: defaults, environment, flags, then the checks that
// need the final settings, and the command last.
int operator_Read(int argc, char **argv, OperatorOptions &opts) {
    broker_Defaults();
    gCommandPaths = 1;
    datagram_Defaults();
    // The process number keeps operators running at once on one machine apart: an MQTT broker
    // drops the older session when a second client connects under the same identifier. Set before
    // the environment is read, so that BOAT_OPERATOR_CLIENT_ID or --client-id can replace it.
    gClientId = "operator-" + std::to_string(getpid());
    std::string error;
    // A bad value in the environment ends the program here, before the arguments are looked at,
    // even with --help among them.
    if (!settings_ReadEnvironment(kSettings, kToolsReadOrder, nullptr, error)) {
        return settings_error(error);
    }
    std::vector<std::string> words;
    Given given{opts, {}};
    // Any status from 0 up ends the program, 0 after --help or --version included, so those two
    // work without the checks below.
    if (int status = settings_Arguments(kSettings, kArguments, argc, argv, &given, &words);
        status >= 0) {
        return status;
    }
    // Done after both sources are in, since a flag may complete or replace what the environment
    // gave. The first check to fail skips the rest, and error holds its message.
    if (!broker_CheckCredentials(error) || !broker_Resolve(error) || !datagram_Resolve(error)) {
        return settings_error(error);
    }
    return take_command(words, given.options, opts);
}
