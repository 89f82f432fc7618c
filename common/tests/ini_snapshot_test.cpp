// IniSnapshot against the profile functions: hand-written files for the
// rules one by one, then thousands of generated application lists, each
// matched for a set of executables through IniSnapshot (what
// DetermineBindType uses) and through IniFile (a profile-function call per
// key), with the same answers required for every file and executable.
#include "common/app_list_match.h"
#include "common/ini_text.h"
#include "tests/support/ini_file.h"
#include "common/ini_snapshot.h"
#include "common/text_conversion.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Builds a UTF-16 file image: the byte order mark, then each wchar_t split into its low and high
// byte, low first unless isBigEndian is set. For example, L"A" gives FF FE 41 00, or FE FF 00 41
// in big-endian order.
std::string Utf16Le(const std::wstring& text, bool isBigEndian = false)
{
    std::string bytes = isBigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : text)
    {
        const char low = static_cast<char>(c & 0xFF);
        const char high = static_cast<char>((c >> 8) & 0xFF);
        bytes += isBigEndian ? high : low;
        bytes += isBigEndian ? low : high;
    }
    return bytes;
}

// The same reads, one way and the other.
struct Reads
{
    // Section names in the order the reader lists them, with duplicates kept, so a difference in
    // either order or count fails the comparison.
    std::vector<std::wstring> names;
    std::vector<std::wstring> values; // Active, AppFullname, PathFuzzyLevel, ForceWSPBind of each name
};

// Works with any type that has GetSectionNames and GetString, so one walk serves IniFile,
// ProfileReadsOnce and IniSnapshot. Each listed name is asked for the four keys with an empty
// default, so a missing key and an empty value read alike. A name listed twice is asked twice.
template <typename Store>
Reads ReadAll(const Store& store)
{
    Reads reads;
    store.GetSectionNames(reads.names);
    for (const std::wstring& name : reads.names)
    {
        for (const wchar_t* key : {L"Active", L"AppFullname", L"PathFuzzyLevel", L"ForceWSPBind"})
        {
            reads.values.push_back(store.GetString(name, key, std::wstring()));
        }
    }
    return reads;
}

// Both readers give the same names and values for the file.
template <typename Profile>
void ExpectSameReads(const Profile& profile, const IniSnapshot& snapshot)
{
    // Names and values are compared apart so a failure shows which one differs. The values only
    // line up because both walks ask the same four keys per listed name.
    const Reads byProfile = ReadAll(profile);
    const Reads bySnapshot = ReadAll(snapshot);
    EXPECT_EQ(byProfile.names, bySnapshot.names);
    EXPECT_EQ(byProfile.values, bySnapshot.values);
}

// IniFile with each read made once: the generated lists are matched for
// several executables, and the profile functions read the whole file for
// every key.
class ProfileReadsOnce
{
public:
    explicit ProfileReadsOnce(const std::wstring& path) : m_file(path) {}

    // The first call asks the file and keeps the list. Later calls copy the kept list, so however
    // many callers ask, the names are read once per object.
    void GetSectionNames(std::vector<std::wstring>& names) const
    {
        if (!m_hasNames)
        {
            m_file.GetSectionNames(m_names);
            m_hasNames = true;
        }
        names = m_names;
    }
    // Answers are kept per (section, key) pair. The kept value is the one read with the first
    // call's default, so a later call for the same pair gets that value whatever default it
    // passes.
    std::wstring GetString(const std::wstring& section, const std::wstring& key, const std::wstring& def) const
    {
        auto found = m_strings.find({section, key});
        if (found == m_strings.end())
        {
            found = m_strings.emplace(std::make_pair(section, key), m_file.GetString(section, key, def)).first;
        }
        return found->second;
    }
    // Derived from the cached text rather than from a separate integer read: the string is fetched
    // with an empty default, and the text and def are handed to ProfileTextToInt.
    int GetInt(const std::wstring& section, const std::wstring& key, int def) const
    {
        return ProfileTextToInt(GetString(section, key, std::wstring()), def);
    }

private:
    IniFile m_file;
    // The caches are mutable because the object is used through const references, and the const
    // read methods fill them.
    mutable bool m_hasNames = false;
    mutable std::vector<std::wstring> m_names;
    mutable std::map<std::pair<std::wstring, std::wstring>, std::wstring> m_strings;
};

// Each rule on its own, as the profile functions read it; both readers are
// asked, and both must give these answers.
TEST(IniSnapshot, ReadsAsTheProfileFunctionsRead)
{
    ScratchFolder folder;
    // Each case is one file text, one lookup (section, key) with its expected value, and the full
    // section-name list both readers must give.
    static const struct
    {
        const char* name;
        std::wstring text;
        const wchar_t* section;
        const wchar_t* key;
        // Empty where the key must read as missing, since GetString is always asked with an empty
        // default.
        const wchar_t* expected;
        // An empty list means the file has no header either reader accepts as a section.
        std::vector<std::wstring> names;
    } cases[] = {
        {"blanks around names and values", L"  [ App ]  \r\n\t Active \t=\t 1 \x1a\r\n", L"App", L"Active", L"1",
         {L"App"}},
        {"case of A to Z only", L"[APP]\r\nACTIVE=1\r\n", L"app", L"active", L"1", {L"APP"}},
        {"other letters keep their case", L"[\u00c4pp]\r\nk=1\r\n", L"\u00e4pp", L"k", L"", {L"\u00c4pp"}},
        {"quotes", L"[a]\r\nk=\"C:\\x y\\z.exe\"\r\n", L"a", L"k", L"C:\\x y\\z.exe", {L"a"}},
        {"single quotes", L"[a]\r\nk='1'\r\n", L"a", L"k", L"1", {L"a"}},
        {"one quote is no pair", L"[a]\r\nk=\"\r\n", L"a", L"k", L"\"", {L"a"}},
        {"first section of a name answers", L"[a]\r\nx=1\r\n[A]\r\nk=2\r\n", L"a", L"k", L"", {L"a", L"A"}},
        {"first key of a name answers", L"[a]\r\nk=1\r\nK=2\r\n", L"a", L"k", L"1", {L"a"}},
        {"a name without value reads as missing", L"[a]\r\nk\r\nk=2\r\n", L"a", L"k", L"", {L"a"}},
        {"value holds further equals signs", L"[a]\r\nk==2\r\n", L"a", L"k", L"=2", {L"a"}},
        // Listed as "a]b", which escapes to "a%5db" when asked for: its keys
        // are out of reach.
        {"a section name ends at the last bracket", L"[a]b]c\r\nk=1\r\n", L"a]b", L"k", L"", {L"a]b"}},
        {"an unclosed bracket is a key", L"[a\r\nk=1\r\n", L"a", L"k", L"", {}},
        {"CR alone ends a line", L"[a]\rk=1\r[b]\rk=2\r", L"b", L"k", L"2", {L"a", L"b"}},
        {"keys before any section", L"k=1\r\n[a]\r\n", L" ", L"k", L"1", {L"a"}},
        {"a comment is a key of its own", L"[a]\r\n;k=1\r\nk=2\r\n", L"a", L"k", L"2", {L"a"}},
        {"escaped names are listed unescaped", L"[b%5bx%5d]\r\nk=1\r\n", L"b[x]", L"k", L"1", {L"b[x]"}},
        {"a hand-written %41 leads to another section", L"[%41]\r\nk=1\r\n[A]\r\nk=2\r\n", L"A", L"k", L"2",
         {L"A", L"A"}},
        {"blanks other than ASCII are text", L"[a]\r\n\u00a0k=1\r\n", L"a", L"k", L"", {L"a"}},
    };
    // Gives each case a file of its own: rule0.ini, rule1.ini and so on.
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring path = folder.Path() + L"rule" + std::to_wstring(n++) + L".ini";
        // Written as UTF-16 with a byte order mark, so names such as Ä reach both readers without
        // depending on the ANSI code page.
        ASSERT_TRUE(WriteFileBytes(path, Utf16Le(c.text)));
        // The profile-function reader is asked first, then the snapshot; each is a fresh object
        // built after the file was written.
        for (bool isSnapshot : {false, true})
        {
            SCOPED_TRACE(isSnapshot ? "snapshot" : "profile functions");
            std::vector<std::wstring> names;
            // Generic lambda so it takes either reader type. It fills names as a side effect and
            // returns the looked-up value.
            const auto read = [&](const auto& list) {
                list.GetSectionNames(names);
                return list.GetString(c.section, c.key, std::wstring());
            };
            const std::wstring value = isSnapshot ? read(IniSnapshot(path)) : read(IniFile(path));
            EXPECT_EQ(c.expected, value);
            EXPECT_EQ(c.names, names);
        }
    }

    // A section without a name ends the list, as it ends Windows' block of
    // names (Wine's profile functions leave it out instead, so the snapshot
    // is asked alone).
    const std::wstring path = folder.Path() + L"empty-name.ini";
    // Plain ASCII bytes without a byte order mark. The expected list stops at first, so neither
    // the nameless section nor [after] may be listed.
    ASSERT_TRUE(WriteFileBytes(path, "[first]\r\nk=1\r\n[]\r\nk=2\r\n[after]\r\nk=3\r\n"));
    std::vector<std::wstring> names;
    IniSnapshot(path).GetSectionNames(names);
    EXPECT_EQ(std::vector<std::wstring>{L"first"}, names);
}

TEST(IniSnapshot, EncodingsLongLinesAndUnreadableFiles)
{
    ScratchFolder folder;
    // One value is 70000 characters long, so a reader that stops at a fixed line length would hand
    // back fewer characters than the check at the bottom expects.
    const std::wstring text =
        L"[App]\r\nAppFullname=C:\\\u00c4pps\\t.exe\r\nLong=" + std::wstring(70000, L'x') + L"\r\n";
    // The empty entry is a zero-byte file, which must give no names from either reader.
    const struct { const char* name; std::string bytes; } files[] = {
        {"ANSI", EncodeCodePage(CP_ACP, text)},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + EncodeCodePage(CP_UTF8, text)},
        {"UTF-16 LE", Utf16Le(text)},
        {"UTF-16 BE", Utf16Le(text, true)},
        {"empty", std::string()},
    };
    int n = 0;
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.name);
        const std::wstring path = folder.Path() + L"enc" + std::to_wstring(n++) + L".ini";
        ASSERT_TRUE(WriteFileBytes(path, f.bytes));
        ExpectSameReads(IniFile(path), IniSnapshot(path));
        // The empty file has no sections to ask. Every other encoding must give back the path with
        // its Ä and all 70000 characters of Long.
        if (!f.bytes.empty())
        {
            IniSnapshot list(path);
            EXPECT_EQ(L"C:\\\u00c4pps\\t.exe", list.GetString(L"App", L"AppFullname", std::wstring()));
            EXPECT_EQ(70000u, list.GetString(L"App", L"Long", std::wstring()).size());
        }
    }

    // Missing, and held by a writer that shares nothing: empty both ways.
    const std::wstring missing = folder.Path() + L"missing.ini";
    ExpectSameReads(IniFile(missing), IniSnapshot(missing));
    const std::wstring locked = folder.Path() + L"locked.ini";
    ASSERT_TRUE(WriteFileBytes(locked, Utf16Le(L"[App]\r\nActive=1\r\n")));
    // Share mode 0 makes any other open of the file fail while holder stays open, so both readers
    // meet an unreadable file.
    HANDLE holder = ::CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    std::vector<std::wstring> names;
    IniSnapshot(locked).GetSectionNames(names);
    // An unreadable file gives no sections, like a missing one.
    EXPECT_TRUE(names.empty());
    ExpectSameReads(IniFile(locked), IniSnapshot(locked));
    ::CloseHandle(holder);
}

// --- The generated lists --------------------------------------------------

const wchar_t* const kExecutables[] = {
    L"C:\\Apps\\Browser\\browser.exe",
    L"c:\\apps\\browser\\plugins\\plugin.exe",
    L"C:\\Program Files\\Vendor\\App\\app.exe",
    L"C:\\Program Files (x86)\\Vendor\\Other\\other.exe",
    L"D:\\Games\\Studio\\Game\\bin\\game.exe",
    L"C:\\Users\\ann\\AppData\\Roaming\\Chat\\chat.exe",
    L"C:\\\u00c4pps\\Tool\\tool.exe",
    L"C:\\Windows\\System32\\svchost.exe",
};

// Entry draws only the first ten with Pick(0, 9). The UNC, short, relative and empty names reach a
// list only through Line.
const wchar_t* const kFullnames[] = {
    L"C:\\Apps\\Browser\\browser.exe",
    L"C:\\APPS\\BROWSER\\PLUGINS\\x.exe",
    L"C:\\Program Files\\Vendor\\App\\app.exe",
    L"C:\\Program Files\\loose.exe",
    L"C:\\Program Files (x86)\\Vendor\\App\\a.exe",
    L"D:\\Games\\Studio\\Game\\bin\\game.exe",
    L"C:\\Users\\ann\\AppData\\Roaming\\Chat\\chat.exe",
    L"C:\\\u00c4pps\\Tool\\tool.exe",
    L"C:\\\u00e4pps\\Tool\\tool.exe",
    L"C:\\Windows\\System32\\svchost.exe",
    L"\\\\server\\share\\a.exe",
    L"C:\\a",
    L"relative\\a.exe",
    L"",
};

// Includes escaped forms, a bracket and case variants, so generated lists meet the same escaping
// and case rules as the hand-written cases.
const wchar_t* const kSectionNames[] = {
    L"Browser", L"browser", L"BROWSER", L"Tool X", L"Game", L"%41pp", L"App", L"b%5bx%5d", L"a]b", L"Chat",
    L"%25", L"%20Lead", L"\u00c4pp", L"\u00e4pp", L"Svc", L"x%0ay",
};

// Empty appears three times out of eight, so most picks add no blank.
const wchar_t* const kBlanks[] = {L"", L"", L"", L" ", L"\t", L"  ", L"\x1a", L" \t "};
// CR LF is three of the seven choices; the rest vary the line end.
const wchar_t* const kLineEnds[] = {L"\r\n", L"\r\n", L"\r\n", L"\n", L"\r", L"\r\n\r\n", L"\n\r"};
// Besides the plain numbers, holds hex, octal-looking, partly numeric, empty, blank-led and
// commented forms, to vary how the text turns into numbers.
const wchar_t* const kNumbers[] = {L"1",   L"0",   L"2", L"5",  L"-1", L"0x10", L"010",
                                   L"12abc", L"abc", L"",  L" 1", L"99", L"3 ; comment"};
// Case variants of the looked-up keys, one key that nothing looks up, and a key written as a
// comment.
const wchar_t* const kKeys[] = {L"Active",      L"active",         L"ACTIVE",         L"AppFullname",
                                L"appfullname", L"PathFuzzyLevel", L"pathfuzzylevel", L"ForceWSPBind",
                                L"UseAsyncMode", L";Active",       L"Other"};

// Builds one random list per seed from the tables above. With one build, the same seed gives the
// same bytes, so a failing seed named in the trace can be replayed.
class ListGenerator
{
public:
    explicit ListGenerator(unsigned seed) : m_random(seed) {}

    // From 2 to 25 pieces, each an Entry (45 in 100) or a single line with its end. The encoding
    // is one of ten picks: UTF-16 LE, UTF-16 BE and UTF-8 with mark once each, and the ANSI code
    // page the other seven.
    std::string Next()
    {
        std::wstring text;
        const int pieces = Pick(2, 25);
        for (int i = 0; i < pieces; ++i)
        {
            text += Chance(45) ? Entry() : Line() + LineEnd();
        }
        const int encoding = Pick(0, 9);
        return encoding == 0   ? Utf16Le(text)
               : encoding == 1 ? Utf16Le(text, true)
               : encoding == 2 ? "\xEF\xBB\xBF" + EncodeCodePage(CP_UTF8, text)
                               : EncodeCodePage(CP_ACP, text);
    }

private:
    // Both bounds are inclusive: Pick(0, 9) gives one of ten values.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    // Chance(45) is true for the 45 values 0 to 44 out of 0 to 99.
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    template <size_t N>
    std::wstring OneOf(const wchar_t* const (&items)[N])
    {
        return items[Pick(0, static_cast<int>(N) - 1)];
    }

    std::wstring Blanks() { return OneOf(kBlanks); }
    std::wstring LineEnd() { return Blanks() + OneOf(kLineEnds); }

    std::wstring Value()
    {
        // One in ten values is double-quoted, one in ten single-quoted, and the other eight are
        // bare.
        const int quotes = Pick(0, 9);
        return quotes == 0   ? L"\"" + OneOf(kNumbers) + L"\""
               : quotes == 1 ? L"'" + OneOf(kNumbers) + L"'"
                             : OneOf(kNumbers);
    }

    // A section as the VPN client writes one, with blanks and case varied.
    std::wstring Entry()
    {
        std::wstring entry = Blanks() + L"[" + OneOf(kSectionNames) + L"]" + LineEnd();
        // Active is 1 in 80 of 100 entries; otherwise any value from Value(), quoted or not.
        entry += Blanks() + L"Active" + Blanks() + L"=" + Blanks() + (Chance(80) ? L"1" : Value()) + LineEnd();
        entry += L"AppFullname=" + std::wstring(kFullnames[Pick(0, 9)]) + LineEnd();
        if (Chance(60))
        {
            // Added to 60 of 100 entries, with a level from 0 to 6.
            entry += L"PathFuzzyLevel=" + std::to_wstring(Pick(0, 6)) + LineEnd();
        }
        if (Chance(30))
        {
            // In 30 of 100 entries, one more random line follows inside the section.
            entry += Line() + LineEnd();
        }
        return entry;
    }

    std::wstring Line()
    {
        // Kinds by range: 0 to 17 a section header, 18 to 44 an AppFullname line, 45 to 89 another
        // key, and 90 to 99 an odd line.
        const int kind = Pick(0, 99);
        if (kind < 18)
        {
            // A section header, now and then never closed or with text behind it.
            const std::wstring name = OneOf(kSectionNames);
            // Form 0 leaves the bracket open, form 1 puts text after it, and the other ten forms
            // are a normal header with blanks.
            const int form = Pick(0, 11);
            return form == 0   ? Blanks() + L"[" + name
                   : form == 1 ? L"[" + name + L"]" + Blanks() + L"; trailing text"
                               : Blanks() + L"[" + Blanks() + name + Blanks() + L"]";
        }
        if (kind < 45)
        {
            std::wstring fullname = OneOf(kFullnames);
            if (Chance(10))
            {
                fullname = L"\"" + fullname + L"\"";
            }
            // In 3 of 100 lines the name gets 1000 to 5000 extra characters, so long values also
            // come up in generated lists.
            if (Chance(3))
            {
                fullname += std::wstring(static_cast<size_t>(Pick(1000, 5000)), L'x');
            }
            return Blanks() + (Chance(80) ? L"AppFullname" : L"appfullname") + Blanks() + L"=" + Blanks() + fullname;
        }
        if (kind < 90)
        {
            return Blanks() + OneOf(kKeys) + Blanks() + L"=" + Blanks() + Value();
        }
        // Odd lines: a bare key, a value without a key, a commented key, or text with no equals
        // sign, one of four each.
        const int odd = Pick(0, 3);
        return odd == 0   ? OneOf(kKeys) // a name without a value
               : odd == 1 ? L"=" + Value()
               : odd == 2 ? L"; " + OneOf(kKeys) + L"=1"
                          : L"garbage line without equals";
    }

    std::mt19937 m_random;
};

// Four blocks of 1000 give 4000 lists, each matched for all eight executables.
constexpr int kListsPerBlock = 1000;

// A block of seeds per test case, so that each stays well inside its time
// and the blocks run side by side.
class GeneratedListsTest : public testing::TestWithParam<int>
{
protected:
    ScratchFolder m_folder;
};

TEST_P(GeneratedListsTest, MatchAsThroughTheProfileFunctions)
{
    // Block 0 uses seeds 1 to 1000, block 1 uses 1001 to 2000, and so on, so no seed repeats
    // across blocks.
    const unsigned firstSeed = 1 + static_cast<unsigned>(GetParam() * kListsPerBlock);
    int compared = 0;
    int selected = 0;
    for (int i = 0; i < kListsPerBlock; ++i)
    {
        const unsigned seed = firstSeed + static_cast<unsigned>(i);
        // A file name of its own for each list: the profile functions keep
        // recently read files, and may not see a quick rewrite of one.
        const std::wstring path = m_folder.Path() + L"list" + std::to_wstring(seed) + L".ini";
        ListGenerator generator(seed);
        const std::string bytes = generator.Next();
        ASSERT_TRUE(WriteFileBytes(path, bytes));

        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const ProfileReadsOnce profile(path);
        const IniSnapshot snapshot(path);
        // Reads are compared before matching, so a difference in plain reads is reported with its
        // seed before any match difference.
        ExpectSameReads(profile, snapshot);
        for (const wchar_t* executable : kExecutables)
        {
            // The same MatchApplication call on either reader. The ProfileReadsOnce caches mean
            // the eight executables do not reread the file for each key.
            const std::wstring byProfile = MatchApplication(profile, executable);
            const std::wstring bySnapshot = MatchApplication(snapshot, executable);
            EXPECT_EQ(byProfile, bySnapshot) << executable;
            ++compared;
            // Counts the non-empty answers, used below to show the generated lists do select
            // something.
            selected += bySnapshot.empty() ? 0 : 1;
        }
        ::DeleteFileW(path.c_str());
        // Stops the block at the first seed with a failure, so the trace names that one seed.
        if (::testing::Test::HasFailure())
        {
            return; // the first list that differs is enough
        }
    }
    // With 1000 lists and eight executables, compared is 8000, so more than 400 answers must be
    // non-empty. Without this, lists that never match would pass with empty answers on both sides.
    EXPECT_GT(selected, compared / 20) << "the lists select some of the executables";
}

// Blocks 0 to 3, one test case each.
INSTANTIATE_TEST_SUITE_P(Blocks, GeneratedListsTest, testing::Range(0, 4));

} // namespace
