/*
 * Turns a pending move into text for one line of output: names with risky bytes escaped, flags as
 * option letters, and error numbers as system messages. PutEscapedName walks a name one UTF-8
 * sequence at a time, and SequenceLength decides what passes unchanged.
 */
#include "platform/posix/pending_text.h"

#include <cstdlib>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at bytes, or 0.
std::size_t SequenceLength(const unsigned char* bytes, std::size_t count)
{
    unsigned char lead = bytes[0];
    // Continuation bytes 80 to BF cannot lead, C0 and C1 would only start overlong forms, and F5
    // up would pass U+10FFFF, so all of these give 0.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || length > count) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and points past U+10FFFF.
    unsigned char second = bytes[1];
    // E0 80 80 would be an overlong U+0000 and ED A0 80 the surrogate U+D800; both give 0.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

} // namespace

void PutEscapedName(std::FILE* stream, const char* name, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; i < length;) {
        std::size_t sequence = SequenceLength(bytes + i, length - i);
        bool control = sequence == 1 && (bytes[i] < 0x20 || bytes[i] == 0x7F);
        bool c1 = sequence == 2 && bytes[i] == 0xC2 && bytes[i + 1] < 0xA0;
        if (sequence == 1 && bytes[i] == '\\') {
            std::fputs("\\\\", stream);
        } else if (sequence == 0 || control || c1) {
            for (std::size_t j = 0; j < (sequence == 0 ? 1 : sequence); ++j) {
                std::fprintf(stream, "\\x%02x", bytes[i + j]);
            }
        } else {
            std::fwrite(bytes + i, 1, sequence, stream);
        }
        i += sequence == 0 ? 1 : sequence;
    }
}

void PutOptionLetters(std::FILE* stream, DWORD flags)
{
    const struct {
        DWORD flag;
        char letter;
    } letters[] = {{MOVEFILE_REPLACE_EXISTING, 'r'},
                   {MOVEFILE_COPY_ALLOWED, 'c'},
                   {MOVEFILE_WRITE_THROUGH, 's'},
                   {MOVEFILE_CREATE_HARDLINK, 'h'},
                   {MOVEFILE_FAIL_IF_NOT_TRACKABLE, 't'}};
    // The dash is always written, so 0 gives "-", and replace with copy across gives "-rc", in the
    // table's order.
    std::fputc('-', stream);
    for (const auto& option : letters) {
        if (flags & option.flag) {
            std::fputc(option.letter, stream);
        }
    }
}

const char* SystemText(int error)
{
    static char* text = nullptr;
    // The previous message is freed here, which is why a returned text lives only until the next
    // call.
    LocalFree(text);
    text = nullptr;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                  FORMAT_MESSAGE_MAX_WIDTH_MASK;
    if (FormatMessageA(flags, nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&text), 0, nullptr) == 0) {
        static char number[32];
        std::snprintf(number, sizeof number, "Win32 error %d", error);
        return number;
    }
    // Trailing spaces are cut, so a caller's own text follows the message's last word directly.
    for (std::size_t end = std::strlen(text); end > 0 && text[end - 1] == ' '; --end) {
        text[end - 1] = 0;
    }
    return text;
}
