// The POSIX side of the test helpers.
#include "support_posix.h"

#include "support.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/command_line.h"
#include "platform/posix/text.h"

// Programs started by StartProcess inherit this environment as it is; StartHeld copies it and
// edits one variable.
extern char** environ;

namespace fs = std::filesystem;

// A process exit status keeps only the low 8 bits, so -1 becomes 255.
const long ExitCodeMinusOne = 255;

// On POSIX the refusals are reported as errno values, so these are the codes the tests compare
// against.
const DWORD ErrorFileExists = EEXIST;
const DWORD ErrorFileNotFound = ENOENT;
const DWORD ErrorNotSameDevice = EXDEV;

WideString Widen(std::string_view bytes)
{
    // The converted buffer belongs to this function and is released with free once copied.
    WCHAR* wide = WideFromBytes(bytes.data(), bytes.size(), nullptr);
    WideString result = wide;
    std::free(wide);
    return result;
}

std::string AnsiText(const WideString& wide)
{
    // A null result means the text could not be converted; the placeholder keeps the failing
    // test's message readable.
    char* bytes = BytesFromWide(wide.c_str(), nullptr);
    std::string result = bytes != nullptr ? bytes : "(not convertible)";
    std::free(bytes);
    return result;
}

fs::path PathOf(const std::string& name)
{
    // POSIX names are plain bytes, so there is no conversion in either direction.
    return name;
}

std::string NameOf(const fs::path& path)
{
    return path.generic_string();
}

WideString WidePath(const fs::path& path)
{
    return Widen(path.string());
}

WideString JoinedCommandLine(const std::vector<WideString>& vector)
{
    std::vector<LPCWSTR> pointers;
    for (const WideString& entry : vector) {
        pointers.push_back(entry.c_str());
    }
    // The joined line is a heap buffer, released with free after the copy.
    LPWSTR line = JoinCommandLine(static_cast<int>(pointers.size()), pointers.data());
    WideString result = line;
    std::free(line);
    return result;
}

fs::path HostPath(const std::string& linuxPath)
{
    // There is no drive mapping on a native host: the Linux path is already the program's path.
    return linuxPath;
}

std::string TextModeBytes(std::string_view bytes)
{
    // POSIX streams have no text mode, so the bytes pass through unchanged.
    return std::string(bytes);
}

// Starts argv[0] by its path, with no PATH search, in workDir. Standard output and error are
// truncated into out and err, and standard input comes from the gate's read end or /dev/null.
// Returns the process id, or -1 with error set.
pid_t StartProcess(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& out,
                   const fs::path& err, const int* gate, std::string* error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (gate != nullptr) {
        // The read end becomes standard input and both pipe ends are closed in the child. The only
        // write end left is then the test's, and closing it ends the child's input.
        posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
        posix_spawn_file_actions_addclose(&actions, gate[0]);
        posix_spawn_file_actions_addclose(&actions, gate[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The _np suffix marks a non-portable extension; the folder change happens in the child before
    // exec.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    // posix_spawn takes non-const char pointers, so the arguments are copied into writable storage
    // that lives until the call returns.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (std::string& arg : copies) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    pid_t process = -1;
    // posix_spawn returns the error number itself instead of setting errno.
    int failed = posix_spawn(&process, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        *error = std::string("posix_spawn failed: ") + std::strerror(failed);
        return -1;
    }
    return process;
}

int WaitProcess(pid_t process)
{
    int status = 0;
    // Retries only when a signal interrupted the wait; any other failure returns status 0.
    while (waitpid(process, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

namespace {

// The text at address in process (a path a call was given), at most 4 KiB.
std::string TracedText(pid_t process, std::uint64_t address)
{
    std::string text;
    while (text.size() < 4096) {
        errno = 0;
        // PEEKDATA returns one machine word, and any value, -1 included, is valid data. So errno
        // is cleared before the call and checked after it to detect an unreadable address. Words
        // are read at address plus the text so far, 8 bytes at a time on a 64-bit host. Reading
        // stops at a NUL, at 4096 bytes, or at an unreadable word.
        long word = ptrace(PTRACE_PEEKDATA, process, reinterpret_cast<void*>(address + text.size()), nullptr);
        if (errno != 0) {
            break;
        }
        const char* bytes = reinterpret_cast<const char*>(&word);
        for (std::size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == 0) {
                return text;
            }
            text += bytes[i];
        }
    }
    return text;
}

// The new name a rename call names at its entry (empty for other calls).
std::string RenamedTo(pid_t process)
{
    struct __ptrace_syscall_info info = {};
    // The call returns how many bytes it filled, and op tells which kind of stop this is. Only a
    // syscall-entry stop carries the call's number and arguments.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, process, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        return {};
    }
    // Not every processor has the older calls (64-bit ARM has renameat2 only).
    std::uint64_t address = 0;
    // renameat2 and renameat take (old folder, old path, new folder, new path), so the new name is
    // argument 3. rename takes (old, new), so the new name is argument 1.
    if (info.entry.nr == SYS_renameat2) {
        address = info.entry.args[3];
#ifdef SYS_renameat
    } else if (info.entry.nr == SYS_renameat) {
        address = info.entry.args[3];
#endif
#ifdef SYS_rename
    } else if (info.entry.nr == SYS_rename) {
        address = info.entry.args[1];
#endif
    } else {
        return {};
    }
    std::string path = TracedText(process, address);
    // Only the last component is compared, so "/tmp/x/dest" yields "dest" whatever folder was
    // given.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the call a process is stopped at the exit of succeeded.
bool CallSucceeded(pid_t process)
{
    struct __ptrace_syscall_info info = {};
    // At a syscall-exit stop, success means no error and a return value of 0, which is what a
    // successful rename gives.
    return ptrace(PTRACE_GET_SYSCALL_INFO, process, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
           info.op == PTRACE_SYSCALL_INFO_EXIT && !info.exit.is_error && info.exit.rval == 0;
}

// StartHeldAtCall, or with renamedTo set, held at the exit of the first
// rename that put an entry of that name in place.
pid_t StartHeld(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& err, long call,
                const std::string* renamedTo, bool* held, int* status, long* calls, std::string* error,
                const RunAs* user)
{
    *held = false;
    *status = 0;
    *calls = 0;
    // Arguments and environment are built before fork, so the child only makes system calls before
    // exec.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (std::string& arg : copies) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    // LeakSanitizer cannot look for leaks in a traced process and fails its
    // exit instead; a sanitized program is held with that one check off.
    std::vector<std::string> environment;
    // An existing ASAN_OPTIONS is kept with detect_leaks=0 appended; otherwise a new variable
    // holding only that setting is added. 13 is the length of the prefix "ASAN_OPTIONS=".
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0) {
            sanitizer = std::string(*variable) + ":detect_leaks=0";
        } else {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back(sanitizer);
    std::vector<char*> variables;
    for (std::string& variable : environment) {
        variables.push_back(variable.data());
    }
    variables.push_back(nullptr);
    const std::string errPath = err.string();
    const std::string dir = workDir.string();
    pid_t process = fork();
    if (process < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (process == 0) {
        // Standard input and output both come from /dev/null; only standard error goes to err.
        int in = open("/dev/null", O_RDWR);
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || errFd < 0 || dup2(in, 0) < 0 || dup2(in, 1) < 0 || dup2(errFd, 2) < 0 ||
            chdir(dir.c_str()) != 0) {
            // 126 marks a failure to prepare the child and 127 below marks a failed exec. Both are
            // ordinary exits the caller sees in status.
            _exit(126);
        }
        // Supplementary groups and the group are dropped before the user, because once the user id
        // is no longer privileged the group ids can no longer be changed.
        if (user != nullptr && (setgroups(0, nullptr) != 0 || setresgid(user->group, user->group, user->group) != 0 ||
                                setresuid(user->user, user->user, user->user) != 0)) {
            _exit(126);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        // The child stops itself after asking to be traced, so the parent can set options before
        // exec runs.
        raise(SIGSTOP);
        execve(pointers[0], pointers.data(), variables.data());
        _exit(127);
    }
    int waited = WaitProcess(process);
    // The first wait must find that stop; an exit here means PTRACE_TRACEME was refused.
    if (!WIFSTOPPED(waited)) {
        *error = "the program cannot be traced here (ptrace refused)";
        return -1;
    }
    // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80. EXITKILL kills the program if the test
    // process ends. TRACEEXEC reports exec as an event stop.
    ptrace(PTRACE_SETOPTIONS, process, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    bool execed = false;
    bool entering = true;
    bool renaming = false; // the call in progress renames onto *renamedTo
    int deliver = 0;
    for (;;) {
        // Resumes to the next syscall stop, passing on any signal held back at the previous stop.
        if (ptrace(PTRACE_SYSCALL, process, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) {
            *error = std::string("ptrace: ") + std::strerror(errno);
            kill(process, SIGKILL);
            WaitProcess(process);
            return -1;
        }
        deliver = 0;
        waited = WaitProcess(process);
        // If the program ends before the hold point, the process is returned with its status and
        // held left false.
        if (WIFEXITED(waited) || WIFSIGNALED(waited)) {
            *status = waited;
            return process;
        }
        // The ptrace event number sits in the bits above the stop signal in the wait status.
        if (waited >> 16 == PTRACE_EVENT_EXEC) {
            execed = true;
            // After the exec event, the next syscall stop is the exit of exec itself. Marking it
            // as not entering lets the toggle at the end of the loop line up again. Calls are then
            // counted only from the new program's first call.
            entering = false; // the exec's own return stop follows
            continue;
        }
        // Any stop that is not a syscall stop is a signal. It is delivered when the process
        // resumes, except SIGSTOP, which is swallowed.
        if (WSTOPSIG(waited) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(waited) == SIGSTOP ? 0 : WSTOPSIG(waited);
            continue;
        }
        // Calls are counted from 1 at each syscall entry after exec. A call of 3 holds the program
        // at the entry of its third call, before that call runs. A call of 0 is never reached, so
        // counting alone never holds.
        if (entering && execed && ++*calls == call) {
            *held = true;
            return process;
        }
        if (renamedTo != nullptr && execed) {
            // The entry stop records whether this call renames onto the wanted name. The matching
            // exit stop holds only if the call succeeded, so the new entry is already in place
            // when the program is held.
            if (entering) {
                renaming = RenamedTo(process) == *renamedTo;
            } else if (renaming && CallSucceeded(process)) {
                *held = true;
                return process;
            }
        }
        entering = !entering;
    }
}

} // namespace

pid_t StartHeldAtCall(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& err, long call,
                      bool* held, int* status, long* calls, std::string* error, const RunAs* user)
{
    return StartHeld(argv, workDir, err, call, nullptr, held, status, calls, error, user);
}

pid_t StartHeldOncePlaced(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& err,
                          const std::string& name, bool* held, int* status, std::string* error)
{
    long calls = 0;
    // A call of 0 turns off holding by count, so only a rename onto name holds the program.
    return StartHeld(argv, workDir, err, 0, &name, held, status, &calls, error, nullptr);
}

// The process must be stopped under this process's trace, as StartHeld leaves it.
void ReleaseWithSignal(pid_t process, int signal)
{
    // Pending before it goes on: it makes the call it was held at, then
    // takes the signal (SIGKILL ends it at once).
    kill(process, signal);
    ptrace(PTRACE_DETACH, process, nullptr, nullptr);
}

std::string WriteWithHoles(const fs::path& file, off_t size, const std::vector<Stretch>& stretches)
{
    // Each stretch is written at its offset and the rest is left unwritten; the length is then
    // set. Gaps and any tail become holes that read as zeros, and the returned string mirrors the
    // expected contents. Size 10 with "ab" at 4 gives four zero bytes, "ab", then four zero bytes.
    // A stretch starting beyond size makes the replace on the mirror throw.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << file;
    for (const Stretch& stretch : stretches) {
        EXPECT_EQ(pwrite(fd, stretch.data.data(), stretch.data.size(), stretch.at),
                  static_cast<ssize_t>(stretch.data.size()));
        bytes.replace(static_cast<std::size_t>(stretch.at), stretch.data.size(), stretch.data);
    }
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return bytes;
}

bool MountTmpfs(const fs::path& at, const char* options, std::vector<fs::path>* made)
{
    fs::create_directories(at);
    // Mounting needs root; otherwise false is returned and the created folder stays. The mount
    // allows no setuid programs or device files.
    if (geteuid() != 0 || mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        return false;
    }
    if (made != nullptr) {
        // Only successful mounts are recorded, so Unmount undoes just those.
        made->push_back(at);
    }
    return true;
}

void Unmount(std::vector<fs::path>* made)
{
    // Mounts are undone newest first, so one made inside an earlier mount goes before it.
    // MNT_DETACH detaches even while something is still open there.
    for (auto it = made->rbegin(); it != made->rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
    made->clear();
}

std::vector<Racer> RaceTogether(const std::vector<std::vector<std::string>>& commands, const fs::path& workDir,
                                const fs::path& errPrefix)
{
    // Each racer first reads a pipe the test holds open; closing it lets
    // all go at once.
    std::vector<Racer> racers(commands.size(), Racer{-1, ""});
    int gate[2];
    // O_CLOEXEC keeps the gate out of programs exec'd later; each racer gets the read end
    // explicitly as standard input.
    EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> started;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The shell waits on one read from the gate, then execs the command, with "racer" as $0
        // and standard input from /dev/null. The read's result is not checked, so end of input
        // releases the shell just as a line would.
        std::vector<std::string> argv = {"/bin/sh", "-c", "read _; exec \"$@\" </dev/null", "racer"};
        argv.insert(argv.end(), commands[i].begin(), commands[i].end());
        std::string error;
        // Each racer's error stream goes to errPrefix followed by its index; the file is read back
        // and removed after the racer ends.
        pid_t child = StartProcess(argv, workDir, "/dev/null", errPrefix.string() + std::to_string(i), gate, &error);
        EXPECT_GE(child, 0) << error;
        started.push_back(child);
    }
    // Closing both ends here, while no child holds a write end, gives every waiting read
    // end-of-file at about the same moment.
    close(gate[0]);
    close(gate[1]); // every reader sees the end of input now
    for (std::size_t i = 0; i < commands.size(); ++i) {
        fs::path err = errPrefix.string() + std::to_string(i);
        // A racer that failed to start keeps status -1.
        racers[i].status = started[i] >= 0 ? WaitProcess(started[i]) : -1;
        racers[i].err = ReadFileBytes(err);
        fs::remove(err);
    }
    return racers;
}

void RaceOntoOneName(const std::string& options, bool replace, const std::vector<fs::path>& sources,
                     const std::vector<std::string>& bytes, const fs::path& destination, const fs::path& workDir,
                     const fs::path& errPrefix)
{
    // Each source is written with its own bytes and then moved onto the one destination, with all
    // runs released together. With replace, every run must succeed. Without it, exactly one wins,
    // and the rest must exit 1 with "File exists" and keep their source. The destination must
    // equal exactly one winner's bytes, so the bytes given must differ per source.
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        WriteFileBytes(sources[i], bytes[i]);
        std::vector<std::string> command = {REPATH_PROGRAM};
        if (!options.empty()) {
            command.push_back(options);
        }
        command.push_back(sources[i].string());
        command.push_back(destination.string());
        commands.push_back(command);
    }
    std::vector<Racer> ended = RaceTogether(commands, workDir, errPrefix);
    std::vector<std::size_t> winners;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string name = sources[i].filename().string();
        // The ASSERT returns from this function at the first racer that did not exit normally.
        ASSERT_TRUE(WIFEXITED(ended[i].status)) << name << ": status " << ended[i].status;
        if (WEXITSTATUS(ended[i].status) == 0) {
            winners.push_back(i);
            EXPECT_FALSE(fs::exists(sources[i])) << name << " won and is still there";
            EXPECT_EQ(ended[i].err, "") << name;
        } else {
            EXPECT_FALSE(replace) << name << ": " << ended[i].err;
            EXPECT_EQ(WEXITSTATUS(ended[i].status), 1) << name;
            EXPECT_EQ(ended[i].err, "File exists\n") << name;
            EXPECT_TRUE(ReadFileBytes(sources[i]) == bytes[i]) << name << ": a loser's source changed";
        }
    }
    EXPECT_EQ(winners.size(), replace ? sources.size() : 1u);
    const std::string now = ReadFileBytes(destination);
    std::size_t matches = 0;
    for (std::size_t i : winners) {
        // Adding the comparison counts each winner whose bytes match the destination.
        matches += now == bytes[i];
    }
    EXPECT_EQ(matches, 1u) << "the destination is not the complete bytes of the one that won";
    // No temporary entry the program made may be left beside the destination.
    EXPECT_TRUE(Leftovers(destination.parent_path()).empty());
}

void ExpectNothingMoved(const fs::path& source, const std::string& bytes, const fs::path& destination,
                        const std::string* old)
{
    EXPECT_TRUE(fs::exists(source) && ReadFileBytes(source) == bytes) << source << ": the source changed";
    if (old != nullptr) {
        EXPECT_TRUE(ReadFileBytes(destination) == *old) << destination << ": the old destination is not as it was";
    } else {
        // symlink_status is used so that a dangling link at the destination also counts as
        // something made.
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination))) << destination << ": something was made there";
    }
    EXPECT_EQ(Leftovers(destination.parent_path()), std::vector<std::string>{}) << "left beside " << destination;
}

std::string MountFailure(const char* kind, const RunResult& up, bool* fails)
{
    *fails = false;
    // Exit 77 means the file system is not available here, and out says why; any other nonzero
    // exit is a real failure. A skip also becomes a failure when REPATH_REQUIRE_FILESYSTEMS is
    // set. Trailing line breaks are stripped from the reason.
    if (up.exitCode == 0) {
        return {};
    }
    std::string why =
        std::string(kind) + ": " +
        (up.exitCode == 77 ? up.out : "mount-fs failed (" + std::to_string(up.exitCode) + "): " + up.err + up.out);
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    *fails = up.exitCode != 77 || std::getenv("REPATH_REQUIRE_FILESYSTEMS") != nullptr;
    return why;
}

bool ProgramIsEmulated()
{
    // A program file that starts with #! is a script wrapper, and is treated as emulated.
    return ReadFileBytes(REPATH_PROGRAM).rfind("#!", 0) == 0;
}

RunResult RunRefusingCalls(const char* refuseCalls, const std::string& rules, const std::vector<std::string>& args,
                           const fs::path& workDir, std::string* skip)
{
    // The helper gets the rules first, then the program under test and its arguments.
    std::vector<std::string> all = {rules, REPATH_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    RunResult run = RunProgram(refuseCalls, all, workDir);
    skip->clear();
    // Exit 77 is a skip, with its reason on standard output and the trailing newline removed. A
    // skip is accepted only when the program is emulated.
    if (run.exitCode == 77) {
        *skip = run.out.empty() ? "refuse_calls exited 77 without a reason" : run.out;
        if (!skip->empty() && skip->back() == '\n') {
            skip->pop_back();
        }
        if (!ProgramIsEmulated()) {
            ADD_FAILURE() << "calls must be refused where the program runs natively: " << *skip;
        }
    }
    return run;
}

std::vector<std::string> AsNobody(const std::vector<std::string>& argv)
{
    std::vector<std::string> command = {REPATH_AS_NOBODY};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::vector<std::string> Leftovers(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Any name containing ".repath-" counts, wherever it appears in the name.
        if (name.find(".repath-") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

bool OnOtherFileSystems(const fs::path& a, const fs::path& b)
{
    struct stat first, second;
    // If either folder cannot be stat'ed, the answer is false.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir)
{
    // Captures go in a fresh sibling folder of workDir named with ".captured", so they never show
    // up among the folder's own contents. That folder is removed after the run.
    fs::path captures = FreshFolder(workDir.parent_path(), workDir.filename().string() + ".captured");

    // With REPATH_TEST_VALGRIND set, each run is checked by valgrind, which
    // exits with 97 on any error or leak. Valgrind cannot follow a static
    // program's heap, so the variable names a dynamically linked build of the
    // same program to run in its place.
    std::vector<std::string> argv = {program.string()};
    if (const char* dynamic = std::getenv("REPATH_TEST_VALGRIND"); dynamic != nullptr) {
        argv = {"/usr/bin/valgrind",
                "--quiet",
                "--error-exitcode=97",
                "--leak-check=full",
                "--show-leak-kinds=definite,indirect,possible",
                "--errors-for-leak-kinds=definite,indirect,possible",
                program.string() == REPATH_PROGRAM ? std::string(dynamic) : program.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());

    // The exit code stays -2 when the spawn fails, with err holding the spawn's message.
    RunResult result = {-2, {}, {}};
    pid_t process = StartProcess(argv, workDir, captures / "out", captures / "err", nullptr, &result.err);
    if (process >= 0) {
        int status = WaitProcess(process);
        // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFileBytes(captures / "out");
        result.err = ReadFileBytes(captures / "err");
    }
    fs::remove_all(captures);
    return result;
}

namespace {

// Long enough for any loaded machine; a test that waits this long has failed.
const int GenerousBoundMs = 120 * 1000;

} // namespace

bool OpenAccessGate(const fs::path& file, bool opens, AccessGate* gate, std::string* why)
{
    // FAN_CLASS_CONTENT allows permission events, in which the system holds the file access until
    // this process answers it.
    gate->fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (gate->fan < 0) {
        *why = std::string("fanotify_init: ") + std::strerror(errno) +
               (errno == EPERM ? " (permission events need CAP_SYS_ADMIN)" : " (not in this kernel or emulator)");
        return false;
    }
    // Reads are always held; opens are held only when asked.
    std::uint64_t mask = FAN_ACCESS_PERM | (opens ? FAN_OPEN_PERM : 0);
    if (fanotify_mark(gate->fan, FAN_MARK_ADD, mask, AT_FDCWD, file.c_str()) != 0) {
        *why = std::string("fanotify_mark: ") + std::strerror(errno);
        // The descriptor is closed here, so a failed gate leaves nothing open and the caller need
        // not close it.
        CloseAccessGate(gate);
        return false;
    }
    return true;
}

static void Answer(int fan, int fd, bool allow)
{
    // The response names the event's descriptor, which is closed after answering because each
    // event opens one.
    struct fanotify_response response = {fd, static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
    ssize_t ignored = write(fan, &response, sizeof response);
    (void)ignored;
    close(fd);
}

Access NextAccess(AccessGate* gate, pid_t process, int* held)
{
    // One event at a time, so that none is read and then forgotten.
    for (;;) {
        struct pollfd ready = {gate->fan, POLLIN, 0};
        int got = poll(&ready, 1, GenerousBoundMs);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Access::TimedOut;
        }
        struct fanotify_event_metadata event;
        // Each read takes exactly one event record; reading more could take an event that would
        // then never be answered.
        if (read(gate->fan, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            return Access::TimedOut;
        }
        if (event.fd < 0) {
            continue; // the queue overflowed: nothing to answer
        }
        if (event.pid != process) {
            Answer(gate->fan, event.fd, true);
            continue;
        }
        *held = event.fd;
        return (event.mask & FAN_OPEN_PERM) != 0 ? Access::Open : Access::Read;
    }
}

void ReleaseAccess(AccessGate* gate, int held)
{
    Answer(gate->fan, held, true);
}

void CloseAccessGate(AccessGate* gate)
{
    if (gate->fan >= 0) {
        close(gate->fan); // the system lets every pending call go
        gate->fan = -1;
    }
}

int WatchFolder(const fs::path& folder)
{
    int watch = inotify_init1(IN_CLOEXEC);
    // Reports entries created in the folder or moved into it; -1 is returned when either step
    // fails.
    if (watch >= 0 && inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

namespace {

// Reads one batch of inotify events from watch: -1 where none could be
// read, else whether one of them names name.
int BatchNames(int watch, const std::string& name)
{
    // The buffer is aligned for event records. Each record's len covers its name and padding, so
    // the next record starts len bytes after the fixed header.
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length = read(watch, buffer, sizeof buffer);
    if (length <= 0) {
        return -1;
    }
    bool named = false;
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Events without a name (len 0) cannot match.
        named = named || (event->len > 0 && name == event->name);
        at += static_cast<ssize_t>(sizeof *event + event->len);
    }
    return named ? 1 : 0;
}

} // namespace

bool EntryAppeared(int watch, const std::string& name)
{
    bool appeared = false;
    for (;;) {
        struct pollfd ready = {watch, POLLIN, 0};
        // A zero timeout makes this drain only what is already queued; the result is whether any
        // batch named the entry.
        int named = poll(&ready, 1, 0) <= 0 ? -1 : BatchNames(watch, name);
        if (named < 0) {
            return appeared;
        }
        appeared = appeared || named == 1;
    }
}

bool WaitForEntry(int watch, const std::string& name)
{
    for (;;) {
        struct pollfd ready = {watch, POLLIN, 0};
        int got = poll(&ready, 1, GenerousBoundMs);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Batches that do not name the entry are passed over and waiting resumes. A timeout or a
        // failed read returns false.
        int named = got <= 0 ? -1 : BatchNames(watch, name);
        if (named != 0) {
            return named == 1;
        }
    }
}

std::vector<std::string> UnderStrace(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                                     std::string* why, bool* missing)
{
    *missing = false;
    // Under an emulator, strace would trace the emulator, so no command is returned. missing is
    // set only when strace itself is absent, which tells the two cases apart.
    if (ProgramIsEmulated()) {
        *why = std::string(REPATH_PROGRAM) + " runs under an emulator, whose calls strace would see instead";
        return {};
    }
    if (access("/usr/bin/strace", X_OK) != 0) {
        *why = "/usr/bin/strace is missing (scripts/setup installs it)";
        *missing = true;
        return {};
    }
    // -f follows child processes, -qq quiets attach and exit messages, and -E sets ASAN_OPTIONS in
    // the traced program's environment.
    std::vector<std::string> command = {
        "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

int WaitProcessBounded(pid_t process)
{
    // A pidfd becomes readable when the process ends, which bounds the wait without reaping it. If
    // pidfd_open fails, the wait below is unbounded.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    if (ended >= 0) {
        struct pollfd end = {ended, POLLIN, 0};
        int ready;
        while ((ready = poll(&end, 1, GenerousBoundMs)) < 0 && errno == EINTR) {
        }
        close(ended);
        // On a timeout the program is killed and reaped, and -1 is reported.
        if (ready == 0) {
            kill(process, SIGKILL);
            WaitProcess(process);
            return -1;
        }
    }
    return WaitProcess(process);
}

bool AsOtherUser(uid_t uid, gid_t gid, bool (*action)(const void* context), const void* context)
{
    pid_t child = fork();
    if (child == 0) {
        // Groups are dropped before the user, because after the user changes the groups can no
        // longer be set. Exit 2 marks a failed drop and exit 1 a false action, though both give
        // false here.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        _exit(action(context) ? 0 : 1);
    }
    int status = child > 0 ? WaitProcess(child) : -1;
    // A failed fork gives false without waiting.
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path ProgramForAnyUser(const fs::path& folder)
{
    fs::path program = folder / "repath";
    std::string text = ReadFileBytes(REPATH_PROGRAM);
    fs::path built = fs::path(REPATH_BUILT_SCRATCH_DIR).parent_path() / "repath";
    // When the program is a #! script naming the built binary, the binary is copied into folder as
    // repath.bin, and the first mention in the script is pointed at the copy. Otherwise the
    // program's bytes are copied as they are.
    if (std::size_t at = text.find(built.string()); text.rfind("#!", 0) == 0 && at != std::string::npos) {
        fs::copy_file(built, folder / "repath.bin", fs::copy_options::overwrite_existing);
        chmod((folder / "repath.bin").c_str(), 0755);
        text.replace(at, built.string().size(), (folder / "repath.bin").string());
    }
    WriteFileBytes(program, text);
    // Mode 0755 lets any user run the copy.
    chmod(program.c_str(), 0755);
    return program;
}

std::vector<std::string> TraceLines(const std::string& log)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Strips the leading process id and spaces that a followed trace puts on each line: "1234
        // openat(...)" becomes "openat(...)".
        std::size_t call = line.find_first_not_of("0123456789 ");
        lines.push_back(call == std::string::npos ? line : line.substr(call));
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
}

std::size_t FindCall(const std::vector<std::string>& lines, std::size_t from, const std::string& call,
                     const std::string& text)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // The last " = " starts the result. A success is one followed by a digit and not by a
        // minus sign: "... = 0" counts, "... = -1 ENOENT" does not.
        std::size_t result = line.rfind(" = ");
        bool succeeded = result != std::string::npos && line.compare(result, 4, " = -") != 0 &&
                         line.find_first_of("0123456789", result) == result + 3;
        if (line.rfind(call, 0) == 0 && line.find(text) != std::string::npos && succeeded) {
            return i;
        }
    }
    // lines.size() means no matching call was found from from onward.
    return lines.size();
}

bool FlushesFolder(const std::vector<std::string>& lines, std::size_t from, std::size_t to, const fs::path& folder)
{
    // Descriptors appear with their paths in angle brackets, so "<folder>)" is the folder itself
    // as the last argument and "<folder/" is anything inside it.
    const std::string itself = "<" + folder.string() + ">)", inside = "<" + folder.string() + "/";
    for (std::size_t i = from; i < to && i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Within [from, to), sync() always counts. fsync counts only on the folder itself, and
        // syncfs on a descriptor at or inside the folder.
        if (line.rfind("sync()", 0) == 0 || (line.rfind("fsync(", 0) == 0 && line.find(itself) != std::string::npos) ||
            (line.rfind("syncfs(", 0) == 0 &&
             (line.find(itself) != std::string::npos || line.find(inside) != std::string::npos))) {
            return true;
        }
    }
    return false;
}
