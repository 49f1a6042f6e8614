#!/bin/sh
# The `service` subcommands of the built program against a real systemd (scripts/test-systemd):
# install through sudo's account, the daemon that systemd starts answering /api/health, the
# configuration directory shared with that account and no other, restarts by systemd after
# `systemctl restart` and after a crash, stop, start, and uninstall.
#
#   systemd_container_test.sh TREE PROGRAM
set -eu
tree=$1
program=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
systemd=$here/scripts/test-systemd
config=/usr/local/etc/tavo-corlen

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Where the test is goes to standard error, so a run stopped by its time-out shows the step.
step() { echo "systemd container test: $*" >&2; }

step "booting the container"
init=$("$systemd" boot "$tree" "$program")
trap '"$systemd" halt "$tree"' EXIT

inside() { "$systemd" run "$init" "$@"; }
tavo() { inside env NO_COLOR=1 /mnt/build/tavo-corlen "$@"; }
expect_output() { # LABEL EXPECTED COMMAND...
    label=$1 expected=$2
    shift 2
    actual=$("$@" 2>&1) || true
    [ "$actual" = "$expected" ] || fail "$label: expected '$expected', got '$actual'"
}
main_pid() { inside systemctl show tavo-corlen.service --property=MainPID --value; }
# The daemon's own answer on its port, inside the container's network; empty until it answers.
health() {
    nsenter -t "$init" -n -- curl -s --max-time 5 http://127.0.0.1:9090/api/health || true
}
# Bounded by the clock rather than a count of tries: each try can itself take seconds on a
# loaded machine. The bound only turns a hang into a failure with the journal.
deadline() { echo $(($(date +%s) + 300)); }
wait_for_health() { # LABEL
    step "waiting for /api/health $1"
    until_time=$(deadline)
    until health | grep -q '"status":"ok"'; do
        if [ "$(date +%s)" -gt "$until_time" ]; then
            fail "$1: the daemon never answered /api/health"
            inside journalctl -u tavo-corlen.service --no-pager | tail -n 20 >&2
            return 1
        fi
        sleep 0.1
    done
}

# Two accounts; alice installs through sudo. A configuration from before the installation holds
# the database password, readable by root alone.
inside useradd --no-log-init alice
inside useradd --no-log-init bob
inside mkdir -p "$config"
inside sh -c "printf 'mysql_password = \"pw\"\\n' > $config/corlen.toml && chmod 600 $config/corlen.toml"

step "service install"
out=$(inside env SUDO_USER=alice NO_COLOR=1 /mnt/build/tavo-corlen service install 2>&1) ||
    fail "service install: $out"
expected="  Installing tavo-corlen as a system service (Linux (systemd))...
  ✓ Service tavo-corlen.service installed at /etc/systemd/system/tavo-corlen.service and started."
[ "$out" = "$expected" ] || fail "service install printed '$out'"

verify=$(inside systemd-analyze verify /etc/systemd/system/tavo-corlen.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
expect_output "program copy" "root:root 755" inside stat -c '%U:%G %a' \
    /usr/local/lib/tavo-corlen/tavo-corlen
expect_output "enabled" "enabled" inside systemctl is-enabled tavo-corlen.service
wait_for_health "after install"
first=$(main_pid)
status=$(tavo service status 2>&1) || fail "service status: $status"
echo "$status" | grep -q "│ Running   ┆ Yes" || fail "service status shows no running daemon: $status"
echo "$status" | grep -q "│ PID       ┆ $first " || fail "service status shows no PID $first: $status"
echo "$status" | grep -q "Linux (systemd)" || fail "service status names no systemd: $status"

# The configuration directory is root's and the group's; alice is in the group, bob is not.
expect_output "directory" "root:tavo-corlen 2770" inside stat -c '%U:%G %a' "$config"
expect_output "password file" "tavo-corlen 640" inside stat -c '%G %a' "$config/corlen.toml"
expect_output "alice's groups" "alice tavo-corlen" inside id -nG alice
inside runuser -u alice -- cat "$config/corlen.toml" >/dev/null || fail "alice cannot read the configuration"
inside runuser -u alice -- sh -c "echo x > $config/alice-probe" || fail "alice cannot write there"
if inside runuser -u bob -- cat "$config/corlen.toml" >/dev/null 2>&1; then
    fail "bob reads the configuration"
fi
expect_output "daemon log" "tavo-corlen 660" inside stat -c '%G %a' "$config/daemon.log"

step "restarts"
# systemd brings the daemon back after a restart and after a crash.
inside systemctl restart tavo-corlen.service || fail "systemctl restart"
wait_for_health "after systemctl restart"
second=$(main_pid)
[ "$second" != "$first" ] && [ "$second" != 0 ] || fail "restart kept PID $first ($second)"
inside sh -c "kill -9 $second"
until_time=$(deadline)
while [ "$(main_pid)" = "$second" ] || [ "$(main_pid)" = 0 ]; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "systemd did not restart the killed daemon"; break; }
    sleep 0.1
done
wait_for_health "after a crash"

step "stop, start, uninstall"
expect_output "service stop" "  Stopping tavo-corlen service... OK" tavo service stop
expect_output "stopped" "inactive" inside systemctl is-active tavo-corlen.service
[ -z "$(health)" ] || fail "the stopped daemon still answers"
status=$(tavo service status 2>&1) || true
echo "$status" | grep -q "│ Running   ┆ No" || fail "status after stop: $status"
expect_output "service start" "  Starting tavo-corlen service... OK" tavo service start
wait_for_health "after service start"

expect_output "service uninstall" "  Uninstalling tavo-corlen system service...
  ✓ Service tavo-corlen.service uninstalled." tavo service uninstall
expect_output "unit gone" "inactive" inside systemctl is-active tavo-corlen.service
if inside test -e /etc/systemd/system/tavo-corlen.service || inside test -e /usr/local/lib/tavo-corlen; then
    fail "uninstall left the unit or the program copy"
fi
status=$(tavo service status 2>&1) || true
echo "$status" | grep -q "│ Detail    ┆ Service not installed." || fail "status after uninstall: $status"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "systemd container test passed"
