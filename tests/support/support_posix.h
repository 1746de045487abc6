// Test helpers that only POSIX has: processes started, held at a system call
// and raced, files with holes, tmpfs mounts, running as nobody, file systems
// by device.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

// Starts argv (argv[0] a path) in workDir, standard output and error to the
// files given (created or emptied), standard input from gate[0] when gate is
// set (the pipe's ends are closed in the child), else from /dev/null.
// Returns the process id, or -1 with the reason in *error.
pid_t StartProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                   const std::filesystem::path& out, const std::filesystem::path& err, const int* gate,
                   std::string* error);

// The wait status of a started process.
int WaitProcess(pid_t process);

// Starts argv as StartProcess does, under ptrace, and holds it at the entry
// of its system call number call (from 1, counted from its exec), where it
// has not yet made that call. Returns the process id with *held set; when
// the program ends first, *held is false, *status is its wait status and
// *calls how many calls it made. -1 with the reason in *error when it
// cannot be traced here (no ptrace under an emulator, say). With user set,
// the program runs as that user (and group, with no other groups).
struct RunAs {
    uid_t user;
    gid_t group;
};
pid_t StartHeldAtCall(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                      const std::filesystem::path& err, long call, bool* held, int* status, long* calls,
                      std::string* error, const RunAs* user = nullptr);

// Starts argv as StartHeldAtCall does and holds it just after the first
// rename (rename, renameat, renameat2) that put an entry called name in
// place: at that call's successful return. *held false when it ended first.
pid_t StartHeldOncePlaced(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                          const std::filesystem::path& err, const std::string& name, bool* held, int* status,
                          std::string* error);

// Sends signal to a process StartHeldAtCall holds and lets it go on.
void ReleaseWithSignal(pid_t process, int signal);

// A file of size bytes holding each stretch's data at its offset and holes
// everywhere else (at its end too, where the last stretch ends before
// size). Returns all its bytes, holes as zeros.
struct Stretch {
    off_t at;
    std::string data;
};
std::string WriteWithHoles(const std::filesystem::path& file, off_t size, const std::vector<Stretch>& stretches);

// A tmpfs of its own at folder at (made where missing), with mount options.
// False where it cannot be had (not root). With made set, it is added there
// for Unmount.
bool MountTmpfs(const std::filesystem::path& at, const char* options,
                std::vector<std::filesystem::path>* made = nullptr);

// Takes down the mounts in made, the last first (lazily: a file still open
// there does not keep it up), and forgets them.
void Unmount(std::vector<std::filesystem::path>* made);

// Starts one process for each command, all held until every one has
// started, then lets them go together; waits for all. Returns each one's
// wait status and standard error, in the order given. Their errors go to
// files named errPrefix0, errPrefix1, ... while they run.
struct Racer {
    int status;
    std::string err;
};
std::vector<Racer> RaceTogether(const std::vector<std::vector<std::string>>& commands,
                                const std::filesystem::path& workDir, const std::filesystem::path& errPrefix);

// What a move that failed must leave: the source with its bytes, the
// destination absent or, where old is given, holding those bytes, and
// nothing of the program's (a temporary or kept file) beside it.
void ExpectNothingMoved(const std::filesystem::path& source, const std::string& bytes,
                        const std::filesystem::path& destination, const std::string* old);

// Whether the program under test runs under an emulator (a script that
// starts it), where neither strace nor a seccomp filter sees its calls.
bool ProgramIsEmulated();

// The program under test run with args in workDir by refuseCalls
// (tests/helpers/refuse_calls) with the system calls rules names refused.
// Where they cannot be refused (its exit 77), *skip holds its reason and the
// result is no run of the program: a skip under an emulator, where no
// seccomp filter acts; natively a failure, which this adds.
RunResult RunRefusingCalls(const char* refuseCalls, const std::string& rules, const std::vector<std::string>& args,
                           const std::filesystem::path& workDir, std::string* skip);

// Racers released together (RaceTogether) onto one destination, racer i
// moving sources[i] (written here with bytes[i]) with options (none when
// empty). Checks what every such race must leave: each racer exited;
// without replace exactly one exited 0 and the destination holds that
// one's bytes, every other exited 1 with "File exists" and its source as it
// was; with replace every one exited 0 and the destination holds one of
// theirs whole; a winner's source is gone and it said nothing; nothing is
// left beside the destination.
void RaceOntoOneName(const std::string& options, bool replace, const std::vector<std::filesystem::path>& sources,
                     const std::vector<std::string>& bytes, const std::filesystem::path& destination,
                     const std::filesystem::path& workDir, const std::filesystem::path& errPrefix);

// Why kind was not mounted by tests/helpers/mount-fs, whose "up" gave up
// (empty when it was): its exit 77 means the kind cannot be had here, a
// skip; any other failure fails the test, and so does every one where
// REPATH_REQUIRE_FILESYSTEMS is set (the virtual machine, which has them
// all). *fails tells which.
std::string MountFailure(const char* kind, const RunResult& up, bool* fails);

// Ends a test whose file system was not mounted (why not empty): skipped,
// with the reason, or failed where fails is set.
#define REQUIRE_MOUNTED(why, fails)                                                                                    \
    do {                                                                                                               \
        if (!(why).empty()) {                                                                                          \
            if (fails) {                                                                                               \
                FAIL() << (why);                                                                                       \
            }                                                                                                          \
            GTEST_SKIP() << (why);                                                                                     \
        }                                                                                                              \
    } while (false)

// argv run as the ordinary user nobody (tests/helpers/as-nobody).
std::vector<std::string> AsNobody(const std::vector<std::string>& argv);

// The temporary entries and reservations a move may leave in folder
// (names holding ".repath-").
std::vector<std::string> Leftovers(const std::filesystem::path& folder);

// Holds the processes that open or read one file, each inside its system
// call, until the test lets that call go (fanotify permission events, which
// take CAP_SYS_ADMIN). A test aims at a point of a copy by what the copying
// process does, not by how long it takes.
struct AccessGate {
    int fan = -1;
};

enum class Access { Open, Read, TimedOut };

// Starts holding every open (when opens is set) and every read of file.
// False, with the reason in *why, where the system does not allow it.
bool OpenAccessGate(const std::filesystem::path& file, bool opens, AccessGate* gate, std::string* why);

// Waits, for at most a generous bound, for the next open or read of the file
// by process, which stays held until ReleaseAccess; calls of other
// processes are let go at once.
Access NextAccess(AccessGate* gate, pid_t process, int* held);
void ReleaseAccess(AccessGate* gate, int held);

// Lets every held and later call go, and stops watching.
void CloseAccessGate(AccessGate* gate);

// Waits, for at most a generous bound, until folder gains an entry called
// name (made, or renamed into place). The watch must begin before the
// process that makes it starts: pass the result of WatchFolder.
int WatchFolder(const std::filesystem::path& folder);
bool WaitForEntry(int watch, const std::string& name);
// Whether folder gained an entry called name since the watch began, looking
// only at what has happened so far.
bool EntryAppeared(int watch, const std::string& name);

// argv run under strace with options (such as "-e", "inject=fsync:error=EIO";
// its trace goes nowhere unless they name a file with -o), following the
// processes it starts, with LeakSanitizer's exit check off (it cannot run
// traced). Empty, with the reason in *why, where that cannot be
// done here: the program runs under an emulator (strace would trace the
// emulator), or strace is missing (*missing set then: a failure, not a skip).
std::vector<std::string> UnderStrace(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                                     std::string* why, bool* missing);

// The wait status of a process, or -1 once a generous bound has passed
// (the process is then killed): a program that hangs fails its test.
int WaitProcessBounded(pid_t process);

// Runs action as the user uid (group gid, no other groups) in a process of
// its own, the way another user's program would act; true when it exited 0.
bool AsOtherUser(uid_t uid, gid_t gid, bool (*action)(const void* context), const void* context);

// A copy of the program under test in folder, runnable by any user (the
// build tree may be closed to others). With an emulator, both the script
// that starts it and the program go.
std::filesystem::path ProgramForAnyUser(const std::filesystem::path& folder);

// An strace log (-f -y) as its lines, without the process id.
std::vector<std::string> TraceLines(const std::string& log);

// The first line at or after from that starts with call (a system call's
// name and its parenthesis), holds text and ends in success (= 0, or = the
// descriptor of an open); lines.size() when there is none.
std::size_t FindCall(const std::vector<std::string>& lines, std::size_t from, const std::string& call,
                     const std::string& text);

// Whether a line in [from, to) puts what folder holds on storage: an fsync
// of the folder itself, a syncfs through anything in it, or a sync.
bool FlushesFolder(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                   const std::filesystem::path& folder);
