; The launcher's installer: a per-user installation without administrator
; rights, into the user's programs folder. Never Program Files: the launcher
; replaces its own executable when it updates itself, which needs a folder
; the user can write to.
;
; makensis -DLAUNCHER_EXE=<built zorvik-connect-launcher.exe> -DLAUNCHER_ICON=<.ico>
;          -DVERSION=<a.b.c.d> -DOUTFILE=<installer.exe> installer.nsi
;
; "/S" installs and uninstalls silently; "/D=<folder>" (last on the command
; line) installs elsewhere.

; A 64-bit installer for a 64-bit launcher: it runs wherever the launcher
; does, and under a 64-bit-only Wine.
Target amd64-unicode

!ifndef LAUNCHER_EXE
  !error "LAUNCHER_EXE: the path of the built zorvik-connect-launcher.exe"
!endif
!ifndef LAUNCHER_ICON
  !error "LAUNCHER_ICON: the path of the launcher's .ico"
!endif
!ifndef VERSION
  !define VERSION "1.0.0.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "zorvik-connect-launcher-setup.exe"
!endif

!define PRODUCT "Zorvik Duradod Launcher"
!define PUBLISHER "Zorvik"
!define EXE "zorvik-connect-launcher.exe"
!define UNINSTALLER "uninstall.exe"
!define NOTICES "third-party-notices.txt"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The current user's entry in "Installed apps".
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvikDuradodLauncher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"

!define MUI_ICON "${LAUNCHER_ICON}"
!define MUI_UNICON "${LAUNCHER_ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Launcher"
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${LAUNCHER_EXE}"
  File "/oname=${NOTICES}" "${LAUNCHER_NOTICES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The launcher's own data (log, credentials, the browser's data) lives in the
; user data folder, not here, and stays: it belongs to the user.
Section "Uninstall"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${EXE}"
  ; What a self-update may leave: the replaced executable, which Windows
  ; keeps while it runs, and an unfinished download.
  Delete "$INSTDIR\.${EXE}.old"
  Delete "$INSTDIR\.${EXE}.new"
  Delete "$INSTDIR\${NOTICES}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
