// await_exit PID SECONDS: waits until process PID has ended, which need not
// be a child of ours (a FUSE driver, a server). Exits 0 once it has, 1 when
// SECONDS pass first, 2 when it cannot be watched. Woken by the process's
// end itself (a pidfd), not by looking again and again.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: await_exit PID SECONDS\n");
        return 2;
    }
    long pid = std::atol(argv[1]);
    int seconds = std::atoi(argv[2]);
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) {
            return 0; // gone already
        }
        std::fprintf(stderr, "await_exit: pidfd_open %ld: %s\n", pid, std::strerror(errno));
        return 2;
    }
    pollfd ended = {fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    close(fd);
    return ready > 0 ? 0 : 1;
}
