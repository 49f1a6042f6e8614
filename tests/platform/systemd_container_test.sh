#!/bin/sh
# The `service` subcommands of the built program against a real systemd (scripts/test-systemd):
# install through sudo's account, the daemon that systemd starts answering /api/health, the
# configuration directory shared with that account and no other, restarts by systemd after
# `systemctl restart` and after a crash, a configuration file the daemon refuses to start with,
# stop, start, and uninstall.
#
#   systemd_container_test.sh TREE PROGRAM
set -eu
tree=$1
program=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
config=/usr/local/etc/tavo-corlen
test_name="systemd container test"
. "$here/tests/support/checks.sh"
. "$here/tests/support/systemd_container.sh"
trap halt_container EXIT

tavo() { inside env NO_COLOR=1 /mnt/build/tavo-corlen "$@"; }
main_pid() { inside systemctl show tavo-corlen.service --property=MainPID --value; }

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
  ✓ Service tavo-corlen.service installed at /usr/local/lib/systemd/system/tavo-corlen.service \
and started."
[ "$out" = "$expected" ] || fail "service install printed '$out'"

verify=$(inside systemd-analyze verify /usr/local/lib/systemd/system/tavo-corlen.service 2>&1) ||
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

step "a configuration file that does not parse"
# The daemon refuses to start on it rather than serve on the defaults; the refresh after an
# upgrade says why, systemd records the configuration error, the journal and the log hold the
# reason, and nothing answers on the defaults' port. Mended, the refresh brings it back.
inside cp -p "$config/corlen.toml" /root/corlen.toml.good
inside sh -c "echo 'bad line' >> $config/corlen.toml"
if out=$(tavo service refresh 2>&1); then
    fail "service refresh succeeded on a broken configuration: $out"
fi
echo "$out" | grep -qF "Restarted, but the daemon did not start: the configuration file $config/corlen.toml cannot be used: Invalid configuration: Failed to parse config: " ||
    fail "service refresh printed '$out'"
until_time=$(deadline)
until [ "$(inside systemctl show tavo-corlen.service --property=ExecMainStatus --value)" = 78 ]; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "systemd saw no exit status 78"; break; }
    sleep 0.1
done
until inside journalctl -t tavo-corlen --no-pager 2>/dev/null |
    grep -qF "Cannot start: the configuration file $config/corlen.toml cannot be used: "; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "the journal holds no reason"; break; }
    sleep 0.1
done
inside grep -qF "ERROR tavo_corlen::daemon: Cannot start: the configuration file" "$config/daemon.log" ||
    fail "daemon.log holds no reason"
[ -z "$(health)" ] || fail "a daemon answers on the defaults' port: $(health)"
inside cp -p /root/corlen.toml.good "$config/corlen.toml"
out=$(tavo service refresh 2>&1) || fail "service refresh after the mend: $out"
wait_for_health "after the configuration was mended"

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
expect_output "nothing to uninstall" "  Uninstalling tavo-corlen system service...
  ✓ No system service is installed; nothing to uninstall." tavo service uninstall
expect_output "unit gone" "inactive" inside systemctl is-active tavo-corlen.service
if inside test -e /usr/local/lib/systemd/system/tavo-corlen.service ||
    inside test -e /usr/local/lib/tavo-corlen; then
    fail "uninstall left the unit or the program copy"
fi
status=$(tavo service status 2>&1) || true
echo "$status" | grep -q "│ Detail    ┆ Service not installed." || fail "status after uninstall: $status"

finish
