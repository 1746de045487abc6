#include "platform/posix/delayed_moves.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/pending_store.h"
#include "platform/posix/text.h"

namespace {

// name as an absolute name, malloc'd: relative ones joined to the working
// folder as it is now. Nothing is resolved: the start finds the names as
// they are then, as any later call would.
char* Absolute(const WCHAR* wide, int* error)
{
    char* name = BytesFromWide(wide, nullptr);
    if (name == nullptr) {
        *error = errno;
        return nullptr;
    }
    if (name[0] == 0) {
        std::free(name);
        *error = ENOENT;
        return nullptr;
    }
    if (name[0] == '/') {
        return name;
    }
    char* folder = getcwd(nullptr, 0);
    if (folder == nullptr) {
        *error = errno;
        std::free(name);
        return nullptr;
    }
    std::size_t folderLength = std::strlen(folder);
    bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
    std::size_t nameLength = std::strlen(name);
    char* joined = static_cast<char*>(std::malloc(folderLength + 1 + nameLength + 1));
    if (joined == nullptr) {
        *error = ENOMEM;
    } else {
        std::memcpy(joined, folder, folderLength + 1); // with its end
        std::size_t at = folderLength;
        if (!slash) {
            joined[at++] = '/';
        }
        std::memcpy(joined + at, name, nameLength + 1);
    }
    std::free(folder);
    std::free(name);
    return joined;
}

int Record(const char* source, const char* destination, DWORD flags)
{
    PendingStore store;
    if (int error = OpenPendingStore(PendingFolder, OpenHow::MayCreate, &store); error != 0) {
        return error;
    }
    PendingList list;
    ParseResult parse;
    // A list this version cannot read is left as it is, never rewritten.
    int error = ReadPendingList(store.folder, &list, &parse);
    if (error == 0) {
        error = AppendPendingMove(&list, source, destination, flags) ? WritePendingList(store, list) : ENOMEM;
    }
    FreePendingList(&list);
    ClosePendingStore(&store);
    return error;
}

} // namespace

BOOL RecordDelayedMove(LPCWSTR existing, LPCWSTR destination, DWORD flags)
{
    int error = 0;
    char* source = Absolute(existing, &error);
    char* target = source != nullptr ? Absolute(destination, &error) : nullptr;
    if (target != nullptr) {
        error = Record(source, target, flags & ~MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    std::free(source);
    std::free(target);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}
