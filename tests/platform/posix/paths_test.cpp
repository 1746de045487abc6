/*
 * Tests TemporaryName, which makes a hidden name: a dot, a prefix of the given name, ".repath-"
 * and six more characters, within a 256-byte buffer. The parameterised cases place the cut inside
 * UTF-8 sequences of one to four bytes. WholeUtf8 checks that the result splits none of them and
 * that the prefix loses at most one sequence. A separate case gives invalid bytes, which are
 * expected to be cut at exactly 200 bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/posix/paths.h"

namespace {

// Whether bytes are whole UTF-8 sequences.
bool WholeUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        // The sequence length is read from the lead byte; for example, 0xE0 >> 4 == 14 gives 3. A
        // continuation byte or a byte from 0xF8 up gives 0 and fails. Only the byte pattern is
        // checked, not whether the encoding is overlong.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string Repeat(const std::string& piece, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += piece;
    }
    return all;
}

struct NameCase {
    const char* what;
    std::string name;
};

// Names long enough to be cut, with the cut falling inside a sequence of
// 2, 3 and 4 bytes; the temporary name is ".<name cut>.repath-XXXXXX".
const NameCase NameCases[] = {
    {"short", "photo.jpg"},
    {"ascii, 255 bytes", std::string(255, 'a')},
    {"2-byte letters, cut inside one", "a" + Repeat("\xC3\xA9", 127)},
    {"3-byte letters, cut inside one", Repeat("\xE6\x97\xA5", 85)},
    {"3-byte letters, cut after the first byte", "a" + Repeat("\xE6\x97\xA5", 84)},
    {"4-byte letters, cut inside one", Repeat("\xF0\x9F\x93\xB7", 63)},
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.what;
}

class TemporaryNames : public testing::TestWithParam<NameCase> {};

TEST_P(TemporaryNames, KeepWholeSequencesAndFitAName)
{
    const std::string& name = GetParam().name;
    char temporary[256];
    TemporaryName(name.c_str(), temporary, sizeof temporary);
    std::string made = temporary;
    const std::string suffix = ".repath-";
    ASSERT_GE(made.size(), 1 + suffix.size() + 6);
    EXPECT_LE(made.size(), 255u) << "longer than a name may be";
    EXPECT_EQ(made[0], '.');
    // kept is what lies between the leading dot and the eight-byte ".repath-" plus its six
    // characters, so its size is made.size() - 1 - 8 - 6.
    std::string kept = made.substr(1, made.size() - 1 - suffix.size() - 6);
    EXPECT_EQ(made.substr(made.size() - suffix.size() - 6, suffix.size()), suffix);
    EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << "not the start of the name";
    EXPECT_TRUE(WholeUtf8(made)) << "a letter cut in two: " << made;
    // Every letter but the one the cut would split is kept.
    EXPECT_GE(kept.size() + 4, std::min<std::size_t>(name.size(), 200));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TemporaryNames, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             // Test names may hold only letters, digits and underscores, so each
                             // other character of the description becomes '_'.
                             std::string name;
                             for (const char* c = info.param.what; *c != 0; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Bytes that are no UTF-8 at all are names too on Linux: cut as bytes.
TEST(TemporaryNamesOfBytes, AreCutAsBytes)
{
    std::string name(255, '\xFF');
    char temporary[256];
    TemporaryName(name.c_str(), temporary, sizeof temporary);
    // 1 + 200 + 8 + 6 = 215: the dot, 200 bytes of the name, ".repath-" and six characters.
    EXPECT_EQ(std::strlen(temporary), 1 + 200 + 8 + 6u);
}

} // namespace
