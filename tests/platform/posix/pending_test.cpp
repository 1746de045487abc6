// The list of moves held for the next start: its bytes, the file that holds
// them, and the carrying out, each on a list folder of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/pending_list.h"
#include "platform/posix/pending_run.h"
#include "platform/posix/pending_store.h"
#include "platform/posix/pending_text.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// Mirrors PendingMove with owned strings so whole lists compare with ==. The fields after flags
// hold a started move's state: whether the source was found, its device and inode, and
// destinationFound. The defaults are a move not yet begun.
struct Move {
    std::string source, destination;
    DWORD flags;
    bool started = false, sourceFound = false;
    std::uint64_t device = 0, inode = 0;
    bool destinationFound = false;
    bool operator==(const Move&) const = default;
};

void PrintTo(const Move& move, std::ostream* out)
{
    *out << "{" << testing::PrintToString(move.source) << " -> " << testing::PrintToString(move.destination)
         << ", flags " << move.flags << (move.started ? ", started" : "") << "}";
}

// AppendPendingMove takes only names and flags, so the state fields are copied onto the entry just
// added, moves[count - 1].
PendingList ListOf(const std::vector<Move>& moves)
{
    PendingList list = {};
    for (const Move& move : moves) {
        EXPECT_TRUE(AppendPendingMove(&list, move.source.c_str(), move.destination.c_str(), move.flags));
        PendingMove& added = list.moves[list.count - 1];
        added.started = move.started;
        added.sourceFound = move.sourceFound;
        added.device = move.device;
        added.inode = move.inode;
        added.destinationFound = move.destinationFound;
    }
    return list;
}

std::vector<Move> MovesOf(const PendingList& list)
{
    std::vector<Move> moves;
    for (std::size_t i = 0; i < list.count; ++i) {
        const PendingMove& m = list.moves[i];
        // Names are copied by their stored lengths, since a name may contain newlines and other
        // bytes.
        moves.push_back({std::string(m.source, m.sourceLength), std::string(m.destination, m.destinationLength),
                         m.flags, m.started, m.sourceFound, m.device, m.inode, m.destinationFound});
    }
    return moves;
}

std::string Bytes(const std::vector<Move>& moves)
{
    PendingList list = ListOf(moves);
    std::size_t size = 0;
    // FormatPendingList returns a buffer and its size, which is released with std::free. The list
    // built for it is freed as well.
    char* bytes = FormatPendingList(list, &size);
    std::string result(bytes, size);
    std::free(bytes);
    FreePendingList(&list);
    return result;
}

// A list's body with a true end line, so that only what it holds can be
// wrong.
std::string Sealed(const std::string& body, int count)
{
    char end[64];
    // The end line is "end <count> 0x<crc>", where the CRC covers the body only, as eight
    // lowercase hex digits. A chosen count can therefore be sealed with a matching checksum.
    std::snprintf(end, sizeof end, "end %d 0x%08x\n", count, Crc32(body.data(), body.size()));
    return body + end;
}

ParseResult Parse(const std::string& bytes, std::vector<Move>* moves)
{
    PendingList list;
    ParseResult result = ParsePendingList(bytes.data(), bytes.size(), &list);
    *moves = MovesOf(list);
    FreePendingList(&list);
    return result;
}

// Names with every kind of byte a Linux name can hold, and every state.
const std::vector<Move> Sample = {
    {"/a", "/b", 0},
    {"/with space/and\nline\tbreak", "/x/\xFF\xFE not UTF-8 \\", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED},
    {"/caf\xC3\xA9/" + std::string(300, 'n'), "/" + std::string(4000, 'd'), PendingFlags, true, true, 2049, 1234567},
    {"/end\n", "/move 0x00 1 1 new\n", MOVEFILE_CREATE_HARDLINK, true, false, 0, 0, true},
    {"/e", "/f", 0, true, true, UINT64_MAX, 0, true},
};

TEST(PendingList, ReadsBackWhatItWrites)
{
    std::string bytes = Bytes(Sample);
    // rfind(..., 0) == 0 tests for a prefix. The header is followed by "move 0x00 2 2 new", where
    // 2 and 2 are the byte lengths of "/a" and "/b", then each name on its own line. The next
    // move's flags are 0x03, replace plus copy.
    EXPECT_EQ(bytes.rfind("repath-pending 1\nmove 0x00 2 2 new\n/a\n/b\nmove 0x03 ", 0), 0u) << bytes;
    std::vector<Move> read;
    EXPECT_EQ(Parse(bytes, &read).problem, ListProblem::None);
    EXPECT_EQ(read, Sample);

    EXPECT_EQ(
        Bytes({}), "repath-pending 1\nend 0 0x" + [] {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", Crc32("repath-pending 1\n", 17));
            return std::string(crc);
        }() + "\n");
}

TEST(PendingList, ChecksumIsTheStandardCrc32)
{
    // 0xCBF43926 is the standard CRC-32 check value for "123456789", and empty input gives 0.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("", 0), 0u);
}

// A list cut anywhere, or with any one byte changed, yields no move at all.
TEST(PendingList, EveryCutAndEveryChangedByteIsDamage)
{
    std::string bytes = Bytes(Sample);
    std::vector<Move> read;
    // Every proper prefix, including the empty one, must be Damaged and give no moves. The full
    // length is excluded.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        ParseResult result = Parse(bytes.substr(0, size), &read);
        ASSERT_EQ(result.problem, ListProblem::Damaged) << "cut at " << size;
        ASSERT_TRUE(read.empty());
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Each byte is tried with its lowest bit, its 0x20 bit and its high bit flipped.
        for (unsigned char change : {0x01, 0x20, 0x80}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ change);
            ParseResult result = Parse(changed, &read);
            // The version's digit may turn into a later version's: also no move.
            ASSERT_NE(result.problem, ListProblem::None) << "byte " << at << " ^ " << int(change);
            ASSERT_TRUE(read.empty());
        }
    }
}

TEST(PendingList, WhatItRefuses)
{
    // good is a sound one-move list, extended by one byte for the "bytes after the end" case. Rows
    // built with Sealed carry a correct checksum, so each tests a single fault in the content. The
    // length-taking string constructor keeps the embedded NUL in its row.
    std::string good = Bytes({{"/a", "/b", 0}});
    struct Case {
        const char* what;
        std::string bytes;
        ListProblem problem;
    } cases[] = {
        {"empty", "", ListProblem::Damaged},
        {"another file", "#!/bin/sh\nrm -rf /\n", ListProblem::Damaged},
        {"version 0", "repath-pending 0\nend 0 0x00000000\n", ListProblem::Damaged},
        {"a later version", "repath-pending 2\nwhatever it holds\n", ListProblem::Newer},
        {"a far later version", "repath-pending 99999999999\n", ListProblem::Newer},
        {"bytes after the end", good + "x", ListProblem::Damaged},
        {"a relative name", Bytes({{"a", "/b", 0}}), ListProblem::Damaged},
        {"an empty name", Bytes({{"", "/b", 0}}), ListProblem::Damaged},
        {"the delay flag", Sealed("repath-pending 1\nmove 0x04 2 2 new\n/a\n/b\n", 1), ListProblem::Damaged},
        {"an unknown flag", Sealed("repath-pending 1\nmove 0x40 2 2 new\n/a\n/b\n", 1), ListProblem::Damaged},
        {"a NUL in a name", Sealed(std::string("repath-pending 1\nmove 0x00 2 2 new\n/\0\n/b\n", 40), 1),
         ListProblem::Damaged},
        {"a count that lies", Sealed("repath-pending 1\nmove 0x00 2 2 new\n/a\n/b\n", 2), ListProblem::Damaged},
        {"a length with a leading zero", Sealed("repath-pending 1\nmove 0x00 02 2 new\n/a\n/b\n", 1),
         ListProblem::Damaged},
        {"a length past any name", Sealed("repath-pending 1\nmove 0x00 99999999999999999999 2 new\n/a\n/b\n", 1),
         ListProblem::Damaged},
        {"an unknown state", Sealed("repath-pending 1\nmove 0x00 2 2 done\n/a\n/b\n", 1), ListProblem::Damaged},
        {"sound, for contrast", Sealed("repath-pending 1\nmove 0x00 2 2 new\n/a\n/b\n", 1), ListProblem::None},
    };
    for (const Case& c : cases) {
        std::vector<Move> read;
        ParseResult result = Parse(c.bytes, &read);
        EXPECT_EQ(result.problem, c.problem) << c.what;
        // A refused list must yield no moves, and the sound one must yield some.
        EXPECT_EQ(read.empty(), c.problem != ListProblem::None) << c.what;
    }
    std::vector<Move> read;
    // The version number is returned even for a newer list whose body is unreadable; the run
    // reports it as the format.
    EXPECT_EQ(Parse("repath-pending 7\n", &read).version, 7u);
}

// A list whose checksum was made to match still has to be well formed.
TEST(PendingList, ALengthThatLiesIsDamage)
{
    std::vector<Move> read;
    // Each pair misstates one of the two-byte names "/a" and "/b" by one byte. The checksum is
    // sealed to match, so only the length check can catch the fault.
    for (const char* lengths : {"3 2", "1 2", "2 3", "2 1"}) {
        std::string body = std::string("repath-pending 1\nmove 0x00 ") + lengths + " new\n/a\n/b\n";
        EXPECT_EQ(Parse(Sealed(body, 1), &read).problem, ListProblem::Damaged) << lengths;
        EXPECT_TRUE(read.empty());
    }
}

// Each test gets a fresh base named after it under REPATH_SCRATCH_DIR. Only the parent of the list
// folder is created, so the list folder starts out missing. NoListAndNoFolderAreBothEmpty and
// RunWithNothingRecordedDoesNothing depend on that.
class PendingFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        base = FreshFolder(REPATH_SCRATCH_DIR, "pending_" + name);
        folder = base / "lists" / "repath";
        fs::create_directories(folder.parent_path());
        work = base / "work";
        fs::create_directories(work);
    }
    void TearDown() override { fs::remove_all(base); }

    // Opens the store, creating it if needed, then reads the current list, appends the moves, and
    // writes it back. Appends are skipped once an error occurs. After the store is open, the list
    // is freed and the store closed on every path.
    int Record(const std::vector<Move>& moves)
    {
        PendingStore store;
        int error = OpenPendingStore(folder.c_str(), OpenHow::MayCreate, &store);
        if (error != 0) {
            return error;
        }
        PendingList list;
        ParseResult parse;
        error = ReadPendingList(store.folder, &list, &parse);
        for (const Move& move : moves) {
            if (error == 0 && !AppendPendingMove(&list, move.source.c_str(), move.destination.c_str(), move.flags)) {
                error = ENOMEM;
            }
        }
        if (error == 0) {
            error = WritePendingList(store, list);
        }
        FreePendingList(&list);
        ClosePendingStore(&store);
        return error;
    }

    // Reads directly at the folder without opening a store. ReadPendingListAt's result is ENOENT
    // when there is no folder and 0 for a folder without a list.
    std::vector<Move> Listed(int* error = nullptr)
    {
        PendingList list;
        ParseResult parse;
        int result = ReadPendingListAt(folder.c_str(), &list, &parse);
        if (error != nullptr) {
            *error = result;
        }
        std::vector<Move> moves = MovesOf(list);
        FreePendingList(&list);
        return moves;
    }

    // A run on the test's list, and what it reported.
    int Run(std::string* reports)
    {
        // Reports go to a temporary stream that is rewound and read back in 4096-byte chunks, so
        // the text can be compared exactly.
        std::FILE* stream = std::tmpfile();
        int status = CarryOutPending(folder.c_str(), stream);
        std::rewind(stream);
        reports->clear();
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, stream)) {
            reports->append(buffer, got);
        }
        std::fclose(stream);
        return status;
    }

    // Gives a path in work. Recorded names must be absolute, since relative ones are refused as
    // Damaged.
    std::string W(const std::string& name) { return (work / name).string(); }

    fs::path base, folder, work;
};

TEST_F(PendingFolderTest, FolderAndFilesAreMadeWithTheirModes)
{
    // Under umask 077, modes taken from the umask would lose their group and other bits. The
    // expected 0755, 0644 and 0600 show the modes are set regardless. The umask is put back to 022
    // afterwards.
    umask(077);
    ASSERT_EQ(Record({{"/a", "/b", 0}}), 0);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((folder / "pending").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "anyone may read the list";
    ASSERT_EQ(stat((folder / "pending.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "only a writer may hold the lock";
    EXPECT_FALSE(fs::exists(folder / "pending.new"));
    EXPECT_EQ(Listed(), (std::vector<Move>{{"/a", "/b", 0}}));
}

TEST_F(PendingFolderTest, MovesStayInTheOrderRecorded)
{
    ASSERT_EQ(Record({{"/1", "/2", 0}}), 0);
    ASSERT_EQ(Record({{"/3", "/4", MOVEFILE_REPLACE_EXISTING}, {"/5", "/6", 0}}), 0);
    // Flags 1 is MOVEFILE_REPLACE_EXISTING as recorded.
    EXPECT_EQ(Listed(), (std::vector<Move>{{"/1", "/2", 0}, {"/3", "/4", 1}, {"/5", "/6", 0}}));
}

TEST_F(PendingFolderTest, NoListAndNoFolderAreBothEmpty)
{
    int error = -1;
    EXPECT_TRUE(Listed(&error).empty());
    EXPECT_EQ(error, ENOENT) << "no folder";
    fs::create_directory(folder);
    EXPECT_TRUE(Listed(&error).empty());
    EXPECT_EQ(error, 0) << "a folder with no list";
}

// Writers in processes of their own, all at once: every move lands, each
// writer's in its order.
TEST_F(PendingFolderTest, ConcurrentWritersAllLand)
{
    // Eight processes each record 20 moves. Every child blocks reading the pipe until the parent
    // has forked them all and closed both ends. End-of-file then releases them together.
    const int writers = 8, each = 20;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t child = fork();
        if (child == 0) {
            // Each child drops its inherited write end. A write end still open in any process
            // would keep the read from ever returning.
            close(gate[1]);
            char ignored;
            (void)!read(gate[0], &ignored, 1);
            for (int i = 0; i < each; ++i) {
                std::string name = "/w" + std::to_string(w) + "/" + std::to_string(i);
                if (Record({{name, name + ".moved", 0}}) != 0) {
                    // _exit leaves the child without running the test framework's or the parent's
                    // exit handlers.
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<Move> moves = Listed();
    ASSERT_EQ(moves.size(), static_cast<std::size_t>(writers * each));
    // A source is "/w<w>/<i>", so atoi at offset 2 gives the writer. next[w] requires that
    // writer's moves to appear as 0, 1, …, 19, and the count of 160 shows none were lost.
    std::vector<int> next(writers, 0);
    for (const Move& move : moves) {
        int w = std::atoi(move.source.c_str() + 2);
        std::string expected = "/w" + std::to_string(w) + "/" + std::to_string(next[w]++);
        EXPECT_EQ(move.source, expected);
    }
}

TEST_F(PendingFolderTest, AnEmptiedListIsNoFile)
{
    ASSERT_EQ(Record({{"/a", "/b", 0}}), 0);
    PendingStore store;
    ASSERT_EQ(OpenPendingStore(folder.c_str(), OpenHow::MustExist, &store), 0);
    // Writing an empty list removes the list file rather than leaving an empty one.
    EXPECT_EQ(WritePendingList(store, PendingList{}), 0);
    ClosePendingStore(&store);
    EXPECT_FALSE(fs::exists(folder / "pending"));
}

TEST_F(PendingFolderTest, RunCarriesOutInOrderAndReportsEachFailure)
{
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(work / "c", "C");
    WriteFileBytes(work / "e", "E");
    WriteFileBytes(work / "f", "F");
    WriteFileBytes(work / "old", "O");
    ASSERT_EQ(Record({
                  {W("a"), W("b"), 0},                           // a to b
                  {W("b"), W("c"), 0},                           // then b onto c: refused, c stays
                  {W("missing"), W("x"), 0},                     // no source
                  {W("e"), W("old"), MOVEFILE_REPLACE_EXISTING}, // replaces
                  {W("f"), W("f-link"), MOVEFILE_CREATE_HARDLINK},
                  {W("b"), W("b\nmoved"), 0}, // after the refusal, b is still there
              }),
              0);
    std::string reports;
    // a goes to b. b onto c is refused with EEXIST because there is no replace flag. missing gives
    // ENOENT. e replaces old. f gains a second name. b, still present after the refusal, moves to
    // "b\nmoved". Only the two failures are reported, and afterwards the list file is gone.
    EXPECT_EQ(Run(&reports), RunSomeFailed);
    EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{
                                        {"b\nmoved", "A"}, {"c", "C"}, {"f", "F"}, {"f-link", "F"}, {"old", "E"}}));
    EXPECT_EQ(reports, "repath-pending: " + W("b") + " -> " + W("c") + ": File exists\n" +
                           "repath-pending: " + W("missing") + " -> " + W("x") + ": No such file or directory\n")
        << "the tests run with LC_ALL=C";
    EXPECT_FALSE(fs::exists(folder / "pending")) << "every entry is gone";
    EXPECT_EQ(Run(&reports), RunAllDone) << "nothing left";
    EXPECT_EQ(reports, "");
}

TEST_F(PendingFolderTest, RunWithNothingRecordedDoesNothing)
{
    std::string reports;
    // An absent folder counts as nothing recorded.
    EXPECT_EQ(Run(&reports), RunAllDone);
    EXPECT_EQ(reports, "");
    EXPECT_FALSE(fs::exists(folder)) << "a run makes no folder";
}

// A list this version cannot trust moves nothing and stays as it is.
TEST_F(PendingFolderTest, RunOnADamagedOrNewerListMovesNothing)
{
    WriteFileBytes(work / "a", "A");
    struct Case {
        std::string bytes, report;
    } cases[] = {
        {Bytes({{W("a"), W("b"), 0}}).substr(0, 21), "damaged at byte 17; nothing is moved, the list is kept"},
        {"repath-pending 2\nmove 0x00 ...\n",
         "written by a later version (format 2); nothing is moved, the list is kept"},
    };
    fs::create_directory(folder);
    for (const Case& c : cases) {
        WriteFileBytes(folder / "pending", c.bytes);
        std::string reports;
        // The run stops, the list file stays byte for byte, and work still holds only a.
        EXPECT_EQ(Run(&reports), RunStopped);
        EXPECT_EQ(reports, "repath-pending: " + folder.string() + "/pending: " + c.report + "\n");
        EXPECT_EQ(ReadFileBytes(folder / "pending"), c.bytes);
        EXPECT_EQ(FolderContents(work), (std::map<std::string, std::string>{{"a", "A"}}));
    }
}

// A run stopped after a move began: the entry is marked with the source's
// identity, and the next run tells a move done from one not done.
TEST_F(PendingFolderTest, AnInterruptedMoveIsNotDoneTwice)
{
    WriteFileBytes(work / "a", "A");
    WriteFileBytes(work / "c", "C");
    WriteFileBytes(work / "e", "E");
    struct stat a, c, e;
    ASSERT_EQ(stat(W("a").c_str(), &a), 0);
    ASSERT_EQ(stat(W("c").c_str(), &c), 0);
    ASSERT_EQ(stat(W("e").c_str(), &e), 0);
    // a reached b before the stop; c did not reach d; e was copied to f
    // (a new file) and removed; then g would take a's old name.
    fs::rename(work / "a", work / "b");
    fs::rename(work / "e", work / "f-copy");
    WriteFileBytes(work / "f", "E");
    fs::remove(work / "f-copy");
    WriteFileBytes(work / "g", "G");
    // h was copied to the free name i, and the stop came before its removal;
    // j's destination k was free too, but j is no copy: k is someone else's.
    WriteFileBytes(work / "h", "H");
    WriteFileBytes(work / "i", "H");
    WriteFileBytes(work / "j", "J");
    WriteFileBytes(work / "k", "K");
    struct stat h, j;
    ASSERT_EQ(stat(W("h").c_str(), &h), 0);
    ASSERT_EQ(stat(W("j").c_str(), &j), 0);
    fs::create_directory(folder);
    // Every entry but g's is marked as started. missing's entry records that its source was not
    // found. The others carry their source's device and inode taken before the renames above.
    PendingList list = ListOf({
        {W("a"), W("b"), 0, true, true, a.st_dev, a.st_ino},
        {W("c"), W("d"), 0, true, true, c.st_dev, c.st_ino},
        {W("e"), W("f"), MOVEFILE_COPY_ALLOWED, true, true, e.st_dev, e.st_ino},
        {W("g"), W("a"), 0},
        {W("h"), W("i"), MOVEFILE_COPY_ALLOWED, true, true, h.st_dev, h.st_ino, false},
        {W("j"), W("k"), 0, true, true, j.st_dev, j.st_ino, false},
        {W("missing"), W("z"), 0, true, false},
    });
    std::size_t size = 0;
    char* bytes = FormatPendingList(list, &size);
    WriteFileBytes(folder / "pending", std::string(bytes, size));
    std::free(bytes);
    FreePendingList(&list);

    std::string reports;
    EXPECT_EQ(Run(&reports), RunSomeFailed);
    // b keeps A and is not moved again. c reaches d. f keeps E. g takes the free name a. h is
    // gone, leaving i. j and k both stay.
    EXPECT_EQ(FolderContents(work),
              (std::map<std::string, std::string>{
                  {"a", "G"}, {"b", "A"}, {"d", "C"}, {"f", "E"}, {"i", "H"}, {"j", "J"}, {"k", "K"}}));
    EXPECT_EQ(reports, "repath-pending: " + W("j") + " -> " + W("k") + ": File exists\n" +
                           "repath-pending: " + W("missing") + " -> " + W("z") + ": No such file or directory\n")
        << "only the moves that fail are reported";
}

TEST(PendingText, NamesAreShownOnOneLineUnambiguously)
{
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"/plain/name.txt", "/plain/name.txt"},
        {"/caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "/caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"/tab\there\nline", "/tab\\x09here\\x0aline"},
        {"/back\\slash", "/back\\\\slash"},
        {"/\x1B[31mred\x7F", "/\\x1b[31mred\\x7f"},
        {"/\xC2\x9B"
         "c1",
         "/\\xc2\\x9bc1"},
        {"/\xFF\xFE\xC3", "/\\xff\\xfe\\xc3"},
        {"/\xC0\xAF overlong \xED\xA0\x80 surrogate", "/\\xc0\\xaf overlong \\xed\\xa0\\x80 surrogate"},
    };
    // Valid UTF-8 is shown unchanged. A backslash is doubled so that a name's own text cannot pass
    // for an escape. Control bytes, DEL and each byte of a sequence shown as rejected become \x
    // and two lowercase hex digits.
    for (const Case& c : cases) {
        char* shown = nullptr;
        std::size_t size = 0;
        // open_memstream collects the output in an allocated buffer. shown and size are read after
        // fclose, then the buffer is released with std::free.
        std::FILE* stream = open_memstream(&shown, &size);
        PutEscapedName(stream, c.name.data(), c.name.size());
        std::fclose(stream);
        EXPECT_EQ(std::string(shown, size), c.shown);
        std::free(shown);
    }
}

} // namespace
