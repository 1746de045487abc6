/*
 * Keeps the pending list in one folder, as a lock file that serializes writers, the list file, and
 * a scratch file that replaces the list by rename. A writer calls OpenPendingStore, which opens
 * the folder by descriptor and waits on an exclusive flock. It then reads, changes and writes the
 * list through that descriptor and ends with ClosePendingStore, whose close lets the lock go.
 * Readers take no lock because the list is only ever replaced whole. Errors come back as errno
 * values, with EBADMSG and EPROTONOSUPPORT standing for a damaged or newer list.
 */
#include "platform/posix/pending_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef REPATH_PENDING_DIR
#error "REPATH_PENDING_DIR names the folder of the list of moves held for the next start"
#endif

// Fixed when the program is built: nothing a caller sets can send root's
// list elsewhere.
const char PendingFolder[] = REPATH_PENDING_DIR;

namespace {

const char ListName[] = "pending";
const char NewListName[] = "pending.new";
const char LockName[] = "pending.lock";

// Returns 0 when the folder already exists, leaving its mode alone and skipping the flush; only a
// folder made here gets the chmod and the parent fsync.
int MakeFolder(const char* folder)
{
    if (mkdir(folder, 0755) != 0) {
        return errno == EEXIST ? 0 : errno;
    }
    // Whatever the umask, anyone may read the list; and the new folder's
    // entry reaches the disk with the first list in it.
    chmod(folder, 0755);
    const char* slash = std::strrchr(folder, '/');
    char* parent =
        slash == nullptr || slash == folder ? strdup("/") : strndup(folder, static_cast<std::size_t>(slash - folder));
    if (parent == nullptr) {
        return ENOMEM;
    }
    int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::free(parent);
    int error = 0;
    // Flushing the parent folder makes the new folder's own entry durable; a failed open or fsync
    // comes back as its errno.
    if (fd < 0 || fsync(fd) != 0) {
        error = errno;
    }
    if (fd >= 0) {
        close(fd);
    }
    return error;
}

// write may take fewer bytes than asked, so the loop resumes after each partial write and retries
// one a signal interrupted.
int WriteAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int ReadAll(int fd, char** bytes, std::size_t* size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    // Anything but a regular file at the list's name counts as a damaged list.
    if (!S_ISREG(st.st_mode)) {
        return EBADMSG;
    }
    // One byte more than the size lets a file that has not grown be read whole and then reach end
    // of file with no realloc: 100 bytes give capacity 101, one read of 100, then a read of 0. A
    // file that grew meanwhile doubles the buffer.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    char* data = static_cast<char*>(std::malloc(capacity));
    *size = 0;
    while (data != nullptr) {
        if (*size == capacity) {
            char* larger = static_cast<char*>(std::realloc(data, capacity * 2));
            if (larger == nullptr) {
                break;
            }
            data = larger;
            capacity *= 2;
        }
        ssize_t got = read(fd, data + *size, capacity - *size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            std::free(data);
            return error;
        }
        if (got == 0) {
            *bytes = data;
            return 0;
        }
        *size += static_cast<std::size_t>(got);
    }
    std::free(data);
    return ENOMEM;
}

} // namespace

int OpenPendingStore(const char* folder, OpenHow how, PendingStore* store)
{
    *store = {};
    if (how == OpenHow::MayCreate) {
        if (int error = MakeFolder(folder); error != 0) {
            return error;
        }
    }
    store->folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store->folder < 0) {
        return errno;
    }
    store->lock = openat(store->folder, LockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = store->lock < 0 ? errno : 0;
    // Waits for whichever writer holds the lock, retrying when a signal interrupts the wait.
    while (error == 0 && flock(store->lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        ClosePendingStore(store);
    }
    return error;
}

// Assigning {} restores the -1 defaults, so a second call closes nothing.
void ClosePendingStore(PendingStore* store)
{
    if (store->lock >= 0) {
        close(store->lock); // lets the lock go
    }
    if (store->folder >= 0) {
        close(store->folder);
    }
    *store = {};
}

int ReadPendingList(int folder, PendingList* list, ParseResult* parse)
{
    *list = {};
    *parse = {ListProblem::None, 0, 0};
    int fd = openat(folder, ListName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    char* bytes = nullptr;
    std::size_t size = 0;
    int error = ReadAll(fd, &bytes, &size);
    close(fd);
    if (error != 0) {
        return error;
    }
    // ParsePendingList reports running out of memory only through errno, so errno is cleared first
    // and read straight after.
    errno = 0;
    *parse = ParsePendingList(bytes, size, list);
    bool outOfMemory = errno == ENOMEM;
    std::free(bytes);
    switch (parse->problem) {
    case ListProblem::None: return 0;
    case ListProblem::Newer: return EPROTONOSUPPORT;
    default: return outOfMemory ? ENOMEM : EBADMSG;
    }
}

int ReadPendingListAt(const char* folder, PendingList* list, ParseResult* parse)
{
    *list = {};
    *parse = {ListProblem::None, 0, 0};
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = ReadPendingList(fd, list, parse);
    close(fd);
    return error;
}

int WritePendingList(const PendingStore& store, const PendingList& list)
{
    // An empty list is kept as no file at all; flushing the folder makes the removal durable.
    if (list.count == 0) {
        if (unlinkat(store.folder, ListName, 0) != 0 && errno != ENOENT) {
            return errno;
        }
        return fsync(store.folder) == 0 ? 0 : errno;
    }
    std::size_t size = 0;
    char* bytes = FormatPendingList(list, &size);
    if (bytes == nullptr) {
        return ENOMEM;
    }
    int error = 0;
    int fd = openat(store.folder, NewListName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        // Readable by all whatever the umask; a mode already right is left
        // as it is.
        struct stat st;
        // The steps stop at the first failure; fsync must finish before the rename so the list's
        // name never points to bytes not yet on disk.
        if (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0644 && fchmod(fd, 0644) != 0) ||
            (error = WriteAll(fd, bytes, size)) != 0 || fsync(fd) != 0) {
            error = error != 0 ? error : errno;
        }
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && renameat(store.folder, NewListName, store.folder, ListName) != 0) {
            error = errno;
        }
        if (error != 0) {
            // On failure the scratch file goes, and the old list, never renamed over, stays in
            // place.
            unlinkat(store.folder, NewListName, 0);
        } else if (fsync(store.folder) != 0) {
            error = errno;
        }
    }
    std::free(bytes);
    return error;
}
