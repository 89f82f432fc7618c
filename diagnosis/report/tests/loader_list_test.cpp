// The loader-list walk: over memory images of both layouts made here (whole
// lists, lists that loop, break off or hold a bad name), and over a real
// process of this program's own bitness, where it must find what Tool Help
// finds.
#include "diagnosis/report/loader_list.h"

#include "common/provider_files.h"
#include "tests/support/test_support.h"
#include "common/platform.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// Builds a PEB, its loader data and a list of entries in a sparse memory
// image (blocks at addresses; a read must fall inside one), at addresses
// above 4 GB for the 64-bit layout.
class LoaderImage
{
public:
    // The 64-bit image sits above 4 GB, so a pointer cut to its low 32 bits lands outside every
    // block and its read fails instead of finding data; the 32-bit one sits low, where any address
    // fits in four bytes.
    explicit LoaderImage(LoaderLayout layout)
        : m_layout(layout), m_is64(layout == LoaderLayout::Bits64), m_base(m_is64 ? 0x7FF700000000ull : 0x00300000ull)
    {
    }

    ULONGLONG Peb() const { return m_base; }
    // The list head lies inside the loader data at 0x10 (64-bit) or 0x0C (32-bit); Build points
    // the last entry back here, and a walk counts as whole only when it gets back to this address.
    ULONGLONG Head() const { return Ldr() + (m_is64 ? 0x10 : 0x0C); }
    // Entries lie 4 KB apart from base + 0x10000, so entry 2 is at base + 0x12000; each entry's
    // two string buffers, at +0x400 and +0x800, stay inside its own 4 KB.
    ULONGLONG Entry(size_t i) const { return m_base + 0x10000 + i * 0x1000; }

    // The entries in order, each pointing to the next and the last to the
    // head.
    void Build(const std::vector<std::wstring>& names)
    {
        // The PEB's pointer to the loader data is written first. An empty list makes the head
        // point to itself, which the first test expects to read as complete with no names.
        PutLdr(Ldr());
        PutPointer(Head(), names.empty() ? Head() : Entry(0));
        for (size_t i = 0; i < names.size(); ++i)
        {
            // The forward link is the entry's first field; the last entry links to the head, which
            // closes the ring.
            PutLink(i, i + 1 < names.size() ? Entry(i + 1) : Head());
            // The full path sits at 0x48 or 0x24 and the base name at 0x58 or 0x2C; the first
            // entry's full path is what the walk reports as the image path.
            PutString(Entry(i) + (m_is64 ? 0x48 : 0x24), L"C:\\Folder\\" + names[i], Entry(i) + 0x400);
            PutString(Entry(i) + (m_is64 ? 0x58 : 0x2C), names[i], Entry(i) + 0x800);
        }
    }

    // Writes a counted string: the length and the maximum length both hold cb bytes, then the
    // buffer pointer follows. The default 0xFFFF takes the text's own size, so L"a.dll" gives 10;
    // any other value forges the length while the buffer still holds the real text.
    void PutString(ULONGLONG at, const std::wstring& text, ULONGLONG buffer, USHORT cbLength = 0xFFFF)
    {
        BYTE header[16] = {};
        const USHORT cb = cbLength != 0xFFFF ? cbLength : static_cast<USHORT>(text.size() * 2);
        std::memcpy(header, &cb, 2);
        std::memcpy(header + 2, &cb, 2);
        // The pointer follows two byte counts padded to the pointer's alignment, at offset 8 for
        // 64-bit and 4 for 32-bit.
        std::memcpy(header + (m_is64 ? 8 : 4), &buffer, m_is64 ? 8 : 4);
        Put(at, header, m_is64 ? 16 : 8);
        // The text is a block of its own, exactly the text's size, so a forged length longer than
        // the text makes the read of the name fail.
        Put(buffer, text.data(), text.size() * 2);
    }

    void PutLink(size_t from, ULONGLONG to) { PutPointer(Entry(from), to); }
    void PutLdr(ULONGLONG ldr) { PutPointer(Peb() + (m_is64 ? 0x18 : 0x0C), ldr); }

    // Read is handed this image as its context, so the walk can reach memory only through Read.
    LoaderModules Walk() { return ReadLoaderModules({&LoaderImage::Read, this}, m_layout, Peb()); }

private:
    ULONGLONG Ldr() const { return m_base + 0x2000; }

    // A write at an address that already holds a block replaces that block, which is how a damage
    // step overwrites a link that Build wrote.
    void Put(ULONGLONG address, const void* data, size_t cb)
    {
        m_blocks[address].assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + cb);
    }
    // Pointers are stored little-endian: the low four bytes are the 32-bit one.
    void PutPointer(ULONGLONG address, ULONGLONG value) { Put(address, &value, m_is64 ? 8 : 4); }

    // upper_bound followed by one step back finds the block that starts at or below the address.
    // An address below every block fails, such as the 0x5000 used by one damage case. A read must
    // also fit wholly inside that single block, even where the next block happens to follow it
    // directly.
    static bool Read(void* context, ULONGLONG address, void* buffer, ULONG cb)
    {
        const auto& blocks = static_cast<LoaderImage*>(context)->m_blocks;
        auto it = blocks.upper_bound(address);
        if (it == blocks.begin())
        {
            return false;
        }
        --it;
        const ULONGLONG offset = address - it->first;
        if (offset + cb > it->second.size())
        {
            return false;
        }
        std::memcpy(buffer, it->second.data() + offset, cb);
        return true;
    }

    LoaderLayout m_layout;
    bool m_is64;
    ULONGLONG m_base;
    std::map<ULONGLONG, std::vector<BYTE>> m_blocks;
};

using LoaderListLayouts = testing::TestWithParam<LoaderLayout>;

TEST_P(LoaderListLayouts, WalksTheWholeListInLoadOrder)
{
    LoaderImage image(GetParam());
    image.Build({L"app.exe", L"ntdll.dll", L"kernel32.dll", L"NorvexBind64.dll"});
    const LoaderModules modules = image.Walk();
    EXPECT_TRUE(modules.isComplete);
    EXPECT_EQ(L"C:\\Folder\\app.exe", modules.imagePath);
    EXPECT_EQ((std::vector<std::wstring>{L"app.exe", L"ntdll.dll", L"kernel32.dll", L"NorvexBind64.dll"}),
              modules.names);

    LoaderImage empty(GetParam());
    empty.Build({});
    EXPECT_TRUE(empty.Walk().isComplete);
    EXPECT_TRUE(empty.Walk().names.empty());
}

// Each case damages a three-entry list. The walk must never report it complete, and it must keep
// only the names it read before the damage.
TEST_P(LoaderListLayouts, ABrokenListIsNeverTakenForAWholeOne)
{
    const ULONGLONG nameOffset = GetParam() == LoaderLayout::Bits64 ? 0x58 : 0x2C;
    // A link from entry 2 back to entry 1 loops without reaching the head. A null link after a.dll
    // keeps app.exe and a.dll. A 3-byte name is not a whole number of wide characters. A
    // 0x8000-byte length runs past its 10-byte buffer. In both of those last two cases the walk
    // ends before a.dll's name.
    const struct
    {
        const char* name;
        std::function<void(LoaderImage&)> damage;
        std::vector<std::wstring> names;
        // A walk that ends at the bound repeats names, so only their count is checked.
        bool endsAtTheBound = false;
    } cases[] = {
        {"a loop that misses the head ends at the bound", [](LoaderImage& i) { i.PutLink(2, i.Entry(1)); }, {},
         true},
        {"a null link", [](LoaderImage& i) { i.PutLink(1, 0); }, {L"app.exe", L"a.dll"}},
        {"a link into unreadable memory", [](LoaderImage& i) { i.PutLink(0, 0x5000); }, {L"app.exe"}},
        {"no loader data yet", [](LoaderImage& i) { i.PutLdr(0); }, {}},
        {"a name of 3 bytes",
         [&](LoaderImage& i) { i.PutString(i.Entry(1) + nameOffset, L"a.dll", i.Entry(1) + 0x800, 3); },
         {L"app.exe"}},
        {"a name of 0x8000 bytes",
         [&](LoaderImage& i) { i.PutString(i.Entry(1) + nameOffset, L"a.dll", i.Entry(1) + 0x800, 0x8000); },
         {L"app.exe"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoaderImage image(GetParam());
        image.Build({L"app.exe", L"a.dll", L"b.dll"});
        c.damage(image);
        const LoaderModules modules = image.Walk();
        EXPECT_FALSE(modules.isComplete);
        if (c.endsAtTheBound)
        {
            EXPECT_EQ(static_cast<size_t>(kMaxLoaderEntries), modules.names.size());
        }
        else
        {
            EXPECT_EQ(c.names, modules.names);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, LoaderListLayouts, testing::Values(LoaderLayout::Bits32, LoaderLayout::Bits64),
                         [](const testing::TestParamInfo<LoaderLayout>& info) {
                             return info.param == LoaderLayout::Bits64 ? "Bits64" : "Bits32";
                         });

// Only a read of every byte asked for succeeds; a partial read counts as a failure.
bool ReadProcess(void* context, ULONGLONG address, void* buffer, ULONG cb)
{
    SIZE_T cbRead = 0;
    return ::ReadProcessMemory(static_cast<HANDLE>(context), reinterpret_cast<const void*>(address), buffer, cb,
                               &cbRead)
           && cbRead == cb;
}

// The set makes the comparison blind to case, order and duplicates.
std::set<std::wstring> LowerCase(const std::vector<std::wstring>& names)
{
    std::set<std::wstring> lower;
    for (std::wstring name : names)
    {
        std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return ::towlower(c); });
        lower.insert(name);
    }
    return lower;
}

// The modules' base names as Tool Help lists them, and the image's path.
std::vector<std::wstring> ToolHelpModules(DWORD processId, std::wstring* imagePath)
{
    std::vector<std::wstring> names;
    // A snapshot that cannot be taken gives an empty list, which the test rejects.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (snapshot == INVALID_HANDLE_VALUE)
    {
        return names;
    }
    MODULEENTRY32W module = {};
    module.dwSize = sizeof(module);
    for (BOOL more = ::Module32FirstW(snapshot, &module); more; more = ::Module32NextW(snapshot, &module))
    {
        // Tool Help lists the program image first, so only the first module's path is kept.
        if (names.empty() && imagePath != nullptr)
        {
            *imagePath = module.szExePath;
        }
        names.push_back(module.szModule);
    }
    ::CloseHandle(snapshot);
    return names;
}

// The same layout as this program's is walked in a child of its own
// bitness: the offsets must meet the real loader's structures.
TEST(LoaderList, FindsInARealProcessWhatToolHelpFinds)
{
    const std::wstring event = L"NorvexLoaderList-" + std::to_wstring(::GetCurrentProcessId());
    HeldChild child(GetTestBinFolder() + L"vpnclient.exe", L"show", event);
    ASSERT_TRUE(child.IsStarted());
    // Until the provider is loaded in it: up to 20 s (an emulated child is
    // slow to start).
    const std::wstring provider = *LowerCase({kOwnProviderFile}).begin();
    // 100 tries of 200 ms each give the 20 s. If the provider never appears, the loop ends anyway
    // and the final checks report it.
    for (int i = 0; i < 100 && LowerCase(ToolHelpModules(child.Id(), nullptr)).count(provider) == 0; ++i)
    {
        ::Sleep(200);
    }

    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.Id());
    ASSERT_NE(nullptr, process);
    using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    // NtQueryInformationProcess with class 0 fills the basic information, whose second field is
    // the PEB address; the struct matches that layout in both bitnesses.
    auto query = FindExport<QueryFn>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
    ASSERT_NE(nullptr, query);
    struct
    {
        LONG_PTR exitStatus;
        PVOID pebBaseAddress;
        ULONG_PTR rest[4];
    } basic = {};
    // An NTSTATUS of zero or above is success.
    ASSERT_LE(0, query(process, 0, &basic, sizeof(basic), nullptr));
    const RemoteMemory memory = {ReadProcess, process};
    // The child has this program's bitness, so the layout follows this program's pointer size.
    const LoaderModules modules =
        ReadLoaderModules(memory, sizeof(void*) == 8 ? LoaderLayout::Bits64 : LoaderLayout::Bits32,
                          reinterpret_cast<ULONG_PTR>(basic.pebBaseAddress));
    ::CloseHandle(process);

    std::wstring toolHelpImage;
    const std::vector<std::wstring> toolHelp = ToolHelpModules(child.Id(), &toolHelpImage);
    ASSERT_FALSE(toolHelp.empty());

    EXPECT_TRUE(modules.isComplete);
    EXPECT_EQ(LowerCase(toolHelp), LowerCase(modules.names));
    EXPECT_EQ(toolHelpImage, modules.imagePath);
    // The provider must appear exactly once among the names the walk found.
    EXPECT_EQ(1u, LowerCase(modules.names).count(provider));
}

} // namespace
