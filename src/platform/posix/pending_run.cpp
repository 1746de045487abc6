#include "platform/posix/pending_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/pending_store.h"
#include "platform/posix/pending_text.h"
#include "platform/posix/text.h"

namespace {

void ReportMove(std::FILE* reports, const PendingMove& move, const char* text)
{
    std::fputs("repath-pending: ", reports);
    if (move.flags != 0) {
        PutOptionLetters(reports, move.flags);
        std::fputc(' ', reports);
    }
    PutEscapedName(reports, move.source, move.sourceLength);
    std::fputs(" -> ", reports);
    PutEscapedName(reports, move.destination, move.destinationLength);
    std::fprintf(reports, ": %s\n", text);
    std::fflush(reports);
}

void ReportList(std::FILE* reports, const char* folder, const char* text)
{
    std::fprintf(reports, "repath-pending: %s/pending: %s\n", folder, text);
    std::fflush(reports);
}

// A move marked started before a stop: done if the destination is the
// source's file (renamed, linked), or if it is there and the source's file
// has left its name (copied across, the source removed).
bool DoneBefore(const PendingMove& move)
{
    struct stat destination, source;
    if (!move.sourceFound || lstat(move.destination, &destination) != 0) {
        return false;
    }
    if (destination.st_dev == move.device && destination.st_ino == move.inode) {
        return true;
    }
    bool sourceThere = lstat(move.source, &source) == 0 && source.st_dev == move.device && source.st_ino == move.inode;
    return !sourceThere;
}

void MarkStarted(PendingMove* move)
{
    struct stat source, destination;
    move->started = true;
    move->sourceFound = lstat(move->source, &source) == 0;
    move->device = move->sourceFound ? source.st_dev : 0;
    move->inode = move->sourceFound ? source.st_ino : 0;
    move->destinationFound = lstat(move->destination, &destination) == 0;
}

// A copy across file systems stopped between putting the copy in place and
// removing the source: the name it took was free when the move began, and
// the source is still the file it was. The copy is then the move's own, and
// the move is made again over it.
bool CopyInPlaceBefore(const PendingMove& move)
{
    struct stat destination, source;
    return move.started && move.sourceFound && !move.destinationFound && (move.flags & MOVEFILE_COPY_ALLOWED) &&
           lstat(move.destination, &destination) == 0 && lstat(move.source, &source) == 0 &&
           source.st_dev == move.device && source.st_ino == move.inode;
}

// The move itself, as the program's MoveFileExW makes it; 0 or the error.
DWORD Move(const PendingMove& move)
{
    WCHAR* source = WideFromBytes(move.source, move.sourceLength, nullptr);
    WCHAR* destination = source != nullptr ? WideFromBytes(move.destination, move.destinationLength, nullptr) : nullptr;
    DWORD error = ENOMEM;
    DWORD flags = move.flags | MOVEFILE_WRITE_THROUGH;
    if (CopyInPlaceBefore(move)) {
        flags |= MOVEFILE_REPLACE_EXISTING;
    }
    if (destination != nullptr) {
        error = MoveFileExW(source, destination, flags) ? 0 : GetLastError();
    }
    std::free(source);
    std::free(destination);
    return error;
}

} // namespace

int CarryOutPending(const char* folder, std::FILE* reports)
{
    PendingStore store;
    int error = OpenPendingStore(folder, OpenHow::MustExist, &store);
    if (error == ENOENT) {
        return RunAllDone; // nothing was ever recorded
    }
    if (error != 0) {
        std::fprintf(reports, "repath-pending: %s: %s\n", folder, SystemText(error));
        return RunStopped;
    }
    PendingList list;
    ParseResult parse;
    error = ReadPendingList(store.folder, &list, &parse);
    int status = RunAllDone;
    if (error == EBADMSG) {
        char text[128];
        std::snprintf(text, sizeof text, "damaged at byte %zu; nothing is moved, the list is kept", parse.offset);
        ReportList(reports, folder, text);
        status = RunStopped;
    } else if (error == EPROTONOSUPPORT) {
        char text[128];
        std::snprintf(text, sizeof text, "written by a later version (format %u); nothing is moved, the list is kept",
                      parse.version);
        ReportList(reports, folder, text);
        status = RunStopped;
    } else if (error != 0) {
        ReportList(reports, folder, SystemText(error));
        status = RunStopped;
    }
    // A move an earlier run started keeps the mark it has.
    bool resumed = status != RunStopped && list.count > 0 && list.moves[0].started;
    if (status != RunStopped && list.count > 0 && !resumed) {
        MarkStarted(&list.moves[0]);
        error = WritePendingList(store, list);
    }
    while (status != RunStopped && list.count > 0) {
        PendingMove* move = &list.moves[0];
        if (error == 0 && !(resumed && DoneBefore(*move))) {
            if (DWORD failed = Move(*move); failed != 0) {
                ReportMove(reports, *move, SystemText(static_cast<int>(failed)));
                status = RunSomeFailed;
            }
        }
        // One write drops the move done and marks the next one started.
        if (error == 0) {
            RemovePendingMove(&list, 0);
            resumed = list.count > 0 && list.moves[0].started;
            if (list.count > 0 && !resumed) {
                MarkStarted(&list.moves[0]);
            }
            error = WritePendingList(store, list);
        }
        if (error != 0) {
            char text[256];
            std::snprintf(text, sizeof text, "%s; the moves left are kept for the next start", SystemText(error));
            ReportList(reports, folder, text);
            status = RunStopped;
        }
    }
    FreePendingList(&list);
    ClosePendingStore(&store);
    return status;
}
