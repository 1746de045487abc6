// stop_at N PROGRAM [ARGUMENT...]: runs PROGRAM and holds it at the entry of
// its Nth system call (execve's return not counted), so that a test can cut
// the power there. Prints "held N NAME" once it holds it, then waits for a
// line on standard input and kills the program (SIGKILL): nothing after that
// call reaches any disk. If the program ends first, prints "ended STATUS".
// N = 0 lists the program's calls instead ("call K NUMBER"), run to its end.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: stop_at N PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    long wanted = std::atol(argv[1]);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[2], argv + 2);
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0); // its SIGSTOP
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    long calls = 0;
    bool entering = true;
    bool execed = false;
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        if (waitpid(child, &status, 0) < 0) {
            std::perror("waitpid");
            return 2;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            std::printf("ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return 0;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            execed = true;
            entering = false; // the exec's own return stop follows
            continue;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (!execed) {
            continue;
        }
        if (entering) {
            ++calls;
            struct user_regs_struct regs;
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            long number = static_cast<long>(regs.orig_rax);
            if (wanted == 0) {
                std::printf("call %ld %ld\n", calls, number);
            } else if (calls == wanted) {
                std::printf("held %ld %ld\n", calls, number);
                std::fflush(stdout);
                char line[16];
                if (std::fgets(line, sizeof line, stdin) == nullptr) {
                    // no one to say when: kill all the same
                }
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                std::printf("killed\n");
                return 0;
            }
        }
        entering = !entering;
    }
}
