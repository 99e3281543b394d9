# shellcheck shell=bash
# What the scripts share: help from a script's own header, argument errors, package installs that
# wait for another package manager, re-running inside a private network namespace, Wine's
# environment. Sourced (bash) by scripts/* and cmake/wine-run; defines functions and sets no
# options of the caller.

xrs_project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
xrs_name=$(basename "$0")

# Prints the calling script's header (the comment lines after "#!"), without the "# ".
xrs_usage() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
}

# A bad argument: says why, on standard error, and exits 2 before anything else happened.
xrs_bad_usage() {
  echo "$xrs_name: $*" >&2
  echo "usage: see $0 --help" >&2
  exit 2
}

# True when every package named is installed.
xrs_installed() {
  local p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = 'install ok installed' ] || return 1
  done
}

# apt-get ARGS..., output appended to $xrs_apt_log. Where another package manager holds the dpkg or
# apt lock (a second set-up, unattended upgrades after boot) it says so and waits, up to
# $XRS_APT_LOCK_WAIT seconds (default 900), instead of failing at once.
xrs_apt_log=${XRS_APT_LOG:-/tmp/xrs-apt.log}
xrs_apt() {
  local deadline=$((SECONDS + ${XRS_APT_LOCK_WAIT:-900})) said='' mark
  while :; do
    mark=$(wc -l 2>/dev/null <"$xrs_apt_log" || echo 0)
    if DEBIAN_FRONTEND=noninteractive apt-get -q "$@" >>"$xrs_apt_log" 2>&1; then return 0; fi
    if tail -n +"$((mark + 1))" "$xrs_apt_log" | grep -c 'Could not get lock\|Unable to acquire the dpkg\|Unable to lock' >/dev/null; then
      if ((SECONDS >= deadline)); then
        echo "$xrs_name: the package lock was still held after ${XRS_APT_LOCK_WAIT:-900} s; giving up" >&2
        tail -n 5 "$xrs_apt_log" >&2
        return 1
      fi
      if [ -z "$said" ]; then
        echo "$xrs_name: another package manager holds the package lock; waiting for it (up to ${XRS_APT_LOCK_WAIT:-900} s)" >&2
        said=1
      fi
      sleep 3
      continue
    fi
    tail -n 40 "$xrs_apt_log" >&2
    echo "$xrs_name: apt-get $* failed (log: $xrs_apt_log)" >&2
    return 1
  done
}

# Installs the packages named that are missing (with "apt-get update" first), saying which.
# Foreign-architecture names (pkg:i386) add that architecture.
xrs_install_missing() {
  local missing=() p
  for p in "$@"; do xrs_installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "$xrs_name: installing ${missing[*]}"
  if [[ " ${missing[*]}" == *:i386* ]] && ! grep -qx i386 <<<"$(dpkg --print-foreign-architectures)"; then
    dpkg --add-architecture i386
  fi
  xrs_apt update || return 1
  # apt's own estimate, said before anything is downloaded (--assume-no stops it there).
  local size
  size=$(LC_ALL=C apt-get install --assume-no --no-install-recommends "${missing[@]}" 2>/dev/null |
         grep -E '^(Need to get|After this operation)' | tr '\n' ' ') || true
  [ -z "$size" ] || echo "$xrs_name: ${size% }"
  xrs_apt install -y --no-install-recommends "${missing[@]}"
}

# Re-runs the calling script with its arguments inside scripts/netns-run (a network namespace and a
# /dev/shm of its own, for port 21685 and shared-block names), once; a no-op inside it.
# Usage: xrs_in_netns "$@"   (call it where the namespaced part of the script begins)
xrs_in_netns() {
  [ "${XRS_IN_NETNS:-}" = 1 ] && return 0
  XRS_IN_NETNS=1 exec "$xrs_project/scripts/netns-run" "$0" "$@"
}

# Wine's environment for our programs: quiet, the project's prefix unless one is set, no Mono or
# Gecko prompts and no debugger that would wait for ever on a crashed program. Its one home:
# tests/support/xrs_harness.py asks this function too.
xrs_wine_env() {
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/xrs-wineprefix}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winedbg.exe=}"
}

# Runs scripts/setup once per top-level command: scripts that call others pass it on.
xrs_setup() {
  [ "${XRS_SETUP_DONE:-}" = 1 ] && return 0
  "$xrs_project/scripts/setup"
  export XRS_SETUP_DONE=1
}

# Checks ARGS against the argparse parser of the Python program SCRIPT without running it: a bad
# argument exits 2 with argparse's reason, before the calling script has built or started anything.
xrs_check_python_args() {
  python3 - "$@" <<'PY'
import argparse, runpy, sys
parse = argparse.ArgumentParser.parse_args
def parse_only(self, *args, **kwargs):
    parse(self, *args, **kwargs)  # exits 2, with the reason, on a bad argument
    sys.exit(0)
argparse.ArgumentParser.parse_args = parse_only
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
PY
}
