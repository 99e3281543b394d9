; The Windows installer: the plug-ins into the receiver application's plug-in folder, the tools into
; a folder of their own with their guides, KVTBridge.ini when there is none, kvt-hub started at logon
; with the bridges chosen (in its kvt-hub.ini) if wanted, its Start-menu entries, kvt-hub started at
; the end, and an uninstaller listed among Windows' programs.
; packaging/package.py builds it with makensis (scripts/release, and the installer test on the win32
; build), defining:
;   VERSION      the tools' version (x.y), in the installer's name and the programs list
;   STAGE        a folder holding kvtbridge/, quillwayer/ and tools/, each as its zip would hold it
;   OUTFILE      the installer to write
; and writing STAGE/guides.nsh, the guides' names (InstallGuides, RemoveGuides).
; docs/installer.md lists the parameters and exit codes; keep it in step with the ones below.
;
; Everything is per machine (an administrator installs into Program Files and the plug-in folder),
; so the registry values are under HKLM, where a 32-bit installer on 64-bit Windows meets the
; WOW6432Node view that its uninstaller reads back alike.

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; No file times inside: the same files give the same installer.
SetDateSave off
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include Sections.nsh
!include "${STAGE}/guides.nsh"

!define PRODUCT "XRS Plugins"
!define SETTINGS_KEY "Software\XRS Plugins"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\XRS Plugins"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Start-menu folder, for every user (SetShellVarContext all).
!define START_MENU "$SMPROGRAMS\XRS Plugins"
; kvt-hub's guide, beside kvt-hub.exe: what kvt-hub.ini and the Start menu point to.
!define HUB_GUIDE "guides\kvt-hub.txt"
; kvt-hub's settings, for every user of the computer (%ProgramData%; SetShellVarContext all).
!define HUB_DIR "$APPDATA\XRS Plugins"
!define HUB_INI "$APPDATA\XRS Plugins\kvt-hub.ini"
; Who may change them: the system and administrators; users read them. Nothing inherited from
; %ProgramData%, which lets every user create files in a new folder of it; the owner too is set,
; since an owner may always rewrite the list.
!define HUB_DIR_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
!define HUB_INI_SDDL "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"
; The programs the setup replaces, checked before it writes anything (see Busy).
!define PLUGIN_FILES "KVTBridge.dll|MERVO-XRS-quillwayer.xrs|"
!define TOOL_PROGRAMS "kvt-hub.exe|kvt-rigctld.exe|kvt-web.exe|kvt-cat.exe|kvt-follow.exe|xrs-sim.exe|quillctl.exe|"

; Exit codes (docs/installer.md). NSIS's own: 1 cancelled on a page, 2 stopped by an error (a file
; that cannot be written, which is why ours of that kind is 2 too).
!define EXIT_CANNOT_WRITE 2
!define EXIT_BAD_PARAMETER 3
!define EXIT_NO_PLUGIN_FOLDER 4
!define EXIT_PLUGIN_IN_USE 5

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${SETTINGS_KEY}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "MIT licence"

Var PluginDir       ; the receiver application's plug-in folder
Var Access          ; local | network: who may connect to KVTBridge (a new KVTBridge.ini only)
Var Allow           ; with network: who may steer (empty: everyone who reaches the port)
Var Autostart       ; ,bridge,bridge, : the bridges kvt-hub runs, started at logon
Var AddrRigctld     ; ADDRESS:PORT each bridge listens on
Var AddrWeb
Var AddrCat
; From an earlier version's start entry of a bridge, carried into kvt-hub.ini ("": not given).
Var AllowRigctld    ; --allow
Var AllowWeb
Var AllowCat
Var ReadOnlyRigctld ; --read-only: yes
Var ReadOnlyCat
Var HostWeb         ; --host-name
Var Notes           ; what the setup says in its details and on standard error, but goes on
Var HubIniTrusted   ; 1: an existing kvt-hub.ini is the administrators' (see HubIniTrust)
Var RemoveSettings  ; uninstall: yes | no
Var StartHub        ; yes | no: kvt-hub started at the end (the last page's tick, or /STARTHUB=)
; Page controls.
Var Field
Var Field2
Var Field3
Var Check1
Var Check2
Var Check3

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_WELCOMEPAGE_TEXT "This installs KVTBridge and MERVO-XRS-quillwayer, the plug-ins of the XRS receiver server, and the tools around them, version ${VERSION}.$\r$\n$\r$\nClose the receiver application before you go on: a plug-in it has loaded cannot be replaced."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
Page custom PluginDirPage PluginDirLeave
Page custom AccessPage AccessLeave
Page custom BridgesPage BridgesLeave
!define MUI_DIRECTORYPAGE_TEXT_TOP "The tools (quillctl, the bridges, kvt-hub, kvt-follow, xrs-sim), their guides and the uninstaller go into this folder. The plug-ins go into the receiver application's plug-in folder."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckToolsBusy
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The last page's tick starts kvt-hub; it is shown only when kvt-hub is installed.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start kvt-hub now"
!define MUI_FINISHPAGE_RUN_FUNCTION FinishStartHub
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- Shared helpers ----------------------------------------------------------------------------

; Says MESSAGE in a box (not when silent) and on standard error (where a script that ran the
; installer silently reads it), sets the exit code CODE and ends.
!macro FAIL_MACRO un
Function ${un}Fail
  Exch $1 ; message
  Exch
  Exch $0 ; code
  MessageBox MB_OK|MB_ICONSTOP "$1" /SD IDOK
  Call ${un}ToStderr
  SetErrorLevel $0
  Quit
FunctionEnd
Function ${un}ToStderr
  ; $1: the text. A GUI program has standard error only when its starter passed one.
  Push $2
  Push $3
  System::Call 'kernel32::GetStdHandle(i -12) p .r2'
  ${If} $2 P<> 0
  ${AndIf} $2 P<> -1
    StrLen $3 "setup: $1$\r$\n"
    System::Call 'kernel32::WriteFile(p r2, m "setup: $1$\r$\n", i r3, *i .r3, p 0)'
  ${EndIf}
  Pop $3
  Pop $2
FunctionEnd
!macroend
!insertmacro FAIL_MACRO ""
!insertmacro FAIL_MACRO "un."
!macro Fail code message
  Push "${code}"
  Push "${message}"
  Call Fail
!macroend
!macro UnFail code message
  Push "${code}"
  Push "${message}"
  Call un.Fail
!macroend

; Push STRING, Push PART; Call Contains; Pop: 1 when PART stands in STRING, else 0.
!macro CONTAINS_MACRO un
Function ${un}Contains
  Exch $1 ; part
  Exch
  Exch $0 ; string
  Push $2
  Push $3
  Push $4
  StrLen $2 $1
  StrCpy $3 0
  StrCpy $4 0
  ${Do}
    StrCpy $0 $0 "" $3
    StrCpy $3 1
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    Push $0
    StrCpy $0 $0 $2
    ${If} $0 == $1
      Pop $0
      StrCpy $4 1
      ${Break}
    ${EndIf}
    Pop $0
  ${Loop}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Exch $0
  Exch
  Pop $1
FunctionEnd
!macroend
!insertmacro CONTAINS_MACRO ""
!macro Contains result string part
  Push "${string}"
  Push "${part}"
  Call Contains
  Pop ${result}
!macroend

; Push VALUE; Call IsNumber; Pop: the value when it is 1 to 5 decimal digits, else "".
Function IsNumber
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    StrCpy $1 $0 1 $2
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    !insertmacro Contains $R8 "0123456789" $1
    ${If} $R8 != 1
      StrCpy $0 ""
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $2 == 0
  ${OrIf} $2 > 5
    StrCpy $0 ""
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Push ADDRESS:PORT; Call IsAddress; Pop: 1 for four numbers 0 to 255 joined by dots, a colon and
; a port 1 to 65535; else 0. What passes goes into a command line that runs at every logon, so
; nothing else may pass.
Function IsAddress
  Exch $0
  Push $1 ; the part being read
  Push $2 ; index
  Push $3 ; character
  Push $4 ; parts read
  Push $5 ; result
  StrCpy $5 1
  StrCpy $4 0
  StrCpy $1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $2
    IntOp $2 $2 + 1
    ${If} $3 == "."
    ${OrIf} $3 == ":"
    ${OrIf} $3 == ""
      Push $1
      Call IsNumber
      Pop $1
      IntOp $4 $4 + 1
      ${If} $1 == ""
        StrCpy $5 0
      ${ElseIf} $4 < 5
        ${If} $1 > 255
          StrCpy $5 0
        ${EndIf}
        ${If} $3 == "."
        ${AndIf} $4 == 4
          StrCpy $5 0
        ${EndIf}
        ${If} $3 != "."
        ${AndIf} $4 != 4
          StrCpy $5 0
        ${EndIf}
      ${ElseIf} $1 < 1
      ${OrIf} $1 > 65535
        StrCpy $5 0
      ${EndIf}
      ${If} $3 == ""
        ${Break}
      ${EndIf}
      StrCpy $1 ""
    ${Else}
      StrCpy $1 "$1$3"
    ${EndIf}
  ${Loop}
  ${If} $4 != 5
    StrCpy $5 0
  ${EndIf}
  StrCpy $0 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Push TEXT; Call IsNetworkList; Pop: 1 when TEXT holds only digits, dots, slashes, commas and
; spaces (KVTBridge itself checks each network and refuses a file it cannot read), else 0.
Function IsNetworkList
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    StrCpy $1 $0 1 $2
    ${If} $1 == ""
      StrCpy $0 1
      ${Break}
    ${EndIf}
    !insertmacro Contains $R8 "0123456789./, " $1
    ${If} $R8 == 1
      IntOp $2 $2 + 1
    ${Else}
      StrCpy $0 0
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The files that this run replaces or removes, checked before any is touched: a plug-in the
; receiver application has loaded, or a program that runs (kvt-hub, started at every logon), cannot
; be written, and replacing only the others would leave a mixed installation. Push FOLDER; Push
; "NAME|NAME|"; Call Busy / un.Busy; Pop: the first busy file's name, or "".
!macro BUSY_MACRO un
Function ${un}Busy
  Exch $1 ; names
  Exch
  Exch $0 ; folder
  Push $2 ; the busy one
  Push $3 ; the name being read
  Push $4 ; character
  Push $5 ; index
  StrCpy $2 ""
  StrCpy $3 ""
  StrCpy $5 0
  ${Do}
    StrCpy $4 $1 1 $5
    IntOp $5 $5 + 1
    ${If} $4 == ""
      ${Break}
    ${ElseIf} $4 != "|"
      StrCpy $3 "$3$4"
      ${Continue}
    ${EndIf}
    ${If} $2 == ""
    ${AndIf} ${FileExists} "$0\$3"
      ClearErrors
      FileOpen $R9 "$0\$3" a
      ${If} ${Errors}
        StrCpy $2 $3
      ${Else}
        FileClose $R9
      ${EndIf}
    ${EndIf}
    StrCpy $3 ""
  ${Loop}
  StrCpy $0 $2
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro BUSY_MACRO ""
!insertmacro BUSY_MACRO "un."

; Push TEXT; Push CHARACTERS; Call OnlyOf; Pop: 1 when every character of TEXT is one of
; CHARACTERS, else 0.
Function OnlyOf
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  StrCpy $3 0
  ${Do}
    StrCpy $2 $0 1 $3
    ${If} $2 == ""
      StrCpy $0 1
      ${Break}
    ${EndIf}
    !insertmacro Contains $R8 $1 $2
    ${If} $R8 != 1
      StrCpy $0 0
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Push PATH; Push SDDL; Call SetSecurity: gives the file or folder the owner and the access list
; of SDDL, the list protected from what its parent would hand down (Windows hands the folder's
; down to what is in it). Fails with the exit code for a write when Windows refuses: the settings
; must not stay where a user could change them.
Function SetSecurity
  Exch $1 ; SDDL
  Exch
  Exch $0 ; path
  Push $2 ; the security descriptor
  Push $3 ; owner
  Push $4 ; access list
  Push $5 ; result
  Push $6
  StrCpy $5 1
  ; SDDL_REVISION_1
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r2, p 0) i .r6'
  ${If} $6 != 0
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r3, *i .r6) i .r6'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r6, *p .r4, *i .r6) i .r6'
    ; SE_FILE_OBJECT; OWNER_, DACL_ and PROTECTED_DACL_SECURITY_INFORMATION
    System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x80000005, p r3, p 0, p r4, p 0) i .r5'
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  ${If} $5 != 0
    !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot set who may change $0 (error $5; are you an administrator?)."
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Sets $HubIniTrusted: 1 when kvt-hub.ini exists and an administrator made it or this setup made it
; theirs before (kvt-hub was installed: $0 is the earlier installation's components); else 0. A file
; a user put there before the folder was the administrators' is neither read nor edited: it is set
; aside, and a new one written.
Function HubIniTrust
  Push $1
  Push $2
  Push $3
  StrCpy $HubIniTrusted 0
  ${If} ${FileExists} "${HUB_INI}"
    !insertmacro Contains $1 ",$0," ",kvt-hub,"
    ${If} $1 == 1
      StrCpy $HubIniTrusted 1
    ${Else}
      ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
      System::Call 'advapi32::GetNamedSecurityInfoW(w "${HUB_INI}", i 1, i 1, *p .r1, p 0, p 0, p 0, *p .r2) i .r3'
      ${If} $3 == 0
        ; WinBuiltinAdministratorsSid, WinLocalSystemSid
        System::Call 'advapi32::IsWellKnownSid(p r1, i 26) i .r3'
        ${IfThen} $3 != 0 ${|} StrCpy $HubIniTrusted 1 ${|}
        System::Call 'advapi32::IsWellKnownSid(p r1, i 22) i .r3'
        ${IfThen} $3 != 0 ${|} StrCpy $HubIniTrusted 1 ${|}
        System::Call 'kernel32::LocalFree(p r2)'
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Push ADDRESS:PORT; Call SplitAddress; Pop ADDRESS; Pop PORT.
Function SplitAddress
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    StrCpy $1 $0 1 $2
    ${If} $1 == ":"
    ${OrIf} $1 == ""
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $1 $0 $2
  IntOp $2 $2 + 1
  StrCpy $2 $0 "" $2
  StrCpy $0 $2
  Pop $2
  Exch $1
  Exch
  Exch $0
  Exch
FunctionEnd

; An earlier version's start entry of a bridge, '"<folder>\kvt-x.exe" --listen A --port P' with
; what an administrator may have added by hand: $0 the command line. Gives $R1 the address
; (A:P, or "" when either is missing), $R2 --allow's value, $R3 "yes" for --read-only, $R4
; --host-name's value ("" when not given), $R5 the options kvt-hub.ini has no place for.
Function ParseRunLine
  Push $1 ; index
  Push $2 ; character
  Push $3 ; word
  Push $4 ; the option waiting for its value
  Push $5 ; in quotes
  StrCpy $R1 ""
  StrCpy $R2 ""
  StrCpy $R3 ""
  StrCpy $R4 ""
  StrCpy $R5 ""
  StrCpy $R6 "" ; the port
  ; The program: up to its closing quote, or the first space.
  StrCpy $1 0
  StrCpy $2 $0 1
  ${If} $2 == '"'
    StrCpy $1 1
    ${Do}
      StrCpy $2 $0 1 $1
      IntOp $1 $1 + 1
      ${IfThen} $2 == '"' ${|} ${Break} ${|}
    ${LoopUntil} $2 == ""
  ${EndIf}
  StrCpy $4 ""
  ${Do}
    ; The next word: spaces skipped, "..." kept together.
    StrCpy $3 ""
    StrCpy $5 0
    ${Do}
      StrCpy $2 $0 1 $1
      ${If} $2 == ""
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $2 == '"'
        IntOp $5 1 - $5
      ${ElseIf} $2 == " "
      ${AndIf} $5 == 0
        ${IfThen} $3 != "" ${|} ${Break} ${|}
      ${Else}
        StrCpy $3 "$3$2"
      ${EndIf}
    ${Loop}
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $4 == "--listen"
      StrCpy $R1 $3
    ${ElseIf} $4 == "--port"
      StrCpy $R6 $3
    ${ElseIf} $4 == "--allow"
      StrCpy $R2 $3
    ${ElseIf} $4 == "--host-name"
      StrCpy $R4 $3
    ${ElseIf} $4 != ""
      StrCpy $R5 "$R5 $4 $3"
    ${ElseIf} $3 == "--read-only"
      StrCpy $R3 "yes"
    ${ElseIf} $3 == "--listen"
    ${OrIf} $3 == "--port"
    ${OrIf} $3 == "--allow"
    ${OrIf} $3 == "--host-name"
    ${OrIf} $3 == "--kvt"
    ${OrIf} $3 == "--pty"
    ${OrIf} $3 == "--interval"
      StrCpy $4 $3
      ${Continue}
    ${Else}
      StrCpy $R5 "$R5 $3"
    ${EndIf}
    StrCpy $4 ""
  ${Loop}
  ${If} $R1 == ""
  ${OrIf} $R6 == ""
    StrCpy $R1 ""
  ${Else}
    StrCpy $R1 "$R1:$R6"
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd


; A component left out of this run: what an earlier run installed for it goes.
!macro Unselected section file1 file2 file3
  ${IfNot} ${SectionIsSelected} ${section}
    Delete "${file1}"
    !if "${file2}" != ""
      Delete "${file2}"
    !endif
    !if "${file3}" != ""
      Delete "${file3}"
    !endif
  ${EndIf}
!macroend

!macro RemoveTools a b c d e
  !if "${a}" != ""
    Delete "$INSTDIR\${a}"
  !endif
  !if "${b}" != ""
    Delete "$INSTDIR\${b}"
  !endif
  !if "${c}" != ""
    Delete "$INSTDIR\${c}"
  !endif
  !if "${d}" != ""
    Delete "$INSTDIR\${d}"
  !endif
  !if "${e}" != ""
    Delete "$INSTDIR\${e}"
  !endif
!macroend

; ---- Components ----------------------------------------------------------------------------------

; Section names are the words of /COMPONENTS=.
Section "KVTBridge" SecKvtbridge
  SetOutPath "$PluginDir"
  File "${STAGE}/kvtbridge/KVTBridge.dll"
  ; The operator's settings survive every upgrade: written only where there are none.
  ${IfNot} ${FileExists} "$PluginDir\KVTBridge.ini"
    Call WriteKvtbridgeIni
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}/kvtbridge/KVTBridge.ini.example"
  File "/oname=KVTBridge-INSTALL.txt" "${STAGE}/kvtbridge/INSTALL.txt"
SectionEnd

Section "MERVO-XRS-quillwayer" SecQuillwayer
  SetOutPath "$PluginDir"
  File "${STAGE}/quillwayer/MERVO-XRS-quillwayer.xrs"
  SetOutPath "$INSTDIR"
  File "${STAGE}/quillwayer/shared_block.h"
  File "/oname=MERVO-XRS-quillwayer-INSTALL.txt" "${STAGE}/quillwayer/INSTALL.txt"
SectionEnd

Section "quillctl" SecQuillctl
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/quillctl.exe"
SectionEnd

Section "kvt-rigctld" SecRigctld
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/kvt-rigctld.exe"
SectionEnd

Section "kvt-web" SecWeb
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/kvt-web.exe"
  File "${STAGE}/tools/kvt-web-NOTICES.txt"
SectionEnd

Section "kvt-cat" SecCat
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/kvt-cat.exe"
SectionEnd

Section "kvt-hub" SecHub
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/kvt-hub.exe"
  File "${STAGE}/tools/kvt-hub-NOTICES.txt"
  File "${STAGE}/tools/kvt-hub.ini.example"
SectionEnd

Section "kvt-follow" SecFollow
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/kvt-follow.exe"
  File "${STAGE}/tools/kvt-follow-NOTICES.txt"
SectionEnd

Section /o "xrs-sim" SecSim
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/xrs-sim.exe"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecKvtbridge} "The TCP plug-in (port 21685) into the plug-in folder, and KVTBridge.ini where there is none."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecQuillwayer} "The shared-memory plug-in into the plug-in folder, and its block's header."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecQuillctl} "The shared block's command-line client."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecRigctld} "Hamlib programs steer the receiver through it (rig model 2, NET rigctl)."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecWeb} "The receiver in a web browser."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecCat} "The receiver as a Kenwood TS-2000 for CAT programs."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecHub} "kvt-rigctld, kvt-web and kvt-cat in one program with an icon in the notification area; it starts the bridges chosen at logon."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFollow} "The receiver follows a transceiver (rigctld, flrig, a logger's broadcast), or leads it."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecSim} "A simulated receiver server, to try the plug-ins without a receiver."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; What every installation gets, and what makes it an installation: the record of it, the
; uninstaller, kvt-hub's settings and start entry, and the removal of what a component left out now
; had put there before.
Section "-common"
  SetOutPath "$INSTDIR"
  File "${STAGE}/tools/README.txt"
  File "${STAGE}/tools/LICENSE.txt"
  SetOutPath "$INSTDIR\guides"
  !insertmacro InstallGuides
  SetOutPath "$INSTDIR"
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  ${If} $PluginDir != ""
    WriteRegStr HKLM "${SETTINGS_KEY}" "PluginDir" "$PluginDir"
  ${EndIf}
  Call ComponentsChosen
  Pop $0
  WriteRegStr HKLM "${SETTINGS_KEY}" "Components" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION} (KVTBridge, MERVO-XRS-quillwayer, tools)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write the uninstaller or the registry (are you an administrator?)."
  ${EndIf}
  ${If} $Notes != ""
    DetailPrint $Notes
    Push $1
    StrCpy $1 $Notes
    Call ToStderr
    Pop $1
  ${EndIf}
  ; The bridges start at logon in kvt-hub, one program for all of them: its one start entry
  ; replaces an earlier version's, one per bridge, whose addresses its settings now hold.
  ${If} ${SectionIsSelected} ${SecHub}
    Call WriteHubSettings
    ${If} $Autostart != ","
      ClearErrors
      WriteRegStr HKLM "${RUN_KEY}" "XRS kvt-hub" '"$INSTDIR\kvt-hub.exe"'
      ${If} ${Errors}
        !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write kvt-hub's start entry (are you an administrator?)."
      ${EndIf}
    ${Else}
      DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-hub"
    ${EndIf}
    DeleteRegValue HKLM "${SETTINGS_KEY}" "kvt-rigctld"
    DeleteRegValue HKLM "${SETTINGS_KEY}" "kvt-web"
    DeleteRegValue HKLM "${SETTINGS_KEY}" "kvt-cat"
  ${Else}
    DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-hub"
  ${EndIf}
  Call StartMenuEntries
  DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-rigctld"
  DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-web"
  DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-cat"
  ${If} $PluginDir != ""
    !insertmacro Unselected ${SecKvtbridge} "$PluginDir\KVTBridge.dll" "" ""
    !insertmacro Unselected ${SecQuillwayer} "$PluginDir\MERVO-XRS-quillwayer.xrs" "" ""
  ${EndIf}
  !insertmacro Unselected ${SecKvtbridge} "$INSTDIR\KVTBridge.ini.example" "$INSTDIR\KVTBridge-INSTALL.txt" ""
  !insertmacro Unselected ${SecQuillwayer} "$INSTDIR\shared_block.h" "$INSTDIR\MERVO-XRS-quillwayer-INSTALL.txt" ""
  !insertmacro Unselected ${SecQuillctl} "$INSTDIR\quillctl.exe" "" ""
  !insertmacro Unselected ${SecRigctld} "$INSTDIR\kvt-rigctld.exe" "" ""
  !insertmacro Unselected ${SecWeb} "$INSTDIR\kvt-web.exe" "$INSTDIR\kvt-web-NOTICES.txt" ""
  !insertmacro Unselected ${SecCat} "$INSTDIR\kvt-cat.exe" "" ""
  !insertmacro Unselected ${SecHub} "$INSTDIR\kvt-hub.exe" "$INSTDIR\kvt-hub-NOTICES.txt" "$INSTDIR\kvt-hub.ini.example"
  !insertmacro Unselected ${SecFollow} "$INSTDIR\kvt-follow.exe" "$INSTDIR\kvt-follow-NOTICES.txt" ""
  !insertmacro Unselected ${SecSim} "$INSTDIR\xrs-sim.exe" "" ""
SectionEnd



; The words of /COMPONENTS= chosen, comma-separated: what the next upgrade offers again.
!macro ComponentWord section word
  ${If} ${SectionIsSelected} ${section}
    StrCpy $0 "$0,${word}"
  ${EndIf}
!macroend
Function ComponentsChosen
  Push $0
  StrCpy $0 ""
  !insertmacro ComponentWord ${SecKvtbridge} kvtbridge
  !insertmacro ComponentWord ${SecQuillwayer} quillwayer
  !insertmacro ComponentWord ${SecQuillctl} quillctl
  !insertmacro ComponentWord ${SecRigctld} kvt-rigctld
  !insertmacro ComponentWord ${SecWeb} kvt-web
  !insertmacro ComponentWord ${SecCat} kvt-cat
  !insertmacro ComponentWord ${SecHub} kvt-hub
  !insertmacro ComponentWord ${SecFollow} kvt-follow
  !insertmacro ComponentWord ${SecSim} xrs-sim
  StrCpy $0 $0 "" 1
  Exch $0
FunctionEnd

; One bridge's section of a new kvt-hub.ini, as kvt-hub itself writes it. enabled: the bridges
; chosen, or all of them (kvt-hub's own default) when none starts at logon.
!macro HubSectionNew section name address allow readonly hostname
  Push ${address}
  Call SplitAddress
  Pop $1
  Pop $2
  !insertmacro Contains $3 $Autostart ",${name},"
  ${If} $3 == 1
  ${OrIf} $Autostart == ","
    StrCpy $3 yes
  ${Else}
    StrCpy $3 no
  ${EndIf}
  FileWrite $0 "$\r$\n[${section}]$\r$\nenabled = $3$\r$\nlisten = $1$\r$\nport = $2$\r$\n"
  ; No list is no allow line: kvt-hub takes an empty one for a mistake.
  ${If} "${allow}" != ""
    FileWrite $0 "allow = ${allow}$\r$\n"
  ${EndIf}
  !if "${section}" == "web"
    FileWrite $0 "host-name = ${hostname}$\r$\n"
  !else
    StrCpy $3 "${readonly}"
    ${IfThen} $3 == "" ${|} StrCpy $3 no ${|}
    FileWrite $0 "read-only = $3$\r$\n"
  !endif
!macroend

; One bridge's keys in an existing kvt-hub.ini, edited in place: the operator's other keys and
; sections (kvt-hub's own, and ones the setup does not know) stay as they are. enabled is left
; alone when no bridge starts at logon.
!macro HubSectionEdit section name address allow readonly hostname
  Push ${address}
  Call SplitAddress
  Pop $1
  Pop $2
  ${If} $Autostart != ","
    !insertmacro Contains $3 $Autostart ",${name},"
    ${If} $3 == 1
      WriteINIStr "${HUB_INI}" "${section}" "enabled" "yes"
    ${Else}
      WriteINIStr "${HUB_INI}" "${section}" "enabled" "no"
    ${EndIf}
  ${EndIf}
  WriteINIStr "${HUB_INI}" "${section}" "listen" $1
  WriteINIStr "${HUB_INI}" "${section}" "port" $2
  ${If} "${allow}" != ""
    WriteINIStr "${HUB_INI}" "${section}" "allow" "${allow}"
  ${Else}
    ; An empty allow line that an earlier setup wrote: kvt-hub now takes it for a mistake, and it
    ; meant what no line means. The error flag is kept as it was (a key not there sets it).
    Push $4
    StrCpy $4 0
    ${IfThen} ${Errors} ${|} StrCpy $4 1 ${|}
    ReadINIStr $3 "${HUB_INI}" "${section}" "allow"
    ${IfNot} ${Errors}
    ${AndIf} $3 == ""
      DeleteINIStr "${HUB_INI}" "${section}" "allow"
    ${EndIf}
    ClearErrors
    ${IfThen} $4 == 1 ${|} SetErrors ${|}
    Pop $4
  ${EndIf}
  !if "${section}" == "web"
    ${If} "${hostname}" != ""
      WriteINIStr "${HUB_INI}" "${section}" "host-name" "${hostname}"
    ${EndIf}
  !else
    ${If} "${readonly}" != ""
      WriteINIStr "${HUB_INI}" "${section}" "read-only" "${readonly}"
    ${EndIf}
  !endif
!macroend

; kvt-hub's settings in %ProgramData%\XRS Plugins: its folder and file first made the
; administrators' (a user may have made the folder before), then the bridges written.
Function WriteHubSettings
  ClearErrors
  CreateDirectory "${HUB_DIR}"
  ${If} ${Errors}
    !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot make ${HUB_DIR}."
  ${EndIf}
  ${If} ${FileExists} "${HUB_INI}"
  ${AndIf} $HubIniTrusted != 1
    ClearErrors
    Delete "${HUB_INI}.replaced"
    Rename "${HUB_INI}" "${HUB_INI}.replaced"
    ${If} ${Errors}
      !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot set aside ${HUB_INI}, which an administrator did not make."
    ${EndIf}
    Push $1
    StrCpy $1 "${HUB_INI} was not made by an administrator: set aside as kvt-hub.ini.replaced, and a new one written."
    DetailPrint $1
    Call ToStderr
    Pop $1
  ${EndIf}
  Push "${HUB_DIR}"
  Push "${HUB_DIR_SDDL}"
  Call SetSecurity
  ClearErrors
  ${IfNot} ${FileExists} "${HUB_INI}"
    FileOpen $0 "${HUB_INI}" w
    ${If} ${Errors}
      !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write ${HUB_INI}."
    ${EndIf}
    FileWrite $0 "; kvt-hub's settings: the bridges it runs at logon. Its guide is $INSTDIR\${HUB_GUIDE};$\r$\n"
    FileWrite $0 "; every key, with what it means, is in $INSTDIR\kvt-hub.ini.example.$\r$\n"
    FileWrite $0 "[kvtbridge]$\r$\naddress = 127.0.0.1:21685$\r$\n"
    !insertmacro HubSectionNew rigctld kvt-rigctld $AddrRigctld $AllowRigctld $ReadOnlyRigctld ""
    !insertmacro HubSectionNew cat kvt-cat $AddrCat $AllowCat $ReadOnlyCat ""
    !insertmacro HubSectionNew web kvt-web $AddrWeb $AllowWeb "" $HostWeb
    ; The follower as kvt-hub writes it: off, since one nobody asked for would retune the receiver.
    FileWrite $0 "$\r$\n[follow]$\r$\n"
    FileWrite $0 "; the receiver follows a transceiver: source = rigctld HOST:PORT, flrig [HOST:PORT] or$\r$\n"
    FileWrite $0 "; udp [PORT]; direction = follow, lead or both (kvt-hub.ini.example names every key).$\r$\n"
    FileWrite $0 "enabled = no$\r$\n"
    FileClose $0
  ${Else}
    !insertmacro HubSectionEdit rigctld kvt-rigctld $AddrRigctld $AllowRigctld $ReadOnlyRigctld ""
    !insertmacro HubSectionEdit cat kvt-cat $AddrCat $AllowCat $ReadOnlyCat ""
    !insertmacro HubSectionEdit web kvt-web $AddrWeb $AllowWeb "" $HostWeb
  ${EndIf}
  ${If} ${Errors}
    !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write ${HUB_INI}."
  ${EndIf}
  ; Written before its access list is set (Wine says nothing of a flush: not checked).
  FlushINI "${HUB_INI}"
  Push "${HUB_INI}"
  Push "${HUB_INI_SDDL}"
  Call SetSecurity
FunctionEnd

Function WriteKvtbridgeIni
  ClearErrors
  FileOpen $0 "$PluginDir\KVTBridge.ini" w
  ${If} ${Errors}
    !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write $PluginDir\KVTBridge.ini."
  ${EndIf}
  FileWrite $0 "# KVTBridge settings, written by the setup; it never overwrites them. Every setting$\r$\n"
  FileWrite $0 "# is in KVTBridge.ini.example (in $INSTDIR).$\r$\n"
  FileWrite $0 "[KVTBridge]$\r$\n"
  ${If} $Access == "local"
    FileWrite $0 "# Programs on this computer only.$\r$\n"
    FileWrite $0 "listen = 127.0.0.1$\r$\n"
  ${Else}
    FileWrite $0 "# The local network: every address of this computer.$\r$\n"
    FileWrite $0 "listen = 0.0.0.0$\r$\n"
    ${If} $Allow != ""
      ; The bridges on this computer steer through 127.0.0.1.
      FileWrite $0 "allow = 127.0.0.1, $Allow$\r$\n"
    ${EndIf}
  ${EndIf}
  FileClose $0
FunctionEnd

; ---- Parameters and checks ---------------------------------------------------------------------

; Every /KEY= on the command line must be one of ours (NSIS's own /S and /D= aside): a misspelt
; parameter would otherwise install something else than what the administrator wrote.
Function CheckParameterNames
  ${GetParameters} $0
  StrCpy $1 0
  StrCpy $3 " "
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    ${If} $2 == "/"
    ${AndIf} $3 == " "
      ; The key: up to "=", a space or the end.
      IntOp $4 $1 + 1
      StrCpy $5 ""
      ${Do}
        StrCpy $6 $0 1 $4
        ${If} $6 == "="
        ${OrIf} $6 == " "
        ${OrIf} $6 == ""
          ${Break}
        ${EndIf}
        StrCpy $5 "$5$6"
        IntOp $4 $4 + 1
      ${Loop}
      ${If} $5 == "D"
        ${Break} ; NSIS's /D= takes the rest of the line
      ${EndIf}
      !insertmacro Contains $7 ",S,COMPONENTS,PLUGINDIR,ACCESS,ALLOW,AUTOSTART,RIGCTLD,WEB,CAT,STARTHUB," ",$5,"
      ${If} $7 != 1
        !insertmacro Fail ${EXIT_BAD_PARAMETER} "Unknown parameter /$5 (docs/installer.md lists them)."
      ${EndIf}
    ${EndIf}
    StrCpy $3 $2
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd

; Push LIST; Push KNOWN; Call CheckList: fails with the exit code for a bad parameter when a word
; of the comma-separated LIST is not in KNOWN (",word,word,").
Function CheckList
  Pop $R2 ; known
  Pop $R1 ; list
  StrCpy $R3 0
  StrCpy $R4 ""
  ${Do}
    StrCpy $R5 $R1 1 $R3
    IntOp $R3 $R3 + 1
    ${If} $R5 == ","
    ${OrIf} $R5 == ""
      ${If} $R4 != ""
        !insertmacro Contains $R6 $R2 ",$R4,"
        ${If} $R6 != 1
          !insertmacro Fail ${EXIT_BAD_PARAMETER} "Unknown name $R4 (one of $R2)."
        ${EndIf}
      ${EndIf}
      StrCpy $R4 ""
      ${If} $R5 == ""
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $R4 "$R4$R5"
    ${EndIf}
  ${Loop}
FunctionEnd

!macro SelectFrom list name section
  !insertmacro Contains $0 ",${list}," ",${name},"
  ${If} $0 == 1
    !insertmacro SelectSection ${section}
  ${Else}
    !insertmacro UnselectSection ${section}
  ${EndIf}
!macroend

!macro SelectIfPresent file section
  ${If} ${FileExists} "${file}"
    !insertmacro SelectSection ${section}
  ${Else}
    !insertmacro UnselectSection ${section}
  ${EndIf}
!macroend

; A bridge's address: /OPTION= when given; else kvt-hub.ini's; else what an earlier version started
; the bridge with (its start entry, and what else an administrator added to it, which kvt-hub.ini
; takes over) or remembered; else the bridge's usual address.
!macro AddressOption option variable name section allow readonly hostname
  StrCpy ${variable} ""
  ${If} $HubIniTrusted == 1
    ReadINIStr $0 "${HUB_INI}" "${section}" "listen"
    ReadINIStr $1 "${HUB_INI}" "${section}" "port"
    Push "$0:$1"
    Call IsAddress
    Pop $2
    ${If} $2 == 1
      StrCpy ${variable} "$0:$1"
    ${EndIf}
  ${EndIf}
  ClearErrors
  ReadRegStr $0 HKLM "${RUN_KEY}" "XRS ${name}"
  ${IfNot} ${Errors}
    Call ParseRunLine
    Push $R1
    Call IsAddress
    Pop $2
    ${If} ${variable} == ""
    ${AndIf} $2 == 1
      StrCpy ${variable} $R1
    ${EndIf}
    ; A bridge that admitted only some must not come back open to every client.
    Push $R2
    Call IsNetworkList
    Pop $2
    ${If} $2 != 1
      !insertmacro Fail ${EXIT_BAD_PARAMETER} "The start entry XRS ${name} has --allow $R2, which kvt-hub.ini cannot take (addresses and networks such as 192.168.1.0/24, separated by commas): correct it, then run the setup again."
    ${EndIf}
    StrCpy ${allow} $R2
    !if "${section}" == "web"
      Push $R4
      Push "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-,"
      Call OnlyOf
      Pop $2
      ${If} $2 != 1
        !insertmacro Fail ${EXIT_BAD_PARAMETER} "The start entry XRS ${name} has --host-name $R4, which kvt-hub.ini cannot take: correct it, then run the setup again."
      ${EndIf}
      StrCpy ${hostname} $R4
      ${IfThen} $R3 != "" ${|} StrCpy $R5 "$R5 --read-only" ${|}
    !else
      StrCpy ${readonly} $R3
      ${IfThen} $R4 != "" ${|} StrCpy $R5 "$R5 --host-name $R4" ${|}
    !endif
    ${If} $R5 != ""
      StrCpy $Notes "$Notes${name}'s start entry had$R5, which kvt-hub.ini has no place for: kvt-hub runs the bridge without it. "
    ${EndIf}
  ${EndIf}
  ${If} ${variable} == ""
    ReadRegStr ${variable} HKLM "${SETTINGS_KEY}" "${name}"
  ${EndIf}
  ${If} ${variable} == ""
    StrCpy ${variable} "127.0.0.1:${DEFAULT_PORT_${name}}"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/${option}=" $0
  ${IfNot} ${Errors}
    StrCpy ${variable} $0
  ${EndIf}
  Push ${variable}
  Call IsAddress
  Pop $0
  ${If} $0 != 1
    !insertmacro Fail ${EXIT_BAD_PARAMETER} "/${option}=${variable}: not an IPv4 address and port, such as 127.0.0.1:${DEFAULT_PORT_${name}}."
  ${EndIf}
!macroend

; Adds a bridge to $Autostart when kvt-hub.ini enables it (as kvt-hub reads it: on unless "no").
!macro HubEnabled section name
  ReadINIStr $4 "${HUB_INI}" "${section}" "enabled"
  ${If} $4 != "no"
  ${AndIf} $4 != "false"
  ${AndIf} $4 != "0"
    StrCpy $Autostart "$Autostart${name},"
  ${EndIf}
!macroend

!macro SelectComponents list
  !insertmacro SelectFrom ${list} kvtbridge ${SecKvtbridge}
  !insertmacro SelectFrom ${list} quillwayer ${SecQuillwayer}
  !insertmacro SelectFrom ${list} quillctl ${SecQuillctl}
  !insertmacro SelectFrom ${list} kvt-rigctld ${SecRigctld}
  !insertmacro SelectFrom ${list} kvt-web ${SecWeb}
  !insertmacro SelectFrom ${list} kvt-cat ${SecCat}
  !insertmacro SelectFrom ${list} kvt-hub ${SecHub}
  !insertmacro SelectFrom ${list} kvt-follow ${SecFollow}
  !insertmacro SelectFrom ${list} xrs-sim ${SecSim}
!macroend
!define DEFAULT_PORT_kvt-rigctld 4532
!define DEFAULT_PORT_kvt-web 8073
!define DEFAULT_PORT_kvt-cat 21686

Function .onInit
  SetShellVarContext all
  Call CheckParameterNames
  ${GetParameters} $R0
  ReadRegStr $PluginDir HKLM "${SETTINGS_KEY}" "PluginDir"
  ReadRegStr $1 HKLM "${SETTINGS_KEY}" "InstallDir"
  ReadRegStr $3 HKLM "${SETTINGS_KEY}" "Components"
  StrCpy $0 $3
  Call HubIniTrust

  ; Components: as given; else what an earlier installation chose; else the sections' defaults.
  ClearErrors
  ${GetOptions} $R0 "/COMPONENTS=" $2
  ${IfNot} ${Errors}
    Push $2
    Push ",kvtbridge,quillwayer,quillctl,kvt-rigctld,kvt-web,kvt-cat,kvt-hub,kvt-follow,xrs-sim,"
    Call CheckList
    !insertmacro SelectComponents $2
  ${ElseIf} $1 == ""
  ${ElseIf} $3 != ""
    !insertmacro SelectComponents $3
  ${Else}
    ; An earlier version, which kept no list: what it installed, and kvt-hub and kvt-follow,
    ; which it did not have, as on a first installation.
    !insertmacro SelectIfPresent "$PluginDir\KVTBridge.dll" ${SecKvtbridge}
    !insertmacro SelectIfPresent "$PluginDir\MERVO-XRS-quillwayer.xrs" ${SecQuillwayer}
    !insertmacro SelectIfPresent "$1\quillctl.exe" ${SecQuillctl}
    !insertmacro SelectIfPresent "$1\kvt-rigctld.exe" ${SecRigctld}
    !insertmacro SelectIfPresent "$1\kvt-web.exe" ${SecWeb}
    !insertmacro SelectIfPresent "$1\kvt-cat.exe" ${SecCat}
    !insertmacro SelectIfPresent "$1\xrs-sim.exe" ${SecSim}
  ${EndIf}

  ClearErrors
  ${GetOptions} $R0 "/PLUGINDIR=" $0
  ${IfNot} ${Errors}
    StrCpy $PluginDir $0
  ${EndIf}

  StrCpy $Access "local"
  ClearErrors
  ${GetOptions} $R0 "/ACCESS=" $0
  ${IfNot} ${Errors}
    ${If} $0 != "local"
    ${AndIf} $0 != "network"
      !insertmacro Fail ${EXIT_BAD_PARAMETER} "/ACCESS=$0: local or network."
    ${EndIf}
    StrCpy $Access $0
  ${EndIf}
  ${GetOptions} $R0 "/ALLOW=" $Allow
  Push $Allow
  Call IsNetworkList
  Pop $0
  ${If} $0 != 1
    !insertmacro Fail ${EXIT_BAD_PARAMETER} "/ALLOW=$Allow: addresses and networks such as 192.168.1.0/24, separated by commas."
  ${EndIf}
  ${If} $Allow != ""
  ${AndIf} $Access != "network"
    !insertmacro Fail ${EXIT_BAD_PARAMETER} "/ALLOW= goes with /ACCESS=network."
  ${EndIf}

  ; Start at logon: as given; else what an earlier installation has.
  StrCpy $Autostart ","
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $0
  ${IfNot} ${Errors}
    ${If} $0 != "none"
      Push $0
      Push ",kvt-rigctld,kvt-web,kvt-cat,"
      Call CheckList
      StrCpy $Autostart ",$0,"
      ; kvt-hub runs them: a script that names bridges and components of its own gets it too.
      !insertmacro SelectSection ${SecHub}
    ${EndIf}
  ${Else}
    ; kvt-hub's bridges when it starts at logon; an earlier version's start entries, one a bridge.
    ClearErrors
    ReadRegStr $4 HKLM "${RUN_KEY}" "XRS kvt-hub"
    ${If} ${Errors}
    ${ElseIf} $HubIniTrusted == 1
      !insertmacro HubEnabled rigctld kvt-rigctld
      !insertmacro HubEnabled web kvt-web
      !insertmacro HubEnabled cat kvt-cat
    ${Else}
      ; No file of its own to read: kvt-hub runs every bridge then.
      StrCpy $Autostart ",kvt-rigctld,kvt-web,kvt-cat,"
    ${EndIf}
    ${ForEach} $2 1 3 + 1
      ${If} $2 == 1
        StrCpy $3 kvt-rigctld
      ${ElseIf} $2 == 2
        StrCpy $3 kvt-web
      ${Else}
        StrCpy $3 kvt-cat
      ${EndIf}
      ClearErrors
      ReadRegStr $4 HKLM "${RUN_KEY}" "XRS $3"
      ${IfNot} ${Errors}
        StrCpy $Autostart "$Autostart$3,"
      ${EndIf}
    ${Next}
  ${EndIf}
  !insertmacro AddressOption RIGCTLD $AddrRigctld kvt-rigctld rigctld $AllowRigctld $ReadOnlyRigctld ""
  !insertmacro AddressOption WEB $AddrWeb kvt-web web $AllowWeb "" $HostWeb
  !insertmacro AddressOption CAT $AddrCat kvt-cat cat $AllowCat $ReadOnlyCat ""

  ; kvt-hub started at the end: the last page's tick, checked unless /STARTHUB=no; a silent run
  ; only with /STARTHUB=yes (see FinishStartHub).
  StrCpy $StartHub "yes"
  ${If} ${Silent}
    StrCpy $StartHub "no"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/STARTHUB=" $0
  ${IfNot} ${Errors}
    ${If} $0 != "yes"
    ${AndIf} $0 != "no"
      !insertmacro Fail ${EXIT_BAD_PARAMETER} "/STARTHUB=$0: yes or no."
    ${EndIf}
    StrCpy $StartHub $0
  ${EndIf}

  ${If} ${Silent}
    Call CheckPluginDir
  ${EndIf}
FunctionEnd

; A silent run has no last page: kvt-hub starts when /STARTHUB=yes asked for it.
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} $StartHub == "yes"
    Call FinishStartHub
  ${EndIf}
FunctionEnd

; The plug-in folder: needed (and checked) only when a plug-in is installed or was installed.
Function NeedsPluginDir
  StrCpy $0 0
  ${If} ${SectionIsSelected} ${SecKvtbridge}
  ${OrIf} ${SectionIsSelected} ${SecQuillwayer}
    StrCpy $0 1
  ${EndIf}
  Push $0
FunctionEnd

; Silent runs: fails with the exit code; the pages' own checks ask again instead.
Function CheckPluginDir
  Call NeedsPluginDir
  Pop $0
  ${If} $0 == 1
    ${If} $PluginDir == ""
      !insertmacro Fail ${EXIT_NO_PLUGIN_FOLDER} "No plug-in folder given: /PLUGINDIR=the receiver application's plug-in folder."
    ${EndIf}
    ${IfNot} ${FileExists} "$PluginDir\*.*"
      !insertmacro Fail ${EXIT_NO_PLUGIN_FOLDER} "The plug-in folder $PluginDir does not exist."
    ${EndIf}
  ${EndIf}
  ${If} $PluginDir != ""
    Push $PluginDir
    Push "${PLUGIN_FILES}"
    Call Busy
    Pop $0
    ${If} $0 != ""
      !insertmacro Fail ${EXIT_PLUGIN_IN_USE} "$(^Name): $PluginDir\$0 is in use: the receiver application (or another program) has loaded it. Close it and run the setup again; nothing has been changed."
    ${EndIf}
  ${EndIf}
  Call CheckToolsBusy
FunctionEnd

; A tool that runs cannot be replaced: silent runs fail, the pages ask to close it and retry.
Function CheckToolsBusy
  ${Do}
    Push $INSTDIR
    Push "${TOOL_PROGRAMS}"
    Call Busy
    Pop $0
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      !insertmacro Fail ${EXIT_PLUGIN_IN_USE} "$(^Name): $INSTDIR\$0 is running. Quit it (kvt-hub: Quit in the menu of its icon) and run the setup again; nothing has been changed."
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$INSTDIR\$0 is running. Quit it (kvt-hub: Quit in the menu of its icon), then Retry." IDRETRY +2
    Abort
  ${Loop}
FunctionEnd

; ---- Pages -------------------------------------------------------------------------------------

Function PluginDirPage
  Call NeedsPluginDir
  Pop $0
  ${If} $0 != 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "The receiver application's plug-in folder" "Where the receiver application loads its XRS plug-ins from."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "KVTBridge.dll and MERVO-XRS-quillwayer.xrs go into the folder from which the receiver application loads its plug-ins (its documentation says where that is). The setup remembers it for the next upgrade."
  Pop $0
  ${NSD_CreateDirRequest} 0 44u 240u 12u "$PluginDir"
  Pop $Field
  ${NSD_CreateBrowseButton} 245u 43u 55u 14u "Browse..."
  Pop $0
  ${NSD_OnClick} $0 BrowsePluginDir
  nsDialogs::Show
FunctionEnd

Function BrowsePluginDir
  ${NSD_GetText} $Field $0
  nsDialogs::SelectFolderDialog "The receiver application's plug-in folder" "$0"
  Pop $0
  ${If} $0 != error
    ${NSD_SetText} $Field $0
  ${EndIf}
FunctionEnd

Function PluginDirLeave
  ${NSD_GetText} $Field $PluginDir
  ${If} $PluginDir == ""
  ${OrIfNot} ${FileExists} "$PluginDir\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Choose the receiver application's plug-in folder; it must exist."
    Abort
  ${EndIf}
  ${Do}
    Push $PluginDir
    Push "${PLUGIN_FILES}"
    Call Busy
    Pop $0
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$PluginDir\$0 is in use: the receiver application has loaded it. Close the receiver application, then Retry." IDRETRY +2
    Abort
  ${Loop}
FunctionEnd

Function AccessPage
  ${IfNot} ${SectionIsSelected} ${SecKvtbridge}
    Abort
  ${EndIf}
  ${If} ${FileExists} "$PluginDir\KVTBridge.ini"
    Abort ; kept as it is: the choice below would not be written
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Who may connect to KVTBridge" "Written as KVTBridge.ini beside KVTBridge.dll."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0 100% 12u "This computer only (the bridges and programs beside the receiver application)"
  Pop $Check1
  ${NSD_CreateRadioButton} 0 16u 100% 12u "The local network: every address of this computer, with no password"
  Pop $Check2
  ${NSD_CreateLabel} 12u 34u 100% 10u "Only these may steer (e.g. 192.168.1.0/24; empty: everyone who reaches port 21685):"
  Pop $0
  ${NSD_CreateText} 12u 46u 200u 12u "$Allow"
  Pop $Field
  ${If} $Access == "local"
    ${NSD_Check} $Check1
  ${Else}
    ${NSD_Check} $Check2
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AccessLeave
  ${NSD_GetState} $Check1 $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Access "local"
    StrCpy $Allow ""
  ${Else}
    StrCpy $Access "network"
    ${NSD_GetText} $Field $Allow
    Push $Allow
    Call IsNetworkList
    Pop $0
    ${If} $0 != 1
      MessageBox MB_OK|MB_ICONEXCLAMATION "Addresses and networks such as 192.168.1.0/24, separated by commas."
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

!macro BridgeRow name address top check field
  ${NSD_CreateCheckbox} 0 ${top}u 150u 12u "Run ${name} at logon, on"
  Pop ${check}
  ${NSD_CreateText} 155u ${top}u 120u 12u "${address}"
  Pop ${field}
  !insertmacro Contains $0 $Autostart ",${name},"
  ${If} $0 == 1
    ${NSD_Check} ${check}
  ${EndIf}
!macroend

Function BridgesPage
  ${IfNot} ${SectionIsSelected} ${SecHub}
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Start the bridges with Windows" "They run in kvt-hub: one program, with an icon in the notification area."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 28u "kvt-hub starts at every logon with the bridges ticked, beside the receiver application; its icon's menu shows their clients and quits it. The address is where a bridge listens (IPv4 address:port); 127.0.0.1 is this computer only."
  Pop $0
  !insertmacro BridgeRow kvt-rigctld $AddrRigctld 32 $Check1 $Field
  !insertmacro BridgeRow kvt-web $AddrWeb 48 $Check2 $Field2
  !insertmacro BridgeRow kvt-cat $AddrCat 64 $Check3 $Field3
  ${NSD_CreateLabel} 0 84u 100% 20u "Written to ${HUB_INI}, which every user may read and only administrators change."
  Pop $0
  nsDialogs::Show
FunctionEnd

!macro BridgeLeave name check field variable
  ${NSD_GetText} ${field} $0
  Push $0
  Call IsAddress
  Pop $1
  ${If} $1 != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "${name}: $0 is not an IPv4 address and port, such as 127.0.0.1:${DEFAULT_PORT_${name}}."
    Abort
  ${EndIf}
  StrCpy ${variable} $0
  ${NSD_GetState} ${check} $1
  ${If} $1 == ${BST_CHECKED}
    StrCpy $Autostart "$Autostart${name},"
  ${EndIf}
!macroend

Function BridgesLeave
  StrCpy $Autostart ","
  !insertmacro BridgeLeave kvt-rigctld $Check1 $Field $AddrRigctld
  !insertmacro BridgeLeave kvt-web $Check2 $Field2 $AddrWeb
  !insertmacro BridgeLeave kvt-cat $Check3 $Field3 $AddrCat
FunctionEnd

; The last page: its tick only with kvt-hub installed, checked as $StartHub says.
Function FinishShow
  ${IfNot} ${SectionIsSelected} ${SecHub}
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${ElseIf} $StartHub == "no"
    ${NSD_Uncheck} $mui.FinishPage.Run
  ${EndIf}
FunctionEnd

; kvt-hub for the user who is logged on, through Explorer: this setup runs with administrator
; rights, which a program it starts itself would have too, and kvt-hub is the user's program.
; Explorer, asked to open a program, has the running desktop shell start it.
Function FinishStartHub
  ${If} ${SectionIsSelected} ${SecHub}
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\kvt-hub.exe"'
  ${EndIf}
FunctionEnd

; kvt-hub's Start-menu entries, for every user: the hub (to start it again after Quit) and its
; guide. Without kvt-hub, none: an earlier installation's go.
Function StartMenuEntries
  ${If} ${SectionIsSelected} ${SecHub}
    ClearErrors
    CreateDirectory "${START_MENU}"
    CreateShortCut "${START_MENU}\kvt-hub.lnk" "$INSTDIR\kvt-hub.exe" "" "$INSTDIR\kvt-hub.exe" 0 \
      SW_SHOWNORMAL "" "The bridges in one program, with an icon in the notification area"
    CreateShortCut "${START_MENU}\kvt-hub guide.lnk" "$INSTDIR\${HUB_GUIDE}" "" "" 0 \
      SW_SHOWNORMAL "" "kvt-hub's guide"
    ${If} ${Errors}
      !insertmacro Fail ${EXIT_CANNOT_WRITE} "Cannot write kvt-hub's Start-menu entries in ${START_MENU}."
    ${EndIf}
  ${Else}
    Call RemoveStartMenuEntries
  ${EndIf}
FunctionEnd

!macro REMOVE_START_MENU_MACRO un
Function ${un}RemoveStartMenuEntries
  Delete "${START_MENU}\kvt-hub.lnk"
  Delete "${START_MENU}\kvt-hub guide.lnk"
  RMDir "${START_MENU}"
FunctionEnd
!macroend
!insertmacro REMOVE_START_MENU_MACRO ""
!insertmacro REMOVE_START_MENU_MACRO "un."

; ---- Uninstaller -------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext all
  ReadRegStr $PluginDir HKLM "${SETTINGS_KEY}" "PluginDir"
  ${GetParameters} $R0
  StrCpy $RemoveSettings "no"
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS=" $0
  ${IfNot} ${Errors}
    ${If} $0 != "yes"
    ${AndIf} $0 != "no"
      !insertmacro UnFail ${EXIT_BAD_PARAMETER} "/REMOVESETTINGS=$0: yes or no."
    ${EndIf}
    StrCpy $RemoveSettings $0
  ${ElseIfNot} ${Silent}
    ${If} ${FileExists} "$PluginDir\KVTBridge.ini"
    ${OrIf} ${FileExists} "${HUB_INI}"
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove the settings of KVTBridge ($PluginDir\KVTBridge.ini) and kvt-hub (${HUB_INI}) and their logs (KVT_Bridge_Log_*.csv and kvt-hub*.log in $TEMP) too?" IDNO +2
      StrCpy $RemoveSettings "yes"
    ${EndIf}
  ${EndIf}
  ${If} $PluginDir != ""
    Push $PluginDir
    Push "${PLUGIN_FILES}"
    Call un.Busy
    Pop $0
    ${If} $0 != ""
      !insertmacro UnFail ${EXIT_PLUGIN_IN_USE} "$PluginDir\$0 is in use: the receiver application (or another program) has loaded it. Close it and uninstall again; nothing has been removed."
    ${EndIf}
  ${EndIf}
  Push $INSTDIR
  Push "${TOOL_PROGRAMS}"
  Call un.Busy
  Pop $0
  ${If} $0 != ""
    !insertmacro UnFail ${EXIT_PLUGIN_IN_USE} "$INSTDIR\$0 is running. Quit it (kvt-hub: Quit in the menu of its icon) and uninstall again; nothing has been removed."
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ${If} $PluginDir != ""
    Delete "$PluginDir\KVTBridge.dll"
    Delete "$PluginDir\MERVO-XRS-quillwayer.xrs"
    ${If} $RemoveSettings == "yes"
      Delete "$PluginDir\KVTBridge.ini"
    ${EndIf}
  ${EndIf}
  ${If} $RemoveSettings == "yes"
    Delete "$TEMP\KVT_Bridge_Log_*.csv"
    Delete "$TEMP\kvt-hub.log"
    Delete "$TEMP\kvt-hub.?.log"
    Delete "${HUB_INI}"
    Delete "${HUB_INI}.replaced"
    RMDir "${HUB_DIR}"
  ${EndIf}
  ; By name: a file the operator put into this folder stays, and so does the folder then.
  !insertmacro RemoveTools quillctl.exe kvt-rigctld.exe kvt-web.exe kvt-cat.exe xrs-sim.exe
  !insertmacro RemoveTools kvt-web-NOTICES.txt README.txt LICENSE.txt KVTBridge.ini.example KVTBridge-INSTALL.txt
  !insertmacro RemoveTools shared_block.h MERVO-XRS-quillwayer-INSTALL.txt uninstall.exe "" ""
  !insertmacro RemoveTools kvt-hub.exe kvt-hub-NOTICES.txt kvt-follow.exe kvt-follow-NOTICES.txt kvt-hub.ini.example
  !insertmacro RemoveGuides
  RMDir "$INSTDIR"
  Call un.RemoveStartMenuEntries
  DeleteRegValue HKLM "${RUN_KEY}" "XRS kvt-hub"
  DeleteRegKey HKLM "${SETTINGS_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

