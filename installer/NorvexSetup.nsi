; NorvexSetup-<version>.exe: the reference installer of Norvex for Windows
; 2000 to 7, 32-bit and 64-bit, built on Linux with makensis (build.sh does):
;   makensis -DNORVEX_VERSION=2.3.0.2 -DNORVEX_DIST=<dist folder> \
;            -DNORVEX_OUTFILE=<installer> installer/NorvexSetup.nsi
;
; It installs NorvexBind.dll, NorvexDiagnosis.exe (and, on 64-bit Windows,
; NorvexCatalog64.exe beside it) in the 32-bit Program Files folder, and on
; 64-bit Windows NorvexBind64.dll in the 64-bit one; creates the data folder
; (an existing applist.ini stays as it is); registers each provider with the
; regsvr32 of its bitness; adds the Start menu shortcut of the diagnosis
; program for all users; and writes its uninstaller and uninstall entry
; last. Run again, it upgrades or repairs in place: files that running
; programs hold are moved aside and deleted at the next restart. Whatever
; fails is undone: the files (an upgrade's old ones come back, registered
; again), the other bitness's registration, and no uninstall entry is
; written.
;
; Exit codes (also of a silent run, /S):
;   0  installed (or, for the uninstaller, removed)
;   1  cancelled by the user
;   2  stopped by NSIS itself (a file it could not write)
;   10 not run by an administrator
;   11 Windows older than Windows 2000
;   12 a file could not be put in place: nothing changed
;   13 NorvexBind.dll could not be registered: everything undone
;   14 NorvexBind64.dll could not be registered: everything undone
;   15 the data folder could not be created or secured: everything undone
;   16 a step failed and undoing it did not complete: an old file could not
;      come back, so the new one stays in its place and stays registered
;      (the catalog names only files that exist); run the installer again
;   20 (uninstaller) a provider could not be unregistered: no file removed,
;      and the message says which bitness's entries were removed
; The uninstaller takes /REMOVEDATA to remove the data folder (applist.ini)
; too; run it as "Uninstall.exe /S _?=<install folder>" to wait for it and
; get its exit code.

Unicode true
!include LogicLib.nsh
!include x64.nsh
!include WinVer.nsh
!include FileFunc.nsh
!addincludedir "${__FILEDIR__}"
!include Norvex.nsh

!ifndef NORVEX_VERSION
    !error "define NORVEX_VERSION, NORVEX_DIST and NORVEX_OUTFILE"
!endif
!ifndef NORVEX_DIST
    !error "define NORVEX_DIST"
!endif
!ifndef NORVEX_OUTFILE
    !error "define NORVEX_OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvex"
; In the Start menu of all users (SetShellVarContext all).
!define SHORTCUT_FOLDER "$SMPROGRAMS\Norvex"
!define SHORTCUT "${SHORTCUT_FOLDER}\Norvex Diagnosis.lnk"
!define EXIT_NOT_ADMIN 10
!define EXIT_OLD_WINDOWS 11
!define EXIT_FILES 12
!define EXIT_REGISTER_32 13
!define EXIT_REGISTER_64 14
!define EXIT_DATA_FOLDER 15
!define EXIT_ROLLBACK 16
!define EXIT_UNREGISTER 20

Name "Norvex ${NORVEX_VERSION}"
OutFile "${NORVEX_OUTFILE}"
InstallDir "$PROGRAMFILES32\Norvex"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
SetCompressor /SOLID lzma
VIProductVersion "${NORVEX_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "Norvex"
VIAddVersionKey /LANG=1033 "CompanyName" "Norvex"
VIAddVersionKey /LANG=1033 "FileDescription" "Norvex setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${NORVEX_VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${NORVEX_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Norvex"

Page instfiles
UninstPage instfiles

; The version installed before, or "".
Var Upgrading
Var Folder64
Var Result
Var AsideBind
Var AsideDiagnosis
Var AsideCatalog
Var AsideBind64
; How many of the files are being or have been placed, in the order the
; section places them.
Var Placed
; "yes" once a step of RollBack could not be undone.
Var RollBackFailed

; Ends the run with CODE, saying TEXT (in a message box unless silent).
!macro Fail CODE TEXT
    DetailPrint "${TEXT}"
    IfSilent +2
        MessageBox MB_OK|MB_ICONSTOP "${TEXT}"
    SetErrorLevel ${CODE}
    Quit
!macroend

; RollBack, then Fail with CODE, or with EXIT_ROLLBACK when RollBack could
; not undo everything.
!macro RollBackAndFail CODE TEXT
    Call RollBack
    ${If} $RollBackFailed == "yes"
        !insertmacro Fail ${EXIT_ROLLBACK} "${TEXT} Undoing the installation did not complete: run the installer again."
    ${EndIf}
    !insertmacro Fail ${CODE} "${TEXT}"
!macroend

!macro CheckMachine
    ${IfNot} ${AtLeastWin2000}
        !insertmacro Fail ${EXIT_OLD_WINDOWS} "Norvex needs Windows 2000 or later."
    ${EndIf}
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
        !insertmacro Fail ${EXIT_NOT_ADMIN} "Norvex is installed and removed by an administrator."
    ${EndIf}
    SetShellVarContext all
    StrCpy $Folder64 "$PROGRAMFILES64\Norvex"
!macroend

Function .onInit
    !insertmacro CheckMachine
FunctionEnd

Function un.onInit
    !insertmacro CheckMachine
FunctionEnd

; Restores one file (Norvex.nsh); a failure is remembered.
!macro Restore FOLDER NAME ASIDE
    !insertmacro NorvexRestoreFile "${FOLDER}" "${NAME}" ${ASIDE}
    ${If} ${Errors}
        DetailPrint "${FOLDER}\${NAME} could not be put back as it was"
        StrCpy $RollBackFailed "yes"
    ${EndIf}
!macroend

; Puts the files back as they were, in the reverse order; after an upgrade,
; the providers in place are registered again (the old ones, unless one
; could not come back).
Function RollBack
    StrCpy $RollBackFailed ""
    ${If} $Placed >= 4
        !insertmacro Restore "$Folder64" "NorvexBind64.dll" $AsideBind64
    ${EndIf}
    ${If} $Placed >= 3
        !insertmacro Restore "$INSTDIR" "NorvexCatalog64.exe" $AsideCatalog
    ${EndIf}
    ${If} $Placed >= 2
        !insertmacro Restore "$INSTDIR" "NorvexDiagnosis.exe" $AsideDiagnosis
    ${EndIf}
    ${If} $Placed >= 1
        !insertmacro Restore "$INSTDIR" "NorvexBind.dll" $AsideBind
    ${EndIf}
    StrCpy $Placed 0
    ${If} $Upgrading != ""
        DetailPrint "registering the providers of version $Upgrading again"
        !insertmacro NorvexRegister 32 "$INSTDIR\NorvexBind.dll" $0
        ${If} ${RunningX64}
            !insertmacro NorvexRegister 64 "$Folder64\NorvexBind64.dll" $0
        ${EndIf}
    ${ElseIf} $RollBackFailed == ""
        RMDir "$Folder64"
        RMDir "$INSTDIR"
        ; Only when empty: a list the VPN client wrote stays.
        RMDir "$APPDATA\Norvex"
    ${Else}
        ; A fresh install whose new file could not be taken away: it stays
        ; registered, so that the catalog names a file that exists.
        !insertmacro NorvexRegister 32 "$INSTDIR\NorvexBind.dll" $0
        ${If} ${RunningX64}
            !insertmacro NorvexRegister 64 "$Folder64\NorvexBind64.dll" $0
        ${EndIf}
    ${EndIf}
FunctionEnd

; NSIS ends the run by itself when a file cannot be written and the user
; chooses Abort: undo what was done as any other failure does.
Function .onInstFailed
    Call RollBack
    ${If} $RollBackFailed == "yes"
        SetErrorLevel ${EXIT_ROLLBACK}
    ${Else}
        SetErrorLevel ${EXIT_FILES}
    ${EndIf}
FunctionEnd

; Places one file; on failure puts back what was placed and ends the run.
; It counts before it places, so that RollBack (here, or after an Abort in
; NSIS's own error box) also puts back a file whose placing failed half-way.
!macro Place SOURCE FOLDER NAME ASIDE
    IntOp $Placed $Placed + 1
    !insertmacro NorvexPlaceFile "${SOURCE}" "${FOLDER}" "${NAME}" ${ASIDE}
    ${If} ${Errors}
        ; Without an old file moved aside nothing of this one changed: an
        ; old file is still in its place, or there was none.
        ${If} ${ASIDE} == ""
            IntOp $Placed $Placed - 1
        ${EndIf}
        !insertmacro RollBackAndFail ${EXIT_FILES} "${FOLDER}\${NAME} could not be written; nothing was changed."
    ${EndIf}
!macroend

Section "Norvex"
    SetOverwrite on
    ReadRegStr $Upgrading HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    StrCpy $Placed 0
    CreateDirectory "$INSTDIR"
    !insertmacro Place "${NORVEX_DIST}\i686\NorvexBind.dll" "$INSTDIR" "NorvexBind.dll" $AsideBind
    !insertmacro Place "${NORVEX_DIST}\i686\NorvexDiagnosis.exe" "$INSTDIR" "NorvexDiagnosis.exe" $AsideDiagnosis
    ${If} ${RunningX64}
        !insertmacro Place "${NORVEX_DIST}\x64\NorvexCatalog64.exe" "$INSTDIR" "NorvexCatalog64.exe" $AsideCatalog
        CreateDirectory "$Folder64"
        !insertmacro Place "${NORVEX_DIST}\x64\NorvexBind64.dll" "$Folder64" "NorvexBind64.dll" $AsideBind64
    ${EndIf}
    !insertmacro NorvexDataFolder $0
    ${If} ${Errors}
        !insertmacro RollBackAndFail ${EXIT_DATA_FOLDER} "The data folder $0 could not be created or secured; nothing was changed."
    ${EndIf}
    DetailPrint "data folder: $0"

    !insertmacro NorvexRegister 32 "$INSTDIR\NorvexBind.dll" $Result
    ${If} $Result != 0
        !insertmacro RollBackAndFail ${EXIT_REGISTER_32} \
            "NorvexBind.dll could not be registered (regsvr32: $Result); nothing was changed."
    ${EndIf}
    ${If} ${RunningX64}
        !insertmacro NorvexRegister 64 "$Folder64\NorvexBind64.dll" $Result
        ${If} $Result != 0
            !insertmacro NorvexUnregister 32 "$INSTDIR\NorvexBind.dll" $0
            !insertmacro RollBackAndFail ${EXIT_REGISTER_64} \
                "NorvexBind64.dll could not be registered (regsvr32: $Result); nothing was changed."
        ${EndIf}
    ${EndIf}

    ; Registered: the old files go (at the next restart while programs hold
    ; them), and the uninstall entry is written last.
    !insertmacro NorvexDropAside $AsideBind
    !insertmacro NorvexDropAside $AsideDiagnosis
    !insertmacro NorvexDropAside $AsideCatalog
    !insertmacro NorvexDropAside $AsideBind64
    CreateDirectory "${SHORTCUT_FOLDER}"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\NorvexDiagnosis.exe"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Norvex"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${NORVEX_VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Norvex"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    SetErrorLevel 0
SectionEnd

; The catalog entries go before the files: an entry whose file is gone
; breaks every program that opens a socket.
Section "Uninstall"
    ${If} ${RunningX64}
        !insertmacro NorvexUnregister 64 "$Folder64\NorvexBind64.dll" $Result
        ${If} $Result != 0
            !insertmacro Fail ${EXIT_UNREGISTER} \
                "NorvexBind64.dll could not be unregistered (regsvr32: $Result); nothing was removed."
        ${EndIf}
    ${EndIf}
    !insertmacro NorvexUnregister 32 "$INSTDIR\NorvexBind.dll" $Result
    ${If} $Result != 0
        ${If} ${RunningX64}
            !insertmacro Fail ${EXIT_UNREGISTER} \
                "NorvexBind.dll could not be unregistered (regsvr32: $Result). The entries of NorvexBind64.dll were \
                removed; no file was removed. Run the uninstaller again."
        ${EndIf}
        !insertmacro Fail ${EXIT_UNREGISTER} \
            "NorvexBind.dll could not be unregistered (regsvr32: $Result); nothing was removed."
    ${EndIf}
    ; Files that running programs still hold go at the next restart.
    Delete /REBOOTOK "$Folder64\NorvexBind64.dll"
    RMDir /REBOOTOK "$Folder64"
    Delete /REBOOTOK "$INSTDIR\NorvexBind.dll"
    Delete /REBOOTOK "$INSTDIR\NorvexDiagnosis.exe"
    Delete /REBOOTOK "$INSTDIR\NorvexCatalog64.exe"
    Delete "${SHORTCUT}"
    RMDir "${SHORTCUT_FOLDER}"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir /REBOOTOK "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/REMOVEDATA" $1
    ${IfNot} ${Errors}
        RMDir /r "$APPDATA\Norvex"
    ${EndIf}
    SetErrorLevel 0
SectionEnd
