// stop_at N PROGRAM [ARGUMENT...]: runs PROGRAM and holds it at the entry of
// its Nth system call (execve's return not counted), so that a test can cut
// the power there. Calls of the processes it starts count too, in the order
// they are made. Prints "held N NUMBER NAME" once it holds it, then waits for a
// line on standard input and kills every process of the program (SIGKILL):
// nothing after that call reaches any disk. If the program ends first,
// prints "ended STATUS".
// N = 0 lists the program's calls instead ("call K NUMBER WRITES NAME"), run
// to its end; WRITES is 1 for a call that may change what a disk holds (a
// name, a file's data or attributes, a flush), 0 for one that cannot. NAME
// is the call's name where it is one of those, else "other".
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// What descriptor FD of process PID is: a file or folder (which a disk
// holds), and whether it was opened for writing.
struct Descriptor {
    bool onDisk = false;
    bool writable = false;
};

Descriptor DescriptorOf(pid_t pid, long fd)
{
    Descriptor d;
    std::string base = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat((base + "/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
        return d; // closed
    }
    d.onDisk = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); // not a pipe, socket or device
    FILE* info = std::fopen((base + "/fdinfo/" + std::to_string(fd)).c_str(), "r");
    if (info != nullptr) {
        char line[128];
        while (std::fgets(line, sizeof line, info) != nullptr) {
            unsigned flags = 0;
            if (std::sscanf(line, "flags: %o", &flags) == 1) {
                d.writable = (flags & O_ACCMODE) != O_RDONLY;
            }
        }
        std::fclose(info);
    }
    return d;
}

bool Writes(pid_t pid, const user_regs_struct& regs)
{
    long fd0 = static_cast<long>(regs.rdi);
    switch (regs.orig_rax) {
    case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_link: case SYS_linkat:
    case SYS_unlink: case SYS_unlinkat: case SYS_mkdir: case SYS_mkdirat: case SYS_rmdir:
    case SYS_symlink: case SYS_symlinkat: case SYS_chmod: case SYS_fchmodat: case SYS_chown:
    case SYS_lchown: case SYS_fchownat: case SYS_utimensat: case SYS_utimes: case SYS_truncate:
    case SYS_setxattr: case SYS_lsetxattr: case SYS_removexattr: case SYS_lremovexattr:
    case SYS_mknod: case SYS_mknodat: case SYS_sync: case SYS_syncfs:
        return true;
    case SYS_open:
        return (regs.rsi & (O_ACCMODE | O_CREAT | O_TRUNC)) != 0;
    case SYS_openat:
        return (regs.rdx & (O_ACCMODE | O_CREAT | O_TRUNC)) != 0;
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_fsync:
    case SYS_fdatasync: case SYS_ftruncate: case SYS_fchmod: case SYS_fchown: case SYS_fsetxattr:
    case SYS_fremovexattr: case SYS_fallocate: case SYS_sync_file_range: case SYS_close:
        return DescriptorOf(pid, fd0).onDisk
            && (DescriptorOf(pid, fd0).writable || regs.orig_rax != SYS_close);
    case SYS_sendfile: // out_fd first
        return DescriptorOf(pid, fd0).onDisk;
    case SYS_splice: case SYS_copy_file_range: // fd_out third
        return DescriptorOf(pid, static_cast<long>(regs.rdx)).onDisk;
    default:
        return false;
    }
}

// The name of a call Writes may count, for the harness's report.
const char* NameOf(long number)
{
    switch (number) {
#define NAMED(call) case SYS_##call: return #call;
    NAMED(rename) NAMED(renameat) NAMED(renameat2) NAMED(link) NAMED(linkat) NAMED(unlink) NAMED(unlinkat)
    NAMED(mkdir) NAMED(mkdirat) NAMED(rmdir) NAMED(symlink) NAMED(symlinkat) NAMED(chmod) NAMED(fchmodat)
    NAMED(chown) NAMED(lchown) NAMED(fchownat) NAMED(utimensat) NAMED(utimes) NAMED(truncate) NAMED(setxattr)
    NAMED(lsetxattr) NAMED(removexattr) NAMED(lremovexattr) NAMED(mknod) NAMED(mknodat) NAMED(sync)
    NAMED(syncfs) NAMED(open) NAMED(openat) NAMED(write) NAMED(pwrite64) NAMED(writev) NAMED(pwritev)
    NAMED(fsync) NAMED(fdatasync) NAMED(ftruncate) NAMED(fchmod) NAMED(fchown) NAMED(fsetxattr)
    NAMED(fremovexattr) NAMED(fallocate) NAMED(sync_file_range) NAMED(close) NAMED(sendfile) NAMED(splice)
    NAMED(copy_file_range)
#undef NAMED
    default:
        return "other";
    }
}

} // namespace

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
        setpgid(0, 0); // one group, so that a kill reaches what it starts
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[2], argv + 2);
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0); // its SIGSTOP
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
        PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK
            | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE);
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    long calls = 0;
    bool execed = false;
    std::map<pid_t, bool> entering; // per process: is its next stop a call's entry
    entering[child] = true;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            std::perror("waitpid");
            return 2;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            entering.erase(pid);
            if (pid == child) {
                std::printf("ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                return 0;
            }
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        int deliver = 0;
        if (entering.find(pid) == entering.end()) {
            entering[pid] = true; // a new process, stopped before its first call
        }
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) {
            if (pid == child) {
                execed = true;
            }
            entering[pid] = false; // the exec's own return stop follows
        } else if (event != 0) {
            // a fork or clone reported; the new process shows up on its own
        } else if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
        } else {
            if (entering[pid] && execed) {
                ++calls;
                user_regs_struct regs;
                ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
                long number = static_cast<long>(regs.orig_rax);
                if (wanted == 0) {
                    std::printf("call %ld %ld %d %s\n", calls, number, Writes(pid, regs) ? 1 : 0, NameOf(number));
                } else if (calls == wanted) {
                    std::printf("held %ld %ld %s\n", calls, number, NameOf(number));
                    std::fflush(stdout);
                    char line[16];
                    if (std::fgets(line, sizeof line, stdin) == nullptr) {
                        // no one to say when: kill all the same
                    }
                    kill(-child, SIGKILL);
                    while (waitpid(-1, &status, __WALL) > 0 || errno == EINTR) {
                    }
                    std::printf("killed\n");
                    return 0;
                }
            }
            entering[pid] = !entering[pid];
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}
