// boat-console: the boat's web console. Serves a page from which an operator
// drives the boat (stick, arrow keys or touch), follows its reports and track
// on a map, sets its pins and asks for or silences its reports.
#include "console_server.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

void on_signal(int) {
    console_Stop();
}

} // namespace

int main(int argc, char **argv) {
    int status = console_Read(argc, argv);
    if (status >= 0) {
        return status;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::string error;
    if (!console_Start(error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        console_Finish();
        return 1;
    }
    printf("boat-console: serving %s://%s:%d/\n", gConsoleCert.empty() ? "http" : "https",
           gConsoleListen.find(':') != std::string::npos ? ("[" + gConsoleListen + "]").c_str()
                                                         : gConsoleListen.c_str(),
           console_Port());
    console_Run();
    console_Finish();
    return 0;
}
