// FormatMessageA from a string, on the platform's own function: the same
// table holds Windows (under Wine) and the POSIX stand-in to one behaviour.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support.h"

namespace {

// The inserts a row passes, in order.
enum class Inserts { None, S, SS, WsS, WsU, U };

// One row of the parameterized table. The name becomes the test's name; flags are ORed into the
// call by CallFormat. Inserts decides which of first, second and number are passed, and in what
// order.
struct FormatCase {
    const char* name;
    // A small number here is the line width, taken from the bits under
    // FORMAT_MESSAGE_MAX_WIDTH_MASK. For example, reaching_width_breaks passes 10: "short long"
    // fills exactly 10 columns, so it breaks at its last space and gives "short", CR LF, "long
    // line". Ignore | 78 both ignores inserts and wraps at 78.
    DWORD flags; // besides FROM_STRING and ALLOCATE_BUFFER
    const char* source;
    Inserts inserts;
    // Passed as a narrow string for S and SS, and widened first for the Ws rows. A null is passed
    // through as null, which null_string expects to come out as "(null)".
    const char* first;
    const char* second;
    // The unsigned insert of the U and WsU rows, read by a !u! format.
    unsigned number;
    const char* expected; // with CR LF for each line break; null: the call fails
};

const DWORD Ignore = FORMAT_MESSAGE_IGNORE_INSERTS;
// With the whole mask set, the table expects no wrapping at all. Breaks in the source become
// single spaces, while %n still yields CR LF.
const DWORD MaxWidth = FORMAT_MESSAGE_MAX_WIDTH_MASK;

// These long strings feed the 78-column rows. As inserts they are never broken inside, even past
// 78 columns. LongLine, given as the source in second_pass_78, does wrap at its last space before
// column 78.
const char* const LongSubject =
    "C:\\Users\\someone\\Documents\\a folder with a long name\\and a file name that goes on.txt";
const char* const LongText = "The process cannot access the file because it is being used by another process.";
const char* const LongLine =
    "A system text that is longer than one line of seventy-eight columns, so it wraps somewhere.";

// clang-format off
const FormatCase FormatCases[] = {
    // Wrapping: a line that reaches the width breaks at its last space.
    {"fits_below_width",       11, "short long line", Inserts::None, nullptr, nullptr, 0, "short long\r\nline"},
    {"reaching_width_breaks",  10, "short long line", Inserts::None, nullptr, nullptr, 0, "short\r\nlong line"},
    {"word_of_width",           8, "shortlon", Inserts::None, nullptr, nullptr, 0, "shortlon\r\n"},
    {"longer_word_is_cut",      8, "shortlongline", Inserts::None, nullptr, nullptr, 0, "shortlon\r\ngline"},
    {"spaces_before_break_go", 16, "short long    line", Inserts::None, nullptr, nullptr, 0, "short long\r\nline"},
    {"spaces_after_break_stay",12, "short long    line", Inserts::None, nullptr, nullptr, 0, "short long\r\n  line"},
    {"leading_spaces",         11, "   shortlong line", Inserts::None, nullptr, nullptr, 0, "\r\nshortlong\r\nline"},
    {"hard_break_and_wrap",     8, "short%nlong line", Inserts::None, nullptr, nullptr, 0, "short\r\nlong\r\nline"},
    {"blank_line_after_cut",    4, "aaaa bbbb", Inserts::None, nullptr, nullptr, 0, "aaaa\r\n\r\nbbbb\r\n"},
    {"width_one",               1, "ab c", Inserts::None, nullptr, nullptr, 0, "a\r\nb\r\n\r\nc\r\n"},
    {"run_of_spaces",           3, "a    b", Inserts::None, nullptr, nullptr, 0, "a\r\n\r\nb"},
    {"tab_is_no_break",         5, "ab\tcdefgh", Inserts::None, nullptr, nullptr, 0, "ab\tcd\r\nefgh"},
    {"hard_break_keeps_spaces", 5, "ab %n cd", Inserts::None, nullptr, nullptr, 0, "ab \r\n cd"},
    {"wrap_then_hard_break",    5, "abcd %ncd", Inserts::None, nullptr, nullptr, 0, "abcd\r\n\r\ncd"},
    {"fixed_spaces_never_break",5, "ab% % % cd", Inserts::None, nullptr, nullptr, 0, "ab   \r\ncd"},
    {"fixed_spaces_dropped",    5, "a% %  bc", Inserts::None, nullptr, nullptr, 0, "a\r\nbc"},
    {"carriage_return_restarts",3, "ab%rcd", Inserts::None, nullptr, nullptr, 0, "ab\rcd"},
    // Line breaks of the text itself.
    {"breaks_kept_at_width_0",  0, "a\r\nb\nc\rd", Inserts::None, nullptr, nullptr, 0, "a\r\nb\r\nc\r\nd"},
    {"breaks_spaced_at_max",    MaxWidth, "a\r\nb\nc\rd", Inserts::None, nullptr, nullptr, 0, "a b c d"},
    {"breaks_spaced_in_wrap",  20, "a\r\nb\nc\rd", Inserts::None, nullptr, nullptr, 0, "a b c d"},
    {"hard_break_at_max",       MaxWidth, "x%ny", Inserts::None, nullptr, nullptr, 0, "x\r\ny"},
    // Escapes, with and without inserts.
    {"escapes",                 0, "%. %! % %r%t", Inserts::None, nullptr, nullptr, 0, ". !  \r\t"},
    {"escapes_ignoring_inserts",Ignore, "%. %! % %r%t", Inserts::None, nullptr, nullptr, 0, "%. %! % \r\t"},
    {"inserts_pass_through",    Ignore, "%1 %2!u! %% %n %0x", Inserts::None, nullptr, nullptr, 0, "%1 %2!u! %% \r\n "},
    {"passed_inserts_wrap",     Ignore | 4, "ab %1 cd ef", Inserts::None, nullptr, nullptr, 0, "ab\r\n%1\r\ncd\r\nef"},
    // Ignoring inserts, whatever follows a number passes through, and so
    // does a % before a character that is no escape.
    {"any_insert_kind_passes",  Ignore, "test%1%2!*.*s!%99", Inserts::None, nullptr, nullptr, 0, "test%1%2!*.*s!%99"},
    {"unknown_kind_passes",     Ignore | 78, "a%1!d! %9!u!x %100", Inserts::None, nullptr, nullptr, 0, "a%1!d! %9!u!x %100"},
    {"unterminated_passes",     Ignore, "a%1! %1!s %1!!b", Inserts::None, nullptr, nullptr, 0, "a%1! %1!s %1!!b"},
    {"unknown_escapes_pass",    Ignore, "50%-off %: a%b %x %N %\\ %$", Inserts::None, nullptr, nullptr, 0,
     "50%-off %: a%b %x %N %\\ %$"},
    {"percent_before_a_break",  Ignore, "a%\r\nb", Inserts::None, nullptr, nullptr, 0, "a%\r\r\nb"},
    {"end_of_message_ignoring", Ignore | 78, "x%0y: more", Inserts::None, nullptr, nullptr, 0, "x"},
    {"lone_percent_ignoring",   Ignore, "%", Inserts::None, nullptr, nullptr, 0, nullptr},
    {"end_of_message",          0, "ab%0cd", Inserts::None, nullptr, nullptr, 0, "ab"},
    {"empty_message_fails",     0, "%0", Inserts::None, nullptr, nullptr, 0, nullptr},
    {"trailing_percent_fails",  0, "100%", Inserts::None, nullptr, nullptr, 0, nullptr},
    {"trailing_percent_ignoring",Ignore, "a%", Inserts::None, nullptr, nullptr, 0, nullptr},
    {"unclosed_format_fails",   0, "%1!s", Inserts::S, "a", nullptr, 0, nullptr},
    {"empty_result_fails",      0, "%1", Inserts::S, "", nullptr, 0, nullptr},
    // Inserts.
    {"wide_and_unsigned",       0, "%1!ws! %2!u!", Inserts::WsU, "wide", nullptr, 42, "wide 42"},
    {"largest_unsigned",        0, "%1!u!", Inserts::U, nullptr, nullptr, 4294967295u, "4294967295"},
    {"out_of_order",            0, "%2 %1", Inserts::SS, "x", "y", 0, "y x"},
    {"null_string",             0, "%1!s!", Inserts::S, nullptr, nullptr, 0, "(null)"},
    {"inserted_text_not_parsed",0, "%1", Inserts::S, "%2 100%% %n", nullptr, 0, "%2 100%% %n"},
    {"insert_is_never_broken",  5, "ab %1 x", Inserts::S, "cdefghijklmn", nullptr, 0, "ab\r\ncdefghijklmn\r\nx"},
    {"insert_counts_in_full",   8, "%1 %2", Inserts::SS, "aaa", "bbbbbbbbbbbbb", 0, "aaa\r\nbbbbbbbbbbbbb"},
    {"insert_reaching_width",   6, "abcd%1", Inserts::S, "e f", nullptr, 0, "abcde f\r\n"},
    {"number_wraps_as_a_word", 10, "x %1!u! yy", Inserts::U, nullptr, nullptr, 12345678, "x\r\n12345678\r\nyy"},
    {"empty_insert",            4, "ab %1cd", Inserts::S, "", nullptr, 0, "ab\r\ncd"},
    // The report formats in one pass at 78 columns, with long inserts.
    {"subject_and_text_78",    78, "%1!ws!: %2%%n", Inserts::WsS, LongSubject, LongText, 0,
     "C:\\Users\\someone\\Documents\\a folder with a long name\\and a file name that goes on.txt\r\n:\r\n"
     "The process cannot access the file because it is being used by another process.%\r\nn"},
    {"subject_and_code_78",    78, "%1!ws!: Win32 error %2!u!%%n", Inserts::WsU,
     "a subject that is long enough to need a second line once the code is added to it", nullptr, 3735928559u,
     "a subject that is long enough to need a second line once the code is added to it\r\n: Win32 error 3735928559%n"},
    {"text_alone_78",          78, "%1%%n", Inserts::S, LongLine, nullptr, 0,
     "A system text that is longer than one line of seventy-eight columns, so it wraps somewhere.\r\n%n"},
    {"second_pass_78",         Ignore | 78, "A system text that is longer than one line of seventy-eight columns, so it wraps somewhere. %n",
     Inserts::None, nullptr, nullptr, 0,
     "A system text that is longer than one line of seventy-eight columns, so it\r\nwraps somewhere. \r\n"},
};
// clang-format on

DWORD CallFormat(DWORD flags, const char* source, char** result, ...)
{
    // FormatMessageA reads the inserts in order from this va_list. So the variadic arguments must
    // match each %n!fmt! in type: char pointers, wide pointers or unsigned.
    va_list arguments;
    va_start(arguments, result);
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | flags, source, 0, 0,
                                  reinterpret_cast<LPSTR>(result), 0, &arguments);
    va_end(arguments);
    return length;
}

// The platform's line break in place of CR LF.
std::string OnThisPlatform(const std::string& windowsText)
{
#ifdef _WIN32
    // Windows output is compared as the table writes it.
    return windowsText;
#else
    // Each CR LF pair becomes one '\n'; a lone CR or LF is copied as it is. So "ab\r\ncd" becomes
    // "ab\ncd", while "ab\rcd" from carriage_return_restarts stays unchanged. compare with a count
    // of 2 at the last index compares a single character, so it cannot match there.
    std::string text;
    for (std::size_t i = 0; i < windowsText.size(); ++i) {
        if (windowsText.compare(i, 2, "\r\n") == 0) {
            // Skips the LF of the pair, so it is not copied again.
            ++i;
            text += '\n';
        } else {
            text += windowsText[i];
        }
    }
    return text;
#endif
}

// An empty fixture; each test gets its row through GetParam.
class FormatMessageFromString : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatMessageFromString, FormatsAndWrapsAsWindowsDoes)
{
    const FormatCase& row = GetParam();
    // Widened even for rows without a wide insert, using "" for a null first. The wide copy must
    // stay alive until the call has read it.
    WideString wide = Widen(row.first != nullptr ? row.first : "");
    char* result = nullptr;
    DWORD length = 0;
    // The arguments pushed must be exactly what the row's source consumes. Passing fewer or other
    // types than its %1 and %2 expect would make the call read past what was given.
    switch (row.inserts) {
    case Inserts::None: length = CallFormat(row.flags, row.source, &result); break;
    case Inserts::S: length = CallFormat(row.flags, row.source, &result, row.first); break;
    case Inserts::SS: length = CallFormat(row.flags, row.source, &result, row.first, row.second); break;
    case Inserts::WsS: length = CallFormat(row.flags, row.source, &result, wide.c_str(), row.second); break;
    case Inserts::WsU: length = CallFormat(row.flags, row.source, &result, wide.c_str(), row.number); break;
    case Inserts::U: length = CallFormat(row.flags, row.source, &result, row.number); break;
    }
    // A failing row must both return 0 and leave the output pointer null.
    if (row.expected == nullptr) {
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(result, nullptr);
    } else {
        // ASSERT stops the test before a null result would be turned into a std::string.
        ASSERT_NE(result, nullptr) << "error " << GetLastError();
        EXPECT_EQ(std::string(result), OnThisPlatform(row.expected));
        EXPECT_EQ(length, std::string(result).size());
    }
    LocalFree(result);
}

#ifdef _WIN32
const DWORD InvalidParameter = ERROR_INVALID_PARAMETER;
const DWORD NotEnoughMemory = ERROR_NOT_ENOUGH_MEMORY;
#else
const DWORD InvalidParameter = EINVAL;
const DWORD NotEnoughMemory = ENOMEM;
#endif

// A refused call leaves no stale pointer behind; a call with nowhere to put
// the buffer it would allocate says so.
TEST(FormatMessageRefused, LeavesTheOutputPointerNullAndSaysWhy)
{
    // The pointer is aimed at itself, a non-null value no allocation can return. Seeing null
    // afterwards therefore proves the call wrote null rather than leaving it alone.
    char* result = reinterpret_cast<char*>(&result);
    SetLastError(0);
    // The flags name neither a string nor the system as the source, so the call has nothing to
    // format and must fail with the invalid-parameter code.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER, "abc", 0, 0, reinterpret_cast<LPSTR>(&result), 0, nullptr),
              0u)
        << "neither from a string nor from the system";
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(GetLastError(), InvalidParameter);

    // The sentinel is reset, so the second refusal must null the pointer again on its own.
    result = reinterpret_cast<char*>(&result);
    // A trailing % fails even when inserts are ignored, matching trailing_percent_ignoring in the
    // table.
    EXPECT_EQ(CallFormat(FORMAT_MESSAGE_IGNORE_INSERTS, "100%", &result), 0u);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(GetLastError(), InvalidParameter);

    SetLastError(0);
    // With ALLOCATE_BUFFER and a null output pointer, there is nowhere to store the allocation;
    // the expected error is the out-of-memory code.
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, "abc", 0, 0, nullptr, 0, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), NotEnoughMemory);
}

#ifdef _WIN32
const DWORD MessageTooLong = ERROR_INSUFFICIENT_BUFFER;
#else
const DWORD MessageTooLong = ENOBUFS;
#endif

// A message of 32767 characters is made; one more, and the call fails,
// never cut short.
TEST(FormatMessageLimit, RefusesAMessagePastTheLongestNeverCutsIt)
{
    // 32767 is the longest message accepted, 32768 is one past it, and 70000 is far past it.
    for (std::size_t length : {std::size_t{32767}, std::size_t{32768}, std::size_t{70000}}) {
        SCOPED_TRACE(length);
        std::string text(length, 'a');
        char* result = nullptr;
        SetLastError(0);
        // A text of only 'a' with IGNORE_INSERTS and no width flows through unchanged, so the
        // length alone decides the outcome.
        DWORD made = CallFormat(FORMAT_MESSAGE_IGNORE_INSERTS, text.c_str(), &result);
        if (length <= 32767) {
            ASSERT_NE(result, nullptr) << "error " << GetLastError();
            EXPECT_EQ(made, length);
            EXPECT_EQ(std::string(result), text);
        } else {
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(GetLastError(), MessageTooLong);
        }
        LocalFree(result);
    }
}

// The size asked of an allocated buffer is its least size, up to 32767
// characters; a larger one is refused, whatever the message's length.
TEST(FormatMessageLimit, RefusesALeastSizePastTheLongest)
{
    // Exactly the longest message, to show the size limit does not depend on the message's own
    // length.
    const std::string longest(32767, 'a');
    struct Case {
        DWORD size;
        // A reference to short_ or longest, both of which live through the whole loop.
        const std::string& text;
        bool made;
    };
    const std::string short_ = "abc";
    // Sizes up to 32767 succeed for either text. Any size of 32768 or more fails, even for "abc".
    for (const Case& c :
         {Case{0, short_, true}, Case{100, short_, true}, Case{32767, short_, true}, Case{32767, longest, true},
          Case{32768, short_, false}, Case{32768, longest, false}, Case{70000, short_, false}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", message of " << c.text.size());
        char* result = reinterpret_cast<char*>(&result);
        SetLastError(0);
        // With ALLOCATE_BUFFER, the size argument is the least number of characters to allocate,
        // not a limit on the message.
        DWORD made =
            FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           c.text.c_str(), 0, 0, reinterpret_cast<LPSTR>(&result), c.size, nullptr);
        if (c.made) {
            ASSERT_NE(result, nullptr) << "error " << GetLastError();
            EXPECT_EQ(made, c.text.size());
            EXPECT_EQ(std::string(result), c.text);
        } else {
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(GetLastError(), InvalidParameter);
        }
        // Frees only what the call stored. The sentinel points at this stack variable and must
        // never reach LocalFree.
        if (result != reinterpret_cast<char*>(&result)) {
            LocalFree(result);
        }
    }
}

// Asked for both a string and the system's text, the call takes the string.
TEST(FormatMessageSources, TheStringWinsOverTheSystem)
{
    char* result = nullptr;
    // Both source flags are set; the message id passed would select the system text if the string
    // were not taken.
    DWORD made = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                "from the string", ErrorFileNotFound, 0, reinterpret_cast<LPSTR>(&result), 0, nullptr);
    ASSERT_NE(result, nullptr) << "error " << GetLastError();
    EXPECT_EQ(std::string(result), "from the string");
    // 15 is the length of "from the string" (4 + 1 + 3 + 1 + 6), so nothing of the system text was
    // appended.
    EXPECT_EQ(made, 15u);
    LocalFree(result);
}

// Each test is named from its row's name. The names must therefore be unique and use only letters,
// digits and underscores, as every row's name does.
INSTANTIATE_TEST_SUITE_P(Table, FormatMessageFromString, testing::ValuesIn(FormatCases),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

} // namespace
