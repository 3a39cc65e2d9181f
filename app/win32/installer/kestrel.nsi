; The Windows installer of Kestrel: kestrel.exe, kestrel-cli.exe, comm.dll and the Windows
; README, licence and the station file's example into Program Files\Kestrel with a Start-menu
; entry, and, as an optional component, the simulated production line in a folder of its own
; with its own entry; an uninstaller listed in Add/Remove Programs. Pages in Chinese or
; English, by the Windows UI language as the programs choose theirs. Made by scripts/lib/package-windows.sh:
;   makensis -DVERSION=1.0 -DNUMERIC_VERSION=1.0.0.0 -DSTAGE=<folder with the files>
;            -DSIM_STAGE=<folder with the simulated line's kestrel.exe and comm.dll>
;            -DOUTFILE=<setup.exe> kestrel.nsi
;
; Nothing is changed while a kestrel.exe or kestrel-cli.exe of this installation runs (its files
; could not be replaced or deleted): the programs hold a named mutex for their life whose name
; comes from their folder (base/include/kestrel/base/RunningMark.h, which this script follows).
; With the pages, the installer and the uninstaller ask to close them, then retry or cancel;
; silently (/S) they end at once with exit code 2, having changed nothing.
;
; Command line: /S silent; /SIMULATED installs the simulated line too (it is kept on an upgrade
; of an installation that has it). The uninstaller offers to delete the installing user's
; %LOCALAPPDATA%\Kestrel to that user only, unticked; its silent run keeps it.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | NUMERIC_VERSION | STAGE | SIM_STAGE | OUTFILE
  !error "VERSION, NUMERIC_VERSION, STAGE, SIM_STAGE and OUTFILE must be defined"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrRep}
${UnStrRep}

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrel"
!define SIM_FOLDER "Simulated line"
!define EXIT_RUNNING 2

Name "$(ProgramTitle)"
Caption "$(ProgramTitle) ${VERSION}"
UninstallCaption "$(ProgramTitle) ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kestrel"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "Kestrel ${VERSION}"

VIProductVersion "${NUMERIC_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Kestrel"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Kestrel installer"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) 2026 The Kestrel developers"

!define MUI_ICON "${__FILEDIR__}\..\res\kestrel.ico"
!define MUI_UNICON "${__FILEDIR__}\..\res\kestrel.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for a UI language that is neither, as the programs speak
; their own (Chinese) texts unless the UI language is English.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

; The window's title in each language (po/en.po), and so the Start-menu entry's name.
LangString ProgramTitle ${LANG_SIMPCHINESE} "Kestrel升级工具"
LangString ProgramTitle ${LANG_ENGLISH} "Kestrel Update Tool"
LangString SimShortcut ${LANG_SIMPCHINESE} "Kestrel (模拟产线)"
LangString SimShortcut ${LANG_ENGLISH} "Kestrel (simulated line)"
LangString SimSection ${LANG_SIMPCHINESE} "模拟产线(不接扫描枪的培训用)"
LangString SimSection ${LANG_ENGLISH} "Simulated line (training without scanners)"
LangString Running ${LANG_SIMPCHINESE} "Kestrel 正在运行：$1$\r$\n$\r$\n请关闭这里的所有 Kestrel 窗口和 kestrel-cli.exe，然后点“重试”。点“取消”则不做任何更改。"
LangString Running ${LANG_ENGLISH} "Kestrel is running: $1$\r$\n$\r$\nClose every Kestrel window and kestrel-cli.exe started from there, then choose Retry. Cancel changes nothing."
LangString UnProgramSection ${LANG_SIMPCHINESE} "Kestrel 程序"
LangString UnProgramSection ${LANG_ENGLISH} "The Kestrel programs"
; The folder of the user who installed, %LOCALAPPDATA%\Kestrel: the window's instance files and
; whatever else Kestrel keeps there for that user.
Var UserData
LangString UnUserDataSection ${LANG_SIMPCHINESE} "同时删除我的数据(%LOCALAPPDATA%\Kestrel)"
LangString UnUserDataSection ${LANG_ENGLISH} "Also delete my data (%LOCALAPPDATA%\Kestrel)"

; RunningIn: $0 = a folder; $1 = the folder when a Kestrel program runs from it, else "".
!macro RUNNING_IN prefix
Function ${prefix}RunningIn
  Push $2
  Push $3
  StrCpy $1 $0
  System::Call 'kernel32::GetLongPathNameW(w r0, w .r2, i ${NSIS_MAX_STRLEN}) i .r3'
  ${If} $3 <> 0
    StrCpy $1 $2
  ${EndIf}
  System::Call 'user32::CharLowerW(w r1r1)'
  !if "${prefix}" == "un."
    ${UnStrRep} $2 $1 "\" "/"
  !else
    ${StrRep} $2 $1 "\" "/"
  !endif
  ; Found, or there and not ours to open (a program of another user): both mean running.
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\Kestrel running in $2") p .r3 ?e'
  Pop $2
  ${If} $3 P<> 0
    System::Call 'kernel32::CloseHandle(p r3)'
    StrCpy $1 $0
  ${ElseIf} $2 = 5
    StrCpy $1 $0
  ${Else}
    StrCpy $1 ""
  ${EndIf}
  Pop $3
  Pop $2
FunctionEnd

; WaitUntilClosed: returns once no program runs from $INSTDIR or its simulated line; ends the
; installer (exit code 2) when it is silent or the user cancels.
Function ${prefix}WaitUntilClosed
  Push $0
  Push $1
  ${Do}
    StrCpy $0 "$INSTDIR"
    Call ${prefix}RunningIn
    ${If} $1 == ""
      StrCpy $0 "$INSTDIR\${SIM_FOLDER}"
      Call ${prefix}RunningIn
    ${EndIf}
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDCANCEL`
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro RUNNING_IN ""
!insertmacro RUNNING_IN "un."

Section "!$(ProgramTitle)" SecProgram
  SectionIn RO
  Call WaitUntilClosed ; again: a program may have been started while the pages were shown
  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrel.exe"
  File "${STAGE}\kestrel-cli.exe"
  File "${STAGE}\comm.dll"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\station.toml.example"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  ; The entry carries the window's title; an older one of either language goes.
  Delete "$SMPROGRAMS\Kestrel.lnk"
  Delete "$SMPROGRAMS\Kestrel升级工具.lnk"
  Delete "$SMPROGRAMS\Kestrel Update Tool.lnk"
  CreateShortcut "$SMPROGRAMS\$(ProgramTitle).lnk" "$INSTDIR\kestrel.exe" "" "$INSTDIR\kestrel.exe" 0

  SetShellVarContext current
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallingUserData" "$LOCALAPPDATA\Kestrel"
  SetShellVarContext all
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "$(ProgramTitle)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Kestrel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrel.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "$(SimSection)" SecSimulated
  SetOutPath "$INSTDIR\${SIM_FOLDER}"
  File "${SIM_STAGE}\kestrel.exe"
  File "${SIM_STAGE}\comm.dll"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Kestrel (模拟产线).lnk"
  Delete "$SMPROGRAMS\Kestrel (simulated line).lnk"
  CreateShortcut "$SMPROGRAMS\$(SimShortcut).lnk" "$INSTDIR\${SIM_FOLDER}\kestrel.exe" "" \
    "$INSTDIR\${SIM_FOLDER}\kestrel.exe" 0
SectionEnd

; Last: an upgrade without the simulated line takes the old one away, so that no file of an
; older version is left; and the size of what is now installed, for Add/Remove Programs.
Section "-Finish"
  ${IfNot} ${SectionIsSelected} ${SecSimulated}
    SetShellVarContext all
    Delete "$SMPROGRAMS\Kestrel (模拟产线).lnk"
    Delete "$SMPROGRAMS\Kestrel (simulated line).lnk"
    Delete "$INSTDIR\${SIM_FOLDER}\kestrel.exe"
    Delete "$INSTDIR\${SIM_FOLDER}\comm.dll"
    RMDir "$INSTDIR\${SIM_FOLDER}"
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function .onInit
  SetRegView 64
  ; An upgrade goes where the installed version is.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SIMULATED" $1
  ${IfNot} ${Errors}
  ${OrIf} ${FileExists} "$INSTDIR\${SIM_FOLDER}\kestrel.exe"
    !insertmacro SelectSection ${SecSimulated}
  ${EndIf}
  ; Silently there is no page to come back to: refuse at once, before anything changes.
  ${If} ${Silent}
    Call WaitUntilClosed
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call WaitUntilClosed
FunctionEnd

Section "un.$(UnProgramSection)" UnSecProgram
  SectionIn RO
  Call un.WaitUntilClosed ; again: a program may have been started while the pages were shown
  SetShellVarContext all
  Delete "$SMPROGRAMS\Kestrel升级工具.lnk"
  Delete "$SMPROGRAMS\Kestrel Update Tool.lnk"
  Delete "$SMPROGRAMS\Kestrel (模拟产线).lnk"
  Delete "$SMPROGRAMS\Kestrel (simulated line).lnk"
  Delete "$SMPROGRAMS\Kestrel.lnk"
  Delete "$INSTDIR\${SIM_FOLDER}\kestrel.exe"
  Delete "$INSTDIR\${SIM_FOLDER}\comm.dll"
  RMDir "$INSTDIR\${SIM_FOLDER}"
  Delete "$INSTDIR\kestrel.exe"
  Delete "$INSTDIR\kestrel-cli.exe"
  Delete "$INSTDIR\comm.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\station.toml.example"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Only when ticked, and offered only to the user who installed: no other user's folder.
Section /o "un.$(UnUserDataSection)" UnSecUserData
  ${If} $UserData != ""
    RMDir /r "$UserData"
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  Call un.WaitUntilClosed
  ReadRegStr $UserData HKLM "${UNINSTALL_KEY}" "InstallingUserData"
  SetShellVarContext current
  ${If} $UserData != ""
  ${AndIf} $UserData == "$LOCALAPPDATA\Kestrel"
    SectionSetText ${UnSecUserData} "$(UnUserDataSection)"
  ${Else}
    SectionSetText ${UnSecUserData} "" ; hidden, and so never chosen
  ${EndIf}
  SetShellVarContext all
FunctionEnd
