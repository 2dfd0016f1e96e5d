#!/usr/bin/env bash
# Builds the Debian package of CA Vantra (build-pkg/vantra_<version>_<arch>.deb) and proves it on
# a fresh Debian 12: a minimal system made by debootstrap in build-pkg/, where apt installs the
# package with what it depends on. Its recommendations are left out at first, so that Depends alone
# must give every library, `vantra-cli --help` and the no-display message; then, with them and a
# session such as a desktop login makes (session bus, unlocked keyring), vantra-cli reads and
# saves settings and the window comes up under Xvfb, its page reached on the web engine's
# remote-debugging port and the screen captured (build-pkg/check-package-window.png).
#
# Needs root (debootstrap, chroot, mounts) and the Debian archive: it downloads a base system and
# the Qt libraries, so the test suite does not run it. Downloaded packages stay in
# build-pkg/check-cache/ for the next run; the system itself is made anew each time and removed
# afterwards (VANTRA_CHECK_KEEP=1 keeps it). VANTRA_CHECK_MIRROR overrides debootstrap's default
# mirror. The apt and build output goes to build-pkg/check-package.log.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$src/build-pkg
root=$build/debian12
cache=$build/check-cache
log=$build/check-package.log
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package.sh : à lancer en root (debootstrap, chroot et les montages l'exigent)." >&2
  exit 1
fi

started=$SECONDS
phase_start=$SECONDS
phase() {  # prints the time the previous phase took, then the name of the next one
  echo "    ($((SECONDS - phase_start)) s)"
  phase_start=$SECONDS
  echo "=== $*"
}

mkdir -p "$build" "$cache/debootstrap" "$cache/apt"
: >"$log"

echo "=== build tools"
bash scripts/install-deps.sh package

phase "build and package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRA_BUILD_TESTS=OFF >>"$log"
cmake --build "$build" -j2 >>"$log"
rm -f "$build"/vantra_*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build" >>"$log"
debs=("$build"/vantra_*.deb)
deb=${debs[0]}
echo "$deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

phase "AppStream metainfo (the unpacked package)"
unpacked=$build/check-unpacked
rm -rf "$unpacked" && dpkg-deb -x "$deb" "$unpacked"
# --no-net: the validator would otherwise try to download the homepage.
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/com.corvane.vantra.metainfo.xml"
appstreamcli validate-tree --no-net "$unpacked"

# ---------------------------------------------------------------------------------------------
# The fresh system. Everything mounted under it is listed here and unmounted on the way out,
# also on failure; it is removed only when nothing is mounted under it any more.
mounts=()
end_processes() {  # processes whose root is the fresh system (Xvfb, the web engine's helpers)
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
  done
}
remove_root() {
  if findmnt -rn -o TARGET | grep "^$root" >/dev/null; then
    echo "Des montages restent sous $root : dossier conservé." >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
cleanup() {
  end_processes
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
  mounts=()
  if [ "${VANTRA_CHECK_KEEP:-0}" != 1 ] && [ -d "$root" ]; then remove_root || true; fi
}
trap cleanup EXIT
mount_in() {  # mount_in <target under root> <mount arguments...>
  local target=$root$1; shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounts+=("$target")
}

if [ -e "$root" ]; then remove_root; fi

phase "fresh Debian 12 (debootstrap, minbase)"
# shellcheck disable=SC2086  # an empty mirror means debootstrap's default
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" "$suite" "$root" ${VANTRA_CHECK_MIRROR:-} >>"$log"
# The sources of a fresh install: the release, its updates and its security updates.
mirror=$(awk '$1 == "deb" { print $2; exit }' "$root/etc/apt/sources.list")
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
mount_in /proc -t proc proc
mount_in /sys -t sysfs -o ro sysfs
mount_in /dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts
mount_in /dev/shm -t tmpfs -o mode=1777 tmpfs
mount_in /var/cache/apt/archives --bind "$cache/apt"
install -m 644 "$deb" "$root/tmp/"

cat >"$root/root/check-inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
log=/root/check-inside.log
step() { echo "--- $*"; }

step "apt install ./vantra_*.deb, without its recommendations: Depends alone"
apt-get update -q >>"$log"
cd /tmp
apt-get install -y --no-install-recommends ./vantra_*.deb >>"$log"
dpkg-query -W -f='${Package} ${Version}\n' vantra
echo "$(grep -c '^Unpacking ' "$log") packages unpacked"

step "every library of the binaries found"
for f in /usr/bin/vantra /usr/bin/vantra-cli /usr/lib/qt6/libexec/QtWebEngineProcess; do
  if ldd "$f" | grep 'not found'; then echo "$f : bibliothèque manquante"; exit 1; fi
  echo "$f : ok"
done

step "vantra-cli --help"
vantra-cli --help

step "vantra-cli get_settings outside a desktop session (no session bus: a French error expected)"
status=0
vantra-cli get_settings || status=$?
echo "exit status $status"

step "vantra without a display (exit status 1 expected)"
status=0
vantra || status=$?
[ "$status" -eq 1 ]

# A desktop session as a login makes one: the package's recommendations (the Secret Service and
# the session bus), a runtime directory, a session bus, the keyring unlocked; and an X server.
step "its recommendations, and an X server"
recommends=$(dpkg-query -W -f='${Recommends}' vantra | sed -E 's/ *\|[^,]*//g; s/ *\([^)]*\)//g; s/,/ /g')
echo "recommends: $recommends"
before=$(grep -c '^Unpacking ' "$log")
# shellcheck disable=SC2086
apt-get install -y $recommends xvfb xauth curl imagemagick >>"$log"
echo "$(($(grep -c '^Unpacking ' "$log") - before)) packages unpacked"

port=$((20000 + RANDOM % 20000))
cat >/root/session.sh <<SESSION
set -u
eval "\$(printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets)"
echo "--- vantra-cli get_settings"
vantra-cli get_settings || exit 1
echo
echo "--- vantra-cli save_settings, then get_settings (the password through the keyring)"
echo '{"settings":{"url":"https://ca.example.org","login":"webservices","password":"essai"}}' |
  vantra-cli save_settings - >/dev/null || exit 1
vantra-cli get_settings || exit 1
echo
echo "--- the window under Xvfb"
xvfb-run -a -s "-screen 0 800x600x24" bash /root/window.sh
SESSION
cat >/root/window.sh <<WINDOW
QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$port vantra >/root/vantra.log 2>&1 &
pid=\$!
up=0
for i in \$(seq 1 60); do
  kill -0 \$pid 2>/dev/null || break
  if curl -sf http://127.0.0.1:$port/json/list >/root/targets.json &&
     grep -q '"url": "vantra://app/index.html"' /root/targets.json &&
     grep -q '"title": "CA Vantra"' /root/targets.json; then up=\$i; break; fi
  sleep 1
done
if [ "\$up" -gt 0 ]; then
  echo "page up after about \$up s:"
  grep -E '"(title|type|url)"' /root/targets.json
  sleep 3  # let the page finish painting before the screen is captured
  import -window root /root/window.png
fi
kill \$pid 2>/dev/null; wait \$pid 2>/dev/null
echo "--- vantra's output"; cat /root/vantra.log
[ "\$up" -gt 0 ]
WINDOW
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash /root/session.sh
INSIDE

phase "inside the fresh system"
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 /bin/bash /root/check-inside.sh || status=$?
cat "$root/root/check-inside.log" >>"$log" 2>/dev/null || true
[ -f "$root/root/window.png" ] && cp "$root/root/window.png" "$build/check-package-window.png" &&
  echo "screen: $build/check-package-window.png"

phase "done"
echo "total: $((SECONDS - started)) s"
if [ "$status" -ne 0 ]; then
  echo "ÉCHEC de la vérification du paquet (voir $log)." >&2
  exit 1
fi
echo "Le paquet s'installe et démarre sur un Debian 12 neuf."
