// This process's record in the machine-wide table: what start-up decided,
// how its route exchanges ended, slots taken in turn, and a slot that
// another process took over or is writing left alone.
#include "bind/core/decision_record.h"

#include "bind/control/control_block.h"
#include "bind/control/process_records.h"
#include "bind/process/provider_state.h"
#include "common/platform.h"
#include "common/win32_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

namespace
{

class DecisionRecordTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The table as the VPN client's start makes it, empty, and seen as
        // the report sees it.
        CreateProcessRecordTable();
        ASSERT_NE(nullptr, ProcessRecordsMapping);
        m_view = MapCheckedView(ProcessRecordsMapping, FILE_MAP_READ | FILE_MAP_WRITE, sizeof(ProcessRecordTable));
        ASSERT_TRUE(m_view);
        std::memset(m_view.get(), 0, sizeof(ProcessRecordTable));
        CloseDecisionRecord();
    }

    void TearDown() override
    {
        CloseDecisionRecord();
        ProcessCreateTime = 0;
    }

    ProcessRecordTable* Table() { return static_cast<ProcessRecordTable*>(m_view.get()); }

    // The slot of this process's record with the given creation time.
    int SlotOf(ULONGLONG createTime)
    {
        for (DWORD slot = 0; slot < kProcessRecordSlots; ++slot)
        {
            ProcessRecord record;
            if (CopyProcessRecord(Table(), slot, &record) && record.ProcessId == ::GetCurrentProcessId()
                && record.CreateTime == createTime)
            {
                return static_cast<int>(slot);
            }
        }
        return -1;
    }

    UniqueView m_view;
};

TEST_F(DecisionRecordTest, DecisionAndRouteAnswersLandInTheProcesssOwnSlot)
{
    ProcessCreateTime = 0x01D0000000000001ULL;
    Table()->ClaimCount = 3 * kProcessRecordSlots - 1; // the next claim takes the last slot, then the first
    BindType listed;
    listed.section = std::wstring(100, L'g'); // cut to fit
    listed.forceWspBind = 1;
    RecordStartupDecision(listed, true);
    EXPECT_EQ(std::wstring(kRecordSectionChars - 1, L'g'), Table()->Records[kProcessRecordSlots - 1].Section);
    for (RouteAnswer answer : {RouteAnswer::Prepared, RouteAnswer::Prepared, RouteAnswer::Refused,
                               RouteAnswer::Unanswered, RouteAnswer::NoServer, RouteAnswer::NoServer,
                               RouteAnswer::NoServer, RouteAnswer::Failed})
    {
        RecordRouteAnswer(answer);
    }
    // A start-up of another chain, after the list changed: still hooked.
    RecordStartupDecision(BindType(), false);
    ASSERT_EQ(static_cast<int>(kProcessRecordSlots - 1), SlotOf(ProcessCreateTime));
    const ProcessRecord& record = Table()->Records[kProcessRecordSlots - 1];
    EXPECT_EQ(static_cast<DWORD>(kProgramBits), record.Bits);
    EXPECT_EQ(kRecordHooked, record.Flags);
    EXPECT_EQ(0u, record.ForceWSPBind) << "the latest decision's switches";
    EXPECT_EQ(L'\0', record.Section[0]);
    EXPECT_EQ(8, record.RoutesAsked);
    EXPECT_EQ(2, record.RoutesPrepared);
    EXPECT_EQ(1, record.RoutesRefused);
    EXPECT_EQ(1, record.RoutesUnanswered);
    EXPECT_EQ(3, record.RoutesWithoutServer);
    EXPECT_EQ(1, record.RoutesFailed);
    EXPECT_NE(0u, record.LastRouteAt);
    EXPECT_NE(0u, record.DecidedAt);

    // Another process (here: the same one, created at another time) claims
    // the oldest slot; once the first record's slot is taken over, its
    // answers no longer land there.
    CloseDecisionRecord();
    ProcessCreateTime = 0x01D0000000000002ULL;
    listed.section = L"Game";
    RecordStartupDecision(listed, true);
    EXPECT_EQ(0, SlotOf(ProcessCreateTime)) << "after the last slot, the first";
    Table()->Records[0].ProcessId ^= 1;
    RecordRouteAnswer(RouteAnswer::Prepared);
    EXPECT_EQ(0, Table()->Records[0].RoutesAsked);
}

// A slot whose writer is between its stores: readers pass it by, and a
// second writer takes the next slot instead of waiting (the other writer
// here never finishes, so returning at all shows that it did not wait).
TEST_F(DecisionRecordTest, ASlotBeingWrittenIsNeitherReadNorWaitedFor)
{
    ProcessCreateTime = 0x01D0000000000003ULL;
    Table()->ClaimCount = 7;
    Table()->Records[7].Sequence = 5;
    RecordStartupDecision(BindType(), false);
    ProcessRecord copy;
    EXPECT_FALSE(CopyProcessRecord(Table(), 7, &copy));
    EXPECT_EQ(5, Table()->Records[7].Sequence);
    Table()->Records[7].Sequence = 0;
    EXPECT_EQ(8, SlotOf(ProcessCreateTime)) << "the next slot";
}

} // namespace
