/*
 * Tests how DetermineBindTypeFromList picks a section of an application list for an executable
 * path, and that DetermineBindType reads the machine-wide product list afresh on each call. Each
 * scenario writes its list with WriteList, or leaves the file absent, then checks the section
 * chosen for each path in its cases, an empty name meaning none. The scenarios cover the folder
 * prefix, widening by PathFuzzyLevel, the folders it never widens into, tie breaking, skipped
 * entries and case folding.
 */
#include "common/app_list.h"
#include "tests/support/ini_file.h"
#include "common/product_paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace
{

// One section to write; the section name goes in as it stands, so names with brackets or percent
// signs check that they come back unescaped.
struct Entry
{
    const wchar_t* section;
    const wchar_t* appFullname;
    const wchar_t* active;    // nullptr: key missing
    const wchar_t* fuzzyLevel; // nullptr: key missing
};

// Starts from a deleted file so that no section of an earlier list survives into this one; a null
// field leaves its key out, which is how missing AppFullname, Active or PathFuzzyLevel keys are
// tested.
void WriteList(const std::wstring& path, const std::vector<Entry>& entries)
{
    ::DeleteFileW(path.c_str());
    IniFile list(path);
    for (const Entry& e : entries)
    {
        if (e.appFullname != nullptr)
        {
            list.WriteString(e.section, L"AppFullname", e.appFullname);
        }
        if (e.active != nullptr)
        {
            list.WriteString(e.section, L"Active", e.active);
        }
        if (e.fuzzyLevel != nullptr)
        {
            list.WriteString(e.section, L"PathFuzzyLevel", e.fuzzyLevel);
        }
    }
}

struct Case
{
    const wchar_t* exe;
    const wchar_t* section; // expected bind type, L"" for none
};

// Each list written, then the bind type of each executable read from it.
TEST(AppList, SelectsTheSectionWhoseFolderHoldsTheExecutable)
{
    // The list here lives in a scratch folder, apart from the product list that the second test
    // writes.
    ScratchFolder folder;
    const std::wstring path = folder.Path() + L"applist.ini";
    // The entry's folder is E:\Games\Studio\Game\bin: level 1 widens the prefix to ...\Game, level
    // 2 (written 0x2 below) to ...\Studio, and 99 stops at E:\Games, one folder short of the drive
    // root; a negative level keeps bin itself.
    const wchar_t kGame[] = L"E:\\Games\\Studio\\Game\\bin\\game.exe";
    // In the tie scenario Inner and InnerTwin share the prefix C:\Suite\Module\, so Inner, written
    // first, keeps the tie, while C:\Suite\x.exe falls back to the shorter Outer.
    const struct
    {
        const char* name;
        std::vector<Entry> list; // empty: no list file
        std::vector<Case> cases;
    } scenarios[] = {
        {"the executable's folder and below",
         {{L"Tool", L"C:\\Apps\\Vendor\\Tool\\tool.exe", L"1", nullptr}},
         {
             {L"C:\\Apps\\Vendor\\Tool\\tool.exe", L"Tool"},
             {L"C:\\Apps\\Vendor\\Tool\\other.exe", L"Tool"},  // any program in the folder
             {L"c:\\apps\\vendor\\tool\\sub\\x.exe", L"Tool"}, // below it, case ignored
             {L"C:\\APPS\\VENDOR\\TOOL\\X.EXE", L"Tool"},
             {L"C:\\Apps\\Vendor\\Toolbox\\t.exe", L""},       // a prefix ends at a backslash
             {L"C:\\Apps\\Vendor\\x.exe", L""},                // the parent is not included at level 0
             {L"D:\\Apps\\Vendor\\Tool\\tool.exe", L""},       // another drive
             {L"C:\\Apps\\Vendor\\Tool", L""},                 // shorter than the prefix
             {L"", L""},
         }},
        {"fuzzy level 1: the parent folder",
         {{L"Game", kGame, L"1", L"1"}},
         {
             {L"E:\\Games\\Studio\\Game\\launcher.exe", L"Game"},
             {L"E:\\Games\\Studio\\Game\\data\\helper.exe", L"Game"},
             {L"E:\\Games\\Studio\\other.exe", L""},
         }},
        {"fuzzy level 0x2",
         {{L"Game", kGame, L"1", L"0x2"}},
         {{L"E:\\Games\\Studio\\other.exe", L"Game"}, {L"E:\\Games\\x.exe", L""}}},
        {"fuzzy level 99: never up to the drive root",
         {{L"Game", kGame, L"1", L"99"}},
         {{L"E:\\Games\\x.exe", L"Game"}, {L"E:\\x.exe", L""}, {L"E:\\Other\\x.exe", L""}}},
        {"negative fuzzy level: the executable's own folder",
         {{L"Game", kGame, L"1", L"-3"}},
         {{L"E:\\Games\\Studio\\Game\\x.exe", L""}, {L"E:\\Games\\Studio\\Game\\bin\\x.exe", L"Game"}}},
        {"never widened to protected folders",
         {
             {L"Browser", L"D:\\Program Files\\Browser\\browser.exe", L"1", L"5"},
             {L"Win", L"c:\\windows\\system32\\tool\\t.exe", L"1", L"5"},
         },
         {
             {L"D:\\Program Files\\Browser\\plugin\\p.exe", L"Browser"},
             {L"D:\\Program Files\\Other\\o.exe", L""},         // stops before Program Files
             {L"C:\\Program Files\\Browser\\browser.exe", L""}, // the entry's own drive only
             {L"C:\\WINDOWS\\system32\\x.exe", L"Win"},          // widened up to system32, not further
             {L"C:\\WINDOWS\\x.exe", L""},
         }},
        {"the protected folders by their Windows Vista and 7 names",
         {
             {L"Tool", L"C:\\Program Files (x86)\\Vendor\\App\\app.exe", L"1", L"2"},
             {L"Roaming", L"C:\\Users\\ann\\AppData\\Roaming\\Chat\\chat.exe", L"1", L"9"},
             {L"Shared", L"C:\\ProgramData\\Vendor\\Updater\\up.exe", L"1", L"5"},
         },
         {
             {L"C:\\Program Files (x86)\\Vendor\\Other\\o.exe", L"Tool"},
             {L"C:\\Program Files (x86)\\Another Vendor\\x.exe", L""}, // not every 32-bit program
             {L"C:\\Users\\ann\\Desktop\\x.exe", L"Roaming"},
             {L"C:\\Users\\bob\\x.exe", L""},
             {L"C:\\ProgramData\\Other\\x.exe", L""},
         }},
        {"an executable directly inside a protected folder keeps that folder",
         {{L"Loose", L"C:\\Program Files\\loose.exe", L"1", L"3"}},
         {{L"C:\\Program Files\\Any\\app.exe", L"Loose"}, {L"C:\\Other\\app.exe", L""}}},
        {"the longest prefix wins, and the first section keeps a tie",
         {
             {L"Outer", L"C:\\Suite\\suite.exe", L"1", nullptr},
             {L"Inner", L"C:\\Suite\\Module\\module.exe", L"1", nullptr},
             {L"InnerTwin", L"C:\\Suite\\Module\\twin.exe", L"1", nullptr},
         },
         {
             {L"C:\\Suite\\Module\\module.exe", L"Inner"},
             {L"C:\\Suite\\Module\\deep\\x.exe", L"Inner"},
             {L"C:\\Suite\\x.exe", L"Outer"},
         }},
        {"inactive and malformed entries are skipped",
         {
             {L"Off", L"C:\\A\\a.exe", L"0", nullptr},
             {L"NoKey", L"C:\\A\\a.exe", nullptr, nullptr},
             {L"Word", L"C:\\A\\a.exe", L"yes", nullptr},
             {L"Short", L"C:\\a", L"1", nullptr},
             {L"Relative", L"app\\a.exe", L"1", nullptr},
             {L"NoName", nullptr, L"1", nullptr},
             {L"Unc", L"\\\\server\\share\\a.exe", L"1", nullptr},
         },
         {{L"C:\\A\\a.exe", L""}, {L"\\\\server\\share\\a.exe", L""}}},
        {"only A to Z ignore case",
         {{L"Umlaut", L"C:\\\u00C4pps\\a.exe", L"1", nullptr}},
         {{L"C:\\\u00C4PPS\\a.exe", L"Umlaut"}, {L"C:\\\u00E4pps\\a.exe", L""}}},
        {"section names come back unescaped",
         {{L"My [App] 100%", L"C:\\My App\\app.exe", L"1", nullptr}},
         {{L"C:\\My App\\app.exe", L"My [App] 100%"}}},
        {"a missing list selects nothing", {}, {{L"C:\\A\\a.exe", L""}}},
    };
    for (const auto& scenario : scenarios)
    {
        SCOPED_TRACE(scenario.name);
        ::DeleteFileW(path.c_str());
        if (!scenario.list.empty())
        {
            WriteList(path, scenario.list);
        }
        for (const Case& c : scenario.cases)
        {
            SCOPED_TRACE(testing::Message() << c.exe);
            // Compares only the chosen section's name; with both traces in scope, a failure
            // reports the scenario name and the executable path.
            EXPECT_EQ(std::wstring(c.section), DetermineBindTypeFromList(path, c.exe).section);
        }
    }
}

// The provider reads the machine-wide list; this is the one test that writes it.
TEST(AppListFile, DetermineBindTypeReadsTheProductList)
{
    // DetermineBindType takes no list path: it reads the product list, whose location list.Path()
    // gives, so writing there is what it will see.
    ScopedProductList list;
    WriteList(list.Path(), {{L"Listed", L"C:\\Listed\\listed.exe", L"1", nullptr}});
    EXPECT_EQ(L"Listed", DetermineBindType(L"C:\\Listed\\listed.exe").section);
    EXPECT_EQ(L"", DetermineBindType(L"C:\\Unlisted\\u.exe").section);

    ::DeleteFileW(list.Path().c_str());
    // After the file is deleted the entry no longer selects, which shows the list is not cached
    // between calls.
    EXPECT_EQ(L"", DetermineBindType(L"C:\\Listed\\listed.exe").section) << "read afresh at every call";
}

} // namespace
