/*
 * Shared test helpers that work the same on every platform: the system's message texts through
 * FormatMessageA, whole-file reads and writes, a snapshot of a folder tree, seeded pseudo-random
 * bytes, fresh scratch folders, and capture of what a callback writes to standard error. The
 * folder snapshot builds on NameOf and ReadFileBytes. The standard error capture reads back a
 * temporary file with ReadFileBytes and removes it afterwards.
 */
#include "support.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include <unistd.h>

// The C runtime keeps standard error in text mode; so must the capture.
#ifndef O_TEXT // POSIX has no text mode
#define O_TEXT 0
#endif

namespace fs = std::filesystem;

std::string SystemText(DWORD code)
{
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a LocalAlloc'd buffer in text, hence the
    // LocalFree below. The max-width mask drops the message's own line breaks, so one line comes
    // back.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                       FORMAT_MESSAGE_MAX_WIDTH_MASK,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                   nullptr);
    if (text == nullptr) {
        return {};
    }
    std::string result = text;
    LocalFree(text);
    return result;
}

std::string WrappedOemMessage(const std::string& ansiText)
{
    std::string source = ansiText + "%n";
    char* wrapped = nullptr;
    // The low bits of the flags, 78, set the wrap width. The appended %n is a hard line break that
    // survives that wrapping and ends the message.
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER | 78,
                       source.c_str(), 0, 0, reinterpret_cast<LPSTR>(&wrapped), 0, nullptr);
    if (length == 0) {
        return "(FormatMessageA failed)";
    }
    // The conversion is done in place, with the same buffer as source and destination.
    CharToOemA(wrapped, wrapped);
    std::string result = wrapped;
    LocalFree(wrapped);
    return result;
}

std::map<std::string, std::string> FolderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            contents[NameOf(entry.path().lexically_relative(folder))] = ReadFileBytes(entry.path());
        }
    }
    return contents;
}

void WriteFileBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes;
    char buffer[1 << 16];
    // A short final read sets failbit but leaves gcount at the bytes it got, so the tail is still
    // appended. A 70000-byte file arrives as 65536 bytes, then 4464, then the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

const char* TestPath(const char* variable, const char* built)
{
    const char* set = std::getenv(variable);
    return set != nullptr && *set != 0 ? set : built;
}

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t word = random();
        // The last word may be cut short: for size 10 the words land at 0, 4 and 8, and the last
        // copies only 2 bytes. Bytes follow the host's byte order.
        std::memcpy(&bytes[i], &word, std::min<std::size_t>(4, size - i));
    }
    return bytes;
}

fs::path FreshFolder(const fs::path& parent, const std::string& name)
{
    fs::path folder = parent / name;
    std::error_code ignored;
    // Errors are ignored here so that a missing folder is not a failure; create_directories still
    // throws if the folder cannot be made.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    return folder;
}

fs::path FreshSharedFolder(const fs::path& parent, const std::string& name)
{
    return FreshFolder(parent, name + "-" + std::to_string(::getpid()));
}

std::string CaptureStandardError(void (*report)(const void* context), const void* context)
{
    fs::path file = fs::temp_directory_path() / ("repath-stderr-" + std::to_string(::getpid()));
    // Flushing before the redirection keeps earlier buffered text out of the capture; flushing
    // again before restoring gets all of report's text into the file.
    std::fflush(stderr);
    int saved = ::dup(2);
    int capture = ::open(file.string().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_TEXT, 0600);
    ::dup2(capture, 2);
    ::close(capture);
    report(context);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string bytes = ReadFileBytes(file);
    fs::remove(file);
    return bytes;
}
