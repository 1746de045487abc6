// The Windows side of the test helpers.
#include "support.h"

#include <cstdio>

namespace fs = std::filesystem;

// Kept as a long so it compares directly with RunResult's exit code: RunProgram turns exit code
// 0xFFFFFFFF into -1.
const long ExitCodeMinusOne = -1;

WideString Widen(std::string_view utf8)
{
    // MultiByteToWideChar fails on zero-length input, so the empty case returns before its result
    // is used as a size.
    if (utf8.empty()) {
        return {};
    }
    // The first call, with no buffer, returns how many UTF-16 units are needed. The second fills a
    // string of exactly that size, so no terminator is added.
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    WideString wide(static_cast<size_t>(length), 0);
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

fs::path PathOf(const std::string& name)
{
    // Converting through UTF-16 here means the name does not pass through the narrow code page
    // that fs::path uses for a std::string on Windows.
    return fs::path(Widen(name));
}

std::string NameOf(const fs::path& path)
{
    // The generic form uses forward slashes, so "C:\a\b" comes back as "C:/a/b".
    std::wstring wide = path.generic_wstring();
    if (wide.empty()) {
        return {};
    }
    int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

WideString WidePath(const fs::path& path)
{
    return path.wstring();
}

fs::path HostPath(const std::string& linuxPath)
{
    std::string path = linuxPath;
    // A Linux absolute path is put on Wine's Z: drive, which maps the Linux root: "/tmp/x" becomes
    // "Z:\tmp\x". A relative "a/b" only has its slashes turned, giving "a\b".
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return fs::path(Widen(path));
}

std::string TextModeBytes(std::string_view bytes)
{
    // A CR goes before every LF, even one already preceded by CR, so "a\r\nb" becomes "a\r\r\nb".
    std::string result;
    for (char c : bytes) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

namespace {

// Quotes one argument so that the system's split gives it back unchanged.
void AppendQuoted(WideString& line, const WideString& argument)
{
    // An argument with no space, tab or quote goes in bare. An empty one is still quoted, or the
    // split would drop it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == WideString::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (WCHAR c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes matter only before a quote: there they are doubled plus one to escape it,
        // elsewhere they stay as they are. So a\"b goes in as "a\\\"b".
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE CaptureFile(const fs::path& file)
{
    // The handle is inheritable so the child can write to it as a standard handle, and
    // CREATE_ALWAYS empties any earlier capture.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

WideString JoinedCommandLine(const std::vector<WideString>& vector)
{
    WideString line;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i == 0) {
            // A program's name: quoted, with no escapes, when it needs it.
            bool quote = vector[0].empty() || vector[0].find_first_of(L" \t") != WideString::npos;
            line += quote ? L"\"" + vector[0] + L"\"" : vector[0];
        } else {
            line += L' ';
            AppendQuoted(line, vector[i]);
        }
    }
    return line;
}

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir)
{
    std::vector<WideString> vector = {program.wstring()};
    for (const std::string& arg : args) {
        vector.push_back(Widen(arg));
    }
    WideString line = JoinedCommandLine(vector);

    // Captures live in a folder beside workDir, named after it with ".captured", so they never mix
    // with files the program makes in workDir.
    fs::path captures = FreshFolder(workDir.parent_path(), workDir.filename().string() + ".captured");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Standard input is NUL, so a program that reads input sees end-of-file at once.
    HANDLE in =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CaptureFile(captures / "out");
    HANDLE err = CaptureFile(captures / "err");

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // The -2 stays only when CreateProcessW fails; the captures are then not read, and err keeps
    // the error code.
    RunResult result = {-2, {}, {}};
    // bInheritHandles is TRUE so the child gets the three capture handles; workDir becomes its
    // current directory.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, workDir.c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Casting the DWORD through LONG turns exit code 0xFFFFFFFF into -1.
        result.exitCode = static_cast<long>(static_cast<LONG>(code));
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        result.err = "CreateProcessW failed: " + std::to_string(GetLastError());
    }
    // The parent's handles are closed before the capture files are read and then removed with the
    // folder.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (result.exitCode != -2) {
        result.out = ReadFileBytes(captures / "out");
        result.err = ReadFileBytes(captures / "err");
    }
    fs::remove_all(captures);
    return result;
}

const DWORD ErrorFileExists = ERROR_ALREADY_EXISTS;
const DWORD ErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const DWORD ErrorNotSameDevice = ERROR_NOT_SAME_DEVICE;

std::string AnsiText(const WideString& wide)
{
    if (wide.empty()) {
        return {};
    }
    // CP_ACP is the system's ANSI code page; characters it cannot hold come out as its default
    // character.
    int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), length, nullptr, nullptr);
    return ansi;
}

namespace {

// The id of the volume that holds folder (FileIdInfo: Wine gives the Linux
// file system's device there), or false.
bool VolumeOf(const fs::path& folder, ULONGLONG* volume)
{
    HANDLE handle =
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_ID_INFO info = {};
    // The result is recorded before the handle is closed. The volume serial number is what
    // OnOtherFileSystems compares.
    bool got = GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) != 0;
    CloseHandle(handle);
    *volume = info.VolumeSerialNumber;
    return got;
}

} // namespace

bool OnOtherFileSystems(const fs::path& a, const fs::path& b)
{
    ULONGLONG first = 0, second = 0;
    // If either folder cannot be opened or queried, the result is false, the same as for two
    // folders on one volume.
    return VolumeOf(a, &first) && VolumeOf(b, &second) && first != second;
}
