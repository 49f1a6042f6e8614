# Sourced by the tests that run in the systemd container (scripts/test-systemd), after
# tests/support/checks.sh, with `tree`, `program` and `here` (the source root) set: boots the
# container with PROGRAM's folder at /mnt/build, sets `init`, and defines the helpers below. The
# test stops the container with `halt_container`, normally from its EXIT trap.

systemd=$here/scripts/test-systemd
step "booting the container"
init=$("$systemd" boot "$tree" "$program")

halt_container() { "$systemd" halt "$tree"; }
inside() { "$systemd" run "$init" "$@"; }

# The daemon's own answer on its port, inside the container's network; empty until it answers.
health() {
    nsenter -t "$init" -n -- curl -s --max-time 5 http://127.0.0.1:9090/api/health || true
}
# The version that answer reports; empty while nothing answers.
health_version() {
    health | sed -n 's/^{"status":"ok","version":"\([^"]*\)".*/\1/p'
}

health_reports() { # [VERSION]
    reported=$(health_version)
    if [ -n "$1" ]; then [ "$reported" = "$1" ]; else [ -n "$reported" ]; fi
}

# Waits are bounded by the clock rather than a count of tries: each try can itself take seconds
# on a loaded machine. The bound only turns a hang into a failure.
deadline() { echo $(($(date +%s) + 300)); }

# Waits until the daemon answers, with VERSION when given; else a failed check with the
# service's journal, and status 1.
wait_for_health() { # LABEL [VERSION]
    step "waiting for /api/health ${2:+to report $2 }$1"
    until_time=$(deadline)
    until health_reports "${2:-}"; do
        if [ "$(date +%s)" -gt "$until_time" ]; then
            fail "$1: the daemon answered '$(health)'${2:+, not with version $2}"
            inside journalctl -u tavo-corlen.service --no-pager | tail -n 20 >&2
            return 1
        fi
        sleep 0.1
    done
}
