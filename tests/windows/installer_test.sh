#!/bin/sh
# Installs the launcher with its installer under Wine, silently and for the
# current user, checks what lands where, then uninstalls it silently and
# checks that all of it is gone.
#
# Usage: installer_test.sh INSTALLER.exe WINEPREFIX [LAUNCHER.exe]
#   WINEPREFIX  a folder for a Wine prefix of its own: missing or empty (a
#               fresh prefix is made there) or one this test made before.
#   LAUNCHER    the executable the installer carries; when given, the
#               installed copy must equal it byte for byte.
# Exits 0 when every check passes, 1 at the first that fails, 2 on misuse.
set -eu

if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
  echo "usage: $0 INSTALLER.exe WINEPREFIX [LAUNCHER.exe]" >&2
  exit 2
fi
installer=$(realpath "$1")
expected=${3:+$(realpath "$3")}
WINEPREFIX=$(realpath -m "$2")
export WINEPREFIX
export WINEDEBUG=-all
# A fresh prefix would otherwise offer to install Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="

product="Zorvik Duradod Launcher"
exe="zorvik-connect-launcher.exe"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvikDuradodLauncher'

fail() {
  printf "FAIL: %s\n" "$*" >&2
  exit 1
}
pass() { printf "ok: %s\n" "$*"; }

# Runs a Windows program and waits for every process it started (an NSIS
# uninstaller copies itself to a temporary folder and runs from there).
run() {
  timeout 300 wine "$@"
  timeout 300 wineserver -w
}

# A Windows environment variable of the prefix's user, as a Unix path.
windows_folder() {
  folder=$(timeout 120 wine cmd /c "echo %$1%" | tr -d '\r\n')
  winepath -u "$folder"
}

registry_value() {
  timeout 120 wine reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}

[ -f "$installer" ] || fail "no installer at $installer"
if [ -d "$WINEPREFIX" ] && [ -n "$(ls -A "$WINEPREFIX")" ] && [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "$0: $WINEPREFIX is neither empty nor a Wine prefix" >&2
  exit 2
fi
mkdir -p "$WINEPREFIX"
run wineboot --init

install_dir="$(windows_folder LOCALAPPDATA)/Programs/$product"
shortcut="$(windows_folder APPDATA)/Microsoft/Windows/Start Menu/Programs/$product.lnk"
[ ! -e "$install_dir/$exe" ] || fail "$install_dir/$exe exists before the installation"

run "$installer" /S
[ -f "$install_dir/$exe" ] || fail "no $exe in $install_dir after the installation"
pass "installed $install_dir/$exe"
if [ -n "$expected" ]; then
  cmp -s "$expected" "$install_dir/$exe" || fail "the installed $exe differs from $expected"
  pass "the installed executable is the one the installer carries"
fi
[ -f "$install_dir/uninstall.exe" ] || fail "no uninstall.exe in $install_dir"
pass "installed the uninstaller"
grep -q "OpenSSL" "$install_dir/third-party-notices.txt" 2>/dev/null ||
  fail "no third-party notices beside $exe in $install_dir"
pass "installed the third-party notices beside the executable"
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
pass "created the Start-menu shortcut"
uninstall_string=$(registry_value UninstallString)
case "$uninstall_string" in
  *'\uninstall.exe"') pass "registered the uninstaller for the current user: $uninstall_string" ;;
  *) fail "no uninstaller registered under $uninstall_key (UninstallString: '$uninstall_string')" ;;
esac
install_location=$(registry_value InstallLocation)
[ "$(winepath -u "$install_location")" = "$install_dir" ] ||
  fail "InstallLocation is '$install_location', not the installation folder"
pass "registered the installation folder"

# The installed launcher starts from there. Wine has no WebView2, so it
# continues in the browser; the prefix's browser is /bin/true, which opens
# nothing. Its log shows that it got as far as its window.
[ -n "${DISPLAY:-}" ] || fail "the launcher needs a display (run under xvfb-run)"
timeout 120 wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d /bin/true /f >/dev/null
log="$(windows_folder LOCALAPPDATA)/zab/zorvik-connect/log/zorvik_duradod_launcher.log"
timeout 300 wine "$install_dir/$exe" >/dev/null 2>&1 &
launcher=$!
started=0
for _ in $(seq 1 120); do
  if grep -q "continuing in the browser at http://127.0.0.1:" "$log" 2>/dev/null; then
    started=1
    break
  fi
  sleep 0.5
done
# Ends the launcher (and the whole prefix's programs) before uninstalling,
# and waits until they and the server are gone: a program started while the
# server is still going down can hang until its time-out.
timeout 60 wineserver -k || true
wait "$launcher" 2>/dev/null || true
timeout 60 wineserver -w || true
[ "$started" = 1 ] || fail "the installed launcher did not reach its window within 60 s: $(cat "$log" 2>/dev/null)"
pass "the installed launcher starts and opens its window"

run "$install_dir/uninstall.exe" /S
[ ! -e "$install_dir/$exe" ] || fail "$exe is still there after uninstalling"
[ ! -e "$install_dir/uninstall.exe" ] || fail "uninstall.exe is still there after uninstalling"
[ ! -e "$install_dir/third-party-notices.txt" ] || fail "the notices are still there after uninstalling"
[ ! -e "$install_dir" ] || fail "the installation folder is still there after uninstalling"
pass "removed the installed files and their folder"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there after uninstalling"
pass "removed the Start-menu shortcut"
if timeout 120 wine reg query "$uninstall_key" >/dev/null 2>&1; then
  fail "$uninstall_key is still there after uninstalling"
fi
pass "removed the uninstaller's registration"
echo "PASS: the installer installs and uninstalls silently for the current user"
