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
#include <unistd.h>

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
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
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
        fs::path errFile = work.parent_path() / (work.filename().string() + ".err");
        std::string error;
        pid_t child = StartProcess(argv, work, "/dev/null", errFile, nullptr, &error);
        EXPECT_GE(child, 0) << error;
        int status = child >= 0 ? WaitProcess(child) : 0;
        Outcome outcome = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileBytes(errFile)};
        fs::remove(errFile);
        return outcome;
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
    ASSERT_TRUE(MountTmpfs(readOnly, "size=1m,mode=0777"));
    mounts.push_back(readOnly);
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
        EXPECT_EQ(ReadFileBytes(folder / "a"), "A") << "the source stays";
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

} // namespace
