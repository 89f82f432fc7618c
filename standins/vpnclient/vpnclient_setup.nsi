; Stand-in for a VPN client's installer that upgrades Norvex while the
; client runs, in the order docs/integrators_guide.md gives, with
; Norvex.nsh: the client has been asked to stop (the installer test signals
; it, as a real installer stops its service or tells its program to quit);
; this waits for its process to end, upgrades Norvex with the reference
; installer, and starts the client again, which loads the new provider file
; and starts the binding on the new version's control block.
;
;   makensis -DVPNCLIENT=<vpnclient.exe> -DNORVEX_SETUP=<NorvexSetup.exe> -DOUTFILE=<file> vpnclient_setup.nsi
;   <file> /WAIT=<ms> /EVENT=<name>   (the started client runs until the named event is set)
;
; Exit codes: 0 upgraded and started again; 3 the client still runs, nothing
; changed; otherwise the reference installer's code.
Unicode true
RequestExecutionLevel admin
SilentInstall silent
OutFile "${OUTFILE}"
!include LogicLib.nsh
!include FileFunc.nsh
!addincludedir "${__FILEDIR__}/../../installer"
!include Norvex.nsh

Section
    ${GetParameters} $R0
    ${GetOptions} $R0 "/WAIT=" $R1
    ${GetOptions} $R0 "/EVENT=" $R2
    !insertmacro NorvexWaitForProgramExit "vpnclient.exe" $R1 $R3
    ${If} $R3 != 0
        SetErrorLevel 3
        Quit
    ${EndIf}
    ExecWait '"${NORVEX_SETUP}" /S' $R3
    ${If} $R3 != 0
        SetErrorLevel $R3
        Quit
    ${EndIf}
    Exec '"${VPNCLIENT}" start 10.77.0.2 --reply yes --provider "$PROGRAMFILES32\Norvex\NorvexBind.dll" --until-event $R2 --hold-ms 300000'
    SetErrorLevel 0
SectionEnd
