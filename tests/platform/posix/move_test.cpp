// The POSIX MoveFileExW on real files: what the file systems are left holding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support.h"
#include "support_posix.h"
#include "two_volumes.h"

namespace fs = std::filesystem;

namespace {

// work and other come from TwoVolumes. Tests that touch other first call REQUIRE_OTHER_VOLUME.
class PosixMove : public TwoVolumes {
protected:
    // The call's result, and the last error when it failed.
    DWORD Move(const fs::path& from, const fs::path& to, DWORD flags)
    {
        SetLastError(0);
        // A failure returns the last error, which the tests compare to errno values such as EEXIST
        // and EXDEV. A success returns 0 without reading it.
        return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), flags) ? 0 : GetLastError();
    }

    // lstat examines a symbolic link itself rather than its target. A failed call is recorded as a
    // test failure, and the struct is then returned zeroed.
    static struct stat Stat(const fs::path& path)
    {
        struct stat result = {};
        EXPECT_EQ(lstat(path.c_str(), &result), 0) << path;
        return result;
    }
};

TEST_F(PosixMove, NameOntoItselfSucceedsAndChangesNothing)
{
    WriteFileBytes(work / "a", "A");
    // Every combination of 0x01 (stored as replace-existing, flags 1, in the pending list) and
    // 0x10 is tried. Both the same spelling and a spelling through "." must succeed.
    for (DWORD flags : {0u, 0x01u, 0x10u, 0x11u}) {
        EXPECT_EQ(Move(work / "a", work / "a", flags), 0u) << flags;
        EXPECT_EQ(Move(work / "a", work / "." / "a", flags), 0u) << flags;
    }
    EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{{"a", "A"}}));
}

TEST_F(PosixMove, OtherNameOfTheSameFileIsRefused)
{
    WriteFileBytes(work / "a", "A");
    // b becomes a second name of a's inode. rename(2) would report success between two names of
    // one file and keep both. Here the move is refused with EEXIST even with replace, and a link
    // count of 2 shows neither name went away.
    ASSERT_EQ(link((work / "a").c_str(), (work / "b").c_str()), 0);
    EXPECT_EQ(Move(work / "a", work / "b", 0), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(Move(work / "a", work / "b", MOVEFILE_REPLACE_EXISTING), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(Stat(work / "a").st_nlink, 2u) << "both names stay";
}

TEST_F(PosixMove, DirectoriesAreNeverReplacedNorReplaceAnything)
{
    WriteFileBytes(work / "a", "A");
    fs::create_directory(work / "dir");
    fs::create_directory(work / "empty");
    // A file onto a directory gives EISDIR. A directory onto an empty directory gives EEXIST even
    // with replace, and both directories stay. A plain directory rename still succeeds.
    EXPECT_EQ(Move(work / "a", work / "dir", MOVEFILE_REPLACE_EXISTING), static_cast<DWORD>(EISDIR));
    EXPECT_EQ(Move(work / "dir", work / "empty", MOVEFILE_REPLACE_EXISTING), static_cast<DWORD>(EEXIST));
    EXPECT_TRUE(fs::is_directory(work / "dir"));
    EXPECT_TRUE(fs::is_directory(work / "empty"));
    EXPECT_EQ(Move(work / "dir", work / "renamed", 0), 0u);
    EXPECT_TRUE(fs::is_directory(work / "renamed"));
}

TEST_F(PosixMove, HardLinkKeepsTheSource)
{
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(work / "old", "OLD");
    // The hard-link flag adds a name and keeps a. Without replace, the existing old is refused and
    // keeps "OLD". With replace, old becomes a third name of the same inode, so the link count is
    // 3.
    EXPECT_EQ(Move(work / "a", work / "b", MOVEFILE_CREATE_HARDLINK), 0u);
    EXPECT_EQ(Move(work / "a", work / "old", MOVEFILE_CREATE_HARDLINK), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(ReadFileBytes(work / "old"), "OLD");
    EXPECT_EQ(Move(work / "a", work / "old", MOVEFILE_CREATE_HARDLINK | MOVEFILE_REPLACE_EXISTING), 0u);
    EXPECT_EQ(Stat(work / "a").st_ino, Stat(work / "b").st_ino);
    EXPECT_EQ(Stat(work / "a").st_ino, Stat(work / "old").st_ino);
    EXPECT_EQ(Stat(work / "a").st_nlink, 3u);
    EXPECT_EQ(FolderContents(work).size(), 3u) << "no temporary link left";
}

TEST_F(PosixMove, HardLinkAcrossFileSystemsMoves)
{
    REQUIRE_OTHER_VOLUME();
    WriteFileBytes(work / "a", "A");
    // A hard link cannot span file systems, hence EXDEV. With COPY_ALLOWED added, the call moves
    // the file instead, so a disappears.
    EXPECT_EQ(Move(work / "a", other / "b", MOVEFILE_CREATE_HARDLINK), static_cast<DWORD>(EXDEV));
    EXPECT_EQ(Move(work / "a", other / "b", MOVEFILE_CREATE_HARDLINK | MOVEFILE_COPY_ALLOWED), 0u);
    EXPECT_FALSE(fs::exists(work / "a"));
    EXPECT_EQ(ReadFileBytes(other / "b"), "A");
}

// A delayed move is recorded in the system's list; it is tested in
// delayed_tests, where each run has a list of its own.
TEST_F(PosixMove, UnknownFlagsAreRefusedAndTrackingChangesNothing)
{
    WriteFileBytes(work / "a", "A");
    // 0x40 is outside the accepted flags. Adding the delay flag does not get it through, and the
    // folder check shows nothing moved. The tracking and write-through flags are accepted and the
    // move acts as a plain rename.
    EXPECT_EQ(Move(work / "a", work / "b", 0x40), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(Move(work / "a", work / "b", 0x40 | MOVEFILE_DELAY_UNTIL_REBOOT), static_cast<DWORD>(EINVAL))
        << "refused before anything is recorded";
    EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{{"a", "A"}}));
    EXPECT_EQ(Move(work / "a", work / "b", MOVEFILE_FAIL_IF_NOT_TRACKABLE | MOVEFILE_WRITE_THROUGH), 0u);
    EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{{"b", "A"}}));
}

TEST_F(PosixMove, NamesNoBytesStandForAreRefused)
{
    WriteFileBytes(work / "a", "A");
    WideString bad = WidePath(work / "b");
    // A lone UTF-16 surrogate unit has no UTF-8 encoding. The name cannot be converted, so the
    // call fails with EILSEQ and the source stays put.
    bad += static_cast<WCHAR>(0xD800);
    EXPECT_FALSE(MoveFileExW(WidePath(work / "a").c_str(), bad.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EILSEQ));
    EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{{"a", "A"}}));
}

TEST_F(PosixMove, CopyAcrossKeepsDataAndMetadata)
{
    REQUIRE_OTHER_VOLUME();
    fs::path source = work / "a";
    // The file is 64 MiB with 1 MiB of 'd' at 16 MiB and holes elsewhere. The blocks check below
    // lets the copy allocate at most 1 MiB more than the source, so writing the holes out as zeros
    // would fail it.
    const off_t size = 64 << 20;
    const std::string data(1 << 20, 'd');
    WriteWithHoles(source, size, {{16 << 20, data}});
    int fd = open(source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The file system may not support user attributes, so the attribute is checked only if setting
    // it worked.
    bool haveAttribute = fsetxattr(fd, "user.repath", "kept", 4, 0) == 0;
    // futimens takes access time first and modification time second. The modification time is
    // checked to the nanosecond, the access time only to the second.
    struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(fchmod(fd, 0751), 0);
    close(fd);
    struct stat before = Stat(source);

    ASSERT_EQ(Move(source, other / "b", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH), 0u);

    EXPECT_FALSE(fs::exists(source));
    struct stat after = Stat(other / "b");
    EXPECT_EQ(after.st_size, size);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 + (1 << 20)) << "the holes stay holes";
    std::string copied = ReadFileBytes(other / "b");
    EXPECT_EQ(copied.substr(16 << 20, data.size()), data);
    // Everything after the data must read as zero bytes.
    EXPECT_EQ(copied.find_first_not_of('\0', (16 << 20) + data.size()), std::string::npos);
    if (haveAttribute) {
        char value[8] = {};
        EXPECT_EQ(getxattr((other / "b").c_str(), "user.repath", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    // A single entry means no temporary copy name is left next to b.
    EXPECT_EQ(FolderContents(other).size(), 1u) << "no temporary file left";
}

// The copy is made by whoever moves; root keeps the file's own owner and
// group, whichever of the two differs from its own.
TEST_F(PosixMove, CopyAcrossKeepsTheOwnerAndGroup)
{
    REQUIRE_OTHER_VOLUME();
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const struct {
        uid_t user;
        gid_t group;
    } owners[] = {{65534, 65534}, {0, 65534}, {65534, 0}, {0, 0}};
    for (const auto& owner : owners) {
        SCOPED_TRACE(std::to_string(owner.user) + ":" + std::to_string(owner.group));
        fs::path source = work / "a";
        WriteFileBytes(source, "owned");
        ASSERT_EQ(chown(source.c_str(), owner.user, owner.group), 0);
        ASSERT_EQ(chmod(source.c_str(), 0640), 0);

        ASSERT_EQ(Move(source, other / "a", MOVEFILE_COPY_ALLOWED), 0u);

        struct stat after = Stat(other / "a");
        EXPECT_EQ(after.st_uid, owner.user);
        EXPECT_EQ(after.st_gid, owner.group);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        // Removing the copy lets the next pair move to the same name without EEXIST.
        fs::remove(other / "a");
    }
}

TEST_F(PosixMove, CopyAcrossNeverClobbersWithoutReplace)
{
    REQUIRE_OTHER_VOLUME();
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(other / "b", "B");
    // Without replace, an existing destination across volumes gives EEXIST. A directory
    // destination gives EISDIR even with replace. Both times the source and destination are
    // untouched.
    EXPECT_EQ(Move(work / "a", other / "b", MOVEFILE_COPY_ALLOWED), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(ReadFileBytes(work / "a"), "A");
    EXPECT_EQ(FolderContents(other), (std::map<std::string, std::string>{{"b", "B"}}));
    fs::create_directory(other / "dir");
    EXPECT_EQ(Move(work / "a", other / "dir", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING),
              static_cast<DWORD>(EISDIR));
    EXPECT_EQ(ReadFileBytes(work / "a"), "A");
    EXPECT_EQ(FolderContents(other), (std::map<std::string, std::string>{{"b", "B"}}));
}

TEST_F(PosixMove, SpecialSourcesAcross)
{
    REQUIRE_OTHER_VOLUME();
    // The dangling link must be recreated from its text rather than followed. The fifo must be
    // recreated as a fifo with mode 0604. A directory is not copied across, even with
    // COPY_ALLOWED.
    ASSERT_EQ(symlink("nowhere/at/all", (work / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0604), 0);
    fs::create_directory(work / "dir");

    EXPECT_EQ(Move(work / "dangling", other / "link", MOVEFILE_COPY_ALLOWED), 0u);
    EXPECT_EQ(fs::read_symlink(other / "link"), "nowhere/at/all");
    EXPECT_FALSE(fs::is_symlink(work / "dangling"));

    EXPECT_EQ(Move(work / "fifo", other / "fifo", MOVEFILE_COPY_ALLOWED), 0u);
    EXPECT_TRUE(S_ISFIFO(Stat(other / "fifo").st_mode));
    EXPECT_EQ(Stat(other / "fifo").st_mode & 07777, 0604u);
    EXPECT_FALSE(fs::exists(work / "fifo"));

    EXPECT_EQ(Move(work / "dir", other / "dir", MOVEFILE_COPY_ALLOWED), static_cast<DWORD>(EXDEV));
    EXPECT_TRUE(fs::is_directory(work / "dir"));
    EXPECT_FALSE(fs::exists(other / "dir"));
}

TEST_F(PosixMove, SymbolicLinkIsMovedNotFollowed)
{
    WriteFileBytes(work / "target", "T");
    ASSERT_EQ(symlink("target", (work / "link").c_str()), 0);
    // The link moves as a link and keeps its text "target", and the target file is unchanged.
    EXPECT_EQ(Move(work / "link", work / "moved", 0), 0u);
    EXPECT_EQ(fs::read_symlink(work / "moved"), "target");
    EXPECT_EQ(ReadFileBytes(work / "target"), "T");
}

} // namespace
