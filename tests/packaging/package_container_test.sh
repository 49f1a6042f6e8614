#!/bin/sh
# The program's Debian package against a real systemd, a real apt and a real dpkg
# (scripts/test-systemd): installed with apt on a headless server, the system service installed
# from it answering with the package's version; the self-update through the desktop command,
# from a release bucket in the fake Google server, after which the daemon answers with the new
# version; a release whose package is not the version its manifest announces, which the
# self-update reports as a failure naming the version still running; a release that depends on a
# package the system cannot have, which leaves apt and the running service as they were, and
# which installs once a local repository offers it; an update with apt from the command line,
# which restarts the service on that version, and which fails naming the version that answers
# when the restarted daemon is not the one answering on its port; upgrades that keep the
# administrator's drop-in and whole unit, a disabled and stopped service, a masked one (also one
# masked while it runs, which the self-update reports), and one that policy-rc.d forbids to
# restart; an update whose daemon does not come back, which still configures the package and
# says why in apt's output and the journal; the move onto the package's unit of an earlier
# version's unit in /etc and of a service the program installed without the package (its copy
# and unit below /usr/local), keeping enablement and drop-ins; removal, which takes the service
# and keeps the package's record, and purge after it, which keeps the configuration. Nothing the
# package's scripts do writes below /usr/local (the configuration directory apart, which the
# daemon and `service install` make).
#
#   package_container_test.sh TREE PROGRAM PACKAGE NEXT_PACKAGE BUCKET_SERVER COMMAND_RUNNER
#
# PACKAGE is the package of PROGRAM, NEXT_PACKAGE that of the same program under a higher version;
# BUCKET_SERVER is tests/packaging/release_bucket_server, COMMAND_RUNNER runs one desktop command.
# All lie in PROGRAM's folder, which the container sees at /mnt/build.
set -eu
tree=$1
program=$2
current=$3
next=$4
bucket_server=$5
runner=$6
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$(dirname "$program")" && pwd)
config=/usr/local/etc/tavo-corlen
test_name="package container test"
. "$here/tests/support/checks.sh"

# The path inside the container of a file in the build folder.
in_build() {
    case "$1" in
        "$build"/*) echo "/mnt/build/${1#"$build"/}" ;;
        *) echo "package_container_test: $1 is not in $build" >&2; exit 2 ;;
    esac
}

current_version=$(dpkg-deb -f "$current" Version)
next_version=$(dpkg-deb -f "$next" Version)
# What a release claims whose package is the next version's.
claimed_version=$next_version.1

. "$here/tests/support/systemd_container.sh"
scratch=$(mktemp -d)
bucket=""
squatter=""
cleanup() {
    [ -z "$bucket" ] || kill "$bucket" 2>/dev/null || true
    [ -z "$squatter" ] || kill "$squatter" 2>/dev/null || true
    halt_container
    rm -rf "$scratch"
}
trap cleanup EXIT

apt_get() { inside env DEBIAN_FRONTEND=noninteractive NO_COLOR=1 apt-get -y "$@"; }
main_pid() { inside systemctl show tavo-corlen.service --property=MainPID --value; }
unit=/usr/lib/systemd/system/tavo-corlen.service
local_unit=/usr/local/lib/systemd/system/tavo-corlen.service
etc_unit=/etc/systemd/system/tavo-corlen.service
# What lies below /usr/local but the configuration directory (and the logs of a service the
# program installed without the package, EXCLUDED).
usr_local() { # [EXCLUDED]
    inside sh -c "find /usr/local \( -path $config ${1:+-o -path $1} \) -prune -o -print | sort"
}
usr_local_before=$(usr_local)
expect_usr_local_untouched() { # LABEL [EXCLUDED]
    now=$(usr_local "${2:-}")
    [ "$now" = "$(echo "$usr_local_before" | grep -v "^${2:-/nonexistent}")" ] ||
        fail "$1: below /usr/local now: $now"
}
# The service's daemon runs the package's program.
expect_package_program() { # LABEL
    expect_output "$1: the daemon's program" /usr/lib/tavo-corlen/tavo-corlen \
        inside readlink "/proc/$(main_pid)/exe"
}
# Whether apt's output (LABEL) holds TEXT.
expect_in() { # LABEL TEXT OUTPUT
    case "$3" in *"$2"*) ;; *) fail "$1: no '$2' in: $3" ;; esac
}
# The desktop command as the window calls it, run as root inside the container.
self_update() {
    inside env NO_COLOR=1 STORAGE_EMULATOR_HOST="$emulator" "$(in_build "$runner")" \
        download_and_install_corlen_update 2>"$scratch/runner.err" || true
}
use_channel() {
    inside sh -c "printf '%s\\n' 'gcs_credentials_path = \"$config/gcs-credentials.json\"' \
        'release_channel = \"$1\"' >$config/corlen.toml && chmod 600 $config/corlen.toml"
}

step "installing $(basename "$current") with apt, without the recommended desktop libraries"
out=$(apt_get install --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install: $out"
echo "$out" | grep -q "No system service is installed; install one with: tavo-corlen service install" ||
    fail "the postinst of a first installation printed: $out"
expect_output "version" "tavo-corlen $current_version" inside tavo-corlen version
expect_output "program" "/usr/lib/tavo-corlen/tavo-corlen" inside readlink -f /usr/bin/tavo-corlen
inside test -f /usr/lib/tavo-corlen/tavo-corlen-window.so || fail "no window module beside the program"
if inside dpkg-query -W -f '${Status}' libgtk-3-0 2>/dev/null | grep -q ' installed$'; then
    fail "a headless installation brought GTK"
fi

step "service install"
out=$(inside env NO_COLOR=1 tavo-corlen service install 2>&1) || fail "service install: $out"
expect_in "service install" "Service tavo-corlen.service installed at $unit and started." "$out"
wait_for_health "after service install" "$current_version"
# The unit is the package's; /etc/systemd/system is the administrator's.
if inside test -e "$etc_unit"; then fail "service install wrote $etc_unit"; fi
expect_output "enabled" "$unit" \
    inside readlink -f /etc/systemd/system/multi-user.target.wants/tavo-corlen.service
expect_package_program "after service install"
expect_usr_local_untouched "after service install"
# The service's output is root's and the group's to read only.
for file in tavo-corlen.log tavo-corlen.err; do
    expect_output "the service's $file" "root:tavo-corlen 640" \
        inside stat -c '%U:%G %a' "/var/log/tavo-corlen/$file"
done

# A release that newly depends on a package: the package tavo-corlen-test-extra, which the system
# does not offer until the local repository below is added.
mkdir -p "$scratch/extra/DEBIAN" "$scratch/extra/usr/share/tavo-corlen-test-extra" "$scratch/repo"
printf '%s\n' 'Package: tavo-corlen-test-extra' 'Version: 1.0' 'Architecture: all' \
    'Maintainer: Tests <tests@example.invalid>' 'Description: a new dependency of a release' \
    >"$scratch/extra/DEBIAN/control"
: >"$scratch/extra/usr/share/tavo-corlen-test-extra/marker"
dpkg-deb --root-owner-group --build "$scratch/extra" \
    "$scratch/repo/tavo-corlen-test-extra_1.0_all.deb" >/dev/null
(cd "$scratch/repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)
dependent_version=$next_version+dep
dpkg-deb -R "$next" "$scratch/dependent"
sed -i -e "s/^Version: .*/Version: $dependent_version/" \
    -e 's/^Depends: .*/&, tavo-corlen-test-extra/' "$scratch/dependent/DEBIAN/control"
dependent=$scratch/tavo-corlen_${dependent_version}_$(dpkg --print-architecture).deb
dpkg-deb --root-owner-group --build "$scratch/dependent" "$dependent" >/dev/null

step "self-update through the desktop command"
# The release bucket listens in the container's network; the key file names its token endpoint.
nsenter -t "$init" -n -- "$bucket_server" "$scratch/key.json" \
    stable "$next_version" "$next" mislabelled "$claimed_version" "$next" \
    dependent "$next_version" "$dependent" \
    >"$scratch/bucket.out" 2>"$scratch/bucket.err" &
bucket=$!
until_time=$(($(date +%s) + 120))
until [ -s "$scratch/bucket.out" ]; do
    if ! kill -0 "$bucket" 2>/dev/null || [ "$(date +%s)" -gt "$until_time" ]; then
        echo "package_container_test: the release bucket did not start: $(cat "$scratch/bucket.err")" >&2
        exit 1
    fi
    sleep 0.1
done
emulator=$(head -n 1 "$scratch/bucket.out")
inside sh -c "cat >$config/gcs-credentials.json && chmod 600 $config/gcs-credentials.json" \
    <"$scratch/key.json"
use_channel stable
size=$(awk -v bytes="$(stat -c %s "$next")" 'BEGIN { printf "%.1f", bytes / 1048576 }')
expect_output "update check" "answer {\"update_available\":true,\"current_version\":\
\"$current_version\",\"latest_version\":\"$next_version\",\"release_date\":\"2025-03-01\",\
\"release_notes\":\"Test\",\"download_size_mb\":$size}" \
    inside env STORAGE_EMULATOR_HOST="$emulator" "$(in_build "$runner")" check_corlen_update
answer=$(self_update)
[ "$answer" = 'answer "Update installed and service restarted"' ] ||
    fail "self-update answered '$answer' ($(cat "$scratch/runner.err"))"
[ "$(health_version)" = "$next_version" ] ||
    fail "after the self-update the daemon reports '$(health_version)', not $next_version"
expect_output "installed version" "$next_version" inside dpkg-query -W -f '${Version}' tavo-corlen
expect_package_program "after the self-update"
expect_output "service still enabled" "enabled" inside systemctl is-enabled tavo-corlen.service

step "a release whose package is not the version it announces"
use_channel mislabelled
answer=$(self_update)
[ "$answer" = "error Unexpected error: Update installed, but the service still runs version \
$next_version, not $claimed_version" ] || fail "the mislabelled release answered '$answer'"

step "a release whose new dependency the system cannot have"
pid=$(main_pid)
use_channel dependent
answer=$(self_update)
expect_in "the answer" "error Unexpected error: apt-get install failed: tavo-corlen : Depends: \
tavo-corlen-test-extra but it is not installable" "$answer"
expect_output "package state" "install ok installed $next_version" \
    inside dpkg-query -W -f '${Status} ${Version}' tavo-corlen
out=$(apt_get check 2>&1) || fail "apt-get check after the refused update: $out"
[ "$(main_pid)" = "$pid" ] || fail "the refused update restarted the service"
[ "$(health_version)" = "$next_version" ] ||
    fail "the refused update left '$(health_version)' running"

step "a release whose new dependency apt fetches from a local repository"
inside mkdir -p /srv/corlen-test-repo
tar -C "$scratch/repo" -cf - . | inside tar -C /srv/corlen-test-repo -xf -
inside sh -c "echo 'deb [trusted=yes] file:/srv/corlen-test-repo ./' \
    >/etc/apt/sources.list.d/corlen-test.list"
out=$(apt_get update -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/corlen-test.list \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 2>&1) || fail "apt-get update: $out"
answer=$(self_update)
[ "$answer" = 'answer "Update installed and service restarted"' ] ||
    fail "the release with a new dependency answered '$answer' ($(cat "$scratch/runner.err"))"
expect_output "new dependency" "install ok installed" \
    inside dpkg-query -W -f '${Status}' tavo-corlen-test-extra
expect_output "installed version" "$dependent_version" \
    inside dpkg-query -W -f '${Version}' tavo-corlen
out=$(apt_get check 2>&1) || fail "apt-get check after the update: $out"

step "an update with apt from the command line"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install of $current_version: $out"
echo "$out" | grep -q "Service restarted on version $current_version." ||
    fail "the postinst of an update printed: $out"
[ "$(health_version)" = "$current_version" ] ||
    fail "after apt the daemon reports '$(health_version)', not $current_version"

step "an update with apt whose daemon does not come back on its port"
# Another program takes the port while the service is stopped and answers as a daemon would,
# with another version: the restarted daemon cannot listen. As with deb-systemd-invoke, the
# package configures all the same, and apt's output and the journal say why the daemon is not
# back.
inside systemctl stop tavo-corlen.service
mkdir -p "$scratch/squatter/api"
printf '{"status":"ok","version":"0.0.1","uptime_seconds":1,"docker_connected":false}' \
    >"$scratch/squatter/api/health"
nsenter -t "$init" -n -- python3 -m http.server 9090 --bind 127.0.0.1 \
    --directory "$scratch/squatter" >/dev/null 2>&1 &
squatter=$!
until_time=$(deadline)
until [ "$(health_version)" = 0.0.1 ]; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "the stand-in on the port never answered"; break; }
    sleep 0.1
done
out=$(apt_get install --no-install-recommends "$(in_build "$next")" 2>&1) ||
    fail "apt-get failed although only the daemon did not come back: $out"
reason="the daemon did not start: port 9090 cannot be bound: Address already in use"
expect_in "postinst" "Restarted, but $reason" "$out"
expect_in "postinst" "the package is configured all the same" "$out"
expect_output "package state" "install ok installed $next_version" \
    inside dpkg-query -W -f '${Status} ${Version}' tavo-corlen
inside journalctl -t tavo-corlen --no-pager | grep -qF "did not come back on this version" ||
    fail "the journal does not say that the daemon did not come back"
out=$(apt_get check 2>&1) || fail "apt-get check after the update: $out"
kill "$squatter"
wait "$squatter" 2>/dev/null || true
squatter=""
# Once the port is free again, the administrator restarts it as the message says.
inside systemctl restart tavo-corlen.service
wait_for_health "restarted once the port was free" "$next_version"

step "an upgrade keeps the administrator's drop-in and whole unit"
inside mkdir -p "$etc_unit.d"
inside sh -c "printf '[Service]\\nEnvironment=CORLEN_DROP_IN=kept\\n' >$etc_unit.d/override.conf"
# As `systemctl edit --full` leaves it: the program's unit copied and changed.
inside sh -c "cat $unit >$etc_unit &&
    printf '[Service]\\nEnvironment=CORLEN_WHOLE=kept\\n' >>$etc_unit"
inside cp "$etc_unit" /root/unit-as-edited
inside systemctl daemon-reload
inside systemctl restart tavo-corlen.service
wait_for_health "after the administrator's changes" "$next_version"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install over the administrator's changes: $out"
expect_in "postinst" "Service restarted on version $current_version." "$out"
inside cmp "$etc_unit" /root/unit-as-edited || fail "the upgrade changed $etc_unit"
environment=$(inside sh -c "tr '\\0' '\\n' </proc/$(main_pid)/environ")
for variable in CORLEN_DROP_IN=kept CORLEN_WHOLE=kept; do
    expect_in "the daemon's environment" "$variable" "$environment"
done
inside rm -rf "$etc_unit" "$etc_unit.d"
inside systemctl daemon-reload
inside systemctl restart tavo-corlen.service
wait_for_health "without the administrator's changes" "$current_version"

step "an upgrade leaves a disabled and stopped service so"
inside systemctl disable --now tavo-corlen.service
out=$(apt_get install --no-install-recommends "$(in_build "$next")" 2>&1) ||
    fail "apt-get install of a disabled service: $out"
expect_in "postinst" "Service tavo-corlen.service is disabled and stopped: not started." "$out"
expect_output "still stopped" "inactive" inside systemctl is-active tavo-corlen.service
expect_output "still disabled" "disabled" inside systemctl is-enabled tavo-corlen.service
inside systemctl enable --now tavo-corlen.service
wait_for_health "once enabled again" "$next_version"

step "a masked service stays masked through an upgrade"
inside systemctl stop tavo-corlen.service
out=$(inside systemctl mask tavo-corlen.service 2>&1) || fail "systemctl mask: $out"
expect_output "mask" "/dev/null" inside readlink "$etc_unit"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install of a masked service: $out"
expect_in "postinst" "Service tavo-corlen.service is masked: not restarted." "$out"
expect_output "still stopped" "inactive" inside systemctl is-active tavo-corlen.service
inside systemctl unmask tavo-corlen.service
inside systemctl start tavo-corlen.service
wait_for_health "once unmasked" "$current_version"

step "a service masked while it runs, through the self-update"
# The mask stops nothing: the daemon started before it runs on, and the self-update says which.
pid=$(main_pid)
inside systemctl mask tavo-corlen.service >/dev/null 2>&1 || fail "systemctl mask"
use_channel stable
answer=$(self_update)
[ "$answer" = "answer \"Update installed. The background service is masked, so it was not \
restarted: version $current_version still runs (PID $pid).\"" ] ||
    fail "the self-update of a masked service answered '$answer' ($(cat "$scratch/runner.err"))"
expect_output "installed version" "$next_version" inside dpkg-query -W -f '${Version}' tavo-corlen
[ "$(main_pid)" = "$pid" ] || fail "the masked service was restarted"
[ "$(health_version)" = "$current_version" ] || fail "masked, '$(health_version)' answers"
inside systemctl unmask tavo-corlen.service >/dev/null 2>&1 || fail "systemctl unmask"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install once unmasked: $out"
expect_in "postinst once unmasked" "Service restarted on version $current_version." "$out"

step "policy-rc.d forbids the restart"
pid=$(main_pid)
inside sh -c "printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d &&
    chmod 755 /usr/sbin/policy-rc.d"
out=$(apt_get install --no-install-recommends "$(in_build "$next")" 2>&1) ||
    fail "apt-get install under policy-rc.d: $out"
expect_in "postinst" \
    "Service tavo-corlen.service not restarted: /usr/sbin/policy-rc.d forbids" "$out"
[ "$(main_pid)" = "$pid" ] || fail "the service restarted against policy-rc.d"
[ "$(health_version)" = "$current_version" ] || fail "against policy-rc.d '$(health_version)' runs"
inside rm /usr/sbin/policy-rc.d
inside systemctl restart tavo-corlen.service
wait_for_health "restarted by the administrator" "$next_version"

step "an earlier version's unit in /etc moves onto the package's unit"
# As versions up to 0.3.11 left a server: their unit in /etc, exactly as they wrote it, running a
# copy of the program below /usr/local.
inside systemctl disable --now tavo-corlen.service
inside sh -c "cat >$etc_unit" <"$here/tests/packaging/legacy-unit.service"
inside mkdir -p /usr/local/lib/tavo-corlen /usr/local/var/log/tavo-corlen
inside cp /usr/lib/tavo-corlen/tavo-corlen /usr/local/lib/tavo-corlen/tavo-corlen
inside systemctl daemon-reload
inside systemctl enable --now tavo-corlen.service
wait_for_health "on the earlier unit" "$next_version"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install over an earlier unit: $out"
expect_in "postinst" "Service restarted on version $current_version." "$out"
if inside test -e "$etc_unit"; then fail "the earlier unit stayed in /etc"; fi
expect_output "still enabled" "enabled" inside systemctl is-enabled tavo-corlen.service
expect_output "enabled at the package's unit" "$unit" \
    inside readlink -f /etc/systemd/system/multi-user.target.wants/tavo-corlen.service
expect_package_program "after the move from /etc"
# The earlier service's logs stay: they are the administrator's to keep.
expect_usr_local_untouched "after the move from /etc" /usr/local/var

step "a service the program installed without the package moves onto the package's unit"
# The program of a build tree installs its own copy and unit below /usr/local; the administrator
# adds a drop-in. The upgrade takes the service over with its enablement and the drop-in.
out=$(inside env NO_COLOR=1 /mnt/build/tavo-corlen service install 2>&1) ||
    fail "service install of the program without the package: $out"
expect_in "service install" "installed at $local_unit and started." "$out"
inside mkdir -p "$etc_unit.d"
inside sh -c "printf '[Service]\\nEnvironment=CORLEN_DROP_IN=kept\\n' >$etc_unit.d/override.conf"
inside systemctl daemon-reload
inside systemctl restart tavo-corlen.service
wait_for_health "on the unit below /usr/local" "$current_version"
expect_output "the daemon's program" /usr/local/lib/tavo-corlen/tavo-corlen \
    inside readlink "/proc/$(main_pid)/exe"
out=$(apt_get install --no-install-recommends "$(in_build "$next")" 2>&1) ||
    fail "apt-get install over the unit below /usr/local: $out"
expect_in "postinst" "Service restarted on version $next_version." "$out"
for path in "$local_unit" /usr/local/lib/systemd /usr/local/lib/tavo-corlen; do
    if inside test -e "$path"; then fail "the upgrade left $path"; fi
done
expect_output "enabled at the package's unit" "$unit" \
    inside readlink -f /etc/systemd/system/multi-user.target.wants/tavo-corlen.service
expect_package_program "after the move from /usr/local"
expect_in "the daemon's environment" CORLEN_DROP_IN=kept \
    "$(inside sh -c "tr '\\0' '\\n' </proc/$(main_pid)/environ")"
inside rm -rf "$etc_unit.d"
inside systemctl daemon-reload
expect_usr_local_untouched "after the move from /usr/local" /usr/local/var

step "removal, then purge"
out=$(apt_get remove tavo-corlen 2>&1) || fail "apt-get remove: $out"
expect_output "service after removal" "inactive" inside systemctl is-active tavo-corlen.service
[ -z "$(health_version)" ] || fail "the daemon still answers after the removal"
if inside test -e "$unit" || inside test -e /usr/local/lib/tavo-corlen; then
    fail "the removal left the unit or the service's program"
fi
inside test -f "$config/corlen.toml" || fail "the removal took the configuration"
expect_output "record after removal" "deinstall ok config-files" \
    inside dpkg-query -W -f '${Status}' tavo-corlen
out=$(apt_get purge tavo-corlen 2>&1) || fail "apt-get purge after the removal: $out"
expect_in "purge" "kept $config" "$out"
status=$(inside dpkg-query -W -f '${Status}' tavo-corlen 2>/dev/null || true)
case "$status" in *installed | *config-files) fail "the purge left the record: $status" ;; esac
for path in /var/log/tavo-corlen /var/lib/tavo-corlen; do
    if inside test -e "$path"; then fail "the purge left $path"; fi
done
expect_in "purge" "kept /usr/local/var/log/tavo-corlen, the service's logs of an earlier version" "$out"
inside rm -rf /usr/local/var
expect_usr_local_untouched "after the purge"
inside test -f "$config/corlen.toml" || fail "the purge took the configuration"
inside test -f "$config/gcs-credentials.json" || fail "the purge took the key file"
if inside test -e /usr/bin/tavo-corlen || inside test -e /usr/lib/tavo-corlen; then
    fail "the purge left the program"
fi

step "removal of a package whose service was never installed"
out=$(apt_get install --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install before the removal: $out"
out=$(apt_get purge tavo-corlen 2>&1) || fail "apt-get purge: $out"
expect_in "prerm" "No system service is installed; nothing to uninstall." "$out"
case "$out" in *uninstalled*) fail "the removal claims an uninstallation: $out" ;; esac

finish
