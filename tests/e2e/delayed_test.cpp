// -b: the move recorded for the next start of the system, nothing moved
// now. One table for both builds, held to what the system's list holds
// afterwards: under Wine its registry (PendingFileRenameOperations), on
// Linux the list of repath's stand-in, in a folder of the test's own (the
// program runs in a mount namespace where that folder is /var/lib).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "two_volumes.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/pending_store.h"
#include "support_posix.h"
#endif

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

#ifdef _WIN32
const DWORD ErrorPathNotFound = ERROR_PATH_NOT_FOUND;
#else
const DWORD ErrorPathNotFound = ENOENT;
#endif

// A move as the system's list holds it.
struct Recorded {
    std::string source, destination;
    DWORD flags;
    bool operator==(const Recorded&) const = default;
};

void PrintTo(const Recorded& recorded, std::ostream* out)
{
    *out << testing::PrintToString(recorded.source) << " -> " << testing::PrintToString(recorded.destination)
         << " flags " << recorded.flags;
}

// Where a row holds: on both builds, or where only one can show it.
enum class Platform { Both, Posix };

// "{work}" and "{other}" in an argument stand for the two folders; in
// recorded names, a name without them is in the folder the program ran in.
// The flags recorded: Windows keeps only MOVEFILE_REPLACE_EXISTING (as a
// "!" before the destination); the stand-in keeps them all.
struct Case {
    const char* name;
    Files before;
    std::vector<std::string> args;
    long exitCode;
    DWORD error;
    std::vector<Recorded> recorded;
    Platform platform = Platform::Both;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const DWORD R = MOVEFILE_REPLACE_EXISTING, C = MOVEFILE_COPY_ALLOWED, S = MOVEFILE_WRITE_THROUGH,
            H = MOVEFILE_CREATE_HARDLINK, T = MOVEFILE_FAIL_IF_NOT_TRACKABLE;

// As Wine's MoveFileExW answers: nothing about the files is checked when a
// move is recorded, every option may go with -b, and only a name that is
// no path at all (empty) is refused.
// clang-format off
const Case Cases[] = {
    {"recorded_not_moved", {{"a", "A"}}, {"-b", "a", "b"}, 0, 0, {{"a", "b", 0}}},
    {"missing_source", {}, {"-b", "missing", "b"}, 0, 0, {{"missing", "b", 0}}},
    {"existing_destination", {{"a", "A"}, {"b", "B"}}, {"-b", "a", "b"}, 0, 0, {{"a", "b", 0}}},
    {"replace", {{"a", "A"}, {"b", "B"}}, {"-br", "a", "b"}, 0, 0, {{"a", "b", R}}},
    {"copy_across", {{"a", "A"}}, {"-bc", "a", "{other}/b"}, 0, 0, {{"a", "{other}/b", C}}},
    {"across_without_copy", {{"a", "A"}}, {"-b", "a", "{other}/b"}, 0, 0, {{"a", "{other}/b", 0}}},
    {"write_through", {{"a", "A"}}, {"-bs", "a", "b"}, 0, 0, {{"a", "b", S}}},
    {"hard_link", {{"a", "A"}}, {"-bh", "a", "b"}, 0, 0, {{"a", "b", H}}},
    {"trackable", {{"a", "A"}}, {"-bt", "a", "b"}, 0, 0, {{"a", "b", T}}},
    {"every_option", {{"a", "A"}}, {"-brcsht", "a", "b"}, 0, 0, {{"a", "b", R | C | S | H | T}}},
    {"folder_as_source", {{"dir/x", "X"}}, {"-b", "dir", "moved"}, 0, 0, {{"dir", "moved", 0}}},
    {"folder_as_destination", {{"a", "A"}, {"dir/x", "X"}}, {"-br", "a", "dir"}, 0, 0, {{"a", "dir", R}}},
    {"missing_folder", {{"a", "A"}}, {"-b", "a", "nowhere/b"}, 0, 0, {{"a", "nowhere/b", 0}}},
    {"onto_itself", {{"a", "A"}}, {"-b", "a", "a"}, 0, 0, {{"a", "a", 0}}},
    {"absolute_names", {{"a", "A"}}, {"-b", "{work}/a", "{work}/b"}, 0, 0, {{"a", "b", 0}}},
    {"accents_and_spaces", {{"caf\xC3\xA9 1", "A"}}, {"-b", "caf\xC3\xA9 1", " \xE2\x82\xAC"}, 0, 0,
     {{"caf\xC3\xA9 1", " \xE2\x82\xAC", 0}}},
    {"empty_destination", {{"a", "A"}}, {"-b", "a", ""}, 1, ErrorPathNotFound, {}},
    {"empty_source", {{"a", "A"}}, {"-b", "", "b"}, 1, ErrorPathNotFound, {}},
    {"empty_with_replace", {{"a", "A"}}, {"-br", "a", ""}, 1, ErrorPathNotFound, {}},
    {"name_not_utf8", {{"\xFF\xFE", "A"}}, {"-b", "\xFF\xFE", "\xE9t\xE9"}, 0, 0, {{"\xFF\xFE", "\xE9t\xE9", 0}},
     Platform::Posix},
    {"line_breaks_and_tabs", {{"a\nb", "A"}}, {"-b", "a\nb", "\t\\\""}, 0, 0, {{"a\nb", "\t\\\"", 0}},
     Platform::Posix},
};
// clang-format on

class Delayed : public TwoVolumes {
protected:
    void SetUp() override
    {
        TwoVolumes::SetUp();
#ifdef _WIN32
        TakeRecorded();
#else
        if (geteuid() != 0) {
            GTEST_SKIP() << "a list folder of the test's own takes a mount namespace, which takes root";
        }
        lists = FreshFolder(REPATH_SCRATCH_DIR, work.filename().string() + ".lists");
#endif
    }

    void TearDown() override
    {
#ifndef _WIN32
        fs::remove_all(lists);
#endif
        TwoVolumes::TearDown();
    }

    std::string Expand(std::string arg)
    {
        if (std::size_t at = arg.find("{other}"); at != std::string::npos) {
            arg.replace(at, 7, NameOf(other));
        }
        if (std::size_t at = arg.find("{work}"); at != std::string::npos) {
            arg.replace(at, 6, NameOf(work));
        }
        return arg;
    }

    // The name a relative or absolute argument is recorded as.
    std::string RecordedName(const std::string& arg)
    {
        bool absolute = arg.rfind("{", 0) == 0;
#ifdef _WIN32
        std::string name = absolute ? Expand(arg) : NameOf(work / PathOf(arg));
        for (char& c : name) {
            c = c == '/' ? '\\' : c;
        }
        return "\\??\\" + name;
#else
        // The working folder as the system names it (no link on its path).
        return absolute ? Expand(arg) : NameOf(fs::canonical(work)) + "/" + arg;
#endif
    }

    RunResult Run(const std::vector<std::string>& args)
    {
#ifdef _WIN32
        return RunProgram(HostPath(REPATH_PROGRAM), args, work);
#else
        std::vector<std::string> all = {ListParent(), lists.string(), REPATH_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(REPATH_OWN_LIST_FOLDER, all, work);
#endif
    }

    // The moves the system holds, which it then forgets.
    std::vector<Recorded> TakeRecorded();

#ifndef _WIN32
    static std::string ListParent()
    {
        return fs::path(PendingFolder).parent_path().string();
    }
    fs::path ListFolder()
    {
        return lists / fs::path(PendingFolder).filename();
    }
    fs::path lists;
#endif
};

#ifdef _WIN32
const WCHAR SessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";

std::string Utf8(const WCHAR* wide, std::size_t length)
{
    if (length == 0) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::vector<Recorded> Delayed::TakeRecorded()
{
    std::vector<Recorded> recorded;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        ADD_FAILURE() << "the Session Manager key cannot be opened";
        return recorded;
    }
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        std::vector<WCHAR> data(size / sizeof(WCHAR) + 2, 0);
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size);
        std::vector<std::string> strings;
        for (std::size_t at = 0; at < size / sizeof(WCHAR) && data[at] != 0;) {
            std::size_t length = 0;
            while (data[at + length] != 0) {
                ++length;
            }
            strings.push_back(Utf8(data.data() + at, length));
            at += length + 1;
        }
        EXPECT_EQ(strings.size() % 2, 0u) << "the list holds pairs";
        for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
            bool replace = strings[i + 1].rfind("!", 0) == 0;
            recorded.push_back({strings[i], replace ? strings[i + 1].substr(1) : strings[i + 1], replace ? R : 0});
        }
        RegDeleteValueW(key, L"PendingFileRenameOperations");
    }
    RegCloseKey(key);
    return recorded;
}
#else
std::vector<Recorded> Delayed::TakeRecorded()
{
    std::vector<Recorded> recorded;
    PendingList list;
    ParseResult parse;
    int error = ReadPendingListAt(ListFolder().c_str(), &list, &parse);
    EXPECT_TRUE(error == 0 || error == ENOENT) << "the list cannot be read: " << SystemText(error);
    for (std::size_t i = 0; i < list.count; ++i) {
        const PendingMove& move = list.moves[i];
        EXPECT_FALSE(move.started);
        recorded.push_back({std::string(move.source, move.sourceLength),
                            std::string(move.destination, move.destinationLength), move.flags});
    }
    FreePendingList(&list);
    fs::remove(ListFolder() / "pending");
    return recorded;
}
#endif

class DelayedCase : public Delayed, public testing::WithParamInterface<Case> {};

TEST_P(DelayedCase, RecordsTheMoveAndMovesNothing)
{
    const Case& c = GetParam();
    for (const std::string& arg : c.args) {
        if (arg.find("{other}") != std::string::npos) {
            REQUIRE_OTHER_VOLUME();
        }
    }
    for (const auto& [name, bytes] : c.before) {
        fs::create_directories((work / PathOf(name)).parent_path());
        WriteFileBytes(work / PathOf(name), bytes);
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(Expand(arg));
    }

    RunResult run = Run(args);

    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error ? TextModeBytes(WrappedOemMessage(SystemText(c.error))) : "");
    EXPECT_EQ(FolderContents(work), c.before) << "nothing is moved now";
    EXPECT_TRUE(FolderContents(other).empty());
    std::vector<Recorded> expected;
    for (const Recorded& r : c.recorded) {
        expected.push_back({RecordedName(r.source), RecordedName(r.destination), r.flags});
    }
    std::vector<Recorded> recorded = TakeRecorded();
#ifdef _WIN32
    for (Recorded& r : expected) {
        r.flags &= R; // all Windows keeps
    }
#endif
    EXPECT_EQ(recorded, expected);
}

std::vector<Case> CasesHere()
{
    std::vector<Case> here;
    for (const Case& c : Cases) {
#ifdef _WIN32
        if (c.platform != Platform::Both) {
            continue;
        }
#endif
        here.push_back(c);
    }
    return here;
}

INSTANTIATE_TEST_SUITE_P(Table, DelayedCase, testing::ValuesIn(CasesHere()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Moves recorded one after another are held in that order, behind those
// already there.
TEST_F(Delayed, MovesAreKeptInTheOrderRecorded)
{
    for (const char* names : {"ab", "bc", "ca", "ab"}) {
        std::string from(1, names[0]), to(1, names[1]);
        RunResult run = Run({"-b", from, to});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    std::vector<Recorded> expected;
    for (const char* names : {"ab", "bc", "ca", "ab"}) {
        expected.push_back({RecordedName(std::string(1, names[0])), RecordedName(std::string(1, names[1])), 0});
    }
    EXPECT_EQ(TakeRecorded(), expected);
}

#ifndef _WIN32
// A copy of a built program in folder, where another user can run it: the
// build tree may be closed to others. A script that runs the program under
// an emulator takes its program along.
fs::path CopyForOthers(const fs::path& program, const fs::path& folder)
{
    fs::path copy = folder / program.filename();
    std::string text = ReadFileBytes(program);
    if (text.rfind("#!", 0) == 0) {
        std::size_t exec = text.find("exec ");
        std::size_t end = text.find(" \"$@\"", exec);
        std::size_t start = text.rfind(' ', end - 1) + 1;
        fs::path binary = text.substr(start, end - start);
        fs::copy_file(binary, copy.string() + ".bin");
        chmod((copy.string() + ".bin").c_str(), 0755);
        text.replace(start, end - start, copy.string() + ".bin");
    }
    WriteFileBytes(copy, text);
    chmod(copy.c_str(), 0755);
    return copy;
}

// Only whoever may write the list records a move: an ordinary user is
// refused as Windows refuses one who is no administrator, whether or not
// the list's folder is there yet, and nothing is recorded.
TEST_F(Delayed, AnOrdinaryUserIsRefused)
{
    fs::path shared = FreshSharedFolder("/tmp", "repath-delayed-user");
    chmod(shared.c_str(), 0755);
    fs::path program = CopyForOthers(REPATH_PROGRAM, shared);
    fs::path userWork = shared / "work";
    fs::create_directory(userWork);
    chown(userWork.c_str(), 65534, 65534);
    WriteFileBytes(userWork / "a", "A");
    for (bool folderThere : {false, true}) {
        if (folderThere) {
            ASSERT_EQ(Run({"-b", "a", "b"}).exitCode, 0) << "root records, making the folder";
            TakeRecorded();
        }
        RunResult run =
            RunProgram(REPATH_OWN_LIST_FOLDER,
                       {ListParent(), lists.string(), REPATH_AS_NOBODY, program.string(), "-b", "a", "b"}, userWork);
        EXPECT_EQ(run.exitCode, 1) << folderThere;
        EXPECT_EQ(run.err, "Permission denied\n") << folderThere;
        EXPECT_EQ(fs::exists(ListFolder()), folderThere);
        EXPECT_TRUE(TakeRecorded().empty());
        EXPECT_EQ(FolderContents(userWork), (Files{{"a", "A"}}));
    }
    fs::remove_all(shared);
}

// Recorders that start together all land, each move once.
TEST_F(Delayed, ConcurrentRecordersAllLand)
{
    const int count = 16;
    std::vector<std::vector<std::string>> commands;
    std::vector<Recorded> expected;
    for (int i = 0; i < count; ++i) {
        std::string from = "f" + std::to_string(i), to = "t" + std::to_string(i);
        commands.push_back({REPATH_OWN_LIST_FOLDER, ListParent(), lists.string(), REPATH_PROGRAM, "-b", from, to});
        expected.push_back({RecordedName(from), RecordedName(to), 0});
    }
    for (const Racer& racer : RaceTogether(commands, work, work.parent_path() / (work.filename().string() + ".err"))) {
        EXPECT_TRUE(WIFEXITED(racer.status) && WEXITSTATUS(racer.status) == 0) << racer.err;
    }
    std::vector<Recorded> recorded = TakeRecorded();
    auto order = [](const Recorded& a, const Recorded& b) { return a.source < b.source; };
    std::sort(recorded.begin(), recorded.end(), order);
    std::sort(expected.begin(), expected.end(), order);
    EXPECT_EQ(recorded, expected);
}

// A list this version cannot read is never rewritten: the move is refused
// and the list stays as it was, byte for byte.
TEST_F(Delayed, AListItCannotReadIsLeftAsItIs)
{
    WriteFileBytes(work / "a", "A");
    fs::create_directories(ListFolder());
    struct {
        std::string bytes;
        DWORD error;
    } lists[] = {
        {"repath-pending 1\nmove 0x00 2 2 new\n/a\n/b\nend 1 0x00000000\n", EBADMSG},
        {"garbage", EBADMSG},
        {"repath-pending 2\nwhatever a later version writes\n", EPROTONOSUPPORT},
    };
    for (const auto& list : lists) {
        WriteFileBytes(ListFolder() / "pending", list.bytes);
        RunResult run = Run({"-b", "a", "b"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, SystemText(list.error) + "\n");
        EXPECT_EQ(ReadFileBytes(ListFolder() / "pending"), list.bytes);
    }
    EXPECT_EQ(FolderContents(work), (Files{{"a", "A"}}));
}

// repath-pending on the list that repath made: shown, one removed, the rest
// carried out in order with the failure reported.
TEST_F(Delayed, RepathPendingListsRemovesAndCarriesOut)
{
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(work / "c", "C");
    WriteFileBytes(work / "x\ny", "X");
    WriteFileBytes(work / "exists", "E");
    auto pending = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {ListParent(), lists.string(), REPATH_PENDING_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(REPATH_OWN_LIST_FOLDER, all, work);
    };
    RunResult empty = pending({"list"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "") << "nothing recorded: nothing listed";
    ASSERT_EQ(Run({"-b", "a", "b"}).exitCode, 0);
    ASSERT_EQ(Run({"-bc", "c", "exists"}).exitCode, 0);
    ASSERT_EQ(Run({"-brs", "x\ny", Expand("{work}/z")}).exitCode, 0);
    ASSERT_EQ(Run({"-b", "b", "d"}).exitCode, 0);
    std::string w = NameOf(fs::canonical(work));
    RunResult listed = pending({"list"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "1\t-\t" + w + "/a\t" + w + "/b\n" + "2\t-c\t" + w + "/c\t" + w + "/exists\n" + "3\t-rs\t" +
                              w + "/x\\x0ay\t" + NameOf(work) + "/z\n" + "4\t-\t" + w + "/b\t" + w + "/d\n");
    for (const char* bad : {"0", "5", "x", "-1", "01"}) {
        RunResult refused = pending({"remove", bad});
        EXPECT_NE(refused.exitCode, 0) << bad;
        EXPECT_NE(refused.err, "") << bad;
    }
    EXPECT_EQ(pending({"remove", "3"}).exitCode, 0);
    RunResult usage = pending({});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("Usage: repath-pending list | remove N | run"), std::string::npos);

    RunResult run = pending({"run"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "repath-pending: -c " + w + "/c -> " + w + "/exists: File exists\n");
    EXPECT_EQ(FolderContents(work), (Files{{"c", "C"}, {"d", "A"}, {"exists", "E"}, {"x\ny", "X"}}));
    EXPECT_TRUE(TakeRecorded().empty()) << "the list is emptied";
}
#endif

} // namespace
