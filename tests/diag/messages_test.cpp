/*
 * Tests that ReportWin32Error writes a subject and the system text for the thread's last error to
 * standard error, and that WriteOemMessage formats a message into a stream and flushes it.
 * ReportOf sets the last error and captures what the report writes. Expected bytes are built
 * through WrappedOemMessage and TextModeBytes, so each test compares the whole output. SetUp
 * requires a text for file-not-found and none for CodeWithoutText, because the expectations rest
 * on both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "diag/messages.h"
#include "support.h"

namespace {

// A code that SetUp requires to have no system text, so rows that use it get the "Win32 error"
// form with the code in decimal.
const DWORD CodeWithoutText = 0xDEADBEEF;

// Carries the code and subject through the context pointer, since the capture callback captures
// nothing.
struct Report {
    DWORD code;
    const WCHAR* subject;
};

// The last error is set inside the callback, just before the report, so no call made in between
// can overwrite it.
std::string ReportOf(DWORD code, const WCHAR* subject)
{
    Report report = {code, subject};
    return CaptureStandardError(
        [](const void* context) {
            const Report* r = static_cast<const Report*>(context);
            SetLastError(r->code);
            ReportWin32Error(r->subject);
        },
        &report);
}

// The bytes expected on standard error for ansiText: the form WrappedOemMessage gives, then the C
// runtime's text-mode translation.
std::string Wrapped(const std::string& ansiText)
{
    return TextModeBytes(WrappedOemMessage(ansiText));
}

// Drops '\r' and splits at '\n', so CRLF and LF output split alike; "ab\r\ncd\n" gives {"ab",
// "cd", ""}, with the trailing break as an empty last line.
std::vector<std::string> LinesOf(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : bytes) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    lines.push_back(line); // what follows the last break
    return lines;
}

// Splits at any white space, so words rejoined across line breaks compare equal to the unwrapped
// message.
std::vector<std::string> WordsOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

class ReportWin32ErrorTest : public testing::Test {
protected:
    void SetUp() override
    {
        fileNotFound = SystemText(ErrorFileNotFound);
        ASSERT_FALSE(fileNotFound.empty()) << "the platform has no text for file-not-found";
        ASSERT_TRUE(SystemText(CodeWithoutText).empty()) << "the platform has a text for 0xDEADBEEF";
    }
    std::string fileNotFound;
};

#ifdef _WIN32
const char* const LineBreak = "\r\n";
#else
const char* const LineBreak = "\n";
#endif

// Whatever a subject holds, the second pass passes it through: insert
// sequences of any kind, a % before any character; only its escapes act.
TEST_F(ReportWin32ErrorTest, SubjectsWithInsertSequencesAreReportedAsWindowsDoes)
{
    // What follows the subject in every row that reaches the system text.
    const std::string tail = ": " + fileNotFound + LineBreak;
    struct Row {
        const char* subject;
        std::string expected; // before the C runtime's text mode
    };
    // Every % sequence passes through unchanged except %n, which becomes a line break, and %0,
    // which ends the output there: "x%0y" gives only "x", with no tail and no break.
    const Row rows[] = {
        {"a%1!d!", "a%1!d!" + tail},
        {"%2!*.*s!%99", "%2!*.*s!%99" + tail},
        {"a%1!", "a%1!" + tail},
        {"50%-off", "50%-off" + tail},
        {"100%", "100%" + tail},
        {"%", "%" + tail},
        {"100%%n", "100%%n" + tail},
        {"a%nb", "a" + std::string(LineBreak) + "b" + tail},
        {"x%0y", "x"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReportOf(ErrorFileNotFound, Widen(row.subject).c_str()), TextModeBytes(row.expected)) << row.subject;
    }
}

// One row per format: subject present or not (an empty one counts as none),
// system text found or not.
TEST_F(ReportWin32ErrorTest, PicksTheFormatBySubjectAndText)
{
    WideString subject = Widen("copy");
    WideString empty;
    struct Row {
        const char* name;
        DWORD code;
        const WCHAR* subject;
        std::string expected;
    };
    // An empty subject reports like a null one; with no subject and no text, the expected output
    // is a bare "Win32 error" line that is not wrapped.
    const Row rows[] = {
        {"subject, text", ErrorFileNotFound, subject.c_str(), Wrapped("copy: " + fileNotFound)},
        {"subject, no text", CodeWithoutText, subject.c_str(), Wrapped("copy: Win32 error 3735928559")},
        {"no subject, text", ErrorFileNotFound, nullptr, Wrapped(fileNotFound)},
        {"no subject, no text", CodeWithoutText, nullptr, TextModeBytes("Win32 error 3735928559\n")},
        {"empty subject, text", ErrorFileNotFound, empty.c_str(), Wrapped(fileNotFound)},
        {"empty subject, no text", CodeWithoutText, empty.c_str(), TextModeBytes("Win32 error 3735928559\n")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReportOf(row.code, row.subject), row.expected) << row.name;
    }
}

TEST_F(ReportWin32ErrorTest, LongMessageBreaksAtWhiteSpaceWithinTheWidth)
{
    std::string subjectText;
    // Fourteen words, "subject0" to "subject13", make the message longer than the 78-column width,
    // so it has to wrap.
    for (int i = 0; i < 14; ++i) {
        subjectText += (i ? " " : "") + std::string("subject") + std::to_string(i);
    }
    std::string message = subjectText + ": " + fileNotFound;
    ASSERT_GT(message.size(), 78u);

    std::string output = ReportOf(ErrorFileNotFound, Widen(subjectText).c_str());

    EXPECT_EQ(output, Wrapped(message));
    std::vector<std::string> lines = LinesOf(output);
    ASSERT_GE(lines.size(), 3u) << "two lines of text and the final break";
    EXPECT_EQ(lines.back(), "") << "the message ends with a line break";
    std::string rejoined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 78u) << line;
        rejoined += line + " ";
    }
    // Equal word lists show that breaks fell only at white space and that nothing was dropped or
    // split.
    EXPECT_EQ(WordsOf(rejoined), WordsOf(message));
}

TEST_F(ReportWin32ErrorTest, NonAsciiSubjectArrivesInTheOemCodePage)
{
    // The UTF-8 bytes of U+00E9, widened, so the output shows the conversion to the OEM code page.
    WideString subject = Widen("caf\xC3\xA9"); // U+00E9
    std::string output = ReportOf(ErrorFileNotFound, subject.c_str());

    EXPECT_EQ(output, Wrapped(AnsiText(subject) + ": " + fileNotFound));
#ifdef _WIN32
    // Only for this pair of code pages is the exact byte known.
    if (GetACP() == 1252 && GetOEMCP() == 437) {
        EXPECT_EQ(output.substr(0, 5), "caf\x82:") << "U+00E9 is 0xE9 in code page 1252, 0x82 in 437";
    }
#endif
}

// A system text may carry insert sequences of its own; asked for without
// arguments they must come through as they are, not lose the whole text.
TEST_F(ReportWin32ErrorTest, SystemTextWithInsertSequencesIsReportedAsItIs)
{
    DWORD code = 0;
    std::string text;
    // Takes the first code below 20000 whose text holds "%1"; the test is skipped where there is
    // none.
    for (DWORD candidate = 1; candidate < 20000 && text.empty(); ++candidate) {
        std::string found = SystemText(candidate);
        if (found.find("%1") != std::string::npos) {
            code = candidate;
            text = found;
        }
    }
    if (text.empty()) {
        GTEST_SKIP() << "no system text here holds an insert sequence";
    }
    std::string output = ReportOf(code, nullptr);
    EXPECT_EQ(output, Wrapped(text)) << "code " << code;
    EXPECT_NE(output.find("%1"), std::string::npos);
}

class WriteOemMessageTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fresh folder per test, removed whole in TearDown.
        file = FreshFolder(std::filesystem::temp_directory_path(), "repath-write-oem") / "stream";
        stream = std::fopen(file.string().c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        // Fully buffered, so only a flush puts the bytes in the file.
        std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    }
    void TearDown() override
    {
        if (stream != nullptr) {
            std::fclose(stream);
        }
        std::filesystem::remove_all(file.parent_path());
    }
    std::filesystem::path file;
    FILE* stream = nullptr;
};

TEST_F(WriteOemMessageTest, WritesTheFinishedMessage)
{
    WideString subject = Widen("name");
    EXPECT_TRUE(WriteOemMessage(stream, "%1!ws!: %2%%n", subject.c_str(), "it went wrong"));
    EXPECT_EQ(ReadFileBytes(file), WrappedOemMessage("name: it went wrong"));
}

// Some C runtimes flush at a line break; a message without one shows that
// the flush is the routine's own.
TEST_F(WriteOemMessageTest, FlushesAMessageWithoutALineBreak)
{
    EXPECT_TRUE(WriteOemMessage(stream, "%1", "no line break"));
    EXPECT_EQ(ReadFileBytes(file), "no line break");
}

TEST_F(WriteOemMessageTest, InsertedTextIsNotFormattedAgain)
{
    // The inserted text holds %% and insert sequences; the file must show them as they were, not
    // expanded.
    EXPECT_TRUE(WriteOemMessage(stream, "%1%%n", "100%% of %1 and %2!u!"));
    EXPECT_EQ(ReadFileBytes(file), WrappedOemMessage("100%% of %1 and %2!u!"));
}

TEST_F(WriteOemMessageTest, FailedFormattingWritesNothing)
{
    // "%1!ws" lacks its closing "!", so formatting fails; the explicit fflush shows that nothing
    // was buffered either.
    EXPECT_FALSE(WriteOemMessage(stream, "%1!ws", "unterminated"));
    std::fflush(stream);
    EXPECT_EQ(ReadFileBytes(file), "");
}

} // namespace
