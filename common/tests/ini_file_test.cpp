#include "common/ini_text.h"
#include "tests/support/ini_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <string>
#include <vector>

namespace
{

class IniFileTest : public testing::Test
{
protected:
    std::wstring PathOf(const wchar_t* name) const { return m_folder.Path() + name; }

    // Writes the file byte for byte (UTF-16 text would need a BOM; these are ASCII).
    std::wstring WriteRaw(const char* text)
    {
        std::wstring path = PathOf(L"raw.ini");
        EXPECT_TRUE(WriteFileBytes(path, text));
        return path;
    }

    ScratchFolder m_folder;
};

TEST_F(IniFileTest, SectionNamesRoundTripThroughTheFile)
{
    IniFile ini(PathOf(L"names.ini"));
    static const wchar_t* const names[] = {
        L"Plain", L"[Bracketed]", L"50% off", L"tab\there", L"two\r\nlines", L"%25 literal", L"a]b[c",
    };
    for (size_t i = 0; i < std::size(names); ++i)
    {
        ini.WriteString(names[i], L"AppFullname", L"value " + std::to_wstring(i));
    }

    std::vector<std::wstring> listed{L"stale"};
    ini.GetSectionNames(listed);
    ASSERT_EQ(std::size(names), listed.size());
    for (size_t i = 0; i < listed.size(); ++i)
    {
        SCOPED_TRACE(testing::Message() << i);
        EXPECT_EQ(names[i], listed[i]);
        EXPECT_EQ(L"value " + std::to_wstring(i), ini.GetString(listed[i], L"AppFullname", L"missing"));
    }
}

TEST_F(IniFileTest, IntegersReadLikeTheRuntimeDoes)
{
    IniFile ini(WriteRaw("[n]\r\nhex=0x10\r\noct=010\r\ntail=12abc\r\nword=abc\r\nempty=\r\n"
                         "neg=-5\r\nspace=  42\r\n"));
    static const struct { const wchar_t* key; int expected; } cases[] = {
        {L"hex", 16}, {L"oct", 8}, {L"tail", 12}, {L"word", 0}, // no digit: 0, not the default
        {L"empty", 99}, {L"missing", 99}, {L"neg", -5}, {L"space", 42},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.key);
        EXPECT_EQ(c.expected, ini.GetInt(L"n", c.key, 99));
    }
}

TEST(IniEscape, EscapesExactlyTheSixCharacters)
{
    EXPECT_EQ(L"%09%0a%0d%5b%5d%25", EscapeSectionName(L"\t\n\r[]%"));
    EXPECT_EQ(L"a b=c;d\"\u00E9", EscapeSectionName(L"a b=c;d\"\u00E9"));
    EXPECT_EQ(L"", EscapeSectionName(L""));
}

TEST(IniEscape, UnescapesForeignText)
{
    using namespace std::string_literals;
    const struct { const wchar_t* escaped; std::wstring name; } cases[] = {
        {L"%41", L"A"},
        {L"%4a%4A", L"JJ"},          // both letter cases
        {L"%", L"%"},                // nothing behind the sign
        {L"a%4", L"a%4"},            // only one character behind it
        {L"%zz", L"\0"s},            // no digit decodes as 0
        {L"%4z", L"\x04"},           // the number ends at the first non-digit
        {L"%00x", L"\0x"s},
        {L"%%41", L"\0"
                  L"1"s},            // "%%4" decodes first
        {L"100%", L"100%"},
        {L"%25%", L"%%"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.escaped);
        EXPECT_EQ(c.name, UnescapeSectionName(c.escaped));
    }
}

// A name holding a NUL (only a foreign "%00" makes one) goes back to its own
// section: the NUL is escaped again instead of cutting the name short.
TEST_F(IniFileTest, DecodedNulLeadsBackToItsOwnSection)
{
    IniFile ini(WriteRaw("[a]\r\nkey=plain\r\n[a%00]\r\nkey=with nul\r\n"));
    std::vector<std::wstring> names;
    ini.GetSectionNames(names);
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(std::wstring(L"a\0", 2), names[1]);
    EXPECT_EQ(L"with nul", ini.GetString(names[1], L"key", L""));
}

// Built with bounds-checked strings (_GLIBCXX_ASSERTIONS): an index past the
// text aborts the test program.
TEST(IniEscape, RoundTripAndRandomInput)
{
    std::mt19937 random(20261209);
    static const wchar_t alphabet[] = L"%[]\t\r\nAaz09fF;= \u00E9\u4E2D";
    const size_t alphabetSize = std::size(alphabet) - 1;
    for (int round = 0; round < 20000; ++round)
    {
        std::wstring text(random() % 12, L' ');
        for (wchar_t& c : text)
        {
            c = alphabet[random() % alphabetSize];
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_EQ(text, UnescapeSectionName(EscapeSectionName(text)));
        std::wstring decoded = UnescapeSectionName(text);
        ASSERT_LE(decoded.size(), text.size());
        ASSERT_EQ(decoded, UnescapeSectionName(EscapeSectionName(decoded)));
    }
}

} // namespace
