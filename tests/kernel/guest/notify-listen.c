// The service manager's end of NOTIFY_SOCKET, for the guest: binds a datagram
// socket at PATH and appends each message the controller sends ("READY=1",
// "STOPPING=1", ...) to FILE, one a line, until it is killed. The guest has
// no systemd; what tells the service a failed start from a good one is
// whether READY=1 was ever sent.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: notify-listen PATH FILE\n");
        return 2;
    }
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "notify-listen: %s: path too long\n", argv[1]);
        return 2;
    }
    strcpy(addr.sun_path, argv[1]);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(argv[1]);
    if (s < 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("notify-listen: bind");
        return 1;
    }
    for (;;) {
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n <= 0) {
            continue;
        }
        // Each message on lines of its own; opened each time so that a case
        // may empty the file between runs.
        int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            buf[n] = '\n';
            if (write(out, buf, (size_t)n + 1) < 0) {
                perror("notify-listen: write");
            }
            close(out);
        }
    }
}
