// What an ordinary user meets: the program run as nobody on files and
// folders that root sets up. A move that could only end with the source
// left beside its copy is refused before anything is copied. Needs root to
// set up and to drop to the user; skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "support_posix.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

const uid_t User = 65534; // nobody, as tests/helpers/as-nobody runs the program
const gid_t Group = 65534;

struct Outcome {
    int exitCode;
    std::string err;
};

class AsUser : public testing::Test {
protected:
    void SetUp() override
    {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The build tree may be closed to others (a clone under /root, or
        // in a folder of mktemp -d): the user gets a folder of its own
        // under /tmp, with a copy of the program in it.
        base = FreshSharedFolder("/tmp", "repath-user-" + name);
        chmod(base.c_str(), 0755);
        program = ProgramForAnyUser(base);
        work = base / "work";
        fs::create_directory(work);
        other = FreshSharedFolder(REPATH_OTHER_VOLUME_DIR, "repath-user-" + name);
        if (geteuid() != 0) {
            GTEST_SKIP() << "setting up files of several owners needs root";
        }
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            FAIL() << "/usr/bin/setpriv is missing (util-linux)";
        }
        // The user must reach the program and the folders.
        Outcome probe = Run({"-x"});
        if (probe.exitCode != 0) {
            FAIL() << "the user cannot run " << program << ": " << probe.err;
        }
        if (!OnOtherFileSystems(work, other)) {
            GTEST_SKIP() << REPATH_OTHER_VOLUME_DIR << " is on the file system of " << REPATH_SCRATCH_DIR;
        }
        Own(work, 0755);
        Own(other, 0755);
    }
    void TearDown() override
    {
        Unmount(&mounts);
        for (const fs::path& file : immutable) {
            SetFlags(file, 0);
        }
        fs::remove_all(base);
        fs::remove_all(other);
    }

    // The program as the user, in work.
    Outcome Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv = AsNobody(argv);
        RunResult run = RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), work);
        EXPECT_NE(run.exitCode, -2) << run.err; // not started
        return {static_cast<int>(run.exitCode), run.err};
    }

    // Given to the user, with a mode.
    static void Own(const fs::path& path, mode_t mode)
    {
        ASSERT_EQ(chown(path.c_str(), User, Group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    static bool SetFlags(const fs::path& file, int flags)
    {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        bool done = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return done;
    }

    fs::path base, program, work, other;
    std::vector<fs::path> mounts;
    std::vector<fs::path> immutable;
};

// A source the user may read but not remove: refused with the error the
// removal would give, nothing made at the destination.
TEST_F(AsUser, UnremovableSourceIsRefusedBeforeCopying)
{
    struct Row {
        const char* name;
        const char* folder;
        mode_t folderMode;
        bool userOwnsFolder;
        const char* error;
    };
    const Row rows[] = {
        {"folder not writable", "closed", 0555, true, "Permission denied\n"},
        {"folder not searchable", "unsearchable", 0666, true, "Permission denied\n"},
        {"someone else's file in a sticky folder", "sticky", 01777, false, "Operation not permitted\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path folder = work / row.folder;
        fs::create_directory(folder);
        WriteFileBytes(folder / "a", "A");
        chmod((folder / "a").c_str(), 0644); // root's, readable by all
        if (row.userOwnsFolder) {
            Own(folder, row.folderMode);
        } else {
            chmod(folder.c_str(), row.folderMode);
        }
        // Searching the folder is needed to read the file; without it the
        // file cannot even be opened, which is refused as well.
        Outcome run = Run({"-c", (folder / "a").string(), (other / "a").string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, row.error);
        chmod(folder.c_str(), 0755);
        EXPECT_EQ(ReadFileBytes(folder / "a"), "A");
        EXPECT_TRUE(FolderContents(other).empty()) << "nothing made";
        EXPECT_TRUE(fs::is_empty(other));
    }

    // The same move the user tried in the field: a file of the system's.
    Outcome run = Run({"-c", "/etc/hostname", (other / "h").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Permission denied\n");
    EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(AsUser, SourceOnAReadOnlyFileSystemIsRefusedBeforeCopying)
{
    fs::path readOnly = work / "ro";
    ASSERT_TRUE(MountTmpfs(readOnly, "size=1m,mode=0777", &mounts));
    WriteFileBytes(readOnly / "a", "A");
    chmod((readOnly / "a").c_str(), 0666);
    ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m,mode=0777"), 0);
    Outcome run = Run({"-c", (readOnly / "a").string(), (other / "a").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Read-only file system\n");
    EXPECT_EQ(ReadFileBytes(readOnly / "a"), "A");
    EXPECT_TRUE(fs::is_empty(other));
}

// Root meets an immutable or append-only source the same way.
TEST_F(AsUser, ImmutableOrAppendOnlySourceIsRefusedEvenForRoot)
{
    for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        WriteFileBytes(work / "a", "A");
        if (!SetFlags(work / "a", flag)) {
            GTEST_SKIP() << "this file system keeps no immutable or append-only flag";
        }
        immutable.push_back(work / "a");
        RunResult run = RunProgram(REPATH_PROGRAM, {"-c", "a", (other / "a").string()}, work);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "Operation not permitted\n");
        SetFlags(work / "a", 0);
        EXPECT_EQ(ReadFileBytes(work / "a"), "A");
        EXPECT_TRUE(fs::is_empty(other));
        fs::remove(work / "a");
    }
}

TEST_F(AsUser, ClosedDestinationFolderIsRefused)
{
    WriteFileBytes(work / "a", "A");
    Own(work / "a", 0644);
    fs::create_directory(other / "closed");
    chmod((other / "closed").c_str(), 0755); // root's
    fs::create_directory(work / "closed");
    chmod((work / "closed").c_str(), 0755);
    for (const fs::path& destination : {other / "closed" / "a", work / "closed" / "a"}) {
        Outcome run = Run({"-c", "a", destination.string()});
        EXPECT_EQ(run.exitCode, 1) << destination;
        EXPECT_EQ(run.err, "Permission denied\n");
        EXPECT_EQ(ReadFileBytes(work / "a"), "A");
        EXPECT_TRUE(fs::is_empty(destination.parent_path()));
    }
}

// Someone else's file in the user's own folder may be moved; across file
// systems the copy cannot keep its owner, and becomes the user's.
TEST_F(AsUser, OwnerThatCannotBeKeptIsLeftBehind)
{
    WriteFileBytes(work / "a", "A");
    chmod((work / "a").c_str(), 0644); // root's
    Outcome run = Run({"-c", "a", (other / "a").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(fs::exists(work / "a"));
    EXPECT_EQ(ReadFileBytes(other / "a"), "A");
    struct stat st;
    ASSERT_EQ(stat((other / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, User);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The rights change while the copy runs: the removal fails after the copy is
// in place. A copy that made the destination is taken back; one that
// replaced an old file is kept, since the old one is gone.
TEST_F(AsUser, SourceThatBecomesUnremovableMidwayLeavesNoSecondCopy)
{
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "-rc onto an old file" : "-c");
        fs::path folder = work / "folder";
        fs::create_directory(folder);
        Own(folder, 0755);
        WriteFileBytes(folder / "a", "A");
        Own(folder / "a", 0644);
        if (replace) {
            WriteFileBytes(other / "a", "OLD");
            Own(other / "a", 0644);
        }
        AccessGate gate;
        std::string why;
        if (!OpenAccessGate(folder / "a", false, &gate, &why)) {
            GTEST_SKIP() << "cannot hold the copy midway: " << why;
        }
        std::vector<std::string> argv =
            AsNobody({program.string(), replace ? "-rc" : "-c", (folder / "a").string(), (other / "a").string()});
        fs::path errFile = work / "err";
        pid_t child = StartProcess(argv, work, "/dev/null", errFile, nullptr, &why);
        ASSERT_GE(child, 0) << why;
        int held = -1;
        ASSERT_EQ(NextAccess(&gate, child, &held), Access::Read);
        chown(folder.c_str(), 0, 0); // no longer the user's folder
        ReleaseAccess(&gate, held);
        CloseAccessGate(&gate);
        int status = WaitProcess(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_EQ(ReadFileBytes(errFile), "Permission denied\n");
        const std::string old = "OLD";
        ExpectNothingMoved(folder / "a", "A", other / "a", replace ? &old : nullptr);
        if (replace) {
            EXPECT_EQ(FolderContents(other), (Files{{"a", "OLD"}})) << "the old file is back, the copy gone";
            EXPECT_TRUE(Leftovers(other).empty());
        } else {
            EXPECT_TRUE(fs::is_empty(other)) << "no second copy";
        }
        fs::remove_all(folder);
        fs::remove(errFile);
        fs::remove_all(other / "a");
    }
}

// Extended attributes of a source the user may not write (0444): given to
// the copy while it is still writable, then the mode; none is lost.
TEST_F(AsUser, AttributesOfAReadOnlySourceAreKept)
{
    WriteFileBytes(work / "a", "A");
    ASSERT_EQ(setxattr((work / "a").c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
    Own(work / "a", 0444);
    WriteFileBytes(other / "probe", "");
    if (setxattr((other / "probe").c_str(), "user.note", "x", 1, 0) != 0) {
        GTEST_SKIP() << REPATH_OTHER_VOLUME_DIR << " holds no user attributes here: " << std::strerror(errno);
    }
    fs::remove(other / "probe");
    Outcome run = Run({"-c", "a", (other / "a").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    char value[8] = {};
    EXPECT_EQ(getxattr((other / "a").c_str(), "user.note", value, sizeof value), 4) << "the attribute was lost";
    EXPECT_STREQ(value, "kept");
    struct stat st;
    ASSERT_EQ(stat((other / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_FALSE(fs::exists(work / "a"));
}

// Set-user-ID and set-group-ID go with the owner and group they were set
// for: a copy that becomes the mover's keeps neither, and its group (the
// mover's now) gets no more than others had.
TEST_F(AsUser, SetIdBitsDoNotGoToANewOwner)
{
    const struct {
        mode_t mode;
        gid_t group;
        mode_t copied;
    } rows[] = {
        {04755, 0, 0755},      // root's program: runs as the mover no longer
        {02755, 0, 0755},      // root's group, which the mover is not in
        {06754, 0, 0744},      // and the group's rights beyond others' go
        {02750, Group, 02750}, // the mover's own group: kept
    };
    for (const auto& row : rows) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(row.mode));
        SCOPED_TRACE(std::string(octal) + " group " + std::to_string(row.group));
        WriteFileBytes(work / "program", "#!/bin/sh\n");
        ASSERT_EQ(chown((work / "program").c_str(), 0, row.group), 0);
        ASSERT_EQ(chmod((work / "program").c_str(), row.mode), 0);
        Outcome run = Run({"-c", "program", (other / "program").string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat st;
        ASSERT_EQ(stat((other / "program").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, User);
        EXPECT_EQ(st.st_mode & 07777, row.copied);
        fs::remove(other / "program");
    }
}

// A copy into a folder the user may write but not read (a drop folder): the
// copy's name reaches the destination's storage before the source goes,
// through a flush of that folder, of its whole file system, or of every one;
// a flush of the copy alone does not put its name on disk.
TEST_F(AsUser, NameIsFlushedBeforeTheSourceGoesEvenInADropFolder)
{
    for (mode_t mode : {0777, 0733, 01733}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        SCOPED_TRACE(std::string("destination folder ") + octal);
        fs::path drop = other / "drop";
        fs::create_directory(drop);
        ASSERT_EQ(chmod(drop.c_str(), mode), 0); // root's
        WriteFileBytes(work / "a", RandomBytes(1 << 20, 31));
        Own(work / "a", 0644);
        fs::path log = base / "trace";
        std::vector<std::string> argv = AsNobody({program.string(), "-c", "a", (drop / "b").string()});
        std::string why;
        bool missing = false;
        std::vector<std::string> command =
            UnderStrace({"-y", "-o", log.string(), "-e", "trace=renameat,renameat2,linkat,unlinkat,fsync,syncfs,sync"},
                        argv, &why, &missing);
        if (command.empty()) {
            if (missing) {
                FAIL() << why;
            }
            GTEST_SKIP() << "the program's calls cannot be seen here: " << why;
        }
        RunResult run = RunProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()), work);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> lines = TraceLines(ReadFileBytes(log));
        std::size_t placed = FindCall(lines, 0, "rename", "\"b\"");
        std::size_t removed = FindCall(lines, placed, "unlinkat(", work.string() + ">");
        ASSERT_LT(placed, lines.size()) << "the copy never took its name";
        ASSERT_LT(removed, lines.size()) << "the source was never removed";
        EXPECT_TRUE(FlushesFolder(lines, placed + 1, removed, drop))
            << "nothing put the copy's name on storage before the source went:\n"
            << ReadFileBytes(log);
        EXPECT_FALSE(fs::exists(work / "a"));
        fs::remove_all(drop);
        fs::remove(log);
    }
}

// An access-control list as the kernel keeps it: version 2, then entries
// of tag, rights and id.
std::string AccessList(const std::vector<std::array<unsigned, 3>>& entries)
{
    std::string value = {2, 0, 0, 0};
    for (const auto& entry : entries) {
        for (unsigned part : {entry[0], entry[1]}) {
            value += static_cast<char>(part & 0xFF);
            value += static_cast<char>(part >> 8);
        }
        for (int shift = 0; shift < 32; shift += 8) {
            value += static_cast<char>((entry[2] >> shift) & 0xFF);
        }
    }
    return value;
}

struct Intruder {
    fs::path folder;
};

// Whether the intruder, acting as a user of the file's group, could open any
// file in the folder for reading.
bool OpensAny(const void* context)
{
    const auto* intruder = static_cast<const Intruder*>(context);
    for (const auto& entry : fs::directory_iterator(intruder->folder)) {
        int fd = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

// A file whose access-control list shuts out its own group (its mode's
// group bits are then the list's mask, which names another user): at no
// call of the copy, as root keeps owner and group and as the user does not,
// can a member of that group open the copy; the moved file keeps the list.
TEST_F(AsUser, CopyNeverOpensToTheGroupTheListShutsOut)
{
    const gid_t listGroup = 61000;
    const uid_t named = 61001, member = 61002;
    const std::string list =
        AccessList({{0x01, 6, ~0u}, {0x02, 6, named}, {0x04, 0, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}});
    WriteFileBytes(other / "probe", "");
    if (setxattr((other / "probe").c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
        GTEST_SKIP() << REPATH_OTHER_VOLUME_DIR << " holds no access-control lists here: " << std::strerror(errno);
    }
    fs::remove(other / "probe");
    Intruder intruder = {other};
    for (bool asRoot : {true, false}) {
        SCOPED_TRACE(asRoot ? "moved by root" : "moved by the user");
        auto prepare = [&] {
            fs::remove(other / "a");
            WriteFileBytes(work / "a", RandomBytes(64 << 10, 32));
            ASSERT_EQ(chown((work / "a").c_str(), User, listGroup), 0);
            ASSERT_EQ(setxattr((work / "a").c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0);
        };
        std::vector<std::string> argv = {program.string(), "-c", "a", (other / "a").string()};
        if (!asRoot) {
            argv = AsNobody(argv);
        }
        prepare();
        const Intruder atSource = {work};
        ASSERT_FALSE(AsOtherUser(member, listGroup, OpensAny, &atSource)) << "the group can open the source itself";
        bool held = false;
        int status = 0;
        long calls = 0;
        std::string why;
        fs::path err = base / "err";
        if (StartHeldAtCall(argv, work, err, 0, &held, &status, &calls, &why) < 0) {
            GTEST_SKIP() << "cannot hold the program at a system call: " << why;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(err);
        int looked = 0;
        for (long call = 1; call <= calls; ++call) {
            prepare();
            long made = 0;
            pid_t pid = StartHeldAtCall(argv, work, err, call, &held, &status, &made, &why);
            ASSERT_GE(pid, 0) << why;
            if (held) {
                EXPECT_FALSE(AsOtherUser(member, listGroup, OpensAny, &intruder))
                    << "a member of the group opened the copy at call " << call;
                ++looked;
                ReleaseWithSignal(pid, 0);
                status = WaitProcessBounded(pid);
            }
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(err);
        }
        EXPECT_GT(looked, 10);
        if (asRoot) {
            char kept[64];
            ssize_t length = getxattr((other / "a").c_str(), "system.posix_acl_access", kept, sizeof kept);
            EXPECT_TRUE(length > 0 && std::string(kept, static_cast<std::size_t>(length)) == list) << "the list";
        }
        EXPECT_FALSE(AsOtherUser(member, listGroup, OpensAny, &intruder)) << "the moved file is open to the group";
    }
}

} // namespace
