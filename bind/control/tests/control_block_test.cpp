#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "common/platform.h"
#include "tests/support/contract_names.h"
#include "tests/support/import_hook.h"
#include "tests/support/route_test.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace
{

// Opens this process's view of the block the way process attach does, and
// closes it again at the end of the test.
class ControlBlockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenGlobalControlBlock();
        InitSharedDataLock();
        ASSERT_NE(nullptr, ControlBlock);
    }

    void TearDown() override
    {
        CloseSharedDataLock();
        EXPECT_EQ(nullptr, SharedDataLock);
        CloseGlobalControlBlock();
        ProcessCreateTime = 0;
    }
};

TEST(ControlBlock, FirstLoaderCreatesZeroedStoppedBlock)
{
    EXPECT_STREQ(kControlBlockName, GetGlobalControlBlockName());
    HANDLE existing = ::OpenFileMappingW(FILE_MAP_READ, FALSE, kControlBlockName);
    if (existing != nullptr)
    {
        ::CloseHandle(existing);
        GTEST_SKIP() << "another process holds the control block";
    }
    OpenGlobalControlBlock();
    ASSERT_NE(nullptr, ControlBlock);
    EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<const char*>(ControlBlock), 16));
    EXPECT_FALSE(IsVpnBindStarted());

    // Created by this process: inheritable handle, as the design asks.
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(ControlBlockMapping, &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
    CloseGlobalControlBlock();
    EXPECT_EQ(nullptr, ControlBlock);
    EXPECT_EQ(nullptr, ControlBlockMapping);
}

// Nobody zeroes the block: the system does for a new mapping. Whether this
// process attaches to a block another one made and started, or creates the
// block and another one opens and starts it before this one has mapped its
// view, the started binding survives the attach.
TEST(ControlBlock, AttachNeverWipesAStartedBlock)
{
    for (bool isCreatedHere : {false, true})
    {
        SCOPED_TRACE(isCreatedHere ? "created here, started elsewhere before the view" : "made and started elsewhere");
        UniqueObject created = isCreatedHere ? OpenOrCreateControlBlockMapping(kControlBlockName) : UniqueObject();
        UniqueObject other(
            ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, kControlBlockName));
        if (isCreatedHere && ::GetLastError() != ERROR_ALREADY_EXISTS)
        {
            GTEST_SKIP() << "the mapping was not ours to create";
        }
        UniqueView otherView(::MapViewOfFile(other.Get(), FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_TRUE(otherView);
        WriteBindingStart(static_cast<VpnBindGlobalControlBlock*>(otherView.get()), 3, Ipv4(127, 10, 0, 2),
                          0x01DB000012345678ULL);
        if (isCreatedHere)
        {
            MapGlobalControlBlock(std::move(created));
        }
        else
        {
            OpenGlobalControlBlock();
        }
        EXPECT_EQ(0x01DB000012345678ULL, CurrentBinding().StartTime);
        EXPECT_EQ(Ipv4(127, 10, 0, 2), CurrentBinding().VpnIP);
        CloseGlobalControlBlock();
    }
}

// Readers take no lock, so a start or stop may run while they read: each
// reading must still be one start's time with that start's address, never a
// half-written time nor "started" with the address of another start or none.
TEST(BindingState, ReadersNeverSeeAMixedBlock)
{
    // As a view would lie: 8-byte aligned.
    alignas(8) VpnBindGlobalControlBlock block{};
    // Start k stamps a time whose two halves both change, and an address
    // made from it.
    auto timeOf = [](DWORD k) { return (static_cast<ULONGLONG>(k) << 32) | (0x80000000u | k); };
    auto addressOf = [](ULONGLONG time) { return static_cast<DWORD>(time >> 32) * 2654435761u | 1u; };
    std::atomic<bool> isDone{false};
    std::thread writer([&] {
        for (DWORD k = 1; !isDone; ++k)
        {
            WriteBindingStart(&block, k, addressOf(timeOf(k)), timeOf(k));
            if (k % 3 == 0)
            {
                WriteBindingStop(&block);
            }
        }
    });
    long started = 0;
    long mixed = 0;
    const DWORD begin = ::GetTickCount();
    while (::GetTickCount() - begin < 300 && mixed == 0)
    {
        const BindingState seen = ReadBindingState(&block);
        if (!seen.IsStarted())
        {
            continue;
        }
        ++started;
        const DWORD k = static_cast<DWORD>(seen.StartTime >> 32);
        mixed += seen.StartTime != timeOf(k) || seen.VpnIP != addressOf(seen.StartTime) ? 1 : 0;
    }
    isDone = true;
    writer.join();
    EXPECT_EQ(0, mixed);
    EXPECT_GT(started, 0);
}

// Each start stamps the time of its call and replaces both values; a stop
// zeroes the time and the address and keeps Reserved.
TEST_F(ControlBlockTest, EachStartStampsItsTimeAndStopKeepsReserved)
{
    ULONGLONG previous = 0;
    for (const DWORD reserved : {0xA5A5A5A5u, 2u})
    {
        SCOPED_TRACE(reserved);
        const ULONGLONG before = SystemTimeValue();
        VpnBindStart(reserved, Ipv4(127, 10, 0, static_cast<BYTE>(reserved)));
        const ULONGLONG after = SystemTimeValue();
        VpnBindGlobalControlBlock* block = VpnBindGetGlobalControlBlock();
        ASSERT_EQ(ControlBlock, block);
        EXPECT_GE(FileTimeValue(block->StartTime), before);
        EXPECT_LE(FileTimeValue(block->StartTime), after);
        EXPECT_GT(FileTimeValue(block->StartTime), previous);
        EXPECT_EQ(reserved, block->StartupParmas.Reserved);
        EXPECT_EQ(Ipv4(127, 10, 0, static_cast<BYTE>(reserved)), block->StartupParmas.VpnIP);
        EXPECT_TRUE(IsVpnBindStarted());
        previous = FileTimeValue(block->StartTime);
        ::Sleep(30);
    }
    VpnBindStop();
    EXPECT_EQ(0u, FileTimeValue(ControlBlock->StartTime));
    EXPECT_EQ(0u, ControlBlock->StartupParmas.VpnIP);
    EXPECT_EQ(2u, ControlBlock->StartupParmas.Reserved);
    EXPECT_FALSE(IsVpnBindStarted());
}

// Whether the binding counts as started, and this process as created after
// its start; without a block everything stays passive, and a start or a
// stop does nothing.
TEST_F(ControlBlockTest, StartedAndCreatedAfterTheStart)
{
    const ULONGLONG start = 0x01DB5A5A00000000ULL;
    static const struct
    {
        const char* name;
        bool hasBlock;
        ULONGLONG startTime, createTime;
        bool isStarted, isAfter;
    } cases[] = {
        {"equal times are not after the start", true, start, start, true, false},
        {"one FILETIME tick later is", true, start, start + 1, true, true},
        {"earlier", true, start, start - 1, true, false},
        {"creation time unknown", true, start, 0, true, false},
        {"the latest time", true, start, ~0ULL, true, true},
        {"later in the high half only", true, start, start + 0x100000000ULL, true, true},
        {"a start time of the high half alone", true, 0x100000000ULL, 0x100000001ULL, true, true},
        {"stopped", true, 0, start + 1, false, false},
        {"no block", false, start, start + 1, false, false},
    };
    VpnBindGlobalControlBlock* const block = ControlBlock;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        block->StartTime = {static_cast<DWORD>(c.startTime), static_cast<DWORD>(c.startTime >> 32)};
        ControlBlock = c.hasBlock ? block : nullptr;
        ProcessCreateTime = c.createTime;
        EXPECT_EQ(c.isStarted, IsVpnBindStarted());
        EXPECT_EQ(c.isAfter, IsProcessAfterVpnBindStart());
        if (!c.hasBlock)
        {
            VpnBindStart(1, Ipv4(127, 10, 0, 2));
            VpnBindStop();
            EXPECT_EQ(nullptr, VpnBindGetGlobalControlBlock());
            EXPECT_EQ(c.startTime, FileTimeValue(block->StartTime)) << "the mapped block untouched";
        }
        ControlBlock = block;
    }
    block->StartTime = FILETIME{};
}

// What SetLowLabelToObject hands to SetSecurityInfo. Wine accepts an
// integrity label and does not keep it, so the label is checked where the
// product sets it.
struct LabelSet
{
    int calls = 0;
    SECURITY_INFORMATION what = 0;
    BYTE aceType = 0;
    ACCESS_MASK mask = 0;
    DWORD rid = 0; // the label SID's only sub-authority
};
LabelSet g_labelSet;
ImportHook* g_setSecurityHook = nullptr;

DWORD WINAPI NoteLabel(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                       PACL dacl, PACL sacl)
{
    ++g_labelSet.calls;
    g_labelSet.what = what;
    ACE_HEADER* ace = nullptr;
    if (sacl != nullptr && sacl->AceCount == 1 && ::GetAce(sacl, 0, reinterpret_cast<void**>(&ace)))
    {
        // A mandatory label ACE: the header, the mask, then the SID.
        g_labelSet.aceType = ace->AceType;
        g_labelSet.mask = *reinterpret_cast<ACCESS_MASK*>(ace + 1);
        PSID sid = reinterpret_cast<BYTE*>(ace + 1) + sizeof(ACCESS_MASK);
        g_labelSet.rid = *::GetSidSubAuthorityCount(sid) == 1 ? *::GetSidSubAuthority(sid, 0) : 0;
    }
    using SetSecurityInfoFn = decltype(&NoteLabel);
    return g_setSecurityHook->Original<SetSecurityInfoFn>()(handle, type, what, owner, group, dacl, sacl);
}

// Every account may open both objects (a null DACL), and processes of low
// integrity may write them; the mutex is opened by its name. A label for no
// object is refused.
TEST_F(ControlBlockTest, ObjectsAreOpenToEveryoneWithLowLabel)
{
    ImportHook hook("advapi32.dll", "SetSecurityInfo", reinterpret_cast<void*>(NoteLabel));
    ASSERT_TRUE(hook.IsHooked());
    g_setSecurityHook = &hook;
    for (HANDLE object : {ControlBlockMapping, SharedDataLock})
    {
        ASSERT_NE(nullptr, object);
        PACL dacl = reinterpret_cast<PACL>(1);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, &dacl, nullptr, &descriptor));
        EXPECT_EQ(nullptr, dacl) << "a null DACL lets every account in";
        ::LocalFree(descriptor);

        g_labelSet = LabelSet{};
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetLowLabelToObject(object, SE_KERNEL_OBJECT));
        EXPECT_EQ(1, g_labelSet.calls);
        EXPECT_EQ(static_cast<SECURITY_INFORMATION>(0x10), g_labelSet.what) << "LABEL_SECURITY_INFORMATION alone";
        EXPECT_EQ(0x11, g_labelSet.aceType) << "a mandatory label";
        EXPECT_EQ(static_cast<ACCESS_MASK>(1), g_labelSet.mask) << "no write up";
        EXPECT_EQ(4096u, g_labelSet.rid) << "low (S-1-16-4096)";
    }
    EXPECT_TRUE(UniqueObject(::OpenMutexW(SYNCHRONIZE, FALSE, kSharedDataMutexName)));
    {
        const SharedDataGuard lock;
        EXPECT_TRUE(lock.IsOwned());
    }
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), SetLowLabelToObject(nullptr, SE_KERNEL_OBJECT));
}

// The mutex is open to every process. One that takes it and keeps it must
// not stop the VPN client from switching the binding; one that ended
// holding it leaves it to be taken over at once, and released after the
// write.
TEST_F(ControlBlockTest, AHeldOrAbandonedMutexNeverStopsTheSwitch)
{
    for (bool isAbandoned : {false, true})
    {
        SCOPED_TRACE(isAbandoned ? "abandoned" : "held");
        UniqueObject taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        UniqueObject done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<bool> isReleased{false};
        std::thread holder([&] {
            UniqueObject mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSharedDataMutexName));
            ::WaitForSingleObject(mutex.Get(), INFINITE);
            ::SetEvent(taken.Get());
            if (!isAbandoned) // else it ends without releasing the mutex
            {
                ::WaitForSingleObject(done.Get(), 60000);
                isReleased = true;
                ::ReleaseMutex(mutex.Get());
            }
        });
        const bool isTaken = ::WaitForSingleObject(taken.Get(), 10000) == WAIT_OBJECT_0;
        if (isAbandoned)
        {
            holder.join();
        }

        const DWORD start = ::GetTickCount();
        VpnBindStart(3, Ipv4(127, 10, 0, 3));
        const DWORD startMs = ::GetTickCount() - start;
        EXPECT_EQ(Ipv4(127, 10, 0, 3), ControlBlock->StartupParmas.VpnIP);
        DWORD wait = WAIT_FAILED;
        std::thread([&wait] {
            UniqueObject mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSharedDataMutexName));
            wait = ::WaitForSingleObject(mutex.Get(), 0);
            if (wait == WAIT_OBJECT_0)
            {
                ::ReleaseMutex(mutex.Get());
            }
        }).join();
        VpnBindStop();
        EXPECT_EQ(0u, ControlBlock->StartupParmas.VpnIP);
        EXPECT_FALSE(isReleased) << "start and stop returned while the holder kept the mutex";
        ::SetEvent(done.Get());
        if (!isAbandoned)
        {
            holder.join();
        }
        EXPECT_TRUE(isTaken);
        if (isAbandoned)
        {
            EXPECT_LT(startMs, kSharedDataLockWaitMs) << "taken over, not waited out";
            EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), wait) << "released after the write";
        }
        else
        {
            EXPECT_GE(startMs + 50, kSharedDataLockWaitMs) << "the start tried the mutex";
        }
    }
}

} // namespace
