// The built program against faults, races and hostile input on real file
// systems (Linux). Tests that need a file system of their own mount a tmpfs,
// which takes root; elsewhere they are skipped and say why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "support_posix.h"
#include "two_volumes.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

struct Child {
    pid_t pid;
    fs::path err;
};

// Starts the program with standard error to a file; stdout goes nowhere.
// With gate set, standard input is that pipe's reading end.
Child Start(const std::vector<std::string>& args, const fs::path& workDir, const fs::path& errFile)
{
    std::string error;
    pid_t pid = StartProcess(args, workDir, "/dev/null", errFile, nullptr, &error);
    EXPECT_GE(pid, 0) << error;
    return {pid, errFile};
}

int Wait(const Child& child)
{
    return WaitProcess(child.pid);
}

class Faults : public TwoVolumes {
protected:
    void TearDown() override
    {
        Unmount(&mounts);
        TwoVolumes::TearDown();
    }

    // A tmpfs of its own at work/name, or false when it cannot be had.
    bool MountTmpfsAt(const std::string& name, const char* options, fs::path* at)
    {
        *at = work / name;
        return MountTmpfs(*at, options, &mounts);
    }

    RunResult Run(const std::vector<std::string>& args) { return RunProgram(REPATH_PROGRAM, args, work); }

    std::vector<fs::path> mounts;
};

#define REQUIRE_TMPFS(name, options, at)                                                                               \
    if (!MountTmpfsAt(name, options, &at)) {                                                                           \
        GTEST_SKIP() << "mounting a tmpfs needs root";                                                                 \
    }

TEST_F(Faults, FullDestinationLosesNothing)
{
    fs::path tiny;
    REQUIRE_TMPFS("tiny", "size=1m", tiny);
    const std::string source = RandomBytes(3 << 20, 1);
    WriteFileBytes(work / "a", source);
    const std::string old = RandomBytes(4096, 2);
    WriteFileBytes(tiny / "old", old);
    const Files before = FolderContents(tiny);

    for (const char* options : {"-c", "-rc"}) {
        SCOPED_TRACE(options);
        std::string destination = std::string(options) == "-c" ? "new" : "old";
        RunResult run = Run({options, "a", (tiny / destination).string()});
        EXPECT_EQ(run.exitCode, 1) << options;
        EXPECT_EQ(run.err, "No space left on device\n") << options;
        ExpectNothingMoved(work / "a", source, tiny / destination, destination == "old" ? &old : nullptr);
        EXPECT_EQ(FolderContents(tiny), before) << options << ": the old destination, and nothing new";
    }
}

TEST_F(Faults, ReadOnlyOrMissingDestinationFolder)
{
    fs::path readOnly;
    REQUIRE_TMPFS("ro", "size=1m", readOnly);
    WriteFileBytes(readOnly / "old", "OLD");
    ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    WriteFileBytes(work / "a", "A");

    struct Row {
        std::vector<std::string> args;
        const char* text;
    };
    const Row rows[] = {
        {{"-c", "a", (readOnly / "new").string()}, "Read-only file system\n"},
        {{"-rc", "a", (readOnly / "old").string()}, "Read-only file system\n"},
        {{"a", "no-folder/b"}, "No such file or directory\n"},
        {{"-c", "a", (other / "no-folder" / "b").string()}, "No such file or directory\n"},
    };
    for (const Row& row : rows) {
        RunResult run = Run(row.args);
        EXPECT_EQ(run.exitCode, 1) << row.args[1];
        EXPECT_EQ(run.err, row.text) << row.args.back();
        EXPECT_EQ(ReadFileBytes(work / "a"), "A");
        EXPECT_EQ(FolderContents(readOnly), (Files{{"old", "OLD"}}));
    }
}

// A source of Segments stretches of data between holes: the copy reads it
// one stretch at a time, so a test can hold it at any stretch it names.
const int Segments = 16;
const std::size_t SegmentSize = 256 << 10;

std::string SegmentedBytes(unsigned seed)
{
    std::string bytes = RandomBytes(Segments * 2 * SegmentSize, seed);
    for (int i = 0; i < Segments; ++i) {
        std::memset(&bytes[(2 * i + 1) * SegmentSize], 0, SegmentSize);
    }
    return bytes;
}

void WriteSegmented(const fs::path& file, const std::string& bytes)
{
    std::vector<Stretch> stretches;
    for (int i = 0; i < Segments; ++i) {
        std::size_t at = 2 * i * SegmentSize;
        stretches.push_back({static_cast<off_t>(at), bytes.substr(at, SegmentSize)});
    }
    WriteWithHoles(file, static_cast<off_t>(bytes.size()), stretches);
}

// Where a stop is aimed: at the opening of the source (nothing made yet), at
// its first, middle or last read (the temporary file exists, partly
// filled), as soon as the copy is in place under the destination's name, or
// at the entry of each of its system calls in turn, one run each.
enum class Aim { SourceOpened, FirstRead, MiddleRead, LastRead, Placed, EachCall };

const char* AimName(Aim aim)
{
    switch (aim) {
    case Aim::SourceOpened: return "at the opening of the source";
    case Aim::FirstRead: return "at the first read";
    case Aim::MiddleRead: return "at the middle read";
    case Aim::LastRead: return "at the last read";
    case Aim::Placed: return "once the copy is in place";
    case Aim::EachCall: return "at each of its system calls in turn";
    }
    return "?";
}

// Lets process through its reads of a gated file until its read number
// count (from 1), where it holds it: Access::Read with the held call in
// *held, or what came instead.
Access HoldAtRead(AccessGate* gate, pid_t process, int count, int* held)
{
    for (int reads = 1;; ++reads) {
        Access access = NextAccess(gate, process, held);
        if (access != Access::Read || reads == count) {
            return access;
        }
        ReleaseAccess(gate, *held);
    }
}

#define REQUIRE_ACCESS_GATE(file)                                                                                      \
    {                                                                                                                  \
        AccessGate probe;                                                                                              \
        std::string why;                                                                                               \
        if (!OpenAccessGate(file, false, &probe, &why)) {                                                              \
            GTEST_SKIP() << "cannot hold the copy at a chosen point: " << why;                                         \
        }                                                                                                              \
        CloseAccessGate(&probe);                                                                                       \
    }

// Starts a copy of work/a to destination and stops it with signal where
// aimed (with Aim::EachCall, at the entry of its system call number call).
// Returns the wait status; *held tells whether the stop came while the
// program was held where aimed (inside the copy, before its end; with
// Aim::Placed, just after the copy took the destination's name).
int StopCopy(const fs::path& work, const fs::path& destination, bool replace, int signal, Aim aim, long call,
             bool* held)
{
    *held = false;
    const std::vector<std::string> args = {REPATH_PROGRAM, replace ? "-rc" : "-c", "a", destination.string()};
    const fs::path err = work.parent_path() / (work.filename().string() + ".err");
    if (aim == Aim::EachCall) {
        bool atCall = false;
        int status = 0;
        long calls = 0;
        std::string why;
        pid_t pid = StartHeldAtCall(args, work, err, call, &atCall, &status, &calls, &why);
        EXPECT_GE(pid, 0) << why;
        if (atCall) {
            ReleaseWithSignal(pid, signal);
            status = WaitProcess(pid);
        }
        fs::remove(err);
        return status;
    }
    if (aim == Aim::Placed) {
        // Held at the return of the rename that put the copy in place.
        int status = 0;
        std::string why;
        pid_t pid = StartHeldOncePlaced(args, work, err, destination.filename().string(), held, &status, &why);
        EXPECT_GE(pid, 0) << why;
        EXPECT_TRUE(*held) << "the copy was never put in place";
        if (*held) {
            EXPECT_TRUE(fs::exists(destination)) << "held, but nothing is in place";
            ReleaseWithSignal(pid, signal);
            status = WaitProcess(pid);
        }
        fs::remove(err);
        return status;
    }
    AccessGate gate;
    std::string why;
    if (!OpenAccessGate(work / "a", aim == Aim::SourceOpened, &gate, &why)) {
        ADD_FAILURE() << why;
        return -1;
    }
    Child child = Start(args, work, err);
    int wanted = aim == Aim::FirstRead ? 1 : aim == Aim::MiddleRead ? Segments / 2 : Segments;
    int fd = -1;
    Access access =
        aim == Aim::SourceOpened ? NextAccess(&gate, child.pid, &fd) : HoldAtRead(&gate, child.pid, wanted, &fd);
    EXPECT_EQ(access, aim == Aim::SourceOpened ? Access::Open : Access::Read) << "never reached the point";
    *held = access != Access::TimedOut;
    kill(child.pid, signal);
    if (*held) {
        ReleaseAccess(&gate, fd);
    }
    CloseAccessGate(&gate);
    int status = Wait(child);
    fs::remove(child.err);
    return status;
}

// A copy stopped by SIGKILL, SIGINT, SIGTERM or SIGHUP at every point aimed
// at, onto a new name and onto an old destination: the source, or the
// complete copy, and any old destination survive; SIGKILL leaves at most the
// one temporary file, the others none; the process dies by the signal.
struct StopCase {
    int signal;
    Aim aim;
    bool replace;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << strsignal(c.signal) << " " << AimName(c.aim) << (c.replace ? ", -rc" : ", -c");
}

// Each signal at each point, onto a new name and onto an old one, each a
// case of its own.
class Stopped : public Faults, public testing::WithParamInterface<StopCase> {};

TEST_P(Stopped, LosesNothing)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = SegmentedBytes(3);
    const std::string old = RandomBytes(1 << 20, 4);
    fs::path destination = other / "b";
    const int signal = GetParam().signal;
    const Aim aim = GetParam().aim;
    const bool replace = GetParam().replace;
    auto prepare = [&] {
        fs::remove(work / "a");
        WriteSegmented(work / "a", source);
        fs::remove(destination);
        for (const std::string& name : Leftovers(other)) {
            fs::remove(other / name);
        }
        if (replace) {
            WriteFileBytes(destination, old);
        }
    };
    long points = 1;
    if (aim == Aim::EachCall || aim == Aim::Placed) {
        // A whole run, traced, tells how many calls there are to stop at.
        prepare();
        bool held = false;
        int status = 0;
        std::string why;
        pid_t pid = StartHeldAtCall({REPATH_PROGRAM, replace ? "-rc" : "-c", "a", destination.string()}, work,
                                    work.parent_path() / (work.filename().string() + ".calls.err"), 0, &held, &status,
                                    &points, &why);
        fs::remove(work.parent_path() / (work.filename().string() + ".calls.err"));
        if (pid < 0) {
            GTEST_SKIP() << "cannot hold the program at a system call: " << why;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ASSERT_GT(points, 10) << "a copy across file systems takes more calls than that";
        if (aim == Aim::Placed) {
            points = 1;
        }
    } else {
        WriteFileBytes(work / "a", "probe");
        REQUIRE_ACCESS_GATE(work / "a");
    }
    for (long i = 1; i <= points; ++i) {
        SCOPED_TRACE(aim == Aim::EachCall ? "stopped at call " + std::to_string(i) : std::string());
        prepare();
        bool held = false;
        int status = StopCopy(work, destination, replace, signal, aim, i, &held);
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == signal;
        ASSERT_TRUE(killed || (finished && !held)) << "status " << status;

        bool sourceLeft = fs::exists(work / "a");
        if (sourceLeft) {
            ASSERT_TRUE(ReadFileBytes(work / "a") == source) << "the source changed";
        }
        bool destinationLeft = fs::exists(destination);
        std::string now = destinationLeft ? ReadFileBytes(destination) : "";
        if (destinationLeft) {
            ASSERT_TRUE(now == source || (replace && now == old && sourceLeft)) << "a partial destination";
        } else {
            ASSERT_TRUE(sourceLeft) << "neither source nor destination";
            ASSERT_FALSE(replace) << "the old destination is gone";
        }
        std::vector<std::string> left = Leftovers(other);
        ASSERT_LE(left.size(), signal == SIGKILL ? 1u : 0u);
        for (const std::string& name : left) {
            EXPECT_EQ(name.rfind(".b.repath-", 0), 0u) << name;
        }
        if (aim == Aim::Placed) {
            // Stopped where aimed: the copy in place, the source not yet
            // removed.
            EXPECT_TRUE(held) << "never held once the copy was in place";
            EXPECT_TRUE(killed) << "it was not stopped there";
            EXPECT_TRUE(sourceLeft) << "the source went before the stop";
        } else if (held) {
            // Stopped where aimed: inside the copy, before its end.
            EXPECT_TRUE(sourceLeft);
            EXPECT_TRUE(replace ? now == old : !destinationLeft) << "the copy went on";
            std::size_t made = signal == SIGKILL && aim != Aim::SourceOpened ? 1u : 0u;
            EXPECT_EQ(left.size(), made) << "the temporary file";
        }
        // Stopped anywhere while the source is still there (once the copy
        // has its name too, as the copy takes it), the move is undone by
        // the signal's cleanup; after SIGKILL the copy may stay, complete.
        if (signal != SIGKILL && sourceLeft) {
            EXPECT_TRUE(replace ? now == old : !destinationLeft) << "a move stopped midway is undone";
        }
        if (aim == Aim::Placed && (signal == SIGKILL || !sourceLeft)) {
            EXPECT_TRUE(now == source) << "the copy in place is complete";
        }
    }
}

std::vector<StopCase> StopCases()
{
    std::vector<StopCase> cases;
    for (int signal : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
        for (Aim aim :
             {Aim::SourceOpened, Aim::FirstRead, Aim::MiddleRead, Aim::LastRead, Aim::Placed, Aim::EachCall}) {
            for (bool replace : {false, true}) {
                cases.push_back({signal, aim, replace});
            }
        }
    }
    return cases;
}

std::string StopCaseName(const testing::TestParamInfo<StopCase>& info)
{
    const char* aims[] = {"opened", "first_read", "middle_read", "last_read", "placed", "each_call"};
    std::string name = std::string(sigabbrev_np(info.param.signal)) + "_" + aims[static_cast<int>(info.param.aim)];
    return name + (info.param.replace ? "_rc" : "_c");
}

INSTANTIATE_TEST_SUITE_P(EverySignalAndPoint, Stopped, testing::ValuesIn(StopCases()), StopCaseName);

// 64 processes move 64 sources onto one destination at once.
void Race(const fs::path& work, const fs::path& destinationFolder, bool replace)
{
    const int racers = 64;
    std::vector<fs::path> sources;
    std::vector<std::string> bytes;
    for (int i = 0; i < racers; ++i) {
        sources.push_back(work / ("s" + std::to_string(i)));
        bytes.push_back(RandomBytes(256 << 10, 100 + i));
    }
    RaceOntoOneName(replace ? "-rc" : "-c", replace, sources, bytes, destinationFolder / "target", work,
                    work.parent_path() / (work.filename().string() + ".err"));
}

// A step of the move across file systems that fails after the copy is made
// (closing it, flushing a folder, removing the source): the move fails, the
// source stays, and an old destination is there byte for byte, with no
// second copy and nothing left behind.
TEST_F(Faults, FailureAfterTheCopyKeepsTheOldDestination)
{
    REQUIRE_OTHER_VOLUME();
    const struct {
        const char* refused;
        bool replace;
    } cases[] = {
        {"close=EIO", false}, {"close=EIO", true}, // a write error told at close (NFS)
        {"fsync=EIO", false}, {"fsync=EIO", true}, // the flush of the placed copy and its folder
        {"unlink=EIO", true},                      // the source's removal
    };
    const std::string source = RandomBytes(3 << 20, 7), old = RandomBytes(1 << 20, 8);
    fs::path destination = other / "b";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + (c.replace ? ", -rc onto an old file" : ", -c"));
        WriteFileBytes(work / "a", source);
        if (c.replace) {
            WriteFileBytes(destination, old);
        }
        std::string skip;
        RunResult run = RunRefusingCalls(REPATH_REFUSE_CALLS, c.refused,
                                         {c.replace ? "-rc" : "-c", "a", destination.string()}, work, &skip);
        if (!skip.empty()) {
            GTEST_SKIP() << "calls cannot be refused here: " << skip;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "Input/output error\n");
        ExpectNothingMoved(work / "a", source, destination, c.replace ? &old : nullptr);
        fs::remove(destination);
        fs::remove(work / "a");
    }
}

TEST_F(Faults, RacingMovesOntoOneDestination)
{
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "with -r, one file system" : "without -r, one file system");
        fs::path folder = FreshFolder(work, "same");
        Race(work, folder, replace);
        fs::remove_all(folder);
        if (OtherVolume()) {
            SCOPED_TRACE("across file systems");
            Race(work, other, replace);
            fs::remove(other / "target");
        }
    }
    std::printf("racing processes: 64 per race, up to 4 races\n");
}

TEST_F(Faults, SpecialSourcesAcrossFileSystems)
{
    REQUIRE_OTHER_VOLUME();
    WriteFileBytes(work / "target", "T");
    ASSERT_EQ(symlink((work / "target").c_str(), (work / "link").c_str()), 0);
    RunResult run = Run({"-c", "link", (other / "link").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(fs::is_symlink(other / "link")) << "no link at the destination";
    EXPECT_EQ(fs::read_symlink(other / "link"), work / "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "link"))) << "the link is still at its source";
    EXPECT_EQ(ReadFileBytes(work / "target"), "T");

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = (work / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    close(sock);
    run = Run({"-c", "socket", (other / "socket").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Operation not supported\n");
    EXPECT_TRUE(fs::is_socket(work / "socket"));

    if (geteuid() == 0 && mknod((work / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        run = Run({"-c", "device", (other / "device").string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "Operation not supported\n");
        EXPECT_TRUE(fs::is_character_file(work / "device"));
    }

    fs::create_directory(work / "dir");
    WriteFileBytes(work / "dir" / "inside", "I");
    run = Run({"-c", "dir", (other / "dir").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Invalid cross-device link\n");
    EXPECT_EQ(ReadFileBytes(work / "dir" / "inside"), "I");
    EXPECT_EQ(FolderContents(other), (Files{{"link", "T"}}));
}

// Runs a copy of work/a to destination and, while the program is held at
// its second read of the source, calls meddle. Returns the program's result.
RunResult MeddleDuringCopy(const fs::path& work, const fs::path& destination, void (*meddle)(const fs::path& work))
{
    AccessGate gate;
    std::string why;
    RunResult result = {-2, {}, {}};
    if (!OpenAccessGate(work / "a", false, &gate, &why)) {
        result.err = why;
        return result;
    }
    fs::path errFile = work.parent_path() / (work.filename().string() + ".err");
    Child child = Start({REPATH_PROGRAM, "-c", "a", destination.string()}, work, errFile);
    int held = -1;
    Access second = HoldAtRead(&gate, child.pid, 2, &held);
    EXPECT_EQ(second, Access::Read) << "the copy was never held midway";
    if (second == Access::Read) {
        meddle(work);
        ReleaseAccess(&gate, held);
    }
    CloseAccessGate(&gate);
    int status = Wait(child);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = ReadFileBytes(errFile);
    fs::remove(errFile);
    return result;
}

// A source that changes while it is copied would leave a destination that is
// neither the old file nor the new one: the move fails and keeps the source.
TEST_F(Faults, SourceWrittenDuringTheCopyIsNotMoved)
{
    REQUIRE_OTHER_VOLUME();
    WriteSegmented(work / "a", SegmentedBytes(6));
    REQUIRE_ACCESS_GATE(work / "a");
    int watch = WatchFolder(other);
    ASSERT_GE(watch, 0);
    RunResult run = MeddleDuringCopy(work, other / "b", [](const fs::path& work) {
        int fd = open((work / "a").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, "written", 7, 0), 7);
        close(fd);
    });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Device or resource busy\n");
    EXPECT_FALSE(EntryAppeared(watch, "b")) << "what was copied took the destination's name, if only for a moment";
    close(watch);
    std::string expected = SegmentedBytes(6);
    expected.replace(0, 7, "written");
    ExpectNothingMoved(work / "a", expected, other / "b", nullptr); // the source as written meanwhile
    EXPECT_TRUE(FolderContents(other).empty());
}

// The source name taken over by another file while the copy runs: the move
// fails, the newcomer is kept, and the destination is never partial.
TEST_F(Faults, SourceNameTakenOverDuringTheCopyIsKept)
{
    REQUIRE_OTHER_VOLUME();
    WriteSegmented(work / "a", SegmentedBytes(7));
    WriteFileBytes(work / "newcomer", "NEW");
    REQUIRE_ACCESS_GATE(work / "a");
    RunResult run =
        MeddleDuringCopy(work, other / "b", [](const fs::path& work) { fs::rename(work / "newcomer", work / "a"); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Device or resource busy\n");
    ExpectNothingMoved(work / "a", "NEW", other / "b", nullptr);
}

// Names of the longest length a folder takes, and one letter more: the move
// and the copy's temporary name fit; the longer one is refused whole.
TEST_F(Faults, LongestNames)
{
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    WriteFileBytes(work / "a", "A");

    RunResult run = Run({"a", longest});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = Run({longest, tooLong});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "File name too long\n");
    EXPECT_EQ(FolderContents(work), (Files{{longest, "A"}}));
    if (OtherVolume()) {
        run = Run({"-c", longest, (other / longest).string()});
        EXPECT_EQ(run.exitCode, 0) << "the temporary name fits too: " << run.err;
        EXPECT_EQ(ReadFileBytes(other / longest), "A");
        ASSERT_EQ(Run({"-c", (other / longest).string(), longest}).exitCode, 0);
    }
}

// Names that look like options, and empty ones.
TEST_F(Faults, OptionLikeAndEmptyNames)
{
    WriteFileBytes(work / "a", "A");
    RunResult run = Run({"a", "-x"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = Run({"", "b"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "No such file or directory\n");
    run = Run({"-x", ""});
    EXPECT_EQ(run.exitCode, 0) << "'-x' as the first argument is an option: usage";
    run = Run({"./-x", ""});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "No such file or directory\n");
    EXPECT_EQ(FolderContents(work), (Files{{"-x", "A"}}));
}

// A path longer than PATH_MAX, built one folder at a time: refused as too
// long, the file left where it was.
TEST_F(Faults, PathsBeyondPathMax)
{
    auto deepest = [&](bool make) {
        int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < 20; ++i) {
            std::string part(250, static_cast<char>('a' + i));
            if (make) {
                mkdirat(fd, part.c_str(), 0700);
            }
            int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        return fd;
    };
    std::string relative;
    for (int i = 0; i < 20; ++i) {
        relative += std::string(250, static_cast<char>('a' + i)) + "/";
    }
    ASSERT_GT(relative.size(), 4096u);
    int fd = deepest(true);
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(file, "F", 1), 1);
    close(file);
    close(fd);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{relative + "f", relative + "g"}, std::vector<std::string>{relative + "f", "g"}}) {
        RunResult run = Run(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "File name too long\n");
    }
    fd = deepest(false);
    struct stat left;
    EXPECT_EQ(fstatat(fd, "f", &left, 0), 0) << "the file is where it was";
    EXPECT_NE(fstatat(fd, "g", &left, 0), 0);
    close(fd);
}

// Many arguments, and very long ones, reach the option walk intact.
TEST_F(Faults, LargeCommandLines)
{
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(work / "b", "B");
    std::vector<std::string> args(20000, "-r");
    args.push_back("a");
    args.push_back("b");
    RunResult run = Run(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(work), (Files{{"b", "A"}}));

    // One argument near the kernel's limit of 128 KiB: letters that replace.
    std::string letters = "-" + std::string(120 << 10, 'r');
    run = Run({letters, "b", "c"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string spaced = "-" + std::string(60 << 10, 'r') + " x";
    run = Run({spaced, "c", "d"});
    EXPECT_EQ(run.exitCode, 0) << "a blank inside an argument is no separator";
    EXPECT_FALSE(run.out.empty()) << "' ' and 'x' are bad letters: usage";
    EXPECT_EQ(FolderContents(work), (Files{{"c", "A"}}));
}

// The program under strace with calls made to fail, in work; skipped where
// it cannot be traced here, failed where strace is missing.
#define REQUIRE_STRACE(options, args, command)                                                                         \
    std::vector<std::string> command;                                                                                  \
    {                                                                                                                  \
        std::string why;                                                                                               \
        bool missing = false;                                                                                          \
        std::vector<std::string> argv = {REPATH_PROGRAM};                                                              \
        argv.insert(argv.end(), args.begin(), args.end());                                                             \
        command = UnderStrace(options, argv, &why, &missing);                                                          \
        if (missing) {                                                                                                 \
            FAIL() << why;                                                                                             \
        }                                                                                                              \
        if (command.empty()) {                                                                                         \
            GTEST_SKIP() << "calls cannot be made to fail here: " << why;                                              \
        }                                                                                                              \
    }

RunResult RunCommand(const std::vector<std::string>& command, const fs::path& work)
{
    return RunProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()), work);
}

// A -rc whose flush after the copy took the name fails, and whose old file
// then cannot be renamed back (every later rename and exchange refused):
// the move fails and says where the old file is, byte for byte.
TEST_F(Faults, OldFileThatCannotBePutBackIsNamed)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes(1 << 20, 21);
    WriteFileBytes(work / "a", source);
    WriteFileBytes(other / "b", "OLD");
    // The first rename is the attempt within one file system; the first
    // exchange puts the copy in place.
    const std::vector<std::string> options = {"-e", "inject=fsync:error=EIO",
                                              "-e", "inject=renameat:error=EIO:when=2+",
                                              "-e", "inject=renameat2:error=EIO:when=2+"};
    const std::vector<std::string> args = {"-rc", "a", (other / "b").string()};
    REQUIRE_STRACE(options, args, command);
    RunResult run = RunCommand(command, work);
    EXPECT_EQ(run.exitCode, 1);
    const std::string said = "Input/output error; the old file is kept as ";
    ASSERT_EQ(run.err.rfind(said, 0), 0u) << run.err;
    std::string kept = run.err.substr(said.size(), run.err.size() - said.size() - 1);
    EXPECT_EQ(kept.rfind(".b.repath-", 0), 0u) << kept;
    EXPECT_EQ(ReadFileBytes(other / kept), "OLD") << "the old file is where the report says";
    EXPECT_TRUE(ReadFileBytes(work / "a") == source) << "the source changed";
}

// The old destination kept aside during -rc, whose removal at the end fails
// once: it is tried again, and nothing of it is left beside the moved file.
TEST_F(Faults, KeptOldFileIsRemovedAfterAFailedTry)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes(1 << 20, 22);
    for (const char* options : {"-rc", "-rsc"}) {
        SCOPED_TRACE(options);
        WriteFileBytes(work / "a", source);
        WriteFileBytes(other / "b", "OLD");
        // The first removal is the source's, the second the old file's.
        const std::vector<std::string> args = {options, "a", (other / "b").string()};
        REQUIRE_STRACE(std::vector<std::string>({"-e", "inject=unlinkat:error=EIO:when=2"}), args, command);
        RunResult run = RunCommand(command, work);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(fs::exists(work / "a"));
        EXPECT_EQ(FolderContents(other), (Files{{"b", source}})) << "the old file is gone, nothing else is there";
        fs::remove(other / "b");
    }
}

// Copy calls that say the file ended before it did (a driver's 0): the copy
// goes on by plain reads and is whole, never padded with zeros.
TEST_F(Faults, CopyCallsThatEndEarlyArePassedOver)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes((3 << 20) + 17, 23);
    for (const char* refused : {"copy-range=0", "copy-range=EXDEV,splice-in=0", "pipe-size=EPERM,sendfile=0"}) {
        SCOPED_TRACE(refused);
        WriteFileBytes(work / "a", source);
        std::string skip;
        RunResult run =
            RunRefusingCalls(REPATH_REFUSE_CALLS, refused, {"-c", "a", (other / "b").string()}, work, &skip);
        if (!skip.empty()) {
            GTEST_SKIP() << "calls cannot be refused here: " << skip;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(ReadFileBytes(other / "b") == source) << "the copy is not the file";
        EXPECT_FALSE(fs::exists(work / "a"));
        fs::remove(other / "b");
    }
}

// A file-size limit below the file: the write fails, the move is undone and
// reported, and no temporary file is left (the signal the kernel sends for
// it would otherwise end the process midway).
TEST_F(Faults, FileSizeLimitFailsTheMoveAndLeavesNothing)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes(4 << 20, 24);
    WriteFileBytes(work / "a", source);
    RunResult run = RunProgram(
        "/bin/sh", {"-c", "ulimit -f 1024 && exec \"$0\" \"$@\"", REPATH_PROGRAM, "-c", "a", (other / "b").string()},
        work);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "File too large\n");
    ExpectNothingMoved(work / "a", source, other / "b", nullptr);
    EXPECT_TRUE(fs::is_empty(other)) << "nothing made, no temporary file left";
}

// The source's folder renamed while a -sc copies out of it: every later
// step, the last flush of that folder too, goes through the folder as
// opened; the move is done and says so.
TEST_F(Faults, SourceFolderRenamedDuringTheCopyStillMoves)
{
    REQUIRE_OTHER_VOLUME();
    fs::create_directory(work / "folder");
    WriteSegmented(work / "folder" / "a", SegmentedBytes(25));
    REQUIRE_ACCESS_GATE(work / "folder" / "a");
    AccessGate gate;
    std::string why;
    ASSERT_TRUE(OpenAccessGate(work / "folder" / "a", false, &gate, &why)) << why;
    fs::path errFile = work.parent_path() / (work.filename().string() + ".err");
    Child child = Start({REPATH_PROGRAM, "-sc", "folder/a", (other / "b").string()}, work, errFile);
    int held = -1;
    Access second = HoldAtRead(&gate, child.pid, 2, &held);
    EXPECT_EQ(second, Access::Read) << "the copy was never held midway";
    fs::rename(work / "folder", work / "renamed");
    if (second == Access::Read) {
        ReleaseAccess(&gate, held);
    }
    CloseAccessGate(&gate);
    int status = Wait(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(errFile);
    fs::remove(errFile);
    EXPECT_TRUE(ReadFileBytes(other / "b") == SegmentedBytes(25));
    EXPECT_TRUE(fs::is_empty(work / "renamed")) << "the source is gone from the folder it was in";
}

// Another program renames its own file onto the source's name at any point
// of a copy across (held at each system call in turn): that file is never
// removed. It is at the source's name, or was copied in the source's place
// when it came before the source was opened; the source's own bytes are at
// the destination unless the newcomer replaced them first.
TEST_F(Faults, FileRenamedOntoTheSourceIsNeverRemoved)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes(256 << 10, 26), newcomer = RandomBytes(4096, 27);
    const std::vector<std::string> argv = {REPATH_PROGRAM, "-c", "a", (other / "b").string()};
    const fs::path err = work.parent_path() / (work.filename().string() + ".calls.err");
    auto prepare = [&] {
        WriteFileBytes(work / "a", source);
        WriteFileBytes(work / "newcomer", newcomer);
        fs::remove(other / "b");
    };
    prepare();
    bool held = false;
    int status = 0;
    long calls = 0;
    std::string why;
    if (StartHeldAtCall(argv, work, err, 0, &held, &status, &calls, &why) < 0) {
        GTEST_SKIP() << "cannot hold the program at a system call: " << why;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(calls, 10);
    int renamedOver = 0;
    for (long call = 1; call <= calls; ++call) {
        SCOPED_TRACE("renamed onto the source at call " + std::to_string(call));
        prepare();
        long made = 0;
        pid_t pid = StartHeldAtCall(argv, work, err, call, &held, &status, &made, &why);
        ASSERT_GE(pid, 0) << why;
        if (held) {
            fs::rename(work / "newcomer", work / "a");
            ++renamedOver;
            ReleaseWithSignal(pid, 0);
            status = WaitProcessBounded(pid);
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        std::string atSource = fs::exists(work / "a") ? ReadFileBytes(work / "a") : "";
        std::string atDestination = fs::exists(other / "b") ? ReadFileBytes(other / "b") : "";
        EXPECT_TRUE(atSource == newcomer || atDestination == newcomer) << "the newcomer was removed";
        if (atDestination != newcomer && fs::exists(other / "b")) {
            EXPECT_TRUE(atDestination == source) << "the destination is neither file";
        }
        EXPECT_TRUE(Leftovers(work).empty());
        EXPECT_TRUE(Leftovers(other).empty());
    }
    fs::remove(err);
    EXPECT_GT(renamedOver, 10) << "the race was run at too few points";
}

// The order that keeps a copied file whole through a crash, as the program's
// calls show it: the copy's data flushed before it takes its name, its name
// flushed with the destination's folder before the source is removed, and
// with -s the source's folder flushed after that, before the program ends.
TEST_F(Faults, CopyIsOnStorageBeforeTheSourceGoes)
{
    REQUIRE_OTHER_VOLUME();
    for (const char* options : {"-c", "-rc", "-sc", "-rsc"}) {
        SCOPED_TRACE(options);
        const bool replace = options[1] == 'r', writeThrough = std::strchr(options, 's') != nullptr;
        WriteFileBytes(work / "a", RandomBytes(1 << 20, 28));
        if (replace) {
            WriteFileBytes(other / "b", "OLD");
        }
        const fs::path log = work.parent_path() / "trace";
        const std::vector<std::string> options_ = {
            "-y", "-o", log.string(), "-e",
            "trace=openat,renameat,renameat2,linkat,unlinkat,fsync,fdatasync,syncfs,sync"};
        const std::vector<std::string> args = {options, "a", (other / "b").string()};
        REQUIRE_STRACE(options_, args, command);
        RunResult run = RunCommand(command, work);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> lines = TraceLines(ReadFileBytes(log));
        const std::string copy = "<" + (other / ".b.repath-").string();
        std::size_t data = FindCall(lines, 0, writeThrough ? "fsync(" : "fdatasync(", copy);
        std::size_t placed = FindCall(lines, 0, "rename", "\"b\"");
        std::size_t removed = FindCall(lines, placed, "unlinkat(", "<" + work.string() + ">, \"");
        ASSERT_LT(removed, lines.size()) << ReadFileBytes(log);
        EXPECT_LT(data, placed) << "the copy took its name before its data was flushed:\n" << ReadFileBytes(log);
        EXPECT_TRUE(FlushesFolder(lines, placed + 1, removed, other))
            << "the source went before the copy's name was flushed:\n"
            << ReadFileBytes(log);
        if (writeThrough) {
            EXPECT_TRUE(FlushesFolder(lines, removed + 1, lines.size(), work))
                << "-s ended before the source's removal was flushed:\n"
                << ReadFileBytes(log);
        }
        fs::remove(log);
        fs::remove(other / "b");
    }
}

// The source written to at any of the program's calls (held at each in
// turn): a move that says it was done has the source's last bytes at the
// destination; one that was refused leaves them at the source.
TEST_F(Faults, SourceWrittenAtAnyCallIsNeverLost)
{
    REQUIRE_OTHER_VOLUME();
    const std::string source = RandomBytes(256 << 10, 29);
    std::string written = source;
    written.replace(written.size() - 7, 7, "written");
    const std::vector<std::string> argv = {REPATH_PROGRAM, "-c", "a", (other / "b").string()};
    const fs::path err = work.parent_path() / (work.filename().string() + ".calls.err");
    auto prepare = [&] {
        WriteFileBytes(work / "a", source);
        fs::remove(other / "b");
    };
    prepare();
    bool held = false;
    int status = 0;
    long calls = 0;
    std::string why;
    if (StartHeldAtCall(argv, work, err, 0, &held, &status, &calls, &why) < 0) {
        GTEST_SKIP() << "cannot hold the program at a system call: " << why;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int refused = 0;
    for (long call = 1; call <= calls; ++call) {
        SCOPED_TRACE("written at call " + std::to_string(call));
        prepare();
        long made = 0;
        pid_t pid = StartHeldAtCall(argv, work, err, call, &held, &status, &made, &why);
        ASSERT_GE(pid, 0) << why;
        bool wrote = false;
        if (held) {
            int fd = open((work / "a").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) { // gone once the program moved it aside
                ASSERT_EQ(pwrite(fd, "written", 7, static_cast<off_t>(source.size() - 7)), 7);
                close(fd);
                wrote = true;
            }
            ReleaseWithSignal(pid, 0);
            status = WaitProcessBounded(pid);
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 0) {
            ASSERT_TRUE(fs::exists(other / "b"));
            EXPECT_FALSE(fs::exists(work / "a"));
            EXPECT_TRUE(ReadFileBytes(other / "b") == (wrote ? written : source))
                << "a move that was done lost what was written";
        } else {
            ++refused;
            EXPECT_EQ(ReadFileBytes(err), "Device or resource busy\n");
            EXPECT_TRUE(ReadFileBytes(work / "a") == written) << "the source changed otherwise";
            EXPECT_FALSE(fs::exists(other / "b"));
        }
        EXPECT_TRUE(Leftovers(other).empty());
    }
    fs::remove(err);
    EXPECT_GT(refused, 5) << "no write fell within the copy";
}

} // namespace
