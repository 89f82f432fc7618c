/*
 * Sets up and runs the application's one dialog: constructing theApp loads the localized strings,
 * then InitInstance loads the stock fonts, registers the common controls and starts sockets before
 * showing the diagnosis dialog modally. If sockets fail, an error box appears instead and no
 * dialog is shown.
 */
#include "diagnosis/ui/vpn_diagnosis_app.h"

#include "diagnosis/ui/dlg_vpn_diagnosis.h"
#include "diagnosis/ui/localized_strings.h"
#include "diagnosis/ui/resource.h"

#include <commctrl.h>

CVpnDiagnosisApp theApp;

CVpnDiagnosisApp::CVpnDiagnosisApp() : CWinApp(nullptr)
{
    InitLocalizedStrings();
}

void CVpnDiagnosisApp::LoadStockFonts() noexcept
{
    m_fixedFont = CFont(static_cast<HFONT>(::GetStockObject(SYSTEM_FIXED_FONT)));
    m_guiFont = CFont(static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT)));
    m_pFixedFont = &m_fixedFont;
    m_pGuiFont = &m_guiFont;
}

BOOL CVpnDiagnosisApp::InitInstance()
{
    LoadStockFonts();
    INITCOMMONCONTROLSEX controls = { sizeof(controls), ICC_WIN95_CLASSES };
    ::InitCommonControlsEx(&controls);
    if (!AfxSocketInit())
    {
        wchar_t text[256] = L"";
        ::LoadStringW(::GetModuleHandleW(nullptr), IDP_SOCKETS_INIT_FAILED, text, 256);
        AfxMessageBox(nullptr, text, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    CDlgVpnDiagnosis dialog;
    // The dialog lives on the stack, so m_pMainWnd is cleared once DoModal returns.
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
