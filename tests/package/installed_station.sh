#!/usr/bin/env bash
# The Debian packages as a plant gets them, on this machine (as root; scripts/test's stage
# `package` runs it after scripts/package): lintian finds no error, apt installs both packages
# with what they depend on, an installed program makes its station folder in the data home at
# the first start, lanecam-demo drives its three trucks through the installed programs to
# status 5, a newer version installs over them, and removing and purging the packages leave
# every station folder as it was. Every folder it uses is under a temporary HOME; the
# packages are purged again at the end, also when a step fails.
#
#   tests/package/installed_station.sh [DIST]     (DIST: the folder of the .deb files, dist/)
set -uo pipefail
cd "$(dirname "$0")/../.."
dist=$(cd "${1:-dist}" && pwd) || exit 2
packages=(lanecam lanecam-sim)

log() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { log "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "installing packages needs root"
debs=()
for package in "${packages[@]}"; do
    deb=$(ls "$dist/${package}"_*_amd64.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no ${package}_<version>_amd64.deb in $dist"
    debs+=("$deb")
done
version=$(dpkg-deb -f "${debs[0]}" Version)

work=$(mktemp -d /tmp/lanecam-package-XXXXXX)
chmod 755 "$work"
export DEBIAN_FRONTEND=noninteractive
instance=
stop_instance() {
    [ -n "$instance" ] || return 0
    kill -TERM "$instance" 2>/dev/null
    local i
    for ((i = 0; i < 300; i++)); do kill -0 "$instance" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$instance" 2>/dev/null
    wait "$instance" 2>/dev/null
    instance=
}
# Installed, or removed with something left: anything dpkg still has of the package.
known() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)
    [ -n "$status" ] && [[ $status != *not-installed ]]
}
purge() {
    local installed=()
    for package in "${packages[@]}"; do
        known "$package" && installed+=("$package")
    done
    # dpkg, not apt: apt no longer knows a package installed from a file once it is removed.
    ((${#installed[@]} == 0)) || dpkg --purge "${installed[@]}" >"$work/purge.log" 2>&1
}
finish() {
    local rc=$?
    trap - EXIT
    stop_instance
    purge
    rm -rf "$work"
    exit "$rc"
}
trap finish EXIT

# A station of an earlier, interrupted run would be upgraded instead of installed.
purge

log "lintian ${debs[*]##*/}"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" | tee "$work/lintian.txt"
((PIPESTATUS[0] == 0)) || fail "lintian found errors"

log "apt-get install ${debs[*]##*/}"
apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the packages did not install"; }
for program in lanecam lanecam_input lanecam_output vantoComm lanecam-sim lanecam-demo; do
    [ -x "$(command -v "$program")" ] || fail "$program is not in the PATH"
done
for file in /usr/share/lanecam/{销售出库单.xlsx,采购收货单.xlsx,装货单.xlsx,DefaultSettings.ini} \
    /usr/share/applications/lanecam.desktop /usr/share/icons/hicolor/scalable/apps/lanecam.svg \
    /usr/share/doc/lanecam/commissioning.md /usr/share/lanecam-sim/lanecam-sim-seed.json; do
    [ -f "$file" ] || fail "$file is not installed"
done
# Everything a program links comes with the packages' dependencies.
for program in /usr/lib/lanecam/*; do
    missing=$(ldd "$program" 2>/dev/null | grep 'not found') && fail "$program: $missing"
done

# The desktop session of an operator whose account has never run the station.
export HOME=$work/home
mkdir -p "$HOME"
unset LANECAM_HOME XDG_DATA_HOME XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY
station=$HOME/.local/share/lanecam

# Starts the installed leave instance headless in the operator's session until its station
# folder is there, then ends it the way the desktop would (SIGTERM).
run_instance() {
    QT_QPA_PLATFORM=offscreen lanecam_output >>"$work/instance.log" 2>&1 &
    instance=$!
    local i
    for ((i = 0; i < 300; i++)); do
        [ -d "$station/bin" ] && [ -n "$(ls "$station"/Log/ErrorLog_* 2>/dev/null)" ] && break
        kill -0 "$instance" 2>/dev/null || { cat "$work/instance.log"; fail "lanecam_output ended at its start"; }
        sleep 0.1
    done
    stop_instance
}

log "first start of the installed lanecam_output in $station"
run_instance
for file in 销售出库单.xlsx 采购收货单.xlsx 装货单.xlsx DefaultSettings.ini; do
    cmp -s "/usr/share/lanecam/$file" "$station/$file" || fail "$file was not copied into the station folder"
done
[ -d "$station/Log" ] && [ -d "$station/bin" ] || fail "the station folder has no Log/ or bin/"
[ "$(stat -c %a "$station")" = 700 ] || fail "the station folder is not private to its owner"

log "lanecam-demo against the installed programs"
demo=$work/demo
YARD_REMOVE_PRINTED=1 lanecam-demo --folder "$demo" >"$work/demo.log" 2>&1
demo_rc=$?
sed -n '/^=== summary ===/,/reached status 5/p' "$work/demo.log"
((demo_rc == 0)) || { cat "$work/demo.log"; fail "lanecam-demo exited with $demo_rc"; }
[ "$(grep -c ': left, order status 5' "$work/demo.log")" = 3 ] ||
    fail "not all three orders of the demo reached status 5"
# The Monitor started the entry lane and the scale service from where they are installed,
# and the tickets went through the warm office over UNO.
# (Unless another station on this machine runs one already: the Monitor looks by name.)
if grep "starting this station's own" "$work/demo.log"; then
    log "so the Monitor's start of that program from /usr/lib/lanecam was not seen here"
fi
[ ! -e "$demo/lanecam" ] && [ ! -e "$demo/vantoComm" ] || fail "the demo linked programs into its station folder"
grep -h '表格进程' "$demo"/Log/ErrorLog_* 2>/dev/null && fail "the warm office did not work"

# What the plant made of its station folder, which no package step may touch.
printf '[FRMMAIN_LANECAM]\r\nSERVERIP=http://weigh.plant.example/\r\n' >"$station/bin/FormLayout.ini"
printf '; the plant'"'"'s own defaults\n' >>"$station/DefaultSettings.ini"
rm "$station/装货单.xlsx"
printf 'kept ticket\n' >"$station/ticket-20260101-080000-1-1.pdf"
# Every file of a folder with its checksum; "kept" leaves out what an instance writes as it
# runs (logs, the journal, the office's profile, QR pictures).
fingerprint() {
    local prune=()
    [ "${2:-}" = kept ] && prune=(-path ./Log -prune -o -path ./office -prune -o -path ./Image -prune -o)
    (cd "$1" && find . "${prune[@]}" -type f -print0 | sort -z | xargs -0r sha256sum)
}
snapshot() {
    fingerprint "$station" >"$work/station.before"
    fingerprint "$station" kept >"$work/station.kept"
    fingerprint "$demo" >"$work/demo.before"
}
check_folders() {
    fingerprint "$station" >"$work/station.now"
    cmp -s "$work/station.before" "$work/station.now" || { diff "$work/station.before" "$work/station.now"; fail "$1 changed the station folder"; }
    fingerprint "$demo" >"$work/demo.now"
    cmp -s "$work/demo.before" "$work/demo.now" || { diff "$work/demo.before" "$work/demo.now"; fail "$1 changed the demo's station folder"; }
}
snapshot

# A newer version of both packages: the same files under a higher version number.
newer=$version+upgrade1
log "upgrade to $newer"
mkdir -p "$work/newer"
for deb in "${debs[@]}"; do
    tree=$work/newer/$(basename "$deb" .deb)
    dpkg-deb -R "$deb" "$tree" || fail "cannot unpack $deb"
    sed -i -e "s/^Version: .*/Version: $newer/" -e "s/lanecam (= $version)/lanecam (= $newer)/" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip -z1 -b "$tree" "$work/newer/" >/dev/null || fail "cannot pack $tree"
    rm -rf "$tree"
done
apt-get install -y -q --no-install-recommends "$work"/newer/*.deb >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "the newer packages did not install"; }
[ "$(dpkg-query -W -f='${Version}' lanecam)" = "$newer" ] || fail "lanecam was not upgraded"
check_folders "the upgrade"
run_instance
fingerprint "$station" kept >"$work/station.now"
cmp -s "$work/station.kept" "$work/station.now" ||
    { diff "$work/station.kept" "$work/station.now"; fail "the first start after the upgrade changed the station's files"; }
snapshot

log "apt-get remove ${packages[*]}"
apt-get remove -y -q "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "removing failed"; }
[ ! -e /usr/lib/lanecam/lanecam ] || fail "the programs are still installed"
check_folders "removing the packages"
# Removed, the packages are gone for apt; they are installed again to be purged.
log "apt-get purge ${packages[*]} (installed again first)"
apt-get install -y -q --no-install-recommends "$work"/newer/*.deb >"$work/reinstall.log" 2>&1 ||
    { cat "$work/reinstall.log"; fail "the packages did not install again"; }
apt-get purge -y -q "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purging failed"; }
for package in "${packages[@]}"; do
    known "$package" && fail "$package is still known to dpkg"
done
check_folders "purging the packages"
log "the packages installed, ran the demo, upgraded, and left both station folders as they were"
