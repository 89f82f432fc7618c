; Norvex.nsh: the steps of installing, upgrading and removing the Norvex
; layered provider, as NSIS macros for a VPN client's installer that carries
; the files itself. NorvexSetup.nsi, the reference installer, is written with
; them; docs/integrators_guide.md gives the order to call them in.
;
; The provider is loaded by every process that opens a socket, so:
; - a file that running programs hold is moved aside (deleted at the next
;   restart) and the new one takes its place: new processes load the new
;   file, no restart of Windows is needed;
; - each provider is registered with the regsvr32 of its bitness, and every
;   exit code is checked; a registration that fails half-way is removed at
;   once, because a catalog that names missing entries breaks every program;
; - on removal the catalog entries go before the files.
;
; Needs LogicLib.nsh and x64.nsh (included here), and a 32-bit installer
; (NSIS's usual): on 64-bit Windows the 64-bit regsvr32 is reached by turning
; WOW64's file-system redirection off for that one call, which works on 64-bit
; XP and Server 2003 too (the Sysnative alias does not, without an update).
;
; Uses the registers $R8 and $R9.

!ifndef NORVEX_NSH_INCLUDED
!define NORVEX_NSH_INCLUDED

!include LogicLib.nsh
!include x64.nsh

; The regsvr32 of each bitness; tests put stand-ins in their place.
!ifndef NORVEX_REGSVR32_32
    !define NORVEX_REGSVR32_32 "$SYSDIR\regsvr32.exe"
!endif
!ifndef NORVEX_REGSVR32_64
    !define NORVEX_REGSVR32_64 "$SYSDIR\regsvr32.exe"
!endif

; Puts SOURCE (a file on the build machine) into FOLDER as NAME. A file
; already there is first renamed to a free name in the same folder, which
; works even while programs hold it (a rename within a volume is allowed on
; a loaded DLL): ASIDE receives that name, or "" when there was none. Once
; the new files are registered, NorvexDropAside removes the old one (at the
; next restart while it is held); when anything fails, NorvexRestoreFile puts
; it back. The error flag is set when the old file could not be moved or the
; new one could not be written; ASIDE is then "" when the old file is still
; in its place.
!macro NorvexPlaceFile SOURCE FOLDER NAME ASIDE
    StrCpy ${ASIDE} ""
    StrCpy $R8 "placed"
    ${If} ${FileExists} "${FOLDER}\${NAME}"
        GetTempFileName ${ASIDE} "${FOLDER}"
        Delete ${ASIDE}
        ClearErrors
        Rename "${FOLDER}\${NAME}" ${ASIDE}
        ${If} ${Errors}
            StrCpy ${ASIDE} ""
            StrCpy $R8 "failed"
        ${EndIf}
    ${EndIf}
    ${If} $R8 == "placed"
        ClearErrors
        File "/oname=${FOLDER}\${NAME}" "${SOURCE}"
        ${If} ${Errors}
            StrCpy $R8 "failed"
        ${EndIf}
    ${EndIf}
    ClearErrors
    ${If} $R8 != "placed"
        SetErrors
    ${EndIf}
!macroend

; The old file, once the new one is in use.
!macro NorvexDropAside ASIDE
    ${If} ${ASIDE} != ""
        Delete /REBOOTOK ${ASIDE}
    ${EndIf}
!macroend

; Undoes NorvexPlaceFile: the new file goes, the old one comes back.
!macro NorvexRestoreFile FOLDER NAME ASIDE
    Delete /REBOOTOK "${FOLDER}\${NAME}"
    ${If} ${ASIDE} != ""
        Rename ${ASIDE} "${FOLDER}\${NAME}"
    ${EndIf}
!macroend

; Runs the regsvr32 of BITS (32 or 64) with ARGS; RESULT receives its exit
; code, or "none" when it could not be started.
!macro _NorvexRegsvr32 BITS ARGS RESULT
    ${If} ${BITS} == 64
        ${DisableX64FSRedirection}
        ClearErrors
        ExecWait '"${NORVEX_REGSVR32_64}" ${ARGS}' ${RESULT}
        IfErrors 0 +2
            StrCpy ${RESULT} "none"
        ${EnableX64FSRedirection}
    ${Else}
        ClearErrors
        ExecWait '"${NORVEX_REGSVR32_32}" ${ARGS}' ${RESULT}
        IfErrors 0 +2
            StrCpy ${RESULT} "none"
    ${EndIf}
!macroend

; Enters the provider DLL (the file of bitness BITS) in the catalog of its
; bitness. Whatever an earlier version or a broken install left is removed
; first, so the same call installs, repairs and upgrades. RESULT receives
; regsvr32's exit code: 0 when registered; otherwise nothing of ours is left
; in that catalog.
!macro NorvexRegister BITS DLL RESULT
    !insertmacro _NorvexRegsvr32 ${BITS} '/s /u "${DLL}"' ${RESULT}
    !insertmacro _NorvexRegsvr32 ${BITS} '/s "${DLL}"' ${RESULT}
    ${If} ${RESULT} != 0
        !insertmacro _NorvexRegsvr32 ${BITS} '/s /u "${DLL}"' $R9
    ${EndIf}
!macroend

; Removes the provider's entries from the catalog of its bitness. RESULT
; receives regsvr32's exit code: 0 when none of our entries is left.
!macro NorvexUnregister BITS DLL RESULT
    !insertmacro _NorvexRegsvr32 ${BITS} '/s /u "${DLL}"' ${RESULT}
!macroend

; The product's data folder, where the VPN client keeps applist.ini (the
; common application data folder, for all users).
!macro NorvexDataFolder RESULT
    SetShellVarContext all
    StrCpy ${RESULT} "$APPDATA\Norvex"
    CreateDirectory ${RESULT}
!macroend

!endif
