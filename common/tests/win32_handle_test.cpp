/*
 * Checks the handle and lock wrappers of win32_handle.h. UniqueObject must close its event exactly
 * once across moves, Put, Reset and Release. UniqueFile's empty state holds INVALID_HANDLE_VALUE.
 * CriticalSection keeps its state through a second Initialize, nested locks and a repeated Delete.
 */
#include "common/win32_handle.h"

#include <gtest/gtest.h>

#include <utility>

namespace
{

// GetHandleInformation fails on a closed handle, which lets the tests see a close without asking
// the wrapper.
bool IsOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

HANDLE NewEvent()
{
    return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Moved, put over, reset and released: each handle is closed exactly once,
// and a released one not at all.
TEST(UniqueHandle, ClosesExactlyOnce)
{
    HANDLE raw = NewEvent();
    {
        UniqueObject owner(raw);
        EXPECT_TRUE(owner);
        UniqueObject moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(raw, moved.Get());
        EXPECT_TRUE(IsOpenHandle(raw));
    }
    // moved's destructor closed raw at the end of the block; owner, emptied by the move, closed
    // nothing.
    EXPECT_FALSE(IsOpenHandle(raw));

    HANDLE first = NewEvent();
    UniqueObject owner(first);
    *owner.Put() = NewEvent();
    // Put closed the event it held before handing out its slot for the new one.
    EXPECT_FALSE(IsOpenHandle(first));
    HANDLE second = owner.Get();
    owner.Reset();
    EXPECT_FALSE(IsOpenHandle(second));
    EXPECT_EQ(nullptr, owner.Get());

    HANDLE kept = NewEvent();
    owner.Reset(kept);
    EXPECT_EQ(kept, owner.Release());
    EXPECT_TRUE(IsOpenHandle(kept));
    ::CloseHandle(kept);
}

TEST(UniqueHandle, FileFlavourTreatsMinusOneAsNone)
{
    UniqueFile none;
    EXPECT_FALSE(none);
    EXPECT_EQ(INVALID_HANDLE_VALUE, none.Get());
}

TEST(CriticalSection, InitializeLockDelete)
{
    CriticalSection section;
    EXPECT_FALSE(section.IsInitialized());
    ASSERT_TRUE(section.Initialize());
    ASSERT_TRUE(section.Initialize()) << "a second call keeps the section";
    {
        auto guard = section.Lock();
        auto nested = section.Lock(); // re-entrant on one thread
    }
    section.Delete();
    EXPECT_FALSE(section.IsInitialized());
    // A second Delete, after the section is already deleted, must be accepted.
    section.Delete();
}

} // namespace
