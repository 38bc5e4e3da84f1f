; The Windows installer of Zemo: a per-user installation without
; administrator rights. Built by scripts/package-windows, which defines
; VERSION, DIST (the product folder), OUTFILE and FILES / UNFILES (include
; files that install and remove exactly the product's files).
;
; Command line (besides NSIS's own /S for silent and /D=DIR):
;   /AUTOSTART   also start Zemo at sign-in (the box on the components page)
; Uninstaller:
;   /PURGE       also remove the reader's language packages and preferences
;                (the box on the uninstaller's page); kept otherwise

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Zemo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zemo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The client's single-instance mutex: held while a client runs.
!define CLIENT_MUTEX "Global\ZemoOfflineDesktop"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Zemo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Zemo ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "Zemo"
VIAddVersionKey /LANG=2052 "FileDescription" "Zemo 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "Zemo"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Zemo"

!define MUI_ICON "${DIST}\brand\zemo.ico"
!define MUI_UNICON "${DIST}\brand\zemo.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\zemo.exe"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; Leaves the variable at 1 when a client is running.
!macro ClientRunning OUT
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${CLIENT_MUTEX}") p .r9'
  ${If} $9 P<> 0
    System::Call 'kernel32::CloseHandle(p r9)'
    StrCpy ${OUT} 1
  ${Else}
    StrCpy ${OUT} 0
  ${EndIf}
!macroend

; A running client holds its files open: installing over it or removing it
; would leave a half-replaced program. Ask to quit it first.
!macro RefuseWhileRunning
  !insertmacro ClientRunning $0
  ${If} $0 == 1
    IfSilent +2
    MessageBox MB_ICONEXCLAMATION|MB_OK "Zemo 正在运行。请先从托盘菜单退出 Zemo，然后重试。"
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Section "Zemo" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An earlier installation's files are replaced in place.
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Zemo.lnk" "$INSTDIR\zemo.exe" "" "$INSTDIR\zemo.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Zemo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zemo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\zemo.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The value the program itself writes and reads when the reader switches
; start at sign-in in its settings.
Section /o "登录 Windows 时启动 Zemo" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "zemo" '"$INSTDIR\zemo.exe" --background'
SectionEnd

Section "un.Zemo" UnSecMain
  SectionIn RO
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Zemo.lnk"
  ; The start-at-sign-in value goes only when it starts this installation.
  ReadRegStr $0 HKCU "${RUN_KEY}" "zemo"
  ${If} $0 == '"$INSTDIR\zemo.exe" --background'
    DeleteRegValue HKCU "${RUN_KEY}" "zemo"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.同时删除已下载的语言包和设置" UnSecData
  RMDir /r "$LOCALAPPDATA\ZemoNext"
  RMDir /r "$APPDATA\zemo"
SectionEnd

Function .onInit
  !insertmacro RefuseWhileRunning
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro RefuseWhileRunning
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
