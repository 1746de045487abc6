/*
 * Splits each path into its folder and last name, opens that folder once and keeps both in a
 * Named, so later steps act relative to the descriptor. The folder spelling and the name share one
 * allocation. The other helpers do four jobs: they compare files and folders by device and inode,
 * list the exact names a folder holds, make temporary names beside an entry, and reach a file
 * through its descriptor under /proc/self/fd. Each Named that OpenNamed fills must be released
 * with CloseNamed.
 */
#include "platform/posix/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

int OpenNamed(const char* path, Named* named, const Named* sibling)
{
    *named = {};
    // This is set before any return, so a failed Named holds no descriptor and a null storage.
    named->folder = -1;
    std::size_t length = std::strlen(path);
    if (length == 0) {
        return ENOENT;
    }
    // Trailing slashes are dropped but remembered. One is always kept, so "/" or "///" stays the
    // root. For example, "a/b/" becomes length 3 with folderOnly set.
    while (length > 1 && path[length - 1] == '/') {
        --length;
        named->folderOnly = true;
    }
    const char* folder = ".";
    std::size_t folderLength = 1;
    const char* name = path;
    std::size_t nameLength = length;
    if (length == 1 && path[0] == '/') {
        folder = "/", name = ".", nameLength = 1; // the root itself
    } else if (const char* slash = static_cast<const char*>(memrchr(path, '/', length)); slash != nullptr) {
        folder = path;
        folderLength = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        name = slash + 1;
        nameLength = length - static_cast<std::size_t>(name - path);
    }
    // One block holds the folder, a NUL, the name and a NUL; the +2 is the two NULs.
    char* storage = static_cast<char*>(std::malloc(folderLength + nameLength + 2));
    if (storage == nullptr) {
        return ENOMEM;
    }
    std::memcpy(storage, folder, folderLength);
    storage[folderLength] = 0;
    std::memcpy(storage + folderLength + 1, name, nameLength);
    storage[folderLength + 1 + nameLength] = 0;

    // Read-only where this user may list it, so that it can be flushed and
    // listed through the same descriptor; else a handle that only finds. A
    // folder spelled as the sibling's is that folder, not a second lookup
    // that a swap in between could lead elsewhere.
    named->readable = true;
    int fd;
    // strcmp stops at the NUL after the folder, so only the folder spellings are compared. A match
    // duplicates the sibling's open descriptor rather than looking the path up again.
    if (sibling != nullptr && std::strcmp(sibling->storage, storage) == 0) {
        named->readable = sibling->readable;
        fd = fcntl(sibling->folder, F_DUPFD_CLOEXEC, 0);
    } else {
        fd = open(storage, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
        // If the read-only open fails with EACCES, it falls back to O_PATH, which needs no read
        // permission. readable records which kind was obtained.
        if (fd < 0 && errno == EACCES) {
            named->readable = false;
            fd = open(storage, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    // fstat records the folder's device and inode, which InOneFolder and SameName compare.
    if (fd < 0 || fstat(fd, &named->at) != 0) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        std::free(storage);
        return error;
    }
    named->folder = fd;
    named->storage = storage;
    named->name = storage + folderLength + 1;
    return 0;
}

void CloseNamed(Named* named)
{
    if (named->folder >= 0) {
        close(named->folder);
        named->folder = -1;
    }
    std::free(named->storage);
    named->storage = nullptr;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool InOneFolder(const Named& a, const Named& b)
{
    return SameFile(a.at, b.at);
}

bool SameName(const Named& a, const Named& b)
{
    return InOneFolder(a, b) && std::strcmp(a.name, b.name) == 0;
}

char* ListFolder(int folder)
{
    // A fresh descriptor is opened from "." because closedir closes the descriptor that fdopendir
    // took and reading moves its position. The caller's descriptor stays open and untouched.
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    std::size_t size = 0, capacity = 256;
    char* list = listing != nullptr ? static_cast<char*>(std::malloc(capacity)) : nullptr;
    if (list == nullptr) {
        if (listing != nullptr) {
            closedir(listing);
        } else if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    for (const struct dirent* entry; (entry = readdir(listing)) != nullptr;) {
        std::size_t length = std::strlen(entry->d_name) + 1;
        // The +1 keeps room for the empty name that ends the list. Growth adds the entry's length,
        // so the entry always fits after one step.
        if (size + length + 1 > capacity) {
            capacity = capacity * 2 + length;
            char* grown = static_cast<char*>(std::realloc(list, capacity));
            if (grown == nullptr) {
                std::free(list);
                closedir(listing);
                return nullptr;
            }
            list = grown;
        }
        std::memcpy(list + size, entry->d_name, length);
        size += length;
    }
    closedir(listing);
    list[size] = 0;
    return list;
}

bool ListHolds(const char* list, const char* name)
{
    for (const char* entry = list; *entry != 0; entry += std::strlen(entry) + 1) {
        if (std::strcmp(entry, name) == 0) {
            return true;
        }
    }
    return false;
}

bool FolderHolds(int folder, const char* name)
{
    char* list = ListFolder(folder);
    bool found = list == nullptr || ListHolds(list, name); // unreadable: take the name at its word
    std::free(list);
    return found;
}

void TemporaryName(const char* name, char* temporary, std::size_t size)
{
    unsigned char random[6];
    // Six random bytes are asked for without waiting. When fewer arrive, the bytes are shifted out
    // of a mix of the process id and a counter raised on each such call.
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
        // Each byte picks one of the 62 letters and digits by its remainder.
        suffix[i] = letters[random[i] % (sizeof letters - 1)];
    }
    suffix[6] = 0;
    // At most 200 bytes of the name, cut before a letter rather than inside
    // one: file systems that keep names in UTF-16 refuse a broken sequence.
    // A sequence is at most 4 bytes: at most 3 continuation bytes to skip.
    std::size_t kept = std::strlen(name);
    if (kept > 200) {
        kept = 200;
        // Suppose a 4-byte letter starts at index 198. Then name[200] is a continuation byte, so
        // kept drops to 199. name[199] is also one, so kept drops to 198. name[198] is the lead
        // byte, so 198 bytes are kept.
        while (kept > 197 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
            --kept;
        }
    }
    // A dot, the kept name, ".repath-" and the suffix. With 200 bytes kept, the result is 1 + 200
    // + 8 + 6 = 215 bytes. snprintf cuts at size and ends the result with a NUL.
    std::snprintf(temporary, size, ".%.*s.repath-%s", static_cast<int>(kept), name, suffix);
}

void DescriptorPath(int fd, char* path, std::size_t size)
{
    std::snprintf(path, size, "/proc/self/fd/%d", fd);
}

int Reopen(int handle, int flags)
{
    char path[32];
    DescriptorPath(handle, path, sizeof path);
    // Opening the /proc path opens the very file the handle holds. O_CLOEXEC is added to the flags
    // given.
    return open(path, flags | O_CLOEXEC);
}
