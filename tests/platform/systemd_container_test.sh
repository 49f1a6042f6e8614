#!/bin/sh
# The `service` subcommands of the built program against a real systemd (scripts/test-systemd):
# install through sudo's account, the daemon that systemd starts answering /api/health and doing
# its work inside the unit's sandbox, the configuration directory shared with that account and
# no other, its secret files and the daemon's logs root's and read-only for the group (also when
# shared again, and a configuration root wrote by hand 0644), restarts by systemd after
# `systemctl restart` and after a crash, a configuration file the daemon refuses to start with
# (which systemd does not retry, and an installation reports), port 0 refused, unknown keys of
# the configuration named, a port another program holds, another daemon started by hand on the
# service's port, a service masked while it runs (also until the next boot only), stop, start,
# and uninstall.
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
squatter=""
cleanup() {
    [ -z "$squatter" ] || kill "$squatter" 2>/dev/null || true
    halt_container
}
trap cleanup EXIT

tavo() { inside env NO_COLOR=1 /mnt/build/tavo-corlen "$@"; }
main_pid() { inside systemctl show tavo-corlen.service --property=MainPID --value; }

# Two accounts; alice installs through sudo. A configuration from before the installation holds
# the database password, written by hand by root with the usual mask (0644).
inside useradd --no-log-init alice
inside useradd --no-log-init bob
inside mkdir -p "$config"
inside sh -c "printf 'mysql_password = \"pw\"\\n' > $config/corlen.toml && chmod 644 $config/corlen.toml"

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
expect_output "password file" "root:tavo-corlen 640" inside stat -c '%U:%G %a' "$config/corlen.toml"
expect_output "alice's groups" "alice tavo-corlen" inside id -nG alice
inside runuser -u alice -- cat "$config/corlen.toml" >/dev/null || fail "alice cannot read the configuration"
inside runuser -u alice -- sh -c "echo x > $config/alice-probe" || fail "alice cannot write there"
if inside runuser -u bob -- cat "$config/corlen.toml" >/dev/null 2>&1; then
    fail "bob reads the configuration"
fi
# What the daemon logged is root's, and the group's to read only.
expect_output "daemon log" "root:tavo-corlen 640" inside stat -c '%U:%G %a' "$config/daemon.log"
for file in tavo-corlen.log tavo-corlen.err; do
    expect_output "service's $file" "root:tavo-corlen 640" \
        inside stat -c '%U:%G %a' "/usr/local/var/log/tavo-corlen/$file"
done
inside runuser -u alice -- cat /usr/local/var/log/tavo-corlen/tavo-corlen.err >/dev/null ||
    fail "alice cannot read the service's standard error"

step "the daemon's work inside the unit's sandbox"
# It runs programs (systemctl among them), reads the host's name and writes its folder (the
# audit file of the commands it ran). Its API wants a key.
inside cp -p "$config/corlen.toml" /root/corlen.toml.keyless
inside sh -c "printf '[daemon]\\napi_key = \"sandbox-key\"\\n' >> $config/corlen.toml"
inside systemctl restart tavo-corlen.service
wait_for_health "with an API key"
for command in "systemctl status tavo-corlen.service" hostname date "df -h"; do
    answer=$(nsenter -t "$init" -n -- curl -s --max-time 60 -H 'Content-Type: application/json' \
        -H 'X-API-Key: sandbox-key' -d "{\"command\":\"$command\"}" \
        -w ' HTTP %{http_code}' http://127.0.0.1:9090/api/exec)
    case "$answer" in
        *'"exit_code":0'*) ;;
        *) fail "the daemon could not run '$command': $answer" ;;
    esac
done
inside test -f "$config/shell_audit.toml" || fail "the daemon wrote no audit file"
inside cp -p /root/corlen.toml.keyless "$config/corlen.toml"
inside systemctl restart tavo-corlen.service
wait_for_health "without the API key"
security=$(inside systemd-analyze security --no-pager tavo-corlen.service 2>&1 | tail -n 1)
echo "$test_name: systemd-analyze security: $security" >&2
case "$security" in *UNSAFE*) fail "the unit is rated $security" ;; esac

step "the secret files stay read-only for the group when shared again"
# A secret file made after the sharing takes the directory's default entries (the group's rwx);
# sharing again, as the window does before its first save, keeps it at read for the group: for
# alice (entries of her own) and for carol, a plain member who joined later.
inside useradd --no-log-init carol
inside usermod -a -G tavo-corlen carol
inside sh -c "umask 077 && cp -p $config/corlen.toml $config/corlen.toml.new &&
    mv $config/corlen.toml.new $config/corlen.toml"
for run in 1 2; do
    out=$(inside env SUDO_USER=alice NO_COLOR=1 /mnt/build/tavo-corlen service share-config 2>&1) ||
        fail "service share-config ($run): $out"
done
expect_output "password file after sharing again" "tavo-corlen 640" \
    inside stat -c '%G %a' "$config/corlen.toml"
for account in alice carol; do
    inside runuser -u "$account" -- cat "$config/corlen.toml" >/dev/null ||
        fail "$account cannot read the configuration"
    if inside runuser -u "$account" -- sh -c "echo x >> $config/corlen.toml" 2>/dev/null; then
        fail "$account writes the configuration after it was shared twice"
    fi
done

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
# systemd does not restart it on its own while the file is as it is (RestartPreventExitStatus):
# past the unit's RestartSec of 5 s it has tried no restart.
sleep 7
expect_output "stays failed" "failed" \
    inside systemctl show tavo-corlen.service --property=ActiveState --value
expect_output "no retries" "0" inside systemctl show tavo-corlen.service --property=NRestarts --value
# An installation over it says why the daemon did not start, and fails.
if out=$(tavo service install 2>&1); then
    fail "service install succeeded on a broken configuration: $out"
fi
echo "$out" | grep -qF "Error: Service tavo-corlen.service installed, but the daemon did not start: the configuration file $config/corlen.toml cannot be used: Invalid configuration: Failed to parse config: " ||
    fail "service install printed '$out'"
if echo "$out" | grep -q "and started"; then fail "service install claims a start: $out"; fi
# Port 0 would have the daemon listen where nobody finds it: refused as the daemon refuses it,
# at once.
inside sh -c "cat /root/corlen.toml.good > $config/corlen.toml && printf '[daemon]\\nport = 0\\n' >> $config/corlen.toml"
if out=$(tavo service install 2>&1); then
    fail "service install succeeded with port 0: $out"
fi
echo "$out" | grep -qF "the daemon did not start: the configuration file $config/corlen.toml cannot be used: Validation failed: API port must be between 1 and 65535" ||
    fail "service install with port 0 printed '$out'"
until_time=$(deadline)
until inside journalctl -t tavo-corlen --no-pager 2>/dev/null |
    grep -qF "Cannot start: the configuration file $config/corlen.toml cannot be used: Validation failed: API port must be between 1 and 65535"; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "the journal holds no refusal of port 0"; break; }
    sleep 0.1
done
# Mended, the service starts as the README says.
inside cp -p /root/corlen.toml.good "$config/corlen.toml"
expect_output "service start after the mend" "  Starting tavo-corlen service... OK" tavo service start
wait_for_health "after the configuration was mended"

step "unknown keys of the configuration"
# A misspelt key keeps its default: the daemon names it at its start (its standard error and
# daemon.log) and `service status` names it too.
inside sh -c "printf 'api-key = \"k\"\n' >> $config/corlen.toml"
inside systemctl restart tavo-corlen.service
wait_for_health "with an unknown key"
warning="Unknown keys in $config/corlen.toml are ignored, so the settings they may be meant for keep their defaults: api-key"
inside grep -qF "$warning" /usr/local/var/log/tavo-corlen/tavo-corlen.err ||
    fail "the service's standard error names no unknown key"
inside grep -qF "WARN tavo_corlen::daemon: $warning" "$config/daemon.log" ||
    fail "daemon.log names no unknown key"
status=$(tavo service status 2>&1) || fail "service status: $status"
echo "$status" | grep -qF "  Warning: $warning" || fail "service status names no unknown key: $status"
inside cp -p /root/corlen.toml.good "$config/corlen.toml"
inside systemctl restart tavo-corlen.service
wait_for_health "without the unknown key"

step "a port another program holds"
# The daemon's reason reaches the journal and the installation, which fails at once with it.
inside systemctl stop tavo-corlen.service
nsenter -t "$init" -n -- python3 -m http.server 9090 --bind 0.0.0.0 --directory / \
    >/dev/null 2>&1 &
squatter=$!
until nsenter -t "$init" -n -- curl -s -o /dev/null --max-time 5 http://127.0.0.1:9090/; do
    sleep 0.1
done
if out=$(tavo service install 2>&1); then
    fail "service install succeeded while the port was held: $out"
fi
reason="port 9090 cannot be bound: Address already in use"
echo "$out" | grep -qxF "Error: Service tavo-corlen.service installed, but the daemon did not start: $reason" ||
    fail "service install while the port was held printed '$out'"
inside journalctl -t tavo-corlen --no-pager | grep -qF "Cannot start: $reason" ||
    fail "the journal holds no reason"
kill "$squatter"
wait "$squatter" 2>/dev/null || true
squatter=""
inside systemctl restart tavo-corlen.service
wait_for_health "once the port was free"

step "another daemon started by hand on the service's port"
# It answers as the service would, with this very version: the installation still waits for the
# service's own answer, and says why the service did not start.
inside systemctl stop tavo-corlen.service
hand=$(inside sh -c 'setsid /mnt/build/tavo-corlen daemon </dev/null >/dev/null 2>&1 & echo $!')
wait_for_health "from the daemon started by hand"
if out=$(tavo service install 2>&1); then
    fail "service install succeeded beside another daemon: $out"
fi
echo "$out" | grep -qxF "Error: Service tavo-corlen.service installed, but the daemon did not start: $reason" ||
    fail "service install beside another daemon printed '$out'"
inside sh -c "kill $hand"
until [ -z "$(health)" ]; do sleep 0.1; done
inside systemctl restart tavo-corlen.service
wait_for_health "once the daemon started by hand ended"

step "a service masked while it runs"
# The mask stops nothing: status and refresh report the daemon that still runs, and the mask.
pid=$(main_pid)
inside systemctl mask tavo-corlen.service >/dev/null 2>&1 || fail "systemctl mask"
status=$(tavo service status 2>&1) || fail "service status of a masked service: $status"
echo "$status" | grep -q "│ Running   ┆ Yes" || fail "status of the masked service: $status"
echo "$status" | grep -q "│ PID       ┆ $pid " || fail "status names no PID $pid: $status"
echo "$status" | grep -qF "Masked: systemd will not start it" || fail "status names no mask: $status"
out=$(tavo service refresh 2>&1) || fail "service refresh of a masked service: $out"
echo "$out" | grep -qF "Service tavo-corlen.service is masked: not restarted. It still runs version $(tavo version | cut -d' ' -f2) (PID $pid)" ||
    fail "service refresh of a masked service printed '$out'"
[ "$(main_pid)" = "$pid" ] || fail "the masked service was restarted"
inside systemctl unmask tavo-corlen.service >/dev/null 2>&1 || fail "systemctl unmask"

step "a service masked until the next boot"
# Only `systemctl unmask --runtime` lifts such a mask: the advice names it, and following it
# restarts the service.
inside systemctl mask --runtime tavo-corlen.service >/dev/null 2>&1 || fail "systemctl mask --runtime"
out=$(tavo service refresh 2>&1) || fail "service refresh of a runtime mask: $out"
advice="systemctl unmask --runtime tavo-corlen.service && systemctl restart tavo-corlen.service"
echo "$out" | grep -qF "to run this version: $advice" ||
    fail "service refresh of a runtime mask printed '$out'"
inside sh -c "$advice" || fail "the advice failed: $advice"
until_time=$(deadline)
while [ "$(main_pid)" = "$pid" ]; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "the advice did not restart the service"; break; }
    sleep 0.1
done
wait_for_health "after the advice for a runtime mask"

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
