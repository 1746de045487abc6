#include "platform/posix/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool Split(const char* path, SplitPath* split)
{
    const char* slash = std::strrchr(path, '/');
    const char* folder = ".";
    std::size_t folderLength = 1;
    if (slash != nullptr) {
        folder = path;
        folderLength = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    }
    split->folder = static_cast<char*>(std::malloc(folderLength + 1));
    if (split->folder == nullptr) {
        return false;
    }
    std::memcpy(split->folder, folder, folderLength);
    split->folder[folderLength] = 0;
    split->name = slash != nullptr ? slash + 1 : path;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SplitBoth(const char* a, const char* b, SplitPath* first, SplitPath* second)
{
    if (!Split(a, first)) {
        return false;
    }
    if (!Split(b, second)) {
        std::free(first->folder);
        return false;
    }
    return true;
}

bool InOneFolder(const SplitPath& first, const SplitPath& second)
{
    struct stat firstFolder, secondFolder;
    return stat(first.folder, &firstFolder) == 0 && stat(second.folder, &secondFolder) == 0 &&
           SameFile(firstFolder, secondFolder);
}

bool SameName(const char* a, const char* b)
{
    SplitPath first, second;
    if (!SplitBoth(a, b, &first, &second)) {
        return false;
    }
    bool same = first.name[0] != 0 && std::strcmp(first.name, second.name) == 0 && InOneFolder(first, second);
    std::free(first.folder);
    std::free(second.folder);
    return same;
}

bool FolderHolds(int folder, const char* name)
{
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return true; // unreadable: take the name at its word
    }
    bool found = false;
    for (const struct dirent* entry; !found && (entry = readdir(listing)) != nullptr;) {
        found = std::strcmp(entry->d_name, name) == 0;
    }
    closedir(listing);
    return found;
}

void TemporaryName(const char* name, char* temporary, std::size_t size)
{
    unsigned char random[6];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        unsigned mixed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mixed >>= 3);
        }
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char suffix[7];
    for (std::size_t i = 0; i < 6; ++i) {
        suffix[i] = letters[random[i] % (sizeof letters - 1)];
    }
    suffix[6] = 0;
    // At most 200 bytes of the name, cut before a letter rather than inside
    // one: file systems that keep names in UTF-16 refuse a broken sequence.
    // A sequence is at most 4 bytes: at most 3 continuation bytes to skip.
    std::size_t kept = std::strlen(name);
    if (kept > 200) {
        kept = 200;
        while (kept > 197 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
            --kept;
        }
    }
    std::snprintf(temporary, size, ".%.*s.repath-%s", static_cast<int>(kept), name, suffix);
}

// fsync of an open file or folder. On FAT the flush of one file or folder
// writes its entry or the table of clusters apart from the changes that
// belong with them (a moved file's new entry is filled in only with the
// file; a removed file's clusters are freed apart from its entry), and a
// cut after it finds them apart: there the whole file system is flushed.
// Closes fd; a file system that cannot sync it is no failure.
static int FlushAndClose(int fd)
{
    struct statfs where;
    int error = 0;
    if (fstatfs(fd, &where) == 0 && where.f_type == MSDOS_SUPER_MAGIC) {
        error = syncfs(fd) == 0 ? 0 : errno;
    } else {
        error = fsync(fd) == 0 ? 0 : errno;
    }
    close(fd);
    return error == EINVAL || error == ENOTSUP || error == ENOSYS ? 0 : error;
}

int SyncFolder(const char* folder)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES || errno == EPERM ? 0 : errno;
    }
    return FlushAndClose(fd);
}

int SyncMoved(int folder, const char* name)
{
    struct stat entry;
    if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
        return 0; // opening a device or FIFO has effects of its own
    }
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES || errno == EPERM ? 0 : errno;
    }
    return FlushAndClose(fd);
}

int SyncFolderOf(const char* path)
{
    SplitPath split;
    if (!Split(path, &split)) {
        return ENOMEM;
    }
    int error = SyncFolder(split.folder);
    std::free(split.folder);
    return error;
}
