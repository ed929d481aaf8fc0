#!/usr/bin/env bash
# The Debian package on this machine: install it with apt, use it (version,
# man pages, the unit, a mapping to a simulated TLS device with a round trip
# through its port), upgrade it, remove it (the table and the credentials
# stay) and purge it (nothing of it stays). Cleans up even when a step fails.
#   install_test.sh PACKAGE-DIR ULBAR-SIM     (the directory scripts/package built in)
set -euo pipefail
deb=$(find "$(realpath "$1")" -maxdepth 1 -name 'corvane_*.deb' | head -n 1)
sim=$2
home=/var/lib/corvane
logs=/var/log/corvane
daemon=/usr/libexec/corvane/ulbard
unit=/lib/systemd/system/ulbard.service

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $(date +%T) $*"; }

package_state() { dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
[ -n "$deb" ] || fail "no corvane_*.deb in $1"
command -v apt-get >/dev/null || skip "no apt-get here"
state=$(package_state)
if [ -n "$state" ] && [ "$state" != not-installed ] || [ -e $home ] || [ -e $logs ]; then
    skip "corvane is installed here or its data exists; this test never touches an existing installation"
fi

work=$(mktemp -d /tmp/cvpkg.XXXXXX)
sim_pid=
# Daemons run from the package's program, also after it was removed.
package_daemons() {
    local proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        [ "$exe" = $daemon ] || [ "$exe" = "$daemon (deleted)" ] && echo "${proc#/proc/}"
    done
    return 0
}
cleanup() {
    set +e
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    for pid in $(package_daemons); do kill -KILL "$pid"; done
    state=$(package_state)
    if [ -n "$state" ] && [ "$state" != not-installed ]; then
        DEBIAN_FRONTEND=noninteractive dpkg --purge corvane >/dev/null
    fi
    rm -rf $home $logs "$work"
}
trap cleanup EXIT

quiet() {  # runs a command, showing its output only when it fails
    "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$*"; }
}

step "install with apt"
export DEBIAN_FRONTEND=noninteractive
quiet apt-get install -y --no-install-recommends "$deb"
dpkg -L corvane | sort >"$work/files"

step "versions and man pages"
version=$(dpkg-deb -f "$deb" Version)
corvanectl --version | grep -F "$version" || fail "corvanectl --version does not name $version"
$home/ulbard --version | grep -F "$version" || fail "ulbard --version does not name $version"
[ -z "$(package_daemons)" ] || fail "ulbard --version started a daemon"
if grep -qx /usr/bin/Corvane "$work/files"; then
    env -u DISPLAY -u WAYLAND_DISPLAY Corvane --version | grep -F "$version" \
        || fail "Corvane --version does not name $version"
fi
[ "$(man -w corvanectl)" = /usr/share/man/man1/corvanectl.1.gz ] || fail "man -w corvanectl: $(man -w corvanectl 2>&1)"
for page in ulbard.8 corvanectl.1 Corvane.1 tolvattyd.cf.5; do
    path=$(man -w "${page##*.}" "${page%.*}")
    warnings=$(MANWIDTH=80 man --warnings -l "$path" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
done

step "the unit"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify $unit || fail "systemd-analyze verify $unit"
else
    echo "systemd-analyze is not installed here: unit check skipped"
fi
[ ! -e /etc/systemd/system/multi-user.target.wants/ulbard.service ] || fail "the service was enabled by the install"

step "a mapping to a simulated TLS device"
mkdir "$work/dev"
export CORVANE_DEV_DIR=$work/dev
address=127.0.$((RANDOM % 200 + 20)).$((RANDOM % 200 + 20))
"$sim" --address "$address" --ports 1 --tls-selfsigned --tls-write-cert "$work/device.pem" \
       --ready-file "$work/sim.ready" &
sim_pid=$!
for _ in $(seq 300); do [ -s "$work/sim.ready" ] || ! kill -0 $sim_pid 2>/dev/null && break; sleep 0.1; done
[ -s "$work/sim.ready" ] || fail "the device simulator did not start"
quiet corvanectl cert show
quiet corvanectl cert trust add "$work/device.pem" --no-restart
quiet corvanectl add "$address" --ssl 2 --no-restart
name=$(awk '/^ttys/ {print $1}' $home/tolvattyd.cf)
[ -n "$name" ] || fail "no mapping in $home/tolvattyd.cf"
port=$work/dev/$name

wait_published() {
    for _ in $(seq 600); do [ -L "$port" ] && grep -qs "$name state=9" $logs/state_*.log && return; sleep 0.1; done
    fail "$port was not published and connected; event log: $(cat $logs/tolvattyd.log 2>&1)"
}

step "the service's own commands, run as systemd runs them, and a round trip"
exec_start=$(sed -n 's/^ExecStart=//p' $unit)
exec_stop=$(sed -n 's/^ExecStop=//p' $unit)
$exec_start &  # Type=simple: the daemon stays in the foreground
main_pid=$!
wait_published
stty -F "$port" raw -echo
exec 3<>"$port"
message="through the package's daemon"
printf '%s' "$message" >&3
reply=
IFS= read -r -t 20 -N ${#message} reply <&3 || true
exec 3>&-
[ "$reply" = "$message" ] || fail "round trip through $port: sent '$message', got '$reply'"
${exec_stop//\$MAINPID/$main_pid}
{ wait $main_pid; } 2>/dev/null || true  # ended by SIGKILL, as systemd ends it
[ -z "$(package_daemons)" ] || fail "the service's stop command left a daemon running"
[ ! -L "$port" ] || fail "the service's stop command left $port published"

# The user's data, as remove and upgrade must keep it.
data=(tolvattyd.cf local_cert/local_key.pem local_cert/local_cert.pem certificate/device.pem)
(cd $home && sha256sum "${data[@]}" && find certificate -type l | sort) >"$work/data"

step "upgrade keeps the data"
# A daemon that the application's own control starts.
quiet corvanectl start
wait_published
quiet dpkg -i "$deb"
(cd $home && sha256sum "${data[@]}" && find certificate -type l | sort) | diff "$work/data" - \
    || fail "the upgrade changed the user's data"

step "remove stops the daemon and keeps the data"
[ -n "$(package_daemons)" ] || fail "the daemon no longer runs before the removal"
quiet apt-get remove -y corvane
[ -z "$(package_daemons)" ] || fail "a daemon still runs after the removal: $(package_daemons)"
[ ! -L "$port" ] || fail "the removal left $port published"
[ ! -e /usr/bin/corvanectl ] && [ ! -e $daemon ] && [ ! -e $unit ] || fail "the removal left programs behind"
(cd $home && sha256sum "${data[@]}" && find certificate -type l | sort) | diff "$work/data" - \
    || fail "the removal changed the user's data"

step "purge leaves nothing"
quiet apt-get purge -y corvane
[ "$(package_state)" = "" ] || [ "$(package_state)" = not-installed ] || fail "dpkg still knows corvane: $(package_state)"
for dir in $home $logs /usr/libexec/corvane; do
    [ ! -e $dir ] || fail "the purge left $dir"
done
while read -r path; do
    [ -d "$path" ] && continue  # directories such as /usr/bin; its own are checked above
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "the purge left $path"
done <"$work/files"
echo "package install, upgrade, remove and purge: all checks passed"
