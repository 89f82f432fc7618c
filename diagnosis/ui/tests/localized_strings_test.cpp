#include "diagnosis/ui/localized_strings.h"

#include <gtest/gtest.h>

namespace
{

// A key the table does not know shows on screen as the marker and the key;
// keys compare byte by byte.
TEST(LocalizedStrings, UnknownKeysShowTheMarkerAndTheKeyUnchanged)
{
    InitLocalizedStrings();
    static const struct { const char* key; const wchar_t* text; } cases[] = {
        { "networkstatus", L"[!] networkstatus" },
        { "CLOSE", L"[!] CLOSE" },
        { "NetworkStatusOk", L"[!] NetworkStatusOk" },
        { "", L"[!] " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetLocalizedString(c.key), c.text);
    }
}

// Filling the table again puts the built-in text back over a changed one.
TEST(LocalizedStrings, InitReplacesWhatTheTableHolds)
{
    LocalizedStringTable.clear();
    InitLocalizedStrings();
    const LocalizedStringMap builtIn = LocalizedStringTable;
    ASSERT_FALSE(builtIn.empty());
    LocalizedStringTable.begin()->second = L"changed";
    InitLocalizedStrings();
    EXPECT_EQ(builtIn, LocalizedStringTable);
}

} // namespace
