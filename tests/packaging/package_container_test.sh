#!/bin/sh
# The program's Debian package against a real systemd and a real dpkg (scripts/test-systemd):
# installed with apt on a headless server, the system service installed from it answering with
# the package's version; the self-update through the desktop command, from a release bucket in
# the fake Google server, after which the daemon answers with the new version; a release whose
# package is not the version its manifest announces, which the self-update reports as a failure
# naming the version still running; an update with apt from the command line, which restarts the
# service on that version, and which fails naming the version that answers when the restarted
# daemon is not the one answering on its port; removal, which takes the service and leaves the
# configuration, also on purge.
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
wait_for_health "after service install" "$current_version"

step "self-update through the desktop command"
# The release bucket listens in the container's network; the key file names its token endpoint.
nsenter -t "$init" -n -- "$bucket_server" "$scratch/key.json" \
    stable "$next_version" "$next" mislabelled "$claimed_version" "$next" \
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
inside cmp /usr/lib/tavo-corlen/tavo-corlen /usr/local/lib/tavo-corlen/tavo-corlen ||
    fail "the service's copy is not the package's program"
expect_output "service still enabled" "enabled" inside systemctl is-enabled tavo-corlen.service

step "a release whose package is not the version it announces"
use_channel mislabelled
answer=$(self_update)
[ "$answer" = "error Unexpected error: Update installed, but the service still runs version \
$next_version, not $claimed_version" ] || fail "the mislabelled release answered '$answer'"

step "an update with apt from the command line"
out=$(apt_get install --allow-downgrades --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install of $current_version: $out"
echo "$out" | grep -q "Service restarted on version $current_version." ||
    fail "the postinst of an update printed: $out"
[ "$(health_version)" = "$current_version" ] ||
    fail "after apt the daemon reports '$(health_version)', not $current_version"

step "an update with apt whose daemon does not come back on its port"
# Another program takes the port while the service is stopped and answers as a daemon would,
# with another version: the restarted daemon cannot listen, and the package's configuration fails.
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
if out=$(apt_get install --no-install-recommends "$(in_build "$next")" 2>&1); then
    fail "apt-get succeeded although the daemon did not come back: $out"
fi
echo "$out" | grep -q "Restarted, but the service still runs version 0.0.1, not $next_version" ||
    fail "the failed postinst printed: $out"
kill "$squatter"
wait "$squatter" 2>/dev/null || true
squatter=""
# Once the port is free again the configuration that failed is done again.
out=$(inside dpkg --configure -a 2>&1) || fail "dpkg --configure -a: $out"
[ "$(health_version)" = "$next_version" ] ||
    fail "after dpkg --configure -a the daemon reports '$(health_version)', not $next_version"

step "removal and purge"
out=$(apt_get remove tavo-corlen 2>&1) || fail "apt-get remove: $out"
expect_output "service after removal" "inactive" inside systemctl is-active tavo-corlen.service
[ -z "$(health_version)" ] || fail "the daemon still answers after the removal"
if inside test -e /etc/systemd/system/tavo-corlen.service || inside test -e /usr/local/lib/tavo-corlen; then
    fail "the removal left the unit or the service's program"
fi
inside test -f "$config/corlen.toml" || fail "the removal took the configuration"
# A package without files of its own in /etc is gone whole once removed: the purge is tried on
# a fresh installation.
out=$(apt_get install --no-install-recommends "$(in_build "$current")" 2>&1) ||
    fail "apt-get install before the purge: $out"
out=$(apt_get purge tavo-corlen 2>&1) || fail "apt-get purge: $out"
inside test -f "$config/corlen.toml" || fail "the purge took the configuration"
inside test -f "$config/gcs-credentials.json" || fail "the purge took the key file"
if inside test -e /usr/bin/tavo-corlen || inside test -e /usr/lib/tavo-corlen; then
    fail "the purge left the program"
fi

finish
