#!/bin/sh
# The program's package upgraded where systemd does not run, as in an image being built or a
# container without an init: the Debian root of scripts/test-systemd under an overlay of its own,
# entered with chroot in a PID namespace of its own, whose first process is the command run there
# (so systemctl takes it for a system not booted with systemd, not for a chroot it would quietly
# ignore), with /run an empty tmpfs (no /run/systemd/system) and no boot. An earlier version's
# service is there (its unit in /etc/systemd/system, enabled by its links, and the program's copy).
# Each upgrade, with no policy-rc.d and with one that forbids starting services, moves the
# service onto the package's unit (the earlier unit and program copy taken away, its enablement
# kept), reloads and starts nothing, says so in one line and succeeds, leaving the package
# configured. `service install` there, as a Dockerfile's RUN step runs it, enables the service for
# the next boot, starts nothing and succeeds; `service status` says that systemd does not run.
# The same holds in a rescue chroot, whose first process lies outside it and whose /run is that
# of a booted system (systemd's marker there).
#
#   package_chroot_test.sh TREE PACKAGE NEXT_PACKAGE
set -eu
tree=$1
current=$2
next=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
test_name="package chroot test"
. "$here/tests/support/checks.sh"
. "$here/scripts/test-tree.sh"
tree_init "$tree"

base=$services_dir/systemd-root
if [ ! -f "$base/.corlen-ready" ]; then
    echo "package_chroot_test: no Debian root yet (scripts/test-systemd root)" >&2
    exit 1
fi

# The root's changes go to a tmpfs of this test's own mount namespace (scripts/isolate), gone
# with it.
work=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root"
root=$work/root
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" "$root"
mount --bind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mkdir -p "$root/mnt/packages"
mount --bind -o ro "$(dirname "$current")" "$root/mnt/packages"
cleanup() {
    umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
    umount "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

# A shell is the namespace's first process, not the command: systemctl as PID 1 would take itself
# for the init. The command's status is the shell's.
inroot() {
    unshare --pid --fork --mount-proc="$root/proc" chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive NO_COLOR=1 /bin/sh -c '"$@"; exit $?' inroot "$@"
}
apt_get() { inroot apt-get -y --no-install-recommends "$@"; }
expect_in() { case "$3" in *"$2"*) ;; *) fail "$1: no '$2' in: $3" ;; esac; }
unit=/usr/lib/systemd/system/tavo-corlen.service
etc_unit=/etc/systemd/system/tavo-corlen.service
wants=/etc/systemd/system/multi-user.target.wants/tavo-corlen.service
offline="Service tavo-corlen.service written; systemd is not running here (an image or a chroot), \
so it was neither reloaded nor restarted."

# An upgrade to PACKAGE with apt: it succeeds, says the one line, leaves the package configured
# with the service's files written and enabled, and starts nothing.
expect_offline_upgrade() { # LABEL PACKAGE
    out=$(apt_get install --allow-downgrades "/mnt/packages/$(basename "$2")" 2>&1) ||
        fail "$1: apt-get install failed: $out"
    [ "$(printf '%s\n' "$out" | grep -cF "$offline")" = 1 ] ||
        fail "$1: the postinst did not say once that systemd is not running: $out"
    expect_output "$1: package state" "install ok installed $(dpkg-deb -f "$2" Version)" \
        inroot dpkg-query -W -f '${Status} ${Version}' tavo-corlen
    if inroot test -e /usr/local/lib/tavo-corlen; then fail "$1: a program copy is left"; fi
    inroot test -f "$unit" || fail "$1: no unit at $unit"
    expect_output "$1: enabled at the unit's place" "$unit" inroot readlink -f "$wants"
    case "$out" in *"Service restarted"*) fail "$1: the postinst claims a restart: $out" ;; esac
}

step "installing $(basename "$current") in the chroot"
[ ! -e "$root/run/systemd/system" ] || fail "systemd seems to run in the chroot"
# What the upgrade met before: systemctl refuses to reload here.
out=$(inroot systemctl daemon-reload 2>&1) && fail "systemctl daemon-reload succeeded: $out"
expect_in "systemctl here" "System has not been booted with systemd" "$out"
out=$(apt_get install "/mnt/packages/$(basename "$current")" 2>&1) ||
    fail "apt-get install: $out"

step "the service of an earlier version, as an image holds it"
# The unit exactly as versions up to 0.3.11 wrote it.
inroot sh -c "cat >$etc_unit" <"$here/tests/packaging/legacy-unit.service"
inroot mkdir -p /usr/local/lib/tavo-corlen
inroot cp /usr/lib/tavo-corlen/tavo-corlen /usr/local/lib/tavo-corlen/tavo-corlen
out=$(inroot systemctl enable tavo-corlen.service 2>&1) || fail "systemctl enable offline: $out"
expect_output "enabled at the earlier place" "$etc_unit" inroot readlink -f "$wants"

step "an upgrade without policy-rc.d"
expect_offline_upgrade "without policy-rc.d" "$next"
if inroot test -e "$etc_unit"; then fail "the earlier unit stayed in /etc"; fi

step "an upgrade under a policy-rc.d that forbids starting"
inroot sh -c "printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d"
expect_offline_upgrade "under policy-rc.d" "$current"
if inroot test -e /usr/local/lib/systemd/system/tavo-corlen.service; then
    fail "an upgrade wrote a unit below /usr/local"
fi

# `service install` and `service status` where systemd does not run, run by RUN (INROOT).
install_offline() { # LABEL INROOT
    "$2" systemctl disable tavo-corlen.service >/dev/null 2>&1 || fail "$1: systemctl disable"
    out=$("$2" tavo-corlen service install 2>&1) || fail "$1: service install failed: $out"
    [ "$(printf '%s\n' "$out" | tail -n 1)" = "  ✓ Service \
tavo-corlen.service installed at $unit and enabled; systemd is not running here (an image or a \
chroot), so it was not started." ] || fail "$1: service install printed: $out"
    expect_output "$1: enabled" "$unit" "$2" readlink -f "$wants"
    status=$("$2" tavo-corlen service status 2>&1) || fail "$1: service status failed: $status"
    echo "$status" | grep -qF "systemd is not running here (an image or a chroot), so nothing \
runs the service; it is enabled to start at boot." || fail "$1: service status printed: $status"
    echo "$status" | grep -q "│ Enabled   ┆ Yes" || fail "$1: status shows no enablement: $status"
}

step "service install in an image build"
install_offline "an image build" inroot

step "a rescue chroot with the /run of a booted system"
# Its first process is outside the chroot, as a live system's init is; systemd's marker is in
# its /run. systemctl itself then ignores what needs a manager ("Running in chroot").
mkdir -p "$root/run/systemd/system"
rescue() {
    unshare --pid --fork --mount-proc sh -c 'mount -t proc proc "$0/proc" || exit 1
        chroot "$0" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            NO_COLOR=1 "$@"
        exit $?' "$root" "$@"
}
out=$(rescue systemctl daemon-reload 2>&1) || true
expect_in "systemctl in the rescue chroot" "Running in chroot" "$out"
install_offline "a rescue chroot" rescue
out=$(rescue tavo-corlen service refresh 2>&1) || fail "refresh in the rescue chroot: $out"
expect_in "refresh in the rescue chroot" "$offline" "$out"

finish
