// repath-pending: the moves that repath -b holds for the next start of the
// system. "list" shows them, "remove N" drops one, "run" carries them out
// (the system's unit runs it early at start).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/pending_run.h"
#include "platform/posix/pending_store.h"
#include "platform/posix/pending_text.h"

namespace {

// Printed to standard error, with UsageStatus, for any argument list matching none of the three
// forms.
const char Usage[] = "Usage: repath-pending list | remove N | run\n"
                     "  list      show the moves held for the next start, in order: number,\n"
                     "            options, source and destination, tab-separated\n"
                     "  remove N  drop move N of the list\n"
                     "  run       carry the moves out (the system does this at start)\n";

// Differs from the 1 that a failed read, write or lookup returns, so a caller can tell a bad
// command line from a failed action.
const int UsageStatus = 2;

// Maps an errno value from ReadPendingList or WritePendingList to one line: EBADMSG and
// EPROTONOSUPPORT use the offset or version left in parse, and any other value goes through
// SystemText. Always returns 1.
int ReportListProblem(int error, const ParseResult& parse)
{
    if (error == EBADMSG) {
        std::fprintf(stderr, "repath-pending: %s/pending: damaged at byte %zu\n", PendingFolder, parse.offset);
    } else if (error == EPROTONOSUPPORT) {
        std::fprintf(stderr, "repath-pending: %s/pending: written by a later version (format %u)\n", PendingFolder,
                     parse.version);
    } else {
        std::fprintf(stderr, "repath-pending: %s: %s\n", PendingFolder, SystemText(error));
    }
    return 1;
}

int List()
{
    PendingList list;
    ParseResult parse;
    int error = ReadPendingListAt(PendingFolder, &list, &parse);
    // ENOENT means there is no folder, while a folder without a list file reads as an empty list;
    // either way there is nothing to print.
    if (error == ENOENT) {
        return 0; // nothing was ever recorded
    }
    if (error != 0) {
        return ReportListProblem(error, parse);
    }
    for (std::size_t i = 0; i < list.count; ++i) {
        const PendingMove& move = list.moves[i];
        std::printf("%zu\t", i + 1);
        PutOptionLetters(stdout, move.flags);
        std::putchar('\t');
        PutEscapedName(stdout, move.source, move.sourceLength);
        std::putchar('\t');
        PutEscapedName(stdout, move.destination, move.destinationLength);
        std::fputs(move.started ? "\tinterrupted\n" : "\n", stdout);
    }
    FreePendingList(&list);
    // A write error such as a closed pipe may only surface at the flush; without this check a
    // cut-short listing would exit 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "repath-pending: standard output: %s\n", SystemText(errno));
        return 1;
    }
    return 0;
}

int Remove(const char* argument)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(argument, &end, 10);
    // strtoull alone would take "0", "+3", " 3" or "-1", so the first byte must be 1 to 9;
    // trailing text as in "3x", or ERANGE on overflow, also means usage.
    if (argument[0] < '1' || argument[0] > '9' || *end != 0 || errno != 0) {
        std::fputs(Usage, stderr);
        return UsageStatus;
    }
    PendingStore store;
    int error = OpenPendingStore(PendingFolder, OpenHow::MustExist, &store);
    PendingList list = {};
    ParseResult parse = {};
    if (error == 0) {
        error = ReadPendingList(store.folder, &list, &parse);
    }
    int status = 0;
    // ENOENT leaves list zeroed, so any number fails the count check, reporting that there are 0.
    if (error != 0 && error != ENOENT) {
        status = ReportListProblem(error, parse);
    } else if (number > list.count) {
        std::fprintf(stderr, "repath-pending: no pending move %llu (there are %zu)\n", number, list.count);
        status = 1;
    } else {
        // number is 1 to count here; removing the only move makes WritePendingList delete the list
        // file.
        RemovePendingMove(&list, static_cast<std::size_t>(number - 1));
        if ((error = WritePendingList(store, list)) != 0) {
            status = ReportListProblem(error, parse);
        }
    }
    FreePendingList(&list);
    ClosePendingStore(&store);
    return status;
}

} // namespace

int main(int count, char** vector)
{
    if (count == 2 && std::strcmp(vector[1], "list") == 0) {
        return List();
    }
    if (count == 3 && std::strcmp(vector[1], "remove") == 0) {
        return Remove(vector[2]);
    }
    if (count == 2 && std::strcmp(vector[1], "run") == 0) {
        // Each report in one write: the journal takes a line as it comes.
        static char buffer[4096];
        // Static because stderr may still be flushed after main returns.
        std::setvbuf(stderr, buffer, _IOLBF, sizeof buffer);
        return CarryOutPending(PendingFolder, stderr);
    }
    std::fputs(Usage, stderr);
    return UsageStatus;
}
