; Uninstall.exe, built with the setup program from its template. NSIS's own
; uninstaller hands its work to a copy of itself in a temporary folder and
; returns at once, so a setup run straight after it meets the old service.
; This one runs that uninstaller (CORE, beside it) from a copy, waits for
; it, and exits with its code: 0 only once this folder's service is gone.
;
; makensis -DOUT=<exe> -DCORE=<file name> -DSERVICE=<service> -DNAME=<name> uninstall.nsi

Unicode true
!pragma warning error all
!define EXIT_NOT_REMOVED 2
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"

Name "${NAME}"
OutFile "${OUT}"
RequestExecutionLevel admin
SilentInstall silent

!include LogicLib.nsh
!include FileFunc.nsh

; 1 in $1 while the service's program is this folder's server.
Function OwnServiceThere
  ReadRegStr $1 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $1 == `"$EXEDIR\kelvo-server.exe"`
  ${OrIf} $1 == "$EXEDIR\kelvo-server.exe"
    StrCpy $1 1
  ${Else}
    StrCpy $1 0
  ${EndIf}
FunctionEnd

; 1 in $1 while the service manager knows the service, even one marked
; for deletion whose registry key is gone already.
Function ServiceListed
  StrCpy $1 0
  ; SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r6'
  ${If} $6 P<> 0
    System::Call 'advapi32::OpenServiceW(p r6, w "${SERVICE}", i 4) p .r7'
    ${If} $7 P<> 0
      StrCpy $1 1
      System::Call 'advapi32::CloseServiceHandle(p r7)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r6)'
  ${EndIf}
FunctionEnd

Section
  ${GetParameters} $R0
  InitPluginsDir
  ; From a copy, the uninstaller can delete its own file too; the copy goes
  ; with the plug-ins folder when this one ends.
  ClearErrors
  CopyFiles /SILENT "$EXEDIR\${CORE}" "$PLUGINSDIR\${CORE}"
  ${If} ${Errors}
    SetErrorLevel ${EXIT_NOT_REMOVED}
    Quit
  ${EndIf}
  SetOutPath $PLUGINSDIR
  Call OwnServiceThere
  StrCpy $R1 $1
  ClearErrors
  ExecWait `"$PLUGINSDIR\${CORE}" $R0 _?=$EXEDIR` $0
  ${If} ${Errors}
    StrCpy $0 ${EXIT_NOT_REMOVED}
  ${EndIf}
  ; A service marked for deletion goes once its last handle closes, and its
  ; process has stopped.
  ${If} $R1 == 1
    StrCpy $2 0
    ${Do}
      Call ServiceListed
      ${IfThen} $1 == 0 ${|} ${Break} ${|}
      ${IfThen} $2 >= 40 ${|} ${Break} ${|}
      Sleep 500
      IntOp $2 $2 + 1
    ${Loop}
    ${If} $1 == 1
      StrCpy $0 ${EXIT_NOT_REMOVED}
    ${EndIf}
  ${EndIf}
  ; This program cannot delete its own file while it runs: another copy of
  ; the uninstaller waits for its end, then deletes it and the folder.
  ${If} $0 == 0
    System::Call 'kernel32::GetCurrentProcessId() i .r3'
    StrCpy $4 "$TEMP\kelvo-uninstall-$3.exe"
    ClearErrors
    CopyFiles /SILENT "$PLUGINSDIR\${CORE}" $4
    ${IfNot} ${Errors}
      Exec `"$4" /AFTER=$3 _?=$EXEDIR`
    ${EndIf}
  ${EndIf}
  SetErrorLevel $0
SectionEnd
