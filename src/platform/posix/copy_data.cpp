#include "platform/posix/copy_data.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
    off_t writtenBack; // how far write-back of the copy has been started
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
Copier CopierFor(const struct stat& source, int out)
{
    struct statfs where;
    if (fstatfs(out, &where) == 0 && where.f_type == FUSE_SUPER_MAGIC) {
        int ignored = DirectWrites(out, true); // where refused, through the page cache
        (void)ignored;
        return {SplicePipe, ReadWrite, 1 << 20, 128 << 10, nullptr, {-1, -1}, 0};
    }
    // A share reads and writes in requests of its own size (NFS's and
    // SMB's st_blksize, 1 MiB by default): a pipe of that size moves the
    // copy a whole request at a time.
    std::size_t pipeSize = 256 << 10;
    struct stat destination;
    blksize_t asked = fstat(out, &destination) == 0 && destination.st_blksize > source.st_blksize
                          ? destination.st_blksize
                          : source.st_blksize;
    if (asked > static_cast<blksize_t>(pipeSize)) {
        pipeSize = asked < (1 << 20) ? static_cast<std::size_t>(asked) : 1 << 20;
    }
    return {KernelCopy, SendFile, pipeSize, 1 << 20, nullptr, {-1, -1}, 0};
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

// The copy is flushed before it takes its name. Its write-back is started
// every few MiB as it is written, so that the disk works while the source
// is read and the flush at the end waits for little. Where a file system
// has no use for it (FUSE written directly, tmpfs) the call costs nothing;
// an error here shows again at the flush.
void StartWriteBack(int out, Copier* copier, off_t upTo)
{
    const off_t step = 8 << 20;
    if (upTo - copier->writtenBack >= step) {
        sync_file_range(out, copier->writtenBack, upTo - copier->writtenBack, SYNC_FILE_RANGE_WRITE);
        copier->writtenBack = upTo;
    }
}

// Copies length bytes at offset. Sets *copied to how far it got. A source
// that has shrunk meanwhile fails it (EBUSY): the copy is never padded
// past what was read.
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
            // The end of the file before the end of the range. A kernel's
            // or driver's copy may say so early (some return 0 for what
            // they cannot copy): the rest goes by plain reads, and where
            // those too find nothing, the file has shrunk (the check after
            // the copy tells) or cannot be read.
            if (*method != ReadWrite) {
                *method = ReadWrite;
                continue;
            }
            struct stat now;
            if (fstat(in, &now) != 0) {
                return errno;
            }
            return now.st_size < offset + length ? EBUSY : EIO;
        }
        offset += done;
        length -= done;
        *copied = offset;
        StartWriteBack(out, copier, offset);
    }
    return 0;
}

} // namespace

// Copies the data of a file of the given size, leaving its holes as holes.
int CopyData(int in, int out, const struct stat& source)
{
    const off_t size = source.st_size;
    // A file with a block for every byte has no hole worth keeping, and
    // asking a large file where its holes are costs time (a tmpfs walks
    // every page of it).
    const bool dense = source.st_blocks >= (size + 511) / 512;
    Copier copier = CopierFor(source, out);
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
