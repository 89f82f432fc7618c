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
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD cb = 0;
        ::WriteFile(file, text, static_cast<DWORD>(strlen(text)), &cb, nullptr);
        ::CloseHandle(file);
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

    std::string raw = ReadFileBytes(PathOf(L"names.ini"));
    EXPECT_NE(std::string::npos, raw.find("[%5bBracketed%5d]")) << raw;
    EXPECT_NE(std::string::npos, raw.find("[50%25 off]")) << raw;
    EXPECT_NE(std::string::npos, raw.find("[tab%09here]")) << raw;
    EXPECT_NE(std::string::npos, raw.find("[two%0d%0alines]")) << raw;

    ini.DeleteSection(L"[Bracketed]");
    ini.GetSectionNames(listed);
    EXPECT_EQ(std::size(names) - 1, listed.size());
    EXPECT_EQ(L"missing", ini.GetString(L"[Bracketed]", L"AppFullname", L"missing"));
}

TEST_F(IniFileTest, EmptySectionNameEndsTheList)
{
    std::vector<std::wstring> names;
    IniFile::ParseSectionNameBlock(std::wstring(L"first\0\0after\0", 14), names);
    EXPECT_EQ(std::vector<std::wstring>{L"first"}, names);
    IniFile::ParseSectionNameBlock(std::wstring(L"a%5b\0b", 6), names); // no terminator after "b"
    EXPECT_EQ(std::vector<std::wstring>{L"a["}, names);
    IniFile::ParseSectionNameBlock(std::wstring(), names);
    EXPECT_TRUE(names.empty());

    IniFile ini(WriteRaw("[first]\r\nk=1\r\n[]\r\nk=2\r\n[after]\r\nk=3\r\n"));
    ini.GetSectionNames(names);
    if (names.size() == 2)
    {
        GTEST_SKIP() << "the profile functions here leave an empty section name out of the list (Wine)";
    }
    EXPECT_EQ(std::vector<std::wstring>{L"first"}, names);
}

TEST_F(IniFileTest, MissingFileReadsAsEmpty)
{
    IniFile ini(PathOf(L"no-such.ini"));
    std::vector<std::wstring> names{L"stale"};
    ini.GetSectionNames(names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(L"dflt", ini.GetString(L"s", L"k", L"dflt"));
    EXPECT_EQ(-7, ini.GetInt(L"s", L"k", -7));
    EXPECT_EQ(-7, ini.GetInt64(L"s", L"k", -7));
    EXPECT_EQ(L"dflt", ini.GetStringUtf8(L"s", L"k", L"dflt"));

    IniFile sectionless(WriteRaw("; only a comment\r\n"));
    sectionless.GetSectionNames(names);
    EXPECT_TRUE(names.empty());
}

// The first read takes 2048 characters; longer values, and lists of names,
// are read again with twice the room until they fit.
TEST_F(IniFileTest, LongValuesAndManyNamesComeBackWhole)
{
    IniFile ini(PathOf(L"long.ini"));
    for (size_t length : {2046u, 2047u, 2048u, 4095u, 4096u, 10000u})
    {
        SCOPED_TRACE(testing::Message() << length);
        std::wstring value(length, L'v');
        value[0] = L'<';
        value[length - 1] = L'>';
        ini.WriteString(L"s", L"k", value);
        EXPECT_EQ(value, ini.GetString(L"s", L"k", L""));
        EXPECT_EQ(value, ini.GetStringUtf8(L"s", L"k", L""));
    }

    // About 3 * 2048 characters of names: the list needs two regrowths.
    std::string text;
    std::vector<std::wstring> expected;
    for (int i = 0; i < 300; ++i)
    {
        std::string name = "section-number-" + std::to_string(i);
        text += "[" + name + "]\r\nk=1\r\n";
        expected.emplace_back(name.begin(), name.end());
    }
    std::vector<std::wstring> names;
    IniFile(WriteRaw(text.c_str())).GetSectionNames(names);
    EXPECT_EQ(expected, names);
}

TEST_F(IniFileTest, IntegersReadLikeTheRuntimeDoes)
{
    IniFile ini(WriteRaw("[n]\r\nhex=0x10\r\noct=010\r\ntail=12abc\r\nword=abc\r\nempty=\r\n"
                         "neg=-5\r\nbig=0x123456789\r\nspace=  42\r\n"));
    static const struct
    {
        const wchar_t* key;
        int expected;
    } cases[] = {
        {L"hex", 16}, {L"oct", 8}, {L"tail", 12}, {L"word", 0}, // no digit: 0, not the default
        {L"empty", 99}, {L"missing", 99}, {L"neg", -5}, {L"space", 42},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.key);
        EXPECT_EQ(c.expected, ini.GetInt(L"n", c.key, 99));
        EXPECT_EQ(c.expected, ini.GetInt64(L"n", c.key, 99));
    }
    EXPECT_EQ(0x123456789LL, ini.GetInt64(L"n", L"big", 0));
}

TEST_F(IniFileTest, WriteIntAndUtf8)
{
    IniFile ini(PathOf(L"w.ini"));
    for (int value : {0, 7, -7, 2147483647, -2147483647 - 1})
    {
        SCOPED_TRACE(value);
        ini.WriteInt(L"s", L"k", value);
        EXPECT_EQ(value, ini.GetInt(L"s", L"k", 1));
    }
    // UTF-8 bytes in the file decode to the wide text.
    IniFile utf8(WriteRaw("[s]\r\nname=gr\xC3\xBC\xC3\x9F" "e\r\n"));
    EXPECT_EQ(L"gr\u00FC\u00DFe", utf8.GetStringUtf8(L"s", L"name", L""));
    EXPECT_EQ(L"d\u00E9faut", utf8.GetStringUtf8(L"s", L"missing", L"d\u00E9faut"));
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
    const struct
    {
        const wchar_t* escaped;
        std::wstring name;
    } cases[] = {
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
    EXPECT_EQ(L"%00", EscapeSectionName(std::wstring(1, L'\0')));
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
