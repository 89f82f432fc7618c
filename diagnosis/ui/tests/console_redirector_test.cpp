#include "diagnosis/ui/console_redirector_diagnosis.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// A message-only window on the test thread stands in for the dialog.
class NotifyTarget : public CWnd
{
public:
    NotifyTarget()
    {
        m_hWnd = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
    }
    ~NotifyTarget() override { ::DestroyWindow(m_hWnd); }

    // Collects the wParam of every notification until the "finished" one.
    std::vector<WPARAM> PumpUntilFinished(DWORD timeoutMs = 30000)
    {
        std::vector<WPARAM> seen;
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < timeoutMs)
        {
            MSG msg;
            while (::PeekMessageW(&msg, m_hWnd, WM_REDIRECTOR_NOTIFY, WM_REDIRECTOR_NOTIFY, PM_REMOVE))
            {
                seen.push_back(msg.wParam);
                if (msg.wParam == 1)
                {
                    return seen;
                }
            }
            ::Sleep(10);
        }
        ADD_FAILURE() << "no end notification";
        return seen;
    }
};

size_t CountOf(const std::vector<WPARAM>& seen, WPARAM value)
{
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), value));
}

// What a command writes arrives whole and in order, announced by data
// notices (0) and then one end notice (1); a program that cannot start
// leaves nothing open or running.
TEST(ConsoleRedirector, OutputArrivesWholeThenOneEndNotice)
{
    std::string large;
    for (int i = 0; large.size() < 5 * 4096 + 123; ++i)
    {
        large += "line " + std::to_string(i) + "\r\n";
    }
    ScratchFolder scratch;
    const std::wstring largeFile = scratch.Path() + L"large.txt";
    ASSERT_TRUE(WriteFileBytes(largeFile, large));
    const struct
    {
        const char* name;
        std::wstring command;
        bool isStarted;
        std::string output;
        size_t minDataNotices; // each read takes at most 4096 bytes and is announced
    } cases[] = {
        {"short output", L"cmd /c echo hello", true, "hello\r\n", 1},
        {"no output: only the end", L"cmd /c rem", true, "", 0},
        {"larger than one read", L"cmd /c type \"" + largeFile + L"\"", true, large, large.size() / 4096},
        {"standard error shares the stream", L"cmd /c echo first& echo second 1>&2& echo third", true,
         "first\r\nsecond \r\nthird\r\n", 1},
        {"missing program", L"no_such_program_here.exe", false, "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NotifyTarget target;
        CConsoleRedirectorDiagnosis redirector;
        redirector.m_pDialog = &target;
        ASSERT_EQ(c.isStarted, redirector.Open(c.command.c_str()) != FALSE);
        const std::vector<WPARAM> seen = c.isStarted ? target.PumpUntilFinished() : std::vector<WPARAM>();
        EXPECT_EQ(c.output, redirector.TakeOutput());
        EXPECT_EQ(redirector.m_hChildProcess, nullptr);
        EXPECT_EQ(redirector.ReaderThread(), nullptr);
        EXPECT_GE(CountOf(seen, 0), c.minDataNotices);
        EXPECT_EQ(c.output.empty(), CountOf(seen, 0) == 0);
        EXPECT_EQ(c.isStarted ? 1u : 0u, CountOf(seen, 1));
    }
}

// Without a window: the whole output of a command that ends, nothing of one
// that cannot start, and a command that would wait for ever ended on time.
TEST(ConsoleRedirector, RunForOutputWaitsABoundedTime)
{
    bool didFinish = false;
    EXPECT_EQ("first\r\nsecond\r\n", RunCommandForOutput(L"cmd /c echo first& echo second", 20000, &didFinish));
    EXPECT_TRUE(didFinish);

    EXPECT_EQ("", RunCommandForOutput(L"no_such_program_here.exe", 20000, &didFinish));
    EXPECT_FALSE(didFinish);

    const DWORD started = ::GetTickCount();
    RunCommandForOutput(L"cmd /c pause", 500, &didFinish); // waits for a key on its own input
    EXPECT_FALSE(didFinish);
    EXPECT_GT(10000u, ::GetTickCount() - started);
}

TEST(ConsoleRedirector, DestroyingWhileRunningEndsChildAndReader)
{
    NotifyTarget target;
    auto* redirector = new CConsoleRedirectorDiagnosis;
    redirector->m_pDialog = &target;
    // "pause" waits for input that never comes: the child would run forever.
    ASSERT_TRUE(redirector->Open(L"cmd /c pause"));
    HANDLE self = ::GetCurrentProcess();
    UniqueObject process;
    UniqueObject thread;
    ASSERT_TRUE(::DuplicateHandle(self, redirector->m_hChildProcess, self, process.Put(), SYNCHRONIZE, FALSE, 0));
    ASSERT_TRUE(::DuplicateHandle(self, redirector->ReaderThread(), self, thread.Put(), SYNCHRONIZE, FALSE, 0));
    ::Sleep(300);
    EXPECT_EQ(::WaitForSingleObject(process.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    delete redirector;
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(process.Get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Holds the reader inside its end notice so the owner can be destroyed then.
class SlowEndRedirector : public CConsoleRedirector
{
public:
    SlowEndRedirector(HANDLE entered, volatile LONG* finished) : m_entered(entered), m_finished(finished) {}

protected:
    void OnChildTerminated() override
    {
        HANDLE entered = m_entered;
        volatile LONG* finished = m_finished;
        ::SetEvent(entered);
        ::Sleep(300);
        ::InterlockedExchange(finished, 1);
    }

private:
    HANDLE m_entered;
    volatile LONG* m_finished;
};

TEST(ConsoleRedirector, DestroyingAfterTheChildEndedWaitsForTheEndNotice)
{
    HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile LONG finished = 0;
    auto* redirector = new SlowEndRedirector(entered, &finished);
    ASSERT_TRUE(redirector->Open(L"cmd /c rem"));
    ASSERT_EQ(::WaitForSingleObject(entered, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    delete redirector;
    EXPECT_EQ(finished, 1);
    ::CloseHandle(entered);
}

// Commands back to back, as the report run starts them: the run opens the
// next one as soon as the previous one looks ended. The reader of the old
// command is held up right after it marked its command ended; by then it
// must have let go of everything, or it closes the new command's pipe (the
// next section comes out empty) or clears its thread id (and the next close
// waits on itself for good).
TEST(ConsoleRedirector, CommandsBackToBackKeepTheirOwnOutput)
{
    g_pfnAfterCommandEnded = [] { ::Sleep(20); };
    CConsoleRedirectorDiagnosis redirector;
    std::vector<std::string> missing;
    for (int i = 0; i < 30; ++i)
    {
        const std::wstring command = L"cmd /c echo line " + std::to_wstring(i);
        ASSERT_TRUE(redirector.Open(command.c_str())) << i;
        // Bounded for a machine that runs other heavy tests beside this one.
        const DWORD start = ::GetTickCount();
        while (redirector.m_hChildProcess != nullptr && ::GetTickCount() - start < 30000)
        {
            ::WaitForSingleObject(redirector.ActivityEvent(), 100);
        }
        ASSERT_EQ(nullptr, redirector.m_hChildProcess) << "command " << i << " never ended";
        const std::string output = redirector.TakeOutput();
        if (output.find("line " + std::to_string(i)) == std::string::npos)
        {
            missing.push_back(std::to_string(i) + ": \"" + output + "\"");
        }
    }
    g_pfnAfterCommandEnded = nullptr;
    EXPECT_TRUE(missing.empty()) << missing.size() << " commands lost their output, first " << missing.front();
}

} // namespace
