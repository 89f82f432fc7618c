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
; Uses the registers $R8 and $R9 (and keeps $0 to $3 as they were).
;
; Around an upgrade the VPN client must end, not only unload the provider:
; Winsock holds the provider in every process that used sockets, so only a
; new process of the client loads the new file and starts the binding on the
; new version's control block. NorvexWaitForProgramExit waits for that end
; (docs/integrators_guide.md, "Upgrading while the VPN client runs").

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

; Undoes NorvexPlaceFile: the new file goes, the old one comes back. Since
; it was placed, new processes may have loaded the new file, and a held file
; can be renamed but not deleted: so it is first renamed to a free name
; (deleted at the next restart), and only then is the old file renamed back
; into the freed name. The name is never left empty where a file was: when
; the old file cannot come back, the new one returns to its place. The error
; flag is set when the old file is not back (or, after a fresh placement,
; the new file could not be taken away); the file in place is then the new
; one, and the catalog must go on naming that path.
!macro NorvexRestoreFile FOLDER NAME ASIDE
    StrCpy $R8 ""
    StrCpy $R9 "restored"
    ${If} ${FileExists} "${FOLDER}\${NAME}"
        GetTempFileName $R8 "${FOLDER}"
        Delete $R8
        ClearErrors
        Rename "${FOLDER}\${NAME}" $R8
        ${If} ${Errors}
            StrCpy $R8 ""
            StrCpy $R9 "stuck"
        ${EndIf}
    ${EndIf}
    ${If} $R9 == "restored"
    ${AndIf} ${ASIDE} != ""
        ClearErrors
        Rename ${ASIDE} "${FOLDER}\${NAME}"
        ${If} ${Errors}
            StrCpy $R9 "stuck"
            ${If} $R8 != ""
                Rename $R8 "${FOLDER}\${NAME}"
                StrCpy $R8 ""
            ${EndIf}
        ${EndIf}
    ${EndIf}
    ${If} $R8 != ""
        Delete /REBOOTOK $R8
    ${EndIf}
    ClearErrors
    ${If} $R9 != "restored"
        SetErrors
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

; Sets the owner and the DACL of PATH from the security descriptor SDDL, with
; INFO the SECURITY_INFORMATION flags to set. The error flag is set when that
; fails.
!macro _NorvexSetSecurity PATH SDDL INFO
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $3 0
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${SDDL}", i 1, *p .r0, p 0) i .r3'
    ${If} $3 != 0
        System::Call 'advapi32::GetSecurityDescriptorOwner(p r0, *p .r1, *i .r3) i'
        System::Call 'advapi32::GetSecurityDescriptorDacl(p r0, *i .r3, *p .r2, *i .r3) i'
        System::Call 'advapi32::SetNamedSecurityInfoW(w "${PATH}", i 1, i ${INFO}, p r1, p 0, p r2, p 0) i .r3'
        System::Call 'kernel32::LocalFree(p r0)'
        ; ERROR_SUCCESS, or the conversion's failure
        StrCpy $R9 $3
    ${Else}
        StrCpy $R9 "failed"
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    ClearErrors
    ${If} $R9 != 0
        SetErrors
    ${EndIf}
!macroend

; The data folder's security: owned by the Administrators; SYSTEM and the
; Administrators have full control, Users may read; nothing is inherited from
; the common application data folder, where any user may create files and
; owns what he creates. The VPN client writes applist.ini as SYSTEM or as an
; administrator; every process reads it.
!define NORVEX_DATA_FOLDER_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)"
; applist.ini: owned by the Administrators, with only what it inherits from
; the folder.
!define NORVEX_DATA_FILE_SDDL "O:BAD:"
; OWNER_ and DACL_SECURITY_INFORMATION, with PROTECTED_ or
; UNPROTECTED_DACL_SECURITY_INFORMATION.
!define NORVEX_SECURE_PROTECTED 0x80000005
!define NORVEX_SECURE_INHERITED 0x20000005

; The product's data folder, where the VPN client keeps applist.ini (the
; common application data folder, for all users), created or repaired: it is
; secured as above, and gets an empty applist.ini when it has none, whose
; security is reset too (a user may have created one before the product was
; installed). RESULT receives the folder; the error flag is set when the
; folder could not be created or secured. On a volume without access control
; lists (FAT) there is nothing to secure, and that is no error.
!macro NorvexDataFolder RESULT
    SetShellVarContext all
    StrCpy ${RESULT} "$APPDATA\Norvex"
    CreateDirectory ${RESULT}
    ${IfNot} ${FileExists} "${RESULT}\*.*"
        SetErrors
    ${Else}
        ${IfNot} ${FileExists} "${RESULT}\applist.ini"
            FileOpen $R9 "${RESULT}\applist.ini" w
            FileClose $R9
        ${EndIf}
        StrCpy $R8 ${RESULT} 3
        StrCpy $R9 0
        System::Call 'kernel32::GetVolumeInformationW(w R8, p 0, i 0, p 0, p 0, *i .R9, p 0, i 0) i'
        IntOp $R9 $R9 & 0x8 ; FS_PERSISTENT_ACLS
        ${If} $R9 == 0
            DetailPrint "the volume of ${RESULT} keeps no access control lists: nothing to secure"
            ClearErrors
        ${Else}
            !insertmacro _NorvexSetSecurity ${RESULT} "${NORVEX_DATA_FOLDER_SDDL}" ${NORVEX_SECURE_PROTECTED}
            ${IfNot} ${Errors}
                !insertmacro _NorvexSetSecurity "${RESULT}\applist.ini" "${NORVEX_DATA_FILE_SDDL}" \
                    ${NORVEX_SECURE_INHERITED}
            ${EndIf}
        ${EndIf}
    ${EndIf}
!macroend

; Sets $R9 to 1 when a process whose program file is NAME runs, 0 when none
; does, 2 when the processes cannot be listed. Uses $0 to $2 and $R8.
!macro _NorvexFindProgram NAME
    !if ${NSIS_PTR_SIZE} > 4
        !error "Norvex.nsh reads the process list as a 32-bit installer does"
    !endif
    StrCpy $R9 2
    ; TH32CS_SNAPPROCESS: every process of the machine, of both bitnesses.
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
    ${If} $0 != -1
        ; A 32-bit PROCESSENTRY32W: 556 bytes, dwSize first, the program's
        ; file name (260 characters) at offset 36. System::Alloc zeroes it.
        System::Alloc 556
        Pop $1
        System::Call '*$1(i 556)'
        StrCpy $R9 0
        System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
        ${DoWhile} $2 != 0
            IntOp $2 $1 + 36
            System::Call '*$2(&w260 .R8)'
            ; LogicLib's == compares without case, as Windows names files.
            ${If} $R8 == "${NAME}"
                StrCpy $R9 1
                ${Break}
            ${EndIf}
            System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
        ${Loop}
        System::Free $1
        System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
!macroend

; Waits until no process runs whose program file is NAME (the file name
; without its folder, "vpnclient.exe"), at most TIMEOUT_MS milliseconds; with
; 0 it only looks. RESULT receives 0 when none runs (any more), 1 when one
; still runs, 2 when the processes cannot be listed. A VPN client's installer
; first asks its client to stop (the client calls VpnBindStop and ends; a
; service is stopped), then waits here, and replaces the provider only on 0:
; a client that still runs keeps the old provider, and would start the
; binding where the new version's processes never look. NAME and TIMEOUT_MS
; may be variables, but none of $0 to $3, $R8 and $R9.
!macro NorvexWaitForProgramExit NAME TIMEOUT_MS RESULT
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $3 0
    ${Do}
        !insertmacro _NorvexFindProgram "${NAME}"
        ${If} $R9 != 1
        ${OrIf} $3 >= ${TIMEOUT_MS}
            ${Break}
        ${EndIf}
        Sleep 200
        IntOp $3 $3 + 200
    ${Loop}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    StrCpy ${RESULT} $R9
!macroend

!endif
