// Programs started by a listed launcher (IncludeChildProcesses), in real processes.
#include "bind/control/control_block.h"
#include "bind/control/process_records.h"
#include "bind/control/vpn_bind_api.h"
#include "common/process_ancestry.h"
#include "tests/shipped_dir.h"
#include "tests/support/ini_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each test runs with the global control block open; TearDown stops the binding before closing the
// block.
class LauncherStartupTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenGlobalControlBlock();
        ASSERT_NE(nullptr, ControlBlock);
        const wchar_t* const keys[] = {L"AppFullname", L"Active", L"ForceWSPBind", L"UseAsyncMode",
                                       L"IncludeChildProcesses"};
        // Each row is the section name followed by the five values in the order of keys; only
        // "Game launcher" has IncludeChildProcesses on.
        const std::vector<std::wstring> sections[] = {
            {L"Game launcher", Place(L"launcher_probe.exe", L"launcher\\launcher.exe"), L"1", L"1", L"3", L"1"},
            {L"Plain launcher", Place(L"launcher_probe.exe", L"plain\\plain.exe"), L"1", L"1", L"3", L"0"},
            {L"Own", Place(L"startup_probe.exe", L"own\\startup_probe.exe"), L"1", L"0", L"2", L"0"},
        };
        const IniFile list(m_list.Path());
        for (const std::vector<std::wstring>& section : sections)
        {
            for (size_t i = 0; i < 5; ++i)
            {
                // i + 1 skips the section name held at index 0.
                list.WriteString(section[0], keys[i], section[i + 1]);
            }
        }
    }

    void TearDown() override
    {
        VpnBindStop();
        CloseGlobalControlBlock();
    }

    // A program of the folder from, copied to a path under the scratch area; the copy's path.
    std::wstring Place(const wchar_t* program, const std::wstring& relativePath,
                       const std::wstring& from = GetTestBinFolder())
    {
        const std::wstring path = m_scratch.Path() + relativePath;
        ::CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
        EXPECT_TRUE(::CopyFileW((from + program).c_str(), path.c_str(), FALSE)) << "both test flavours built?";
        return path;
    }

    // The record decided last: the probe's, the one start-up of a row.
    static ProcessRecord NewestRecord()
    {
        // Scans every slot and keeps the record with the largest DecidedAt; when the table cannot
        // be opened, view is null and the zeroed record comes back.
        ProcessRecord newest{}, record;
        SharedViewState state = SharedViewState::Missing;
        const UniqueView view = OpenProcessRecordTable(FILE_MAP_READ, &state);
        for (DWORD slot = 0; view && slot < kProcessRecordSlots; ++slot)
        {
            const bool isRead = CopyProcessRecord(static_cast<const ProcessRecordTable*>(view.get()), slot, &record);
            // Strictly greater, so of two equal times the earlier slot wins, and a slot that could
            // not be read never replaces newest.
            newest = isRead && record.DecidedAt > newest.DecidedAt ? record : newest;
        }
        return newest;
    }

    ScratchFolder m_scratch;
    ScopedProductList m_list;
};

TEST_F(LauncherStartupTest, ChildrenOfAListedLauncherUseItsSection)
{
    // Expected probe output when the launcher's section applies, and when nothing is replaced.
    const char kLaunchers[] = "replaced=9 force=1 async=3 result=0\r\n";
    const char kPassive[] = "replaced=0 force=0 async=0 result=0\r\n";
    const auto Quoted = [](const std::wstring& path) { return L"\"" + path + L"\" "; };
    const std::wstring provider = Quoted(GetTestBinFolder() + L"recording_provider.dll");
    // The child is the probe copied to its own folder, unlisted by path, so it can pick up a
    // section only through a launcher; the recording provider's path goes on its command line.
    const std::wstring child = Quoted(Place(L"startup_probe.exe", L"child\\startup_probe.exe")) + provider;
    const std::wstring launcher = Quoted(m_scratch.Path() + L"launcher\\launcher.exe");
    const std::wstring middle = Quoted(Place(L"launcher_probe.exe", L"middle\\middle.exe"));
    const std::wstring own = Quoted(m_scratch.Path() + L"own\\startup_probe.exe") + provider;
    const struct
    {
        const char* name;
        std::wstring commandLine;
        const char* output;
        const wchar_t* section;
        // Empty when no launcher's section applies, and the record's LauncherProcessId is then
        // expected to be 0.
        const wchar_t* launcherName;
    } cases[] = {
        {"listed launcher, child in another folder", launcher + L"wait " + child, kLaunchers, L"Game launcher",
         L"launcher.exe"},
        {"listed launcher, key off", Quoted(m_scratch.Path() + L"plain\\plain.exe") + L"wait " + child, kPassive, L"",
         L""},
        {"unlisted launcher", middle + L"wait " + child, kPassive, L"", L""},
        {"grandchild", launcher + L"wait " + middle + L"wait " + child, kLaunchers, L"Game launcher", L"launcher.exe"},
        {"child listed by its own path", launcher + L"wait " + own, "replaced=9 force=0 async=2 result=0\r\n", L"Own",
         L""},
        {"launcher ended before the child's start-up",
         middle + L"wait " + launcher + L"exit-first " + child + L"--after-parent-exits", kPassive, L"", L""},
        {"launcher of the other bitness",
         Quoted(Place(L"launcher_probe.exe", L"launcher\\other_bits.exe", kOtherTestsBinFolder)) + L"wait " + child,
         kLaunchers, L"Game launcher", L"other_bits.exe"},
    };
    // Started once for all cases, with a 20 ms pause before the first child runs.
    VpnBindStart(0, 0x0200000A);
    ::Sleep(20);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Once the child has run, the newest record is the one decided for the probe's start-up.
        EXPECT_EQ(c.output, RunChild(c.commandLine).output);
        const ProcessRecord record = NewestRecord();
        EXPECT_STREQ(c.section, record.Section);
        EXPECT_STREQ(c.launcherName, record.LauncherName);
        EXPECT_EQ(c.launcherName[0] != L'\0', record.LauncherProcessId != 0);
    }
}

// Each way of learning a path; the walk under Wine takes the first only.
TEST(ProcessAncestry, EachPathSourceGivesTheDrivePath)
{
    // Opened with query and read rights; each of the three sources must give this executable's
    // full path in the test folder.
    const UniqueObject self(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    for (int source = 0; source < 3; ++source)
    {
        SCOPED_TRACE(source);
        std::wstring path;
        EXPECT_TRUE(ReadProcessImagePath(self.Get(), static_cast<ImagePathSource>(source), &path));
        EXPECT_EQ(GetTestBinFolder() + L"launcher_startup_test.exe", path);
    }
}

} // namespace
