/*
 * Checks CDlgVpnDiagnosis by running each test inside the dialog's modal loop, clicking its
 * buttons and then reading controls, the clipboard, written files and the texts of the answered
 * message boxes. The save test puts AnswerSaveAs in place of g_pfnGetSaveFileName so no file
 * dialog opens, and puts the system function back afterwards.
 */
#include "diagnosis/ui/tests/dialog_driver.h"
#include "diagnosis/ui/dlg_vpn_diagnosis.h"
#include "diagnosis/ui/resource.h"
#include "diagnosis/ui/vpn_diagnosis_app.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace
{

// Reads at most 255 characters, which is enough for the labels compared here.
std::wstring TextOf(HWND hWnd)
{
    wchar_t text[256] = L"";
    ::GetWindowTextW(hWnd, text, 256);
    return text;
}

// The controls in tab order with their texts; Copy and Save wait for a
// report, and the comments have the focus.
TEST(DlgVpnDiagnosis, FreshDialogHasItsControlsInOrder)
{
    RunDialog([](CDlgVpnDiagnosis& dialog) {
        // One entry per child window, in z order; the walk fails if a control is missing, extra or
        // out of place.
        static const struct { int id; const wchar_t* text; bool isTabStop, isEnabled; } expected[] = {
            { 0xFFFF, L"Current network status:", false, true },
            // Checking a radio button makes the system give it the tab stop.
            { 1000, L"OK", true, true },
            { 1001, L"Broken", false, true },
            { 0xFFFF, L"Comments:", false, true },
            { 1002, L"", true, true },
            { 1004, L"Start diagnosis", true, true },
            { 1006, L"Copy report to clipboard", true, false },
            { 1005, L"Save report to file", true, false },
            { 2, L"Close", true, true },
            { 0xFFFF, L"Diagnosis options:", false, true },
            { 0xFFFF, L"Query full module list", false, true },
            { 0xFFFF, L"Query network connections", false, true },
            { 0xFFFF, L"Report:", false, true },
            { 1003, L"", true, true },
        };
        HWND child = ::GetWindow(dialog.m_hWnd, GW_CHILD);
        for (const auto& e : expected)
        {
            SCOPED_TRACE(e.text);
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(::GetDlgCtrlID(child) & 0xFFFF, e.id);
            EXPECT_EQ(TextOf(child), e.text);
            EXPECT_EQ((::GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP) != 0, e.isTabStop);
            EXPECT_EQ(::IsWindowEnabled(child) != FALSE, e.isEnabled);
            child = ::GetWindow(child, GW_HWNDNEXT);
        }
        EXPECT_EQ(child, nullptr);
        EXPECT_EQ(::GetFocus(), dialog.m_editComments.m_hWnd);
        EXPECT_EQ(dialog.m_radioStatusOk.GetCheck(), BST_CHECKED);

        ::SendMessageW(dialog.m_radioStatusBroken.m_hWnd, BM_CLICK, 0, 0);
        // A click on Broken must also clear OK, so the two radio buttons act as one group.
        EXPECT_EQ(dialog.m_radioStatusOk.GetCheck(), BST_UNCHECKED);
        EXPECT_EQ(dialog.m_radioStatusBroken.GetCheck(), BST_CHECKED);
    });
}

TEST(DlgVpnDiagnosis, CopyPutsTheWholeReportOnTheClipboardAsUnicode)
{
    // Holds characters outside ASCII, so a copy that went through a narrow code page would not
    // match.
    const std::wstring report = L"first line\r\nsnow \u2603 \u00dc\r\n";
    std::wstring clipboard;
    RunDialog([&](CDlgVpnDiagnosis& dialog) {
        dialog.AppendReportText(L"first line\r\n");
        dialog.AppendReportText(L"snow \u2603 \u00dc\r\n");
        // Click returns after the handler has returned, so the clipboard is read after the copy
        // and after its Copy OK box was answered.
        Click(dialog, IDC_COPY_REPORT);
        if (::OpenClipboard(dialog.m_hWnd))
        {
            if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT))
            {
                clipboard = static_cast<const wchar_t*>(::GlobalLock(data));
                ::GlobalUnlock(data);
            }
            ::CloseClipboard();
        }
    });
    EXPECT_EQ(clipboard, report);
    EXPECT_EQ(AnsweredBoxTexts(), std::vector<std::wstring>{ L"Copy OK" });
}

std::wstring g_savePath;

// Takes the place of the Save As dialog. It checks the flags and the proposed name's prefix, then
// copies the case's path into the caller's buffer, cut to nMaxFile, and reports OK.
BOOL WINAPI AnswerSaveAs(OPENFILENAMEW* ofn)
{
    const DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    EXPECT_EQ(ofn->Flags & flags, flags);
    // rfind from position 0 can match only at the start, so this checks for a prefix.
    EXPECT_EQ(std::wstring(ofn->lpstrFile).rfind(L"NetworkDiagnosis", 0), 0u);
    lstrcpynW(ofn->lpstrFile, g_savePath.c_str(), ofn->nMaxFile);
    return TRUE;
}

// Saved as ANSI bytes over all the file held; a path that cannot be
// written shows the error, naming the file.
TEST(DlgVpnDiagnosis, SaveWritesAnsiBytesOrShowsTheError)
{
    ScratchFolder scratch;
    const struct
    {
        std::wstring path;
        const char* bytes; // nullptr: the save fails
        const wchar_t* box; // the box's text, or what the error names
    } cases[] = {
        {scratch.Path() + L"held.txt", "line\r\nsnow ?\r\n", L"Save OK"},
        {L"C:\\no\\such\\folder\\report.txt", nullptr, L"report.txt"},
    };
    // The file starts at 10000 bytes, far longer than the report, so exact bytes afterwards show
    // that the save truncated it.
    ASSERT_TRUE(WriteFileBytes(cases[0].path, std::string(10000, 'x')));
    g_pfnGetSaveFileName = AnswerSaveAs;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.box);
        g_savePath = c.path;
        RunDialog([](CDlgVpnDiagnosis& dialog) {
            // The snowman has no ANSI form, and the first case expects it as '?'.
            dialog.AppendReportText(L"line\r\nsnow \u2603\r\n");
            Click(dialog, IDC_SAVE_REPORT);
        });
        if (c.bytes != nullptr)
        {
            EXPECT_EQ(ReadFileBytes(c.path), c.bytes);
        }
        ASSERT_EQ(AnsweredBoxTexts().size(), 1u);
        EXPECT_NE(AnsweredBoxTexts()[0].find(c.box), std::wstring::npos);
        // A successful save shows exactly its text; a failing one shows a longer message that
        // contains the file name.
        EXPECT_EQ(c.bytes != nullptr, AnsweredBoxTexts()[0] == c.box) << "a save's box says that alone";
    }
    g_pfnGetSaveFileName = ::GetSaveFileNameW;
}

TEST(DlgVpnDiagnosis, ProposedNameCarriesPrefixAndLocalTimeStamp)
{
    // Expects the prefix, then a yyyy-mm-dd date and a time split by underscores, then .txt.
    const std::wstring name = CDlgVpnDiagnosis::ProposedFileName();
    EXPECT_TRUE(std::regex_match(name, std::wregex(LR"(NetworkDiagnosis\d{4}-\d\d-\d\d \d\d_\d\d_\d\d\.txt)")))
        << std::string(name.begin(), name.end());
}

} // namespace
