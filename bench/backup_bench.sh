#!/bin/sh
# Backup and restore of a generated database of realistic size (50 tables, about 200 MB) on the
# build tree's test MariaDB server, side by side with the pipelines they stand for: `tavo-corlen
# backup full` beside `mysqldump | gzip` of the same database, `tavo-corlen restore --latest`
# beside `gunzip | mysql` of that dump into an empty server. Each round runs all four; the
# medians of CORLEN_BENCH_RUNS rounds (3 by default) and their ratios are printed. Reports
# figures, never fails on them.
# Usage: bench/backup_bench.sh [BUILD_DIR]   (default build/test; needs root, like the tests)
# Also run by CTest (`ctest -L bench`). CORLEN_BENCH_PROGRAM names another build of the program
# to measure (say an earlier one), outside /tmp and the program's fixed directories.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/test-tree.sh"
tree_init "${1:-$root/build/test}"
need_root
program=${CORLEN_BENCH_PROGRAM:-$tree/tavo-corlen}
runs=${CORLEN_BENCH_RUNS:-3}
port=33061
password=tavo-test-root-pw
tables=50
rows=4000 # about 1 KiB each: 4 MiB per table
work=$services_dir/backup-bench
[ -x "$program" ] || {
    echo "backup_bench: no program at $program: build the tree first" >&2
    exit 2
}

# The server lives in the tree's network namespace; so do all our clients.
"$root/scripts/test-mariadb" start "$tree" >/dev/null
# The seed goes back when the bench ends, for the tests that run after it.
trap '"$root/scripts/test-mariadb" start "$tree" >/dev/null' EXIT
mysql_root() { in_netns env MYSQL_PWD=$password mysql -h127.0.0.1 -P$port -uroot "$@"; }
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rm -rf "$work"
mkdir -p "$work"

# Only bench_data: both sides dump and restore exactly the same data.
echo "Generating bench_data: $tables tables of $rows rows..."
mysql_root --batch --skip-column-names -e "SELECT CONCAT('DROP DATABASE \`',
    REPLACE(schema_name, '\`', '\`\`'), '\`;') FROM information_schema.schemata WHERE
    schema_name NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')" |
    mysql_root
mysql_root -e 'CREATE DATABASE bench_data'
i=1
while [ "$i" -le "$tables" ]; do
    mysql_root bench_data -e "CREATE TABLE t$i (id INT PRIMARY KEY, payload TEXT) ENGINE=InnoDB;
        INSERT INTO t$i SELECT seq, REPEAT(MD5(seq * $i), 32) FROM seq_1_to_$rows;"
    i=$((i + 1))
done
size=$(mysql_root -N -e "SELECT ROUND(SUM(data_length) / 1048576) FROM information_schema.tables
    WHERE table_schema = 'bench_data'")
checksum() {
    mysql_root -N -e "CHECKSUM TABLE bench_data.t1, bench_data.t$tables EXTENDED" | md5sum
}
expected=$(checksum)

round=1
while [ "$round" -le "$runs" ]; do
    # Ours, in a private namespace that leaves the machine's fixed directories untouched.
    "$root/scripts/isolate" "$tree" /bin/sh -c '
        set -eu
        printf "hospital_code = \"BENCH\"\nmysql_host = \"127.0.0.1\"\nmysql_port = %s\n" "$2" \
            > /usr/local/etc/tavo-corlen/corlen.toml
        printf "mysql_user = \"root\"\nmysql_password = \"%s\"\n" "$3" \
            >> /usr/local/etc/tavo-corlen/corlen.toml
        start=$(date +%s.%N)
        "$1" backup full >/dev/null 2>>"$4"
        end=$(date +%s.%N)
        echo "backup $start $end $(du -k /usr/local/etc/tavo-corlen/backups/*.zip | cut -f1)"
        MYSQL_PWD=$3 mysql -h127.0.0.1 -P"$2" -uroot -e "DROP DATABASE bench_data"
        start=$(date +%s.%N)
        "$1" restore --latest >/dev/null 2>>"$4"
        end=$(date +%s.%N)
        echo "restore $start $end"
    ' sh "$program" "$port" "$password" "$work/ours.log" >"$work/ours.$round" || {
        echo "backup_bench: the program failed; its log:" >&2
        cat "$work/ours.log" >&2
        exit 1
    }
    [ "$(checksum)" = "$expected" ] || echo "warning: the restore did not bring back the same rows" >&2

    start=$(now)
    in_netns env MYSQL_PWD=$password mysqldump -h127.0.0.1 -P$port -uroot --single-transaction \
        --databases bench_data | gzip >"$work/pipeline.sql.gz"
    end=$(now)
    echo "backup $start $end $(du -k "$work/pipeline.sql.gz" | cut -f1)" >"$work/pipeline.$round"
    mysql_root -e 'DROP DATABASE bench_data'
    start=$(now)
    gunzip <"$work/pipeline.sql.gz" | mysql_root
    end=$(now)
    echo "restore $start $end" >>"$work/pipeline.$round"
    round=$((round + 1))
done

# The median of measure $2 ("backup" or "restore") over the rounds of side $1 (ours, pipeline).
measure() {
    for file in "$work/$1".*; do
        awk -v m="$2" '$1 == m { printf "%.2f\n", $3 - $2 }' "$file"
    done | median
}
archive_mib() {
    awk '$1 == "backup" { printf "%.1f\n", $4 / 1024 }' "$work/$1.1"
}
ours_backup=$(measure ours backup)
pipe_backup=$(measure pipeline backup)
ours_restore=$(measure ours restore)
pipe_restore=$(measure pipeline restore)
echo "bench_data: $size MiB in $tables tables; medians of $runs rounds on $(nproc) cores" \
    "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "backup:  tavo-corlen backup full    ${ours_backup} s ($(archive_mib ours) MiB)" \
    "| mysqldump | gzip  ${pipe_backup} s ($(archive_mib pipeline) MiB)" \
    "| ratio $(awk "BEGIN { printf \"%.2f\", $ours_backup / $pipe_backup }")"
echo "restore: tavo-corlen restore --latest ${ours_restore} s" \
    "| gunzip | mysql  ${pipe_restore} s" \
    "| ratio $(awk "BEGIN { printf \"%.2f\", $ours_restore / $pipe_restore }")"
rm -rf "$work"
