#include "platform/posix/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/capability.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/cleanup.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"

namespace {

// How the data goes: in the kernel between the two files, through a pipe
// of ours, through the kernel's own pipe, or through a buffer of ours.
enum CopyMethod { KernelCopy, SplicePipe, SendFile, ReadWrite };

// How a copy goes, and the pipe or buffer it goes through when it needs one.
struct Copier {
    CopyMethod method;
    CopyMethod withoutPipe; // where a pipe of pipeSize cannot be had
    std::size_t pipeSize;
    std::size_t bufferSize;
    char* buffer;
    int pipe[2];
};

// Turns O_DIRECT on or off for out. Returns 0 or an errno value.
int DirectWrites(int out, bool on)
{
    int flags = fcntl(out, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return wanted == flags || fcntl(out, F_SETFL, wanted) == 0 ? 0 : errno;
}

// Where the kernel cannot copy between the two files (another kind of file
// system), splice through a pipe of our own moves the data in larger steps
// than sendfile, whose pipe holds 64 KiB. Measured from a tmpfs, a pipe of
// 256 KiB was up to a quarter faster than sendfile into ext4 and XFS and
// as fast into btrfs and tmpfs; one of 1 MiB was as fast on 64 MiB, but on
// 1 GiB into ext4 half its runs took twice as long or more (the kernel's
// write-back throttling, we believe), which 256 and 512 KiB never did.
//
// Into a FUSE file system every call is a round trip to its driver, and the
// copy is written with O_DIRECT: the kernel then hands the driver requests
// of the largest size it takes, several at once, instead of a page at a
// time to drivers that never asked for more (ntfs-3g, fusefat) and one
// request at a time to all. FUSE sets no alignment for it, and the driver
// writes to its own storage as before. A pipe of 1 MiB gives it the most to
// split: measured 64 MiB into NTFS 25 times faster than reads and writes
// through the page cache, FAT 4, exFAT 1.3, sshfs 1.1, bindfs 24; sendfile
// was up to 1.4 times slower than those. Its fallback is reads and writes
// of 128 KiB (larger buffers were never faster); elsewhere the kernel's
// copy, then the pipe, then sendfile, then a buffer of 1 MiB.
Copier CopierFor(int out)
{
    struct statfs where;
    if (fstatfs(out, &where) == 0 && where.f_type == FUSE_SUPER_MAGIC) {
        int ignored = DirectWrites(out, true); // where refused, through the page cache
        (void)ignored;
        return {SplicePipe, ReadWrite, 1 << 20, 128 << 10, nullptr, {-1, -1}};
    }
    return {KernelCopy, SendFile, 256 << 10, 1 << 20, nullptr, {-1, -1}};
}

bool HavePipe(Copier* copier)
{
    if (copier->pipe[0] >= 0) {
        return true;
    }
    if (pipe2(copier->pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const int size = static_cast<int>(copier->pipeSize);
    if (fcntl(copier->pipe[1], F_SETPIPE_SZ, size) < size) {
        close(copier->pipe[0]);
        close(copier->pipe[1]);
        copier->pipe[0] = copier->pipe[1] = -1;
        return false;
    }
    return true;
}

void EndCopier(Copier* copier)
{
    std::free(copier->buffer);
    if (copier->pipe[0] >= 0) {
        close(copier->pipe[0]);
        close(copier->pipe[1]);
    }
}

int WriteAll(int out, const char* data, std::size_t count, off_t offset)
{
    for (std::size_t written = 0; written < count;) {
        ssize_t now = pwrite(out, data + written, count - written, offset + static_cast<off_t>(written));
        if (now < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(now);
    }
    return 0;
}

bool HaveBuffer(Copier* copier)
{
    return copier->buffer != nullptr ||
           (copier->buffer = static_cast<char*>(std::malloc(copier->bufferSize))) != nullptr;
}

// Writes the count bytes waiting in the copier's pipe to out at offset. A
// file system that cannot take a splice turns the copier to reads and
// writes, and what is in the pipe goes through the buffer.
int DrainPipe(Copier* copier, int out, off_t offset, std::size_t count)
{
    while (count > 0) {
        loff_t to = offset;
        ssize_t given = splice(copier->pipe[0], nullptr, out, &to, count, 0);
        if (given < 0 && errno == EINVAL) {
            copier->method = ReadWrite;
            if (int error = DirectWrites(out, false); error != 0) {
                return error; // the plain way, in case the refusal was of direct writes
            }
            break;
        }
        if (given <= 0) {
            if (given < 0 && errno == EINTR) {
                continue;
            }
            return given < 0 ? errno : EIO; // a driver that takes nothing would hold the copy for ever
        }
        offset += given;
        count -= static_cast<std::size_t>(given);
    }
    while (count > 0) {
        if (!HaveBuffer(copier)) {
            return ENOMEM;
        }
        ssize_t got = read(copier->pipe[0], copier->buffer, count < copier->bufferSize ? count : copier->bufferSize);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return got < 0 ? errno : EIO;
        }
        if (int error = WriteAll(out, copier->buffer, static_cast<std::size_t>(got), offset); error != 0) {
            return error;
        }
        offset += got;
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// Copies length bytes at offset. Sets *copied to how far it got (a source
// that got shorter stops it early; the check after the copy tells).
int CopyRange(int in, int out, off_t offset, off_t length, Copier* copier, off_t* copied)
{
    CopyMethod* method = &copier->method;
    const std::size_t bufferSize = copier->bufferSize;
    while (length > 0) {
        std::size_t chunk = length > (1 << 30) ? (1 << 30) : static_cast<std::size_t>(length);
        ssize_t done = -1;
        if (*method == KernelCopy) {
            off_t from = offset, to = offset;
            done = copy_file_range(in, &from, out, &to, chunk, 0);
            if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                             errno == EBADF || errno == EPERM)) {
                *method = SplicePipe;
                continue;
            }
        } else if (*method == SplicePipe) {
            if (!HavePipe(copier)) {
                *method = copier->withoutPipe;
                continue;
            }
            loff_t from = offset;
            done = splice(in, &from, copier->pipe[1], nullptr, chunk < copier->pipeSize ? chunk : copier->pipeSize, 0);
            if (done < 0 && errno == EINVAL) {
                *method = ReadWrite; // the source cannot splice
                continue;
            }
            if (done > 0) {
                if (int error = DrainPipe(copier, out, offset, static_cast<std::size_t>(done)); error != 0) {
                    return error;
                }
            }
        } else if (*method == SendFile) {
            off_t from = offset;
            if (lseek(out, offset, SEEK_SET) < 0) {
                return errno;
            }
            done = sendfile(out, in, &from, chunk);
            if (done < 0 && (errno == EINVAL || errno == ENOSYS)) {
                *method = ReadWrite;
                continue;
            }
        } else {
            if (!HaveBuffer(copier)) {
                return ENOMEM;
            }
            done = pread(in, copier->buffer, chunk < bufferSize ? chunk : bufferSize, offset);
            if (done > 0) {
                if (int error = WriteAll(out, copier->buffer, static_cast<std::size_t>(done), offset); error != 0) {
                    return error;
                }
            }
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (done == 0) {
            return 0;
        }
        offset += done;
        length -= done;
        *copied = offset;
    }
    return 0;
}

// Copies the data of a file of the given size, leaving its holes as holes.
int CopyData(int in, int out, const struct stat& source)
{
    const off_t size = source.st_size;
    // A file with a block for every byte has no hole worth keeping, and
    // asking a large file where its holes are costs time (a tmpfs walks
    // every page of it).
    const bool dense = source.st_blocks >= (size + 511) / 512;
    Copier copier = CopierFor(out);
    int error = 0;
    off_t end = 0; // how far the copy has data
    for (off_t position = 0; position < size;) {
        off_t data = dense ? position : lseek(in, position, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole is left
            }
            data = position; // no hole finding here: copy it all
        } else if (!dense && ((hole = lseek(in, data, SEEK_HOLE)) < 0 || hole > size)) {
            hole = size;
        }
        if (data >= size) {
            break;
        }
        if ((error = CopyRange(in, out, data, hole - data, &copier, &end)) != 0) {
            break;
        }
        position = hole;
    }
    EndCopier(&copier);
    if (error != 0 || end >= size) {
        return error;
    }
    // The file ends in a hole. A file system that cannot set a length (FAT
    // through FUSE) gets the last byte written instead.
    if (ftruncate(out, size) == 0) {
        return 0;
    }
    error = errno;
    if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) {
        return error;
    }
    return WriteAll(out, "", 1, size - 1);
}

// What a file system says when it cannot hold an attribute at all.
bool CannotHold(int error)
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux.
    return error == EOPNOTSUPP || error == ENOSYS || error == EPERM;
}

// Extended attributes the destination cannot hold, or may not be given by
// this user, are left behind; any other failure fails the copy.
int CopyAttributes(int in, int out)
{
    ssize_t size = flistxattr(in, nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP ? 0 : errno;
    }
    char* names = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (names == nullptr) {
        return ENOMEM;
    }
    int error = 0;
    size = flistxattr(in, names, static_cast<std::size_t>(size));
    if (size < 0) {
        error = errno;
    }
    char* value = nullptr;
    for (ssize_t at = 0; error == 0 && at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        ssize_t length = fgetxattr(in, name, nullptr, 0);
        char* grown =
            length >= 0 ? static_cast<char*>(std::realloc(value, static_cast<std::size_t>(length) + 1)) : nullptr;
        if (length < 0 || grown == nullptr) {
            error = length < 0 ? errno : ENOMEM;
            break;
        }
        value = grown;
        length = fgetxattr(in, name, value, static_cast<std::size_t>(length));
        bool failed = length < 0 || (fsetxattr(out, name, value, static_cast<std::size_t>(length), 0) != 0 &&
                                     !CannotHold(errno) && errno != EACCES);
        if (failed) {
            error = errno;
        }
    }
    std::free(value);
    std::free(names);
    return error;
}

// fstat as the file system has it now: a FUSE mount may otherwise answer
// from attributes it kept from before the file was last renamed or set.
int FreshStat(int fd, struct stat* now)
{
    struct statx fresh;
    int ignored = statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh);
    (void)ignored; // where it fails, fstat answers as before
    return fstat(fd, now) == 0 ? 0 : errno;
}

bool Unchanged(const struct stat& before, const struct stat& after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

bool SameTimes(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec;
}

// made: the copy as it was created. A user's own file usually has the owner
// and group it is created with, and each call costs a round trip on a
// network file system.
void CopyOwner(int out, const struct stat& source, const struct stat& made)
{
    if (made.st_uid == source.st_uid && made.st_gid == source.st_gid) {
        return;
    }
    if (fchown(out, source.st_uid, source.st_gid) != 0) {
        int ignored = fchown(out, static_cast<uid_t>(-1), source.st_gid); // the group, where allowed
        (void)ignored;
    }
}

// Makes the temporary copy of a regular file: data, owner, mode, extended
// attributes, times; with write-through, on disk. *copied is the copy as it
// stands then.
int CopyFileTo(int in, const struct stat& source, int out, const struct stat& made, bool writeThrough,
               struct stat* copied)
{
    int error = CopyData(in, out, source);
    if (error != 0) {
        return error;
    }
    CopyOwner(out, source, made);
    if (fchmod(out, source.st_mode & 07777) != 0 && !CannotHold(errno)) {
        return errno;
    }
    if ((error = CopyAttributes(in, out)) != 0) {
        return error;
    }
    // The data on storage before the source can go; and before the times
    // are set, since a network file system that writes it back later
    // (SMB) would stamp the copy with that moment.
    if ((writeThrough ? fsync(out) : fdatasync(out)) != 0) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(out, times) != 0 && !CannotHold(errno)) {
        return errno;
    }
    if (writeThrough && fsync(out) != 0) {
        return errno;
    }
    struct stat after;
    if ((error = FreshStat(in, &after)) != 0) {
        return error;
    }
    if (fstat(out, copied) != 0) {
        return errno;
    }
    if (!Unchanged(source, after)) {
        return EBUSY; // written to while it was copied: the copy is not the file
    }
    return 0;
}

// Creates the temporary entry for a source of the given kind in folder and
// records it for the signal cleanup. Returns 0 with its name in temporary,
// what it is in *made, and for a file the open copy in *out; or an errno
// value with nothing left behind.
int CreateTemporary(int folder, const char* name, const struct stat& sourceStat, const char* linkTarget,
                    char* temporary, int* out, struct stat* made)
{
    *out = -1;
    for (;;) {
        TemporaryName(name, temporary, 256);
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        int result;
        if (S_ISREG(sourceStat.st_mode)) {
            result = *out = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else if (S_ISLNK(sourceStat.st_mode)) {
            result = symlinkat(linkTarget, folder, temporary);
        } else {
            result = mkfifoat(folder, temporary, 0600);
        }
        int error = result >= 0 ? 0 : errno;
        if (error == 0) {
            if ((*out >= 0 ? fstat(*out, made) : fstatat(folder, temporary, made, AT_SYMLINK_NOFOLLOW)) != 0) {
                error = errno;
                if (*out >= 0) {
                    close(*out);
                    *out = -1;
                }
                unlinkat(folder, temporary, 0);
            } else {
                SetPendingRemoval(PendingTemporary, folder, temporary, *made);
            }
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            return error;
        }
    }
}

// Owner, mode and times of a link or FIFO made in place of the source.
int CopySpecialMetadata(int folder, const char* temporary, const struct stat& source)
{
    if (fchownat(folder, temporary, source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        int ignored = fchownat(folder, temporary, static_cast<uid_t>(-1), source.st_gid, AT_SYMLINK_NOFOLLOW);
        (void)ignored;
    }
    if (!S_ISLNK(source.st_mode) && fchmodat(folder, temporary, source.st_mode & 07777, 0) != 0 && !CannotHold(errno)) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(folder, temporary, times, AT_SYMLINK_NOFOLLOW) != 0 && !CannotHold(errno)) {
        return errno;
    }
    return 0;
}

char* ReadLinkTarget(int folder, const char* name, off_t sizeHint)
{
    std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 256;
    for (;;) {
        char* target = static_cast<char*>(std::malloc(size));
        if (target == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t length = readlinkat(folder, name, target, size);
        if (length < 0) {
            std::free(target);
            return nullptr;
        }
        if (static_cast<std::size_t>(length) < size) {
            target[length] = 0;
            return target;
        }
        std::free(target);
        size *= 2;
    }
}

bool MayOverrideOwnership()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether the file's flags forbid removing it (or, for a folder, removing
// anything from it).
bool Unremovable(int fd)
{
    int flags = 0;
    return fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Whether this process could remove the source once it is copied; the
// error the removal would give, or 0. A move that could only end with the
// source left beside its copy is refused before anything is copied.
int CheckRemovable(const char* source, const struct stat& sourceStat, int in)
{
    SplitPath split;
    if (!Split(source, &split)) {
        return ENOMEM;
    }
    int error = 0;
    struct stat folderStat;
    if (faccessat(AT_FDCWD, split.folder, W_OK | X_OK, AT_EACCESS) != 0 || stat(split.folder, &folderStat) != 0) {
        error = errno;
    } else if (((folderStat.st_mode & S_ISVTX) != 0 && geteuid() != sourceStat.st_uid &&
                geteuid() != folderStat.st_uid && !MayOverrideOwnership()) ||
               Unremovable(in)) {
        error = EPERM; // a sticky folder keeps others' files; a flag keeps this one
    } else {
        int folder = open(split.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (Unremovable(folder)) {
            error = EPERM;
        }
        if (folder >= 0) {
            close(folder);
        }
    }
    std::free(split.folder);
    return error;
}

// The source opened and checked: for a file its descriptor, for a link its
// target. Returns 0 or an errno value.
int OpenSource(int folder, const char* name, struct stat* sourceStat, int* in, char** linkTarget)
{
    *in = -1;
    *linkTarget = nullptr;
    if (S_ISREG(sourceStat->st_mode)) {
        *in = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (*in < 0 || FreshStat(*in, &opened) != 0) {
            int error = errno;
            if (*in >= 0) {
                close(*in);
                *in = -1;
            }
            return error;
        }
        if (!SameFile(opened, *sourceStat)) {
            return EBUSY; // replaced while we looked
        }
        *sourceStat = opened;
    } else if (S_ISLNK(sourceStat->st_mode) &&
               (*linkTarget = ReadLinkTarget(folder, name, sourceStat->st_size)) == nullptr) {
        return errno;
    } else if (!S_ISLNK(sourceStat->st_mode)) {
        struct stat now;
        if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (!SameFile(now, *sourceStat)) {
            return EBUSY;
        }
    }
    return 0;
}

// The folder that is to hold the destination's name, and that name.
int OpenFolderOf(const char* destination, SplitPath* split, int* folder)
{
    if (!Split(destination, split)) {
        return ENOMEM;
    }
    if (split->name[0] == 0 || std::strcmp(split->name, ".") == 0 || std::strcmp(split->name, "..") == 0) {
        return EISDIR;
    }
    *folder = open(split->folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return *folder >= 0 ? 0 : errno;
}

// The state of one move across file systems, step by step.
struct Across {
    const char* source;
    const char* destination;
    bool replace;
    bool writeThrough;
    SplitPath from;   // the source's folder and name
    SplitPath to;     // the destination's
    int sourceFolder; // held open: later steps do not follow the path again
    int folder;       // the destination's folder
    struct stat sourceStat;
    int in;
    char* linkTarget;
    char temporary[256]; // the copy, until it is in place
    bool created;
    struct stat made; // the copy as created
    struct stat copied;
    bool placed;
    char kept[256]; // an old destination kept aside until the source is gone
    bool keeping;
    struct stat old;
};

// After the copy is in place: a file system that set the times anew when
// the copy got its name (FAT through FUSE) gets them again.
void KeepTimes(const Across& a)
{
    struct stat now;
    if (S_ISREG(a.sourceStat.st_mode) && fstatat(a.folder, a.to.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, a.made) && !SameTimes(now, a.copied)) {
        struct timespec times[2] = {a.sourceStat.st_atim, a.sourceStat.st_mtim};
        int ignored = utimensat(a.folder, a.to.name, times, AT_SYMLINK_NOFOLLOW);
        (void)ignored;
    }
}

// Opens the source's folder, checks that the source may be removed from it
// later, opens the source, and the folder that is to hold the destination.
int Prepare(Across* a)
{
    if (!Split(a->source, &a->from)) {
        return ENOMEM;
    }
    a->sourceFolder = open(a->from.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->sourceFolder < 0) {
        return errno;
    }
    int error = OpenSource(a->sourceFolder, a->from.name, &a->sourceStat, &a->in, &a->linkTarget);
    if (error == 0) {
        error = CheckRemovable(a->source, a->sourceStat, a->in);
    }
    return error == 0 ? OpenFolderOf(a->destination, &a->to, &a->folder) : error;
}

// Makes the copy under a temporary name: for a file its data, attributes
// and times, flushed to the destination's storage and closed, so that a
// write error a file system tells only then (NFS, FUSE) comes before the
// copy takes any name.
int MakeCopy(Across* a)
{
    int out = -1;
    int error = CreateTemporary(a->folder, a->to.name, a->sourceStat, a->linkTarget, a->temporary, &out, &a->made);
    a->created = error == 0;
    if (error == 0 && out >= 0) {
        error = CopyFileTo(a->in, a->sourceStat, out, a->made, a->writeThrough, &a->copied);
        if (close(out) != 0 && error == 0) {
            error = errno;
        }
    } else if (error == 0) {
        error = CopySpecialMetadata(a->folder, a->temporary, a->sourceStat);
    }
    return error;
}

// What was kept: the name may have changed hands since it was first looked
// at (another move onto it).
void KeptIs(Across* a)
{
    int ignored = fstatat(a->folder, a->kept, &a->old, AT_SYMLINK_NOFOLLOW);
    (void)ignored; // where the look fails, the old look stands: nothing that is not it is removed
}

// Keeps the old destination under a temporary name while the copy takes its
// name: exchanged with the copy in one step where the file system can,
// else a second link to it, else renamed aside. Until the source is gone
// the old file can be put back.
int PlaceOverOld(Across* a)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    int error = 0;
    if (renameat2(a->folder, a->temporary, a->folder, a->to.name, RENAME_EXCHANGE) == 0) {
        std::memcpy(a->kept, a->temporary, sizeof a->kept);
        KeptIs(a);
        a->keeping = a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
        UnblockCleanupSignals(&unblocked);
        return 0;
    }
    UnblockCleanupSignals(&unblocked);
    for (;;) {
        TemporaryName(a->to.name, a->kept, sizeof a->kept);
        BlockCleanupSignals(&unblocked);
        bool linked = linkat(a->folder, a->to.name, a->folder, a->kept, 0) == 0;
        error = linked ? 0 : errno;
        if (linked) {
            KeptIs(a);
            SetPendingRemoval(PendingKept, a->folder, a->kept, a->old);
        } else if (error != EEXIST) {
            // No second link here (FAT, exFAT, some FUSE drivers): the old
            // file goes aside, and its name is free for a moment.
            error = PlaceWithoutReplacing(a->folder, a->to.name, a->folder, a->kept, PlaceByRenaming);
            if (error == 0) {
                KeptIs(a);
                SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
            }
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            break;
        }
    }
    if (error != 0) {
        return error;
    }
    a->keeping = true;
    BlockCleanupSignals(&unblocked);
    error = renameat(a->folder, a->temporary, a->folder, a->to.name) == 0 ? 0 : errno;
    if (error == 0) {
        a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}

// Gives the copy the destination's name. Until the source is gone, a
// signal takes the copy away again (or puts the old file back).
int Place(Across* a)
{
    if (a->replace && fstatat(a->folder, a->to.name, &a->old, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(a->old.st_mode)) {
        return PlaceOverOld(a);
    }
    int error = a->replace ? (renameat(a->folder, a->temporary, a->folder, a->to.name) == 0 ? 0 : errno)
                           : PlaceWithoutReplacing(a->folder, a->temporary, a->folder, a->to.name);
    if (error == 0) {
        a->placed = true;
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        SetPendingRemoval(PendingTemporary, a->folder, a->to.name, a->made);
        UnblockCleanupSignals(&unblocked);
    }
    return error;
}

// Removes the source, if it still is the file copied, unchanged since.
// Relative to its folder as opened first: a folder on its path swapped for
// a link meanwhile does not lead the removal elsewhere.
int RemoveSource(Across* a)
{
    struct stat now;
    if (a->in >= 0) {
        int error = FreshStat(a->in, &now);
        if (error != 0) {
            return error;
        }
        if (!Unchanged(a->sourceStat, now)) {
            return EBUSY; // written to after it was copied
        }
        // Closed before the removal: NFS would keep a removed file that is
        // still open under a name of its own (.nfsXXXX) until then.
        close(a->in);
        a->in = -1;
    }
    if (fstatat(a->sourceFolder, a->from.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (!SameFile(now, a->sourceStat)) {
        return EBUSY; // another file has taken its name
    }
    return unlinkat(a->sourceFolder, a->from.name, 0) == 0 ? 0 : errno;
}

// Undoes what the move did where it failed with the source still there:
// the old destination back under its name, or the copy taken away.
void Undo(Across* a)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    if (a->created && !a->placed) {
        RemoveIfOurs(a->folder, a->temporary, a->made);
    }
    struct stat now;
    bool sourceThere = fstatat(a->sourceFolder, a->from.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                       SameFile(now, a->sourceStat);
    if (a->keeping) {
        // Renamed back over the copy, or into the name set free; a second
        // link of the old file only needs to go. Where the source is gone
        // or another file, the copy may be all there is: it stays, and the
        // old file goes as -r asked.
        struct stat atName;
        bool oldAtName =
            fstatat(a->folder, a->to.name, &atName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(atName, a->old);
        if (oldAtName || (a->placed && !sourceThere)) {
            RemoveIfOurs(a->folder, a->kept, a->old);
        } else {
            renameat(a->folder, a->kept, a->folder, a->to.name);
        }
        a->keeping = false;
    } else if (a->placed && sourceThere) {
        // The copy would only be a second one of the source.
        RemoveIfOurs(a->folder, a->to.name, a->made);
    }
    ClearPending(PendingTemporary);
    ClearPending(PendingKept);
    UnblockCleanupSignals(&unblocked);
}

void EndAcross(Across* a)
{
    if (a->in >= 0) {
        close(a->in);
    }
    if (a->folder >= 0) {
        close(a->folder);
    }
    if (a->sourceFolder >= 0) {
        close(a->sourceFolder);
    }
    std::free(a->from.folder);
    std::free(a->to.folder);
    std::free(a->linkTarget);
}

} // namespace

// The order keeps the file whole somewhere through a crash at any point:
// the copy's data and its name are on the destination's storage before the
// source is removed.
int CopyAcross(const char* source, const char* destination, DWORD flags)
{
    Across a = {};
    a.source = source;
    a.replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    a.writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    a.sourceFolder = a.folder = a.in = -1;
    a.destination = destination;

    struct stat sourceStat;
    if (lstat(source, &sourceStat) != 0) {
        return errno;
    }
    if (S_ISDIR(sourceStat.st_mode)) {
        return EXDEV; // a folder does not cross file systems
    }
    if (!S_ISREG(sourceStat.st_mode) && !S_ISLNK(sourceStat.st_mode) && !S_ISFIFO(sourceStat.st_mode)) {
        return ENOTSUP; // sockets and devices are not files to copy
    }
    struct stat existing;
    if (!a.replace && lstat(destination, &existing) == 0) {
        return EEXIST; // spares the copy; the refusal that counts is atomic
    }
    a.sourceStat = sourceStat;

    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    int error = Prepare(&a);
    if (error == 0) {
        error = MakeCopy(&a);
    }
    if (error == 0) {
        error = Place(&a);
    }
    if (a.placed) {
        KeepTimes(a);
    }
    if (error == 0) {
        error = SyncFolder(a.to.folder); // the copy's name on storage too
    }
    sigset_t unblocked;
    if (error == 0) {
        // Once the source is gone, nothing may take the copy away.
        BlockCleanupSignals(&unblocked);
        error = RemoveSource(&a);
        if (error == 0) {
            ClearPending(PendingTemporary);
            ClearPending(PendingKept);
            if (a.keeping) {
                SetPendingRemoval(PendingKept, a.folder, a.kept, a.old);
            }
        }
        UnblockCleanupSignals(&unblocked);
    }
    if (error != 0) {
        Undo(&a);
    } else {
        if (a.keeping) {
            BlockCleanupSignals(&unblocked);
            RemoveIfOurs(a.folder, a.kept, a.old);
            ClearPending(PendingKept);
            UnblockCleanupSignals(&unblocked);
        }
        if (a.writeThrough) {
            error = SyncFolder(a.from.folder);
        }
    }
    RestoreHandlers(&handlers);
    EndAcross(&a);
    return error;
}
