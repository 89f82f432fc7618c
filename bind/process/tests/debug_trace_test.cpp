#include "bind/process/debug_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Formats into the first cbLine bytes of line; the length returned must be
// that of the text.
std::string Format(std::vector<char>& line, size_t cbLine, const char* modulePath, const char* exePath,
                   const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t length = FormatTraceLine(line.data(), cbLine, modulePath, exePath, format, args);
    va_end(args);
    const size_t cchText = std::find(line.begin(), line.end(), '\0') - line.begin();
    EXPECT_EQ(cchText, length);
    return std::string(line.data(), cchText);
}

TEST(DebugTrace, TagsAreTheTwoFileNamesThenTheMessage)
{
    static const struct { const char* modulePath; const char* exePath; const char* expected; } cases[] = {
        {"C:\\Windows\\system32\\NorvexBind.dll", "C:\\Program Files\\App\\app.exe",
         "[NorvexBind.dll][app.exe]ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n"},
        {"NorvexBind.dll", "C:\\app.exe", "[DLL][app.exe]ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n"},
        {"", "", "[DLL][EXE]ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n"},
        {"C:\\dir\\", "C:\\x\\y.exe", "[][y.exe]ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n"},
    };
    std::vector<char> line(kTraceLineBytes);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.modulePath);
        EXPECT_EQ(c.expected, Format(line, kTraceLineBytes, c.modulePath, c.exePath,
                                     "ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n"));
    }
    // The message takes printf's arguments.
    EXPECT_EQ("[a.dll][b.exe]chain 2 of 0x1f: tcp\n",
              Format(line, kTraceLineBytes, "c:\\a.dll", "c:\\b.exe", "chain %d of 0x%x: %s\n", 2, 31, "tcp"));
}

// The line buffer is 2048 bytes; a longer message is cut there and nothing
// lands behind it.
TEST(DebugTrace, LongMessageIsCutAtTheBufferEnd)
{
    const size_t kGuard = 64;
    const char* const module = "C:\\p\\NorvexBind.dll";
    const char* const exe = "C:\\q\\app.exe";
    std::vector<char> buffer(kTraceLineBytes + kGuard, '\xAB');
    const std::string longText(5000, 'x');
    EXPECT_EQ(kTraceLineBytes - 1, Format(buffer, kTraceLineBytes, module, exe, "%s", longText.c_str()).size());
    EXPECT_EQ(0, std::strncmp(buffer.data(), "[NorvexBind.dll][app.exe]xxx", 28));

    // Exactly fitting: 2047 characters and the terminator.
    const std::string fitting(kTraceLineBytes - 1 - std::strlen("[NorvexBind.dll][app.exe]"), 'y');
    EXPECT_EQ(kTraceLineBytes - 1, Format(buffer, kTraceLineBytes, module, exe, "%s", fitting.c_str()).size());
    EXPECT_EQ('y', buffer[kTraceLineBytes - 2]);
    for (size_t i = kTraceLineBytes; i < buffer.size(); ++i)
    {
        ASSERT_EQ('\xAB', buffer[i]) << "written past the line at " << i;
    }

    // Tags alone longer than the line.
    const std::string longPath = "C:\\" + std::string(3000, 'm');
    std::vector<char> small(32 + kGuard, '\xAB');
    EXPECT_EQ(31u, Format(small, 32, longPath.c_str(), "C:\\a.exe", "").size());
    for (size_t i = 32; i < small.size(); ++i)
    {
        ASSERT_EQ('\xAB', small[i]);
    }
}

} // namespace
