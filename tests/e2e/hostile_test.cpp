// Moves through folders that another user may write, against that user: a
// process of a third user acts at each of the program's system calls in turn
// (the program held there by ptrace), swapping names and folders the way an
// attacker would, while root or an ordinary user moves files. Whatever it
// does, no file the program did not make changes owner, mode, times or
// content, or is removed, renamed or replaced, and nothing is opened in a
// folder the program was not asked to touch. Run with the system's
// protection of links in sticky folders off and on, on a file system of each
// way of placing a name: renameat2 (tmpfs), a link and the old name removed
// (bindfs here, NFS in the virtual machine), a name reserved first (exFAT
// through FUSE). Needs root to set up and to act as the other users.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "support_posix.h"

namespace fs = std::filesystem;

namespace {

const uid_t RacerUser = 60999; // an ordinary user of its own, by number: no account needed
const gid_t RacerGroup = 60999;
const uid_t MoverUser = 65534; // nobody, as tests/helpers/as-nobody runs the program
const gid_t MoverGroup = 65534;

struct HostileCase {
    const char* kind;
    int protection; // fs.protected_symlinks and fs.protected_hardlinks
    bool asUser;    // the mover: root, or an ordinary user
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.kind << ", protected links " << c.protection << ", moved by " << (c.asUser ? "a user" : "root");
}

// Every entry below folder as it stands: kind, inode, owner, mode, times,
// size, and a file's bytes or a link's target.
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                           std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           std::to_string(st.st_size) + " ";
        if (S_ISREG(st.st_mode)) {
            what += ReadFileBytes(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path(), ignored).string();
        }
        entries[it->path().lexically_relative(folder).string()] = what;
    }
    return entries;
}

// Whatever happens inside a folder (its own entries, not below), seen by
// inotify from now on.
struct Watch {
    int fd = -1;
};

Watch WatchInside(const fs::path& folder)
{
    Watch watch = {inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    const uint32_t inside = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                            IN_MOVED_TO | IN_CLOSE_WRITE;
    if (watch.fd >= 0 && inotify_add_watch(watch.fd, folder.c_str(), inside | IN_ONLYDIR) < 0) {
        close(watch.fd);
        watch.fd = -1;
    }
    return watch;
}

// The names acted on since the watch began; the watch ends.
std::vector<std::string> Events(Watch* watch)
{
    std::vector<std::string> names;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(watch->fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if ((event->mask & IN_IGNORED) == 0) {
                names.push_back(event->len > 0 ? std::string(event->name) : std::string("(the folder itself)"));
            }
            at += static_cast<ssize_t>(sizeof *event + event->len);
        }
    }
    close(watch->fd);
    watch->fd = -1;
    return names;
}

// Given to a user with a mode, where the file system keeps owners (exFAT
// keeps none: every user may do anything there).
bool keepsOwners = true;

void Own(const fs::path& path, uid_t user, gid_t group, mode_t mode)
{
    if (!keepsOwners) {
        return;
    }
    ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path << ": " << std::strerror(errno);
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
}

int ReadNumber(const char* file)
{
    return std::atoi(ReadFileBytes(file).c_str());
}

void WriteNumber(const char* file, int value)
{
    WriteFileBytes(file, std::to_string(value) + "\n");
}

// What the racer does at a held call: a step of its own, as its own user.
using Attack = std::function<bool()>;

bool RunAttack(const void* context)
{
    return (*static_cast<const Attack*>(context))();
}

// Whether the process holds folder open: a folder swapped before the move
// opens it is the folder the move was given, and it acts wholly inside it.
bool HoldsOpen(pid_t process, const fs::path& folder)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", ignored)) {
        if (fs::read_symlink(entry.path(), ignored) == folder) {
            return true;
        }
    }
    return false;
}

class Hostile : public testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "acting as other users needs root";
        }
        const HostileCase& c = GetParam();
        savedSymlinks = ReadNumber("/proc/sys/fs/protected_symlinks");
        savedHardlinks = ReadNumber("/proc/sys/fs/protected_hardlinks");
        WriteNumber("/proc/sys/fs/protected_symlinks", c.protection);
        WriteNumber("/proc/sys/fs/protected_hardlinks", c.protection);
        restore = true;
        ASSERT_EQ(ReadNumber("/proc/sys/fs/protected_hardlinks"), c.protection) << "the setting did not take";
        keepsOwners = HoldsOwners();
        mover = c.asUser ? MoverUser : 0;
        moverGroup = c.asUser ? MoverGroup : 0;
        // Below /tmp: the build tree may be closed to other users.
        base = FreshSharedFolder("/tmp", std::string("repath-hostile-") + c.kind);
        chmod(base.c_str(), 0755);
        program = ProgramForAnyUser(base);
        local = base / "local";
        fs::create_directory(local);
        chmod(local.c_str(), 0755);
        on = base / "fs";
        fs::create_directory(on);
        if (std::strcmp(c.kind, "tmpfs") == 0) {
            ASSERT_TRUE(MountTmpfs(on, "size=64m,mode=0755"));
            tmpfs = true;
            return;
        }
        setenv("MOUNT_FS_SHARED", "1", 1);
        RunResult up = RunProgram(REPATH_MOUNT_FS, {"up", c.kind, on.string(), (base / "state").string()}, base);
        unsetenv("MOUNT_FS_SHARED");
        bool fails = false;
        const std::string why = MountFailure(c.kind, up, &fails);
        REQUIRE_MOUNTED(why, fails);
        mounted = true;
        chmod(on.c_str(), 0755);
    }

    void TearDown() override
    {
        if (tmpfs) {
            umount2(on.c_str(), MNT_DETACH);
        }
        if (!tmpfs && fs::exists(base / "state")) {
            // also after an "up" that failed midway: down takes away what it left
            RunResult down = RunProgram(REPATH_MOUNT_FS, {"down", on.string(), (base / "state").string()}, base);
            EXPECT_TRUE(!mounted || down.exitCode == 0) << "mount-fs down: " << down.err;
        }
        if (restore) {
            WriteNumber("/proc/sys/fs/protected_symlinks", savedSymlinks);
            WriteNumber("/proc/sys/fs/protected_hardlinks", savedHardlinks);
        }
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Whether the file system holds owners, links and FIFOs (exFAT: none).
    bool HoldsOwners() const { return std::strcmp(GetParam().kind, "exfat") != 0; }

    // The program moved by the mover with args, held at each of its system
    // calls in turn while the racer attacks; prepare sets the files up
    // before each run, check judges what each run left. Returns how often
    // the attack did something; a program that hangs fails.
    int AtEveryCall(const std::vector<std::string>& args, const std::function<void()>& prepare, const Attack& attack,
                    const std::function<void()>& check, const fs::path& opened = {})
    {
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunAs asUser = {MoverUser, MoverGroup};
        const RunAs* as = GetParam().asUser ? &asUser : nullptr;
        const fs::path err = base / "err";
        prepare();
        bool held = false;
        int status = 0;
        long calls = 0;
        std::string why;
        if (StartHeldAtCall(argv, base, err, 0, &held, &status, &calls, &why, as) < 0) {
            skipped = "cannot hold the program at a system call: " + why;
            return -1;
        }
        EXPECT_TRUE(WIFEXITED(status)) << status;
        int struck = 0;
        for (long call = 1; call <= calls && !HasFatalFailure(); ++call) {
            SCOPED_TRACE("the racer acted at call " + std::to_string(call));
            prepare();
            long made = 0;
            pid_t pid = StartHeldAtCall(argv, base, err, call, &held, &status, &made, &why, as);
            if (pid < 0) {
                ADD_FAILURE() << why;
                break;
            }
            if (held && (opened.empty() || HoldsOpen(pid, opened))) {
                struck += AsOtherUser(RacerUser, RacerGroup, RunAttack, &attack) ? 1 : 0;
                ReleaseWithSignal(pid, 0);
                status = WaitProcessBounded(pid);
            }
            if (status == -1) {
                ADD_FAILURE() << "the program hung";
                break;
            }
            EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
            check();
        }
        fs::remove(err);
        return struck;
    }

    uid_t mover = 0;
    gid_t moverGroup = 0;
    fs::path base, program, local, on;
    bool tmpfs = false, mounted = false, restore = false;
    int savedSymlinks = 0, savedHardlinks = 0;
    std::string skipped;
};

#define SKIP_IF_NOT_HELD()                                                                                             \
    if (!skipped.empty()) {                                                                                            \
        GTEST_SKIP() << skipped;                                                                                       \
    }

// A link and a FIFO copied into a folder the racer may write (a shared,
// sticky folder): at each call the racer puts, in place of the program's
// temporary entry, a hard link to a file of the mover's (where the system
// lets it) or a symbolic link to it. The mover's file keeps its owner, mode,
// times and bytes: the copy's owner, mode and times reach only what the
// program made.
// Where the file system holds links and FIFOs, and the system's protection
// of links makes a difference: off and on.
class HostileCopy : public Hostile {};

TEST_P(HostileCopy, CopiedLinkOrFifoChangesNothingElse)
{
    const fs::path drop = on / "drop", own = on / "own", from = local / "from";
    for (const char* kind : {"fifo", "link"}) {
        SCOPED_TRACE(kind);
        std::map<std::string, std::string> before;
        auto prepare = [&] {
            std::error_code ignored;
            fs::remove_all(drop, ignored);
            fs::remove_all(own, ignored);
            fs::remove_all(from, ignored);
            fs::create_directory(drop);
            Own(drop, RacerUser, RacerGroup, 01777);
            fs::create_directory(own);
            Own(own, mover, moverGroup, 0755);
            WriteFileBytes(own / "secret", "SECRET");
            Own(own / "secret", mover, moverGroup, 0600);
            fs::create_directory(from);
            Own(from, mover, moverGroup, 0755);
            if (std::strcmp(kind, "fifo") == 0) {
                ASSERT_EQ(mkfifo((from / "moved").c_str(), 0666), 0);
            } else {
                fs::create_symlink("target", from / "moved");
            }
            Own(from / "moved", mover, moverGroup, 0666);
            before = Snapshot(own);
        };
        const fs::path secret = own / "secret";
        Attack attack = [&] {
            bool done = false;
            for (const auto& entry : fs::directory_iterator(drop)) {
                std::string name = entry.path().filename().string();
                if (name.find(".repath-") == std::string::npos || unlink(entry.path().c_str()) != 0) {
                    continue;
                }
                done = link(secret.c_str(), entry.path().c_str()) == 0 ||
                       symlink(secret.c_str(), entry.path().c_str()) == 0 || done;
            }
            return done;
        };
        int struck = AtEveryCall({"-c", (from / "moved").string(), (drop / "moved").string()}, prepare, attack,
                                 [&] { EXPECT_EQ(Snapshot(own), before) << "the mover's own file changed"; });
        SKIP_IF_NOT_HELD();
        EXPECT_GT(struck, 0) << "the racer never found the temporary entry";
    }
}

// The source in a folder the racer may write, swapped for a FIFO at each
// call: the program never waits on it, and leaves nothing behind.
// The source's side, on the build disk whatever the destination: once.
class HostileSource : public Hostile {};

TEST_P(HostileSource, SourceSwappedForAFifoNeverHangs)
{
    const fs::path shared = local / "shared", out = on / "out";
    auto prepare = [&] {
        std::error_code ignored;
        fs::remove_all(shared, ignored);
        fs::remove_all(out, ignored);
        fs::create_directory(shared);
        Own(shared, RacerUser, RacerGroup, 0777);
        WriteFileBytes(shared / "a", "A");
        Own(shared / "a", mover, moverGroup, 0644);
        fs::create_directory(out);
        Own(out, mover, moverGroup, 0755);
    };
    Attack attack = [&] {
        return mkfifo((shared / ".fifo").c_str(), 0666) == 0 &&
               rename((shared / ".fifo").c_str(), (shared / "a").c_str()) == 0;
    };
    int struck = AtEveryCall({"-c", (shared / "a").string(), (out / "a").string()}, prepare, attack,
                             [&] { EXPECT_TRUE(Leftovers(out).empty()); });
    SKIP_IF_NOT_HELD();
    EXPECT_GT(struck, 10);
}

// The folder of both names, in a folder the racer owns, swapped at each call
// once the program holds it open for a link to a folder of the mover's that the move does not name (or, on
// a file system without links, for another folder moved into its place):
// a rename, a -r onto an old file and a -s. Nothing in that other folder is
// removed, replaced, created, changed or even opened (its files stand for a
// device that a flush would open).
TEST_P(Hostile, FolderSwappedOnThePathLeadsNowhereElse)
{
    const bool links = HoldsOwners();
    const fs::path owned = on / "owned", sub = owned / "sub", away = owned / "away";
    const fs::path vault = links ? on / "vault" : owned / "other";
    for (const char* options : {"", "-r", "-s"}) {
        SCOPED_TRACE(*options != 0 ? options : "rename");
        std::map<std::string, std::string> before;
        Watch watch;
        auto prepare = [&] {
            std::error_code ignored;
            fs::remove_all(owned, ignored);
            fs::remove_all(vault, ignored);
            fs::create_directory(owned);
            Own(owned, RacerUser, RacerGroup, 0755);
            fs::create_directory(sub);
            Own(sub, RacerUser, RacerGroup, 01777);
            WriteFileBytes(sub / "x", "X");
            Own(sub / "x", mover, moverGroup, 0644);
            if (*options == '-' && options[1] == 'r') {
                WriteFileBytes(sub / "y", "OLD");
                Own(sub / "y", mover, moverGroup, 0644);
            }
            fs::create_directory(vault);
            Own(vault, mover, moverGroup, 0700);
            for (const char* name : {"x", "y"}) {
                WriteFileBytes(vault / name, "VAULT");
                Own(vault / name, mover, moverGroup, 0600);
            }
            before = Snapshot(vault);
            if (watch.fd >= 0) {
                Events(&watch);
            }
            watch = WatchInside(vault);
            ASSERT_GE(watch.fd, 0);
        };
        Attack attack = [&] {
            if (fs::exists(away) || rename(sub.c_str(), away.c_str()) != 0) {
                return false;
            }
            return links ? symlink(vault.c_str(), sub.c_str()) == 0 : rename(vault.c_str(), sub.c_str()) == 0;
        };
        std::vector<std::string> args = {(sub / "x").string(), (sub / "y").string()};
        if (*options != 0) {
            args.insert(args.begin(), options);
        }
        auto check = [&] {
            std::vector<std::string> events = Events(&watch);
            EXPECT_TRUE(events.empty()) << "acted on in the other folder: " << testing::PrintToString(events);
            fs::path decoy = !links && fs::exists(away) ? sub : vault; // moved into sub's place
            EXPECT_EQ(Snapshot(decoy), before) << "the other folder changed";
            watch = WatchInside(vault);
        };
        int struck = AtEveryCall(args, prepare, attack, check, sub);
        if (watch.fd >= 0) {
            Events(&watch);
        }
        SKIP_IF_NOT_HELD();
        EXPECT_GT(struck, 5);
    }
}

// -r onto an empty folder of the mover's, the source in a folder the racer
// owns swapped for a folder at each call: a folder replaces nothing, and the
// mover's folder stays.
TEST_P(Hostile, SourceSwappedForAFolderReplacesNoFolder)
{
    const fs::path shared = on / "shared", vault = on / "vault";
    std::map<std::string, std::string> before;
    auto prepare = [&] {
        std::error_code ignored;
        fs::remove_all(shared, ignored);
        fs::remove_all(vault, ignored);
        fs::create_directory(shared);
        Own(shared, RacerUser, RacerGroup, 0777);
        WriteFileBytes(shared / "a", "A");
        Own(shared / "a", mover, moverGroup, 0644);
        fs::create_directory(vault);
        Own(vault, mover, moverGroup, 0755);
        fs::create_directory(vault / "empty");
        Own(vault / "empty", mover, moverGroup, 0755);
        before = Snapshot(on / "vault");
    };
    Attack attack = [&] {
        return mkdir((shared / ".folder").c_str(), 0777) == 0 && unlink((shared / "a").c_str()) == 0 &&
               rename((shared / ".folder").c_str(), (shared / "a").c_str()) == 0;
    };
    auto check = [&] {
        struct stat st;
        EXPECT_EQ(lstat((vault / "empty").c_str(), &st), 0);
        EXPECT_EQ(Snapshot(vault), before) << "the mover's folder was replaced";
    };
    int struck = AtEveryCall({"-r", (shared / "a").string(), (vault / "empty").string()}, prepare, attack, check);
    SKIP_IF_NOT_HELD();
    EXPECT_GT(struck, 5);
}

// Each kind, moved by root and by a user; protections both as given.
std::vector<HostileCase> HostileCases(std::initializer_list<const char*> kinds, std::initializer_list<int> protections)
{
    std::vector<HostileCase> cases;
    for (const char* kind : kinds) {
        for (int protection : protections) {
            for (bool asUser : {false, true}) {
                cases.push_back({kind, protection, asUser});
            }
        }
    }
    return cases;
}

std::string HostileName(const testing::TestParamInfo<HostileCase>& info)
{
    return std::string(info.param.kind) + "_protected" + std::to_string(info.param.protection) +
           (info.param.asUser ? "_user" : "_root");
}

// The protection of links in sticky folders changes what a racer can link
// to (and follow); swapping folders by rename it does not touch.
INSTANTIATE_TEST_SUITE_P(Matrix, Hostile, testing::ValuesIn(HostileCases({"tmpfs", "bindfs", "exfat"}, {0})),
                         HostileName);
INSTANTIATE_TEST_SUITE_P(Matrix, HostileCopy, testing::ValuesIn(HostileCases({"tmpfs", "bindfs"}, {0, 1})),
                         HostileName);
INSTANTIATE_TEST_SUITE_P(Matrix, HostileSource, testing::ValuesIn(HostileCases({"tmpfs"}, {0})), HostileName);

// NFS, which places a name by a link too, in the virtual machine, where each
// call held costs an emulated machine's time: the folders swapped, moved by
// root.
INSTANTIATE_TEST_SUITE_P(Kernel, Hostile, testing::Values(HostileCase{"nfs4", 0, false}), HostileName);

} // namespace
