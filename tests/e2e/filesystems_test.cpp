// The built program on every kind of file system a user mounts: each one
// made fresh (loop images, FUSE drivers, a local ssh server), the same table
// of scenarios run in it, into it and out of it, and all taken down again.
// What a file system can hold (modes, hard links, letters beyond ASCII, the
// precision of its times, whether names differ by case) is asked of it, not
// assumed. Needs root; a file system that cannot be had here is skipped with
// the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support_posix.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// What a mounted file system turned out to hold.
struct Traits {
    bool caseInsensitive;
    bool modes;
    bool hardLinks;
    bool nonAscii;
    struct timespec storedTime;  // SetTime as the file system keeps it
    struct timespec writtenTime; // the same on a file just written and closed
};

const struct timespec SetTime = {1577934245, 123456789}; // 2020-01-02 03:04:05.123456789

void SetFileTime(const fs::path& file, const struct timespec& time)
{
    struct timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

struct timespec FileTime(const fs::path& file)
{
    struct stat st = {};
    stat(file.c_str(), &st);
    return st.st_mtim;
}

unsigned Mode(const fs::path& file)
{
    struct stat st = {};
    stat(file.c_str(), &st);
    return st.st_mode & 07777;
}

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Show(const struct timespec& t)
{
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Names as the folder holds them, spelled as it keeps them.
std::vector<std::string> Listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Traits Probe(const fs::path& dir)
{
    Traits traits = {};
    fs::path probe = dir / "CaseProbe";
    WriteFileBytes(probe, "p");
    traits.caseInsensitive = fs::exists(dir / "caseprobe");
    traits.modes = chmod(probe.c_str(), 0640) == 0 && Mode(probe) == 0640;
    traits.hardLinks = link(probe.c_str(), (dir / "link-probe").c_str()) == 0;
    const std::string odd = "\xC3\xA9 \xC3\xBC probe";
    int fd = open((dir / odd).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        close(fd);
        std::vector<std::string> names = Listing(dir);
        traits.nonAscii = std::find(names.begin(), names.end(), odd) != names.end();
    }
    SetFileTime(probe, SetTime);
    traits.storedTime = FileTime(probe);
    fs::remove_all(dir / "link-probe");
    fs::remove_all(dir / "\xC3\xA9 \xC3\xBC probe");
    fs::remove(probe);
    return traits;
}

// What each kind holds, as the README's table of file systems says: a probe
// that finds otherwise fails the test, so that the table stays true.
struct Expected {
    const char* kind;
    bool caseInsensitive;
    bool modes;
    bool hardLinks;
    bool nonAscii;
    struct timespec storedTime;
    // Where a file just written keeps it otherwise: an SMB client that
    // keeps a closed file open a second longer has the server stamp a time
    // set meanwhile again, to the second.
    struct timespec writtenTime = {0, 0};
};

const struct timespec Nanoseconds = SetTime;
const struct timespec HundredNanoseconds = {1577934245, 123456700};
const struct timespec TenMilliseconds = {1577934245, 120000000};
const struct timespec Seconds = {1577934245, 0};
const struct timespec TwoSeconds = {1577934244, 0};

const Expected ExpectedTraits[] = {
    {"ext4", false, true, true, true, Nanoseconds},
    {"xfs", false, true, true, true, Nanoseconds},
    {"btrfs", false, true, true, true, Nanoseconds},
    {"tmpfs", false, true, true, true, Nanoseconds},
    {"overlay", false, true, true, true, Nanoseconds},
    {"bindfs", false, true, true, true, Nanoseconds},
    {"ntfs", false, false, true, true, HundredNanoseconds},
    {"exfat", true, false, false, true, Seconds},
    {"fat", true, false, false, false, TwoSeconds},
    {"sshfs", false, true, true, true, Seconds},
    {"vfat", true, false, false, true, TwoSeconds},
    {"exfat_kernel", true, false, false, true, TenMilliseconds},
    {"casefold", true, true, true, true, Nanoseconds},
    {"nfs4", false, true, true, true, Nanoseconds},
    {"nfs3", false, true, true, true, Nanoseconds},
    {"smb", true, false, true, true, Seconds},
    {"smb_default", true, false, true, true, HundredNanoseconds, Seconds},
};

// Ends a file system's driver when a scenario has waited far too long on
// it, so that a driver that stops answering fails the test instead of
// hanging the suite: every call on the mount then fails.
struct Watchdog {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool fired = false;
    std::thread thread;
};

void StartWatchdog(Watchdog* dog, pid_t driver)
{
    dog->thread = std::thread([dog, driver] {
        std::unique_lock<std::mutex> held(dog->lock);
        if (!dog->done.wait_for(held, std::chrono::minutes(5), [dog] { return dog->finished; }) && driver > 0) {
            dog->fired = true;
            kill(driver, SIGKILL);
        }
    });
}

void StopWatchdog(Watchdog* dog)
{
    {
        std::lock_guard<std::mutex> held(dog->lock);
        dog->finished = true;
    }
    dog->done.notify_all();
    dog->thread.join();
}

struct Place {
    fs::path in;   // a folder on the file system under test
    fs::path out;  // a folder on the build disk, another file system
    fs::path work; // where the program runs
    Traits traits;
    fs::path layers; // an overlay's layers (lower, upper), empty for other kinds
};

RunResult Repath(const Place& place, const std::vector<std::string>& args)
{
    return RunProgram(REPATH_PROGRAM, args, place.work);
}

// Each scenario works in fresh folders and checks what it left.
void RenameToNewName(const Place& p)
{
    WriteFileBytes(p.in / "a", "A");
    RunResult run = Repath(p, {(p.in / "a").string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(p.in), (Files{{"b", "A"}}));
}

void OntoAnExistingName(const Place& p)
{
    WriteFileBytes(p.in / "a", "A");
    WriteFileBytes(p.in / "b", "B");
    RunResult run = Repath(p, {(p.in / "a").string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "File exists\n");
    EXPECT_EQ(FolderContents(p.in), (Files{{"a", "A"}, {"b", "B"}}));
    EXPECT_TRUE(Leftovers(p.in).empty());
    run = Repath(p, {"-r", (p.in / "a").string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(p.in), (Files{{"b", "A"}}));
}

// A change of case, with and without -r, keeps every byte; where names
// differ by case, the two spellings are two names.
void CaseOnlyRename(const Place& p)
{
    const std::string photo = RandomBytes(307200, 1);
    WriteFileBytes(p.in / "photo.jpg", photo);
    RunResult run = Repath(p, {(p.in / "photo.jpg").string(), (p.in / "Photo.JPG").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(p.in), std::vector<std::string>{"Photo.JPG"});
    run = Repath(p, {"-r", (p.in / "Photo.JPG").string(), (p.in / "PHOTO.jpg").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(p.in), std::vector<std::string>{"PHOTO.jpg"});
    EXPECT_TRUE(ReadFileBytes(p.in / "PHOTO.jpg") == photo) << "the data changed";
    if (!p.traits.caseInsensitive) {
        return;
    }
    // Another file under another spelling is another file: refused, or
    // replaced with -r.
    WriteFileBytes(p.in / "other", "O");
    run = Repath(p, {(p.in / "other").string(), (p.in / "photo.JPG").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "File exists\n");
    EXPECT_EQ(Listing(p.in), (std::vector<std::string>{"PHOTO.jpg", "other"}));
    EXPECT_TRUE(ReadFileBytes(p.in / "PHOTO.jpg") == photo);
    fs::create_directory(p.in / "folder");
    run = Repath(p, {(p.in / "folder").string(), (p.in / "Folder").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(p.in), (std::vector<std::string>{"Folder", "PHOTO.jpg", "other"}));
}

// Where names are found regardless of case, a source spelled otherwise than
// the folder lists it, moved onto another file: another file is refused
// without -r and every name stays as listed; with -r it is replaced, and
// the name is spelled as asked.
void AnotherFileUnderAnotherSpelling(const Place& p)
{
    if (!p.traits.caseInsensitive) {
        return;
    }
    WriteFileBytes(p.in / "foo", "F");
    WriteFileBytes(p.in / "bar", "B");
    for (const char* to : {"bar", "BAR"}) {
        SCOPED_TRACE(std::string("FOO onto ") + to);
        RunResult run = Repath(p, {(p.in / "FOO").string(), (p.in / to).string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "File exists\n");
        EXPECT_EQ(Listing(p.in), (std::vector<std::string>{"bar", "foo"})) << "a refused move renamed something";
        EXPECT_EQ(FolderContents(p.in), (Files{{"bar", "B"}, {"foo", "F"}}));
    }
    RunResult run = Repath(p, {"-r", (p.in / "FOO").string(), (p.in / "bar").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(p.in), std::vector<std::string>{"bar"});
    EXPECT_EQ(ReadFileBytes(p.in / "bar"), "F") << "bar was not replaced";
    // A new name: a FUSE client may still take foo for the file it found
    // under that name before, for as long as it keeps found names.
    WriteFileBytes(p.in / "baz", "G");
    run = Repath(p, {"-r", (p.in / "baz").string(), (p.in / "Bar").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(p.in), std::vector<std::string>{"Bar"}) << "not spelled as asked";
    EXPECT_EQ(ReadFileBytes(p.in / "Bar"), "G");
}

// A change of case while another program holds the file open. Where the
// client then trusts what it looked up before (SMB, while it holds a lease
// on the file, keeps the other spelling as a name of the file), the system
// may refuse it; the file then keeps its name and every byte, and is never
// left under a temporary name.
void CaseOnlyRenameWhileOpen(const Place& p)
{
    if (!p.traits.caseInsensitive) {
        return;
    }
    const std::string photo = RandomBytes(307200, 4);
    for (const char* options : {"", "-r"}) {
        SCOPED_TRACE(*options != 0 ? options : "without -r");
        WriteFileBytes(p.in / "photo.jpg", photo);
        int held = open((p.in / "photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        std::vector<std::string> args = {(p.in / "photo.jpg").string(), (p.in / "Photo.JPG").string()};
        if (*options != 0) {
            args.insert(args.begin(), options);
        }
        RunResult run = Repath(p, args);
        close(held);
        if (run.exitCode == 0) {
            EXPECT_EQ(Listing(p.in), std::vector<std::string>{"Photo.JPG"});
            std::printf("a change of case of an open file %s: done\n", options);
        } else {
            std::printf("a change of case of an open file %s: %s", options, run.err.c_str());
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, "File exists\n");
            EXPECT_EQ(Listing(p.in), std::vector<std::string>{"photo.jpg"});
        }
        EXPECT_TRUE(ReadFileBytes(p.in / "photo.jpg") == photo) << "the data changed";
        EXPECT_TRUE(Leftovers(p.in).empty());
        fs::remove(p.in / "photo.jpg");
    }
}

// -c into the file system and out of it: the data, the mode where it holds
// modes, the time as it keeps times; nothing left behind.
void CopyInAndOut(const Place& p)
{
    const std::string data = RandomBytes(3 << 20, 2);
    WriteFileBytes(p.out / "a", data);
    chmod((p.out / "a").c_str(), 0640);
    SetFileTime(p.out / "a", SetTime);
    for (const char* options : {"-c", "-cs"}) {
        SCOPED_TRACE(options);
        RunResult run = Repath(p, {options, (p.out / "a").string(), (p.in / "a").string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(fs::exists(p.out / "a"));
        EXPECT_TRUE(ReadFileBytes(p.in / "a") == data) << "the data, into it";
        if (p.traits.modes) {
            EXPECT_EQ(Mode(p.in / "a"), 0640u);
        }
        EXPECT_TRUE(SameTime(FileTime(p.in / "a"), p.traits.writtenTime))
            << Show(FileTime(p.in / "a")) << " where it keeps " << Show(p.traits.writtenTime);
        unsigned modeThere = Mode(p.in / "a");
        run = Repath(p, {options, (p.in / "a").string(), (p.out / "a").string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(fs::exists(p.in / "a"));
        EXPECT_TRUE(ReadFileBytes(p.out / "a") == data) << "the data, out of it";
        EXPECT_EQ(Mode(p.out / "a"), modeThere);
        EXPECT_TRUE(SameTime(FileTime(p.out / "a"), p.traits.writtenTime)) << Show(FileTime(p.out / "a"));
        EXPECT_TRUE(Leftovers(p.in).empty());
        EXPECT_TRUE(Leftovers(p.out).empty());
    }
}

// A file of stretches of data between holes, and a hole at its end; returns
// its bytes.
std::string WriteSparseFile(const fs::path& file)
{
    return WriteWithHoles(file, (5 << 20) + 3,
                          {{0, RandomBytes(300001, 3)}, {(1 << 20) + 17, RandomBytes((2 << 20) + 4099, 4)}});
}

// Whether the kernel copies data from a file in one folder into a file in
// the other by itself (copy_file_range): where it does not, the program
// copies through a pipe of its own.
bool KernelCopies(const fs::path& from, const fs::path& to)
{
    WriteFileBytes(from / "probe", "p");
    int in = open((from / "probe").c_str(), O_RDONLY);
    int out = open((to / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool copies = in >= 0 && out >= 0 && copy_file_range(in, nullptr, out, nullptr, 1, 0) == 1;
    close(in);
    close(out);
    fs::remove(from / "probe");
    fs::remove(to / "probe");
    return copies;
}

// -c of a file with holes into it and back. Where the kernel cannot copy
// between the two, the data goes through a pipe; where the system refuses
// a step of that, the copy goes on another way and keeps every byte, and a
// write that fails leaves the source as it was and nothing in the folder.
void SparseCopyWithCallsRefused(const Place& p)
{
    const struct {
        const char* refused; // by refuse_calls, none when null
        bool failsThroughPipe;
    } cases[] = {
        {nullptr, false},             // the pipe, or the kernel's copy
        {"pipe-size=EPERM", false},   // no pipe of 1 MiB: sendfile, or reads and writes into FUSE
        {"splice-in=EINVAL", false},  // a source that cannot splice: reads and writes
        {"splice-out=EINVAL", false}, // a destination that cannot: what is in the pipe is written
        {"splice-out=EIO", true},     // a failing write
    };
    const bool throughPipe = !KernelCopies(p.out, p.in);
    std::string skip; // why calls cannot be refused here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused != nullptr ? c.refused : "nothing refused");
        const std::string data = WriteSparseFile(p.out / "a");
        auto repath = [&](const fs::path& from, const fs::path& to) {
            if (c.refused == nullptr) {
                return Repath(p, {"-c", from.string(), to.string()});
            }
            return RunRefusingCalls(REPATH_REFUSE_CALLS, c.refused, {"-c", from.string(), to.string()}, p.work, &skip);
        };
        RunResult run = repath(p.out / "a", p.in / "a");
        if (!skip.empty()) {
            fs::remove(p.out / "a");
            break;
        }
        if (throughPipe && c.failsThroughPipe) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_FALSE(run.err.empty());
            ExpectNothingMoved(p.out / "a", data, p.in / "a", nullptr);
            EXPECT_TRUE(FolderContents(p.in).empty());
            fs::remove(p.out / "a");
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(fs::exists(p.out / "a"));
        EXPECT_TRUE(ReadFileBytes(p.in / "a") == data) << "the data, into it";
        run = repath(p.in / "a", p.out / "a");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(ReadFileBytes(p.out / "a") == data) << "the data, out of it";
        EXPECT_TRUE(FolderContents(p.in).empty());
        fs::remove(p.out / "a");
    }
    if (!skip.empty()) {
        GTEST_SKIP() << "calls cannot be refused here: " << skip;
    }
}

void ReplaceAcross(const Place& p)
{
    WriteFileBytes(p.out / "a", "NEW");
    WriteFileBytes(p.in / "b", "OLD");
    RunResult run = Repath(p, {"-c", (p.out / "a").string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "File exists\n");
    run = Repath(p, {"-rc", (p.out / "a").string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(p.in), (Files{{"b", "NEW"}}));
    EXPECT_TRUE(FolderContents(p.out).empty());
}

void OddNames(const Place& p)
{
    if (!p.traits.nonAscii) {
        return;
    }
    const std::string odd = "caf\xC3\xA9 na\xC3\xAFve \xCE\xB1";
    WriteFileBytes(p.in / "a", "A");
    RunResult run = Repath(p, {(p.in / "a").string(), (p.in / odd).string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    WriteFileBytes(p.out / "b", "B");
    run = Repath(p, {"-c", (p.out / "b").string(), (p.in / (odd + " 2")).string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(p.in), (Files{{odd, "A"}, {odd + " 2", "B"}}));
}

// -h makes a link where the file system has them, and is refused with
// nothing changed where it has not.
void HardLinks(const Place& p)
{
    WriteFileBytes(p.in / "a", "A");
    RunResult run = Repath(p, {"-h", (p.in / "a").string(), (p.in / "b").string()});
    if (p.traits.hardLinks) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(FolderContents(p.in), (Files{{"a", "A"}, {"b", "A"}}));
    } else {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(FolderContents(p.in), (Files{{"a", "A"}}));
    }
}

// Racers released together onto one name without -r: one wins and its
// bytes are at the target, the others are refused, nobody's file is lost.
void RacingOntoOneName(const Place& p)
{
    const int racers = 8;
    std::vector<fs::path> sources;
    std::vector<std::string> bytes;
    for (int i = 0; i < racers; ++i) {
        sources.push_back(p.in / ("s" + std::to_string(i)));
        bytes.push_back("racer " + std::to_string(i));
    }
    RaceOntoOneName("", false, sources, bytes, p.in / "target", p.work, p.work / "err");
    EXPECT_EQ(FolderContents(p.in).size(), static_cast<std::size_t>(racers)) << "the target and the losers' sources";
}

// In an overlay, the file that lives only in its lower layer (tests/helpers/
// mount-fs puts it there) moved with -r onto a file in another folder: it is
// copied up whole under the new name, which the file it replaced no longer
// holds, its old name is gone from the merged view, and the lower layer
// keeps its file as it was.
void LowerLayerFileMoved(const Place& p)
{
    if (p.layers.empty()) {
        return;
    }
    const fs::path moved = p.in.parent_path() / "from-lower", lower = p.layers / "lower" / "from-lower";
    const std::string bytes = ReadFileBytes(lower);
    ASSERT_FALSE(bytes.empty()) << "no file in the lower layer";
    ASSERT_TRUE(ReadFileBytes(moved) == bytes) << "the overlay does not show its lower layer's file";
    ASSERT_FALSE(fs::exists(fs::symlink_status(p.layers / "upper" / "from-lower"))) << "already copied up";
    WriteFileBytes(p.in / "b", "B");
    RunResult run = Repath(p, {"-r", moved.string(), (p.in / "b").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FolderContents(p.in), (Files{{"b", bytes}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved))) << "still under its old name";
    EXPECT_EQ(ReadFileBytes(p.layers / "upper" / "in" / "b"), bytes) << "not copied up";
    EXPECT_EQ(ReadFileBytes(lower), bytes) << "the lower layer changed";
    EXPECT_TRUE(Leftovers(p.in).empty());
    EXPECT_TRUE(Leftovers(p.in.parent_path()).empty());
}

struct Scenario {
    const char* name;
    void (*run)(const Place& place);
};

const Scenario Scenarios[] = {
    {"rename to a new name", RenameToNewName},
    {"onto an existing name", OntoAnExistingName},
    {"a change of case", CaseOnlyRename},
    {"a change of case of an open file", CaseOnlyRenameWhileOpen},
    {"another file under another spelling", AnotherFileUnderAnotherSpelling},
    {"-c and -cs into and out of it", CopyInAndOut},
    {"-rc onto an old file", ReplaceAcross},
    {"-c of a file with holes, with calls refused", SparseCopyWithCallsRefused},
    {"names with blanks and accents", OddNames},
    {"-h", HardLinks},
    {"racing onto one name", RacingOntoOneName},
    {"-r of a file only in an overlay's lower layer", LowerLayerFileMoved},
};

// A file system under test, and what is on the other side of the moves
// across file systems: the scratch folder's own (the build disk; a tmpfs in
// the virtual machine) when other is null, else a fresh mount of that kind.
struct Pairing {
    const char* kind;
    const char* other;
};

// Where the test makes its folders (a tmpfs in the virtual machine, which
// sees the build tree read-only).
fs::path Scratch()
{
    return REPATH_SCRATCH_DIR;
}

// Mounts a fresh file system of kind at dir; its driver's id in *driver, or
// the reason it cannot be had in *reason and whether that fails the test in
// *fails: only what this machine lacks may become a skip.
bool MountFs(const char* kind, const fs::path& dir, const fs::path& state, const fs::path& work, pid_t* driver,
             std::string* reason, bool* fails)
{
    setenv("MOUNT_FS_AWAIT_EXIT", REPATH_AWAIT_EXIT, 1); // for its "down"
    RunResult up = RunProgram(REPATH_MOUNT_FS, {"up", kind, dir.string(), state.string()}, work);
    *reason = MountFailure(kind, up, fails);
    if (!reason->empty()) {
        return false;
    }
    *driver = std::atoi(up.out.c_str());
    return true;
}

void PrintTo(const Pairing& pairing, std::ostream* out)
{
    *out << pairing.kind << (pairing.other != nullptr ? std::string(" with ") + pairing.other : "");
}

class FileSystem : public testing::TestWithParam<Pairing> {
protected:
    void SetUp() override
    {
        kind = GetParam().kind;
        other = GetParam().other;
        base = FreshFolder(Scratch(), std::string("fs_") + kind + (other != nullptr ? std::string("_") + other : ""));
        dir = base / "mount";
        state = base / "state";
        place.work = FreshFolder(base, "work");
        mounted = MountFs(kind, dir, state, place.work, &driver, &reason, &fails);
        if (!mounted) {
            return;
        }
        if (other == nullptr) {
            place.out = FreshFolder(base, "out");
            return;
        }
        pid_t otherDriver = 0;
        mounted = MountFs(other, base / "other", base / "other-state", place.work, &otherDriver, &reason, &fails);
        place.out = base / "other" / "out";
        if (mounted) {
            fs::create_directory(place.out);
        }
    }
    void TearDown() override
    {
        TakeDown();
        fs::remove_all(base);
    }
    // A driver that had to be killed (mount-fs's 3) may have lost data.
    void TakeDown()
    {
        RunResult down = RunProgram(REPATH_MOUNT_FS, {"down", dir.string(), state.string()}, place.work);
        EXPECT_EQ(down.exitCode, 0) << down.err;
        if (other != nullptr) {
            down = RunProgram(REPATH_MOUNT_FS, {"down", (base / "other").string(), (base / "other-state").string()},
                              place.work);
            EXPECT_EQ(down.exitCode, 0) << down.err;
        }
    }

    const char* kind = "";
    const char* other = nullptr;
    fs::path base, dir, state;
    Place place;
    bool mounted = false;
    pid_t driver = 0;
    std::string reason; // why it is not mounted
    bool fails = false; // whether that fails the test
};

TEST_P(FileSystem, EveryScenarioHolds)
{
    REQUIRE_MOUNTED(reason, fails);
    Watchdog dog;
    StartWatchdog(&dog, driver);
    place.traits = Probe(dir);
    if (std::strcmp(kind, "overlay") == 0) {
        place.layers = state;
        ASSERT_TRUE(fs::is_regular_file(state / "lower" / "from-lower")) << "no file in the overlay's lower layer";
    }
    const Expected* expected = nullptr;
    for (const Expected& row : ExpectedTraits) {
        if (std::strcmp(row.kind, kind) == 0) {
            expected = &row;
        }
    }
    ASSERT_NE(expected, nullptr) << kind << " is not in the table of what each holds";
    EXPECT_EQ(place.traits.caseInsensitive, expected->caseInsensitive) << "case";
    EXPECT_EQ(place.traits.modes, expected->modes) << "modes";
    EXPECT_EQ(place.traits.hardLinks, expected->hardLinks) << "hard links";
    EXPECT_EQ(place.traits.nonAscii, expected->nonAscii) << "names beyond ASCII";
    place.traits.writtenTime = expected->writtenTime.tv_sec != 0 ? expected->writtenTime : place.traits.storedTime;
    EXPECT_TRUE(SameTime(place.traits.storedTime, expected->storedTime))
        << "times kept as " << Show(place.traits.storedTime) << ", the table says " << Show(expected->storedTime);
    std::printf("%s%s%s: case-%s, modes %s, hard links %s, names beyond ASCII %s, times kept as %s for %s\n", kind,
                other != nullptr ? " with " : "", other != nullptr ? other : "",
                place.traits.caseInsensitive ? "insensitive" : "sensitive", place.traits.modes ? "yes" : "no",
                place.traits.hardLinks ? "yes" : "no", place.traits.nonAscii ? "yes" : "no",
                Show(place.traits.storedTime).c_str(), Show(SetTime).c_str());
    for (const Scenario& scenario : Scenarios) {
        SCOPED_TRACE(std::string(kind) + (other != nullptr ? std::string(" with ") + other : "") + ": " +
                     scenario.name);
        // A scenario that throws (a folder that cannot be read) fails here;
        // the watchdog is stopped and the mounts taken down all the same.
        try {
            place.in = dir / "in";
            fs::create_directory(place.in);
            scenario.run(place);
            fs::remove_all(place.in);
            for (const auto& entry : fs::directory_iterator(place.out)) {
                fs::remove_all(entry.path());
            }
        } catch (const std::exception& thrown) {
            ADD_FAILURE() << thrown.what();
            break;
        }
        if (dog.fired) {
            break;
        }
    }
    StopWatchdog(&dog);
    EXPECT_FALSE(dog.fired) << "the driver stopped answering and was ended";

    TakeDown();
    RunResult check = RunProgram(REPATH_MOUNT_FS, {"check", kind, state.string()}, place.work);
    EXPECT_EQ(check.exitCode, 0) << kind << " is damaged:\n" << check.out << check.err;
    if (other != nullptr) {
        check = RunProgram(REPATH_MOUNT_FS, {"check", other, (base / "other-state").string()}, place.work);
        EXPECT_EQ(check.exitCode, 0) << other << " is damaged:\n" << check.out << check.err;
    }
}

// A driver that stops answering is ended by its own process id, and its
// mount comes down: nothing waits on it for ever.
class FuseDriver : public FileSystem {};

TEST_P(FuseDriver, StuckDriverIsEndedAndItsMountTakenDown)
{
    REQUIRE_MOUNTED(reason, fails);
    ASSERT_GT(driver, 0) << "no driver process found for " << kind;
    WriteFileBytes(dir / "a", "A");
    int ended = static_cast<int>(syscall(SYS_pidfd_open, driver, 0)); // readable once the driver has ended
    ASSERT_GE(ended, 0) << std::strerror(errno);
    ASSERT_EQ(kill(driver, SIGSTOP), 0);
    setenv("MOUNT_FS_ANSWER_SECONDS", "2", 1);
    RunResult down = RunProgram(REPATH_MOUNT_FS, {"down", dir.string(), state.string()}, place.work);
    unsetenv("MOUNT_FS_ANSWER_SECONDS");
    EXPECT_EQ(down.exitCode, 3) << "not told that the driver was killed: " << down.err;
    EXPECT_EQ(ReadFileBytes("/proc/self/mountinfo").find(" " + dir.string() + " "), std::string::npos)
        << "still mounted";
    struct pollfd end = {ended, POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 120 * 1000), 1) << "the driver " << driver << " still runs";
    close(ended);
}

// A move within the file system stopped at each of its system calls in
// turn, by SIGTERM, and a change of case by SIGINT where names are found
// regardless of case: the file is under one of its two names, whole, and
// nothing else is left (a name reserved, a temporary name). Each kind
// places names its own way: renameat2 (tmpfs), a link and the old name
// removed (bindfs, NFS), a name reserved first (FAT and exFAT through FUSE).
class Interrupted : public FileSystem {};

struct StoppedMove {
    const char* from;
    const char* to;
    int signal;
};

// Stops the move of in/from to in/to at each of its calls in turn; returns
// what could not be done, or an empty string. A failed check returns early.
std::string StopAtEveryCall(const fs::path& in, const fs::path& work, const StoppedMove& c, const Watchdog& dog)
{
    const std::string data = RandomBytes(64 << 10, 41);
    const fs::path err = work / "err";
    auto prepare = [&] {
        fs::remove_all(in);
        fs::create_directory(in);
        WriteFileBytes(in / c.from, data);
    };
    const std::vector<std::string> argv = {REPATH_PROGRAM, (in / c.from).string(), (in / c.to).string()};
    prepare();
    bool held = false;
    int status = 0;
    long calls = 0;
    std::string why;
    if (StartHeldAtCall(argv, work, err, 0, &held, &status, &calls, &why) < 0) {
        return "cannot hold the program at a system call: " + why;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(err);
    int stopped = 0;
    for (long call = 1; call <= calls && !dog.fired; ++call) {
        SCOPED_TRACE("stopped at call " + std::to_string(call));
        prepare();
        long made = 0;
        pid_t pid = StartHeldAtCall(argv, work, err, call, &held, &status, &made, &why);
        if (pid < 0) {
            ADD_FAILURE() << why;
            return "";
        }
        if (held) {
            ReleaseWithSignal(pid, c.signal);
            status = WaitProcessBounded(pid);
            ++stopped;
        }
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "status " << status << ": " << ReadFileBytes(err);
        std::vector<std::string> names = Listing(in);
        if (names.size() != 1u) {
            ADD_FAILURE() << "not one name: " << testing::PrintToString(names);
            return "";
        }
        EXPECT_TRUE(names[0] == c.from || names[0] == c.to) << names[0];
        EXPECT_TRUE(ReadFileBytes(in / names[0]) == data) << "the data changed";
    }
    EXPECT_GT(stopped, 5) << "stopped at too few points";
    return "";
}

TEST_P(Interrupted, MoveStoppedAtAnyCallLeavesOneName)
{
    REQUIRE_MOUNTED(reason, fails);
    Watchdog dog;
    StartWatchdog(&dog, driver);
    std::vector<StoppedMove> moves = {{"a", "b", SIGTERM}};
    if (Probe(dir).caseInsensitive) {
        moves.push_back({"photo.jpg", "Photo.JPG", SIGINT});
    }
    std::string skipped;
    for (const StoppedMove& move : moves) {
        SCOPED_TRACE(std::string(move.from) + " to " + move.to);
        skipped = StopAtEveryCall(dir / "in", place.work, move, dog);
        if (!skipped.empty() || HasFailure()) {
            break;
        }
    }
    fs::remove_all(dir / "in");
    StopWatchdog(&dog);
    EXPECT_FALSE(dog.fired) << "the driver stopped answering and was ended";
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// Network shares, as the program meets their faults: a share too small for
// the file, whose write error comes only when the data is flushed or the
// file closed, and a server that stops in the middle of a copy. The server
// exports an ext4 image that the test also sees directly.
class Share : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        kind = GetParam();
        base = FreshFolder(Scratch(), std::string("share_") + kind);
        dir = base / "mount";
        state = base / "state";
        work = FreshFolder(base, "work");
        local = FreshFolder(base, "local");
        setenv("MOUNT_FS_SIZE", "24M", 1); // room for 16 MiB, not for 32
        if (shortTimeout) {
            setenv("MOUNT_FS_SHORT_TIMEOUT", "1", 1);
        }
        pid_t driver = 0;
        mounted = MountFs(kind, dir, state, work, &driver, &reason, &fails);
        unsetenv("MOUNT_FS_SIZE");
        unsetenv("MOUNT_FS_SHORT_TIMEOUT");
        if (mounted) {
            fs::create_directory(dir / "in");
        }
    }
    void TearDown() override
    {
        RunProgram(REPATH_MOUNT_FS, {"down", dir.string(), state.string()}, work);
        RunResult check = RunProgram(REPATH_MOUNT_FS, {"check", kind, state.string()}, work);
        EXPECT_EQ(check.exitCode, 0) << kind << " is damaged:\n" << check.out << check.err;
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    // The folder as the server holds it.
    fs::path Served() const { return state / "backing" / "in"; }

    const char* kind = "";
    fs::path base, dir, state, work, local;
    bool mounted = false;
    bool shortTimeout = false; // mounted to give up on a silent server within seconds
    std::string reason;
    bool fails = false;
};

#define REQUIRE_SHARE()                                                                                                \
    if (!mounted) {                                                                                                    \
        FAIL() << reason;                                                                                              \
    }

// The write error of a full share surfaces late; it never leaves a partial
// file under the destination's name, and never costs an old destination.
TEST_P(Share, FullShareLeavesSourceAndOldDestination)
{
    REQUIRE_SHARE();
    const std::string data = RandomBytes(32 << 20, 5);
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "-rc onto an old file" : "-c");
        WriteFileBytes(local / "a", data);
        if (replace) {
            WriteFileBytes(dir / "in" / "a", "OLD");
        }
        RunResult run = RunProgram(REPATH_PROGRAM,
                                   {replace ? "-rc" : "-c", (local / "a").string(), (dir / "in" / "a").string()}, work);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "No space left on device\n");
        const std::string old = "OLD";
        ExpectNothingMoved(local / "a", data, dir / "in" / "a", replace ? &old : nullptr);
        EXPECT_EQ(FolderContents(Served()), (replace ? Files{{"a", "OLD"}} : Files{})) << "as the server holds it";
        fs::remove(dir / "in" / "a");
    }
}

// A file moved out of the share leaves nothing behind there once the
// program has ended: no name NFS gives a removed file still open.
TEST_P(Share, MovedOutLeavesNothingBehind)
{
    REQUIRE_SHARE();
    const std::string data = RandomBytes(4 << 20, 6);
    WriteFileBytes(dir / "in" / "a", data);
    RunResult run = RunProgram(REPATH_PROGRAM, {"-c", (dir / "in" / "a").string(), (local / "a").string()}, work);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFileBytes(local / "a") == data);
    EXPECT_EQ(Listing(dir / "in"), std::vector<std::string>{});
    EXPECT_EQ(Listing(Served()), std::vector<std::string>{});
}

// The server stops while the program copies into the share: the program
// ends within the bound the mount sets, with an error, the source whole,
// nothing under the destination's name. Only these shares are mounted with
// short bounds, under which a slow but live server would give errors too.
class StoppedServer : public Share {
protected:
    StoppedServer() { shortTimeout = true; }
};

TEST_P(StoppedServer, ServerStoppedMidCopy)
{
    REQUIRE_SHARE();
    const std::string data = RandomBytes(8 << 20, 7);
    WriteFileBytes(local / "a", data);
    AccessGate gate;
    std::string why;
    ASSERT_TRUE(OpenAccessGate(local / "a", false, &gate, &why)) << why;
    std::string error;
    pid_t child = StartProcess({REPATH_PROGRAM, "-c", (local / "a").string(), (dir / "in" / "a").string()}, work,
                               work / "out", work / "err", nullptr, &error);
    ASSERT_GE(child, 0) << error;
    int held = -1;
    Access first = NextAccess(&gate, child, &held);
    EXPECT_EQ(first, Access::Read) << "the copy never read its source";
    RunResult stop = RunProgram(REPATH_MOUNT_FS, {"stop-server", state.string()}, work);
    EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    if (first == Access::Read) {
        ReleaseAccess(&gate, held);
    }
    CloseAccessGate(&gate);
    int status = WaitProcessBounded(child);
    ASSERT_NE(status, -1) << "the move was still running minutes after its server stopped";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(ReadFileBytes(work / "err").empty());
    std::printf("%s, server stopped: %s", kind, ReadFileBytes(work / "err").c_str());
    EXPECT_TRUE(ReadFileBytes(local / "a") == data) << "the source changed";
    EXPECT_FALSE(fs::exists(Served() / "a")) << "a file under the destination's name";
}

std::string ShareName(const testing::TestParamInfo<const char*>& info)
{
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Share, testing::Values("nfs4", "nfs3", "smb"), ShareName);
INSTANTIATE_TEST_SUITE_P(Kernel, StoppedServer, testing::Values("nfs4", "nfs3", "smb"), ShareName);

std::string PairingName(const testing::TestParamInfo<Pairing>& info)
{
    return std::string(info.param.kind) + (info.param.other != nullptr ? std::string("_with_") + info.param.other : "");
}

// What this machine's kernel mounts, each against the build disk.
INSTANTIATE_TEST_SUITE_P(Matrix, FileSystem,
                         testing::Values(Pairing{"ext4", nullptr}, Pairing{"xfs", nullptr}, Pairing{"btrfs", nullptr},
                                         Pairing{"tmpfs", nullptr}, Pairing{"overlay", nullptr},
                                         Pairing{"ntfs", nullptr}, Pairing{"exfat", nullptr}, Pairing{"fat", nullptr},
                                         Pairing{"sshfs", nullptr}, Pairing{"bindfs", nullptr}),
                         PairingName);

// One of each way of placing a name.
INSTANTIATE_TEST_SUITE_P(Matrix, Interrupted,
                         testing::Values(Pairing{"tmpfs", nullptr}, Pairing{"bindfs", nullptr},
                                         Pairing{"exfat", nullptr}, Pairing{"fat", nullptr}),
                         PairingName);

// Those served by a process of their own.
INSTANTIATE_TEST_SUITE_P(Matrix, FuseDriver,
                         testing::Values(Pairing{"ntfs", nullptr}, Pairing{"exfat", nullptr}, Pairing{"fat", nullptr},
                                         Pairing{"sshfs", nullptr}, Pairing{"bindfs", nullptr}),
                         PairingName);

// What only a full kernel has (tests/vm/run), each against a tmpfs (the
// scratch folder there) and against ext4.
INSTANTIATE_TEST_SUITE_P(Kernel, FileSystem,
                         testing::Values(Pairing{"vfat", nullptr}, Pairing{"vfat", "ext4"},
                                         Pairing{"exfat_kernel", nullptr}, Pairing{"exfat_kernel", "ext4"},
                                         Pairing{"casefold", nullptr}, Pairing{"casefold", "ext4"},
                                         Pairing{"nfs4", nullptr}, Pairing{"nfs4", "ext4"}, Pairing{"nfs3", nullptr},
                                         Pairing{"nfs3", "ext4"}, Pairing{"smb", nullptr}, Pairing{"smb", "ext4"},
                                         Pairing{"smb_default", nullptr}),
                         PairingName);

// A change of case through the kernel's own case folding, and through an
// SMB client's caches; the ways of placing a name are those above.
INSTANTIATE_TEST_SUITE_P(Kernel, Interrupted,
                         testing::Values(Pairing{"casefold", nullptr}, Pairing{"smb_default", nullptr}), PairingName);

} // namespace
