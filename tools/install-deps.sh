#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that are missing.
#   tools/install-deps.sh [--list] [demo|all]
# "demo" takes the [demo] section (what builds and runs the release updater and the demo),
# "all" (the default) every section. --list prints the chosen packages and installs nothing.
# Installing needs root: as another user it goes through sudo; with every package already
# installed it needs neither.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: $0 [--list] [demo|all]"
list=0
if [ "${1:-}" = --list ]; then
    list=1
    shift
fi
choice=${1:-all}
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
case $choice in
    demo | all) ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
# Section lines are "[name]"; comments and blank lines are skipped.
mapfile -t wanted < <(awk -v choice="$choice" '
    /^[[:space:]]*(#|$)/ { next }
    /^\[.*\][[:space:]]*$/ { section = $0; gsub(/[][[:space:]]/, "", section); next }
    choice == "all" || section == choice { print $1 }
' "$here/packages.txt")
[ ${#wanted[@]} -gt 0 ] || { echo "no packages for '$choice' in $here/packages.txt" >&2; exit 1; }
if [ "$list" = 1 ]; then
    printf '%s\n' "${wanted[@]}"
    exit 0
fi
if [ "$choice" = demo ]; then
    what="the [demo] list of tools/packages.txt"
else
    what="the lists of tools/packages.txt"
fi
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "All ${#wanted[@]} packages of $what are installed."
    exit 0
fi
echo "Packages of $what that are missing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        {
            echo "Installing them needs root, and this user is not root and has no sudo. Run this command as"
            echo "root, or have these packages installed (as root: apt-get update && apt-get install ${missing[*]})"
            echo "and run it again."
        } >&2
        exit 1
    fi
    sudo="sudo"
    echo "Installing them through sudo (it may ask for your password)."
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
