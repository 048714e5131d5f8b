// boat-console: the boat's web console. Serves a page from which an operator
// drives the boat (stick, arrow keys or touch), follows its reports and track
// on a map, sets its pins and asks for or silences its reports.
#include "webconsole.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

void on_signal(int) {
    webconsole_Stop();
}

} // namespace

int main(int argc, char **argv) {
    int status = webconsole_Read(argc, argv);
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
    if (!webconsole_Start(error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        webconsole_Finish();
        return 1;
    }
    printf("boat-console: serving %s://%s:%d/\n", gWebConsoleCert.empty() ? "http" : "https",
           gWebConsoleListen.find(':') != std::string::npos
               ? ("[" + gWebConsoleListen + "]").c_str()
               : gWebConsoleListen.c_str(),
           webconsole_Port());
    webconsole_Run();
    webconsole_Finish();
    return 0;
}
