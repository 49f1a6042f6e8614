# Sourced by the shell tests: failed checks are counted rather than ending the test at the first,
# the step being run goes to standard error (so a run stopped by its time-out shows where it
# was), and `finish` ends the test with the count. Set test_name before sourcing.

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

step() { echo "$test_name: $*" >&2; }

expect_output() { # LABEL EXPECTED COMMAND...
    label=$1 expected=$2
    shift 2
    actual=$("$@" 2>&1) || true
    [ "$actual" = "$expected" ] || fail "$label: expected '$expected', got '$actual'"
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "$test_name passed"
}
