/*
 * Turns a list of pending moves into text and back. The header line carries the format number.
 * Each move has a line with its flags, the byte lengths of its two names and its state: "new", or
 * "started" with the source's device and inode (or "none") and "present" or "absent" for the
 * destination. The two names follow on lines of their own. An end line gives the move count and a
 * checksum of every byte before it. Parsing walks a Cursor whose failure is sticky, so steps chain
 * and are checked once; any damage frees the list.
 */
#include "platform/posix/pending_list.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The only format number the parser reads, and the one the formatter writes.
const unsigned FormatVersion = 1;
const char Magic[] = "repath-pending ";
// Far beyond any name a system call takes, small enough that a damaged
// length is caught before it asks for memory.
const std::uint64_t NameLimit = 1 << 20;

// A position in a byte buffer, where at never passes size. Once failed is set, each reader returns
// without consuming, so at marks where reading stopped.
struct Cursor {
    const char* bytes;
    std::size_t size;
    std::size_t at;
    bool failed;
};

bool Literal(Cursor* c, const char* text)
{
    std::size_t length = std::strlen(text);
    // size - at cannot wrap because at never passes size, so the length check cannot overflow.
    if (c->failed || c->size - c->at < length || std::memcmp(c->bytes + c->at, text, length) != 0) {
        c->failed = true;
        return false;
    }
    c->at += length;
    return true;
}

// A number in base 10 or 16 (with its "0x"), with no sign, no leading zero
// and no more than fits.
std::uint64_t Number(Cursor* c, int base)
{
    if (base == 16 && !Literal(c, "0x")) {
        return 0;
    }
    std::uint64_t value = 0;
    std::size_t start = c->at;
    while (!c->failed && c->at < c->size) {
        char ch = c->bytes[c->at];
        int digit = ch >= '0' && ch <= '9' ? ch - '0' : base == 16 && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (digit < 0) {
            break;
        }
        // Refuses any digit that would pass UINT64_MAX. For example, 1844674407370955161 takes a
        // final 5, which gives exactly UINT64_MAX, but fails on a final 6.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
            c->failed = true;
            return 0;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        ++c->at;
    }
    std::size_t digits = c->at - start;
    // Base 10 refuses "05" but takes "0". Base 16 accepts leading zeros, as the formatter writes
    // "0x05", and takes lowercase digits only.
    if (digits == 0 || (base == 10 && digits > 1 && c->bytes[start] == '0')) {
        c->failed = true;
    }
    return value;
}

// length bytes of a name, then its line end: absolute, no NUL.
char* Name(Cursor* c, std::uint64_t length)
{
    // length + 1 cannot overflow because length is at most NameLimit. The name must start with
    // '/', hold no NUL and be followed at once by its newline.
    if (c->failed || length == 0 || length > NameLimit || c->size - c->at < length + 1 || c->bytes[c->at] != '/' ||
        std::memchr(c->bytes + c->at, 0, length) != nullptr || c->bytes[c->at + length] != '\n') {
        c->failed = true;
        return nullptr;
    }
    char* name = static_cast<char*>(std::malloc(length + 1));
    if (name == nullptr) {
        c->failed = true;
        return nullptr;
    }
    std::memcpy(name, c->bytes + c->at, length);
    name[length] = 0;
    c->at += length + 1;
    return name;
}

// Only makes room. The caller raises count after storing the move, so a failure leaves the list as
// it was.
bool Grow(PendingList* list)
{
    // One more slot; the list is short, so no doubling.
    auto* moves = static_cast<PendingMove*>(std::realloc(list->moves, (list->count + 1) * sizeof(PendingMove)));
    if (moves == nullptr) {
        errno = ENOMEM;
        return false;
    }
    list->moves = moves;
    return true;
}

bool ParseMove(Cursor* c, PendingList* list)
{
    Literal(c, "move ");
    std::uint64_t flags = Number(c, 16);
    Literal(c, " ");
    std::uint64_t sourceLength = Number(c, 10);
    Literal(c, " ");
    std::uint64_t destinationLength = Number(c, 10);
    PendingMove move = {};
    // Flag bits outside PendingFlags mark the entry damaged; they are not silently dropped.
    if (c->failed || (flags & ~static_cast<std::uint64_t>(PendingFlags)) != 0) {
        c->failed = true;
        return false;
    }
    move.flags = static_cast<DWORD>(flags);
    // After the lengths comes either " new\n" for a move not yet begun, or " started " with the
    // source's device and inode, or "none" where no source was found.
    if (c->size - c->at >= 5 && std::memcmp(c->bytes + c->at, " new\n", 5) == 0) {
        c->at += 5;
    } else if (Literal(c, " started ")) {
        move.started = true;
        if (c->size - c->at >= 4 && std::memcmp(c->bytes + c->at, "none", 4) == 0) {
            c->at += 4;
        } else {
            move.sourceFound = true;
            move.device = Number(c, 10);
            Literal(c, " ");
            move.inode = Number(c, 10);
        }
        // Any ending other than " present\n" must be " absent\n", or the cursor fails.
        if (c->size - c->at >= 9 && std::memcmp(c->bytes + c->at, " present\n", 9) == 0) {
            move.destinationFound = true;
            c->at += 9;
        } else {
            Literal(c, " absent\n");
        }
    } else {
        c->failed = true;
    }
    // The names are read by their counted lengths, so a name may hold spaces and newlines; only
    // NUL is refused.
    move.source = Name(c, sourceLength);
    move.destination = Name(c, destinationLength);
    // On failure the names made here are freed and the list keeps only the moves read earlier; the
    // caller frees those.
    if (c->failed || !Grow(list)) {
        std::free(move.source);
        std::free(move.destination);
        c->failed = true;
        return false;
    }
    move.sourceLength = sourceLength;
    move.destinationLength = destinationLength;
    list->moves[list->count++] = move;
    return true;
}

bool Put(char** out, std::size_t* size, std::size_t* capacity, const char* bytes, std::size_t count)
{
    if (*out == nullptr || *size + count > *capacity) {
        // Grows to twice the old capacity plus the bytes asked for. The first call has out null
        // and capacity 0, so the 17-byte header gets a 34-byte buffer.
        std::size_t grown = (*capacity + count) * 2;
        char* larger = static_cast<char*>(std::realloc(*out, grown));
        if (larger == nullptr) {
            return false;
        }
        *out = larger;
        *capacity = grown;
    }
    std::memcpy(*out + *size, bytes, count);
    *size += count;
    return true;
}

} // namespace

// A bitwise CRC-32 that starts at all ones, folds in each byte low bit first and inverts the
// result. 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the constant
// is mixed in only after a 1 is shifted out.
std::uint32_t Crc32(const char* bytes, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

ParseResult ParsePendingList(const char* bytes, std::size_t size, PendingList* list)
{
    *list = {};
    Cursor c = {bytes, size, 0, false};
    ParseResult result = {ListProblem::None, 0, 0};
    Literal(&c, Magic);
    std::uint64_t version = Number(&c, 10);
    Literal(&c, "\n");
    // A header that cannot be read is reported as damaged at the offset reached.
    if (c.failed) {
        return {ListProblem::Damaged, c.at, 0};
    }
    // Only FormatVersion is read. A greater number is reported as Newer with that number, capped
    // at UINT32_MAX. A smaller one is damaged, at offset 0.
    if (version != FormatVersion) {
        // A later version may write anything after its first line.
        return {version > FormatVersion ? ListProblem::Newer : ListProblem::Damaged, 0,
                static_cast<unsigned>(version > UINT32_MAX ? UINT32_MAX : version)};
    }
    // The ParseMove result is not checked here: a failed move sets the sticky flag, which ends the
    // loop, and the end line then fails at once.
    while (!c.failed && c.size - c.at >= 5 && std::memcmp(c.bytes + c.at, "move ", 5) == 0) {
        ParseMove(&c, list);
    }
    std::size_t end = c.at;
    Literal(&c, "end ");
    std::uint64_t count = Number(&c, 10);
    Literal(&c, " ");
    std::uint64_t checksum = Number(&c, 16);
    Literal(&c, "\n");
    // The trailer must end the buffer, count exactly the moves read and carry the checksum of
    // every byte before "end ". A mismatch is reported at the start of the end line.
    if (!c.failed && (c.at != c.size || count != list->count || checksum != Crc32(bytes, end))) {
        c.failed = true;
        c.at = end;
    }
    if (c.failed) {
        result = {ListProblem::Damaged, c.at, 0};
        FreePendingList(list);
    }
    return result;
}

char* FormatPendingList(const PendingList& list, std::size_t* size)
{
    char* out = nullptr;
    std::size_t capacity = 0;
    *size = 0;
    char line[160];
    // The header is written first. Once ok is false, each later Put is skipped, and the whole
    // buffer is freed with ENOMEM.
    int length = std::snprintf(line, sizeof line, "%s%u\n", Magic, FormatVersion);
    bool ok = Put(&out, size, &capacity, line, static_cast<std::size_t>(length));
    for (std::size_t i = 0; ok && i < list.count; ++i) {
        const PendingMove& move = list.moves[i];
        // The lengths are written as stored, and the names follow verbatim, which is why no name
        // needs escaping.
        length = std::snprintf(line, sizeof line, "move 0x%02x %zu %zu ", static_cast<unsigned>(move.flags),
                               move.sourceLength, move.destinationLength);
        ok = Put(&out, size, &capacity, line, static_cast<std::size_t>(length));
        if (!move.started) {
            length = std::snprintf(line, sizeof line, "new\n");
        } else if (!move.sourceFound) {
            length =
                std::snprintf(line, sizeof line, "started none %s\n", move.destinationFound ? "present" : "absent");
        } else {
            length = std::snprintf(line, sizeof line, "started %" PRIu64 " %" PRIu64 " %s\n", move.device, move.inode,
                                   move.destinationFound ? "present" : "absent");
        }
        ok = ok && Put(&out, size, &capacity, line, static_cast<std::size_t>(length)) &&
             Put(&out, size, &capacity, move.source, move.sourceLength) && Put(&out, size, &capacity, "\n", 1) &&
             Put(&out, size, &capacity, move.destination, move.destinationLength) &&
             Put(&out, size, &capacity, "\n", 1);
    }
    if (ok) {
        // The checksum covers exactly the bytes written so far, the same span that
        // ParsePendingList checks.
        length = std::snprintf(line, sizeof line, "end %zu 0x%08" PRIx32 "\n", list.count, Crc32(out, *size));
        ok = Put(&out, size, &capacity, line, static_cast<std::size_t>(length));
    }
    if (!ok) {
        std::free(out);
        errno = ENOMEM;
        return nullptr;
    }
    return out;
}

bool AppendPendingMove(PendingList* list, const char* source, const char* destination, DWORD flags)
{
    PendingMove move = {};
    move.sourceLength = std::strlen(source);
    move.destinationLength = std::strlen(destination);
    move.source = strndup(source, move.sourceLength);
    move.destination = strndup(destination, move.destinationLength);
    // Only PendingFlags bits are kept, so a list written from this entry passes the parser's flag
    // check. The move starts as not started.
    move.flags = flags & PendingFlags;
    if (move.source == nullptr || move.destination == nullptr || !Grow(list)) {
        std::free(move.source);
        std::free(move.destination);
        errno = ENOMEM;
        return false;
    }
    list->moves[list->count++] = move;
    return true;
}

void RemovePendingMove(PendingList* list, std::size_t index)
{
    std::free(list->moves[index].source);
    std::free(list->moves[index].destination);
    // Later moves shift down by one and keep their order. index must be below count.
    std::memmove(list->moves + index, list->moves + index + 1, (list->count - index - 1) * sizeof(PendingMove));
    --list->count;
}

// Frees every name and the array, then leaves an empty list, so a second call frees nothing.
void FreePendingList(PendingList* list)
{
    for (std::size_t i = 0; i < list->count; ++i) {
        std::free(list->moves[i].source);
        std::free(list->moves[i].destination);
    }
    std::free(list->moves);
    *list = {};
}
