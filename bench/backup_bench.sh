#!/bin/sh
# Backup and restore of generated hospital-shaped data on the build tree's test MariaDB server,
# beside the tools they stand for: `tavo-corlen backup full` beside `mysqldump | gzip` and
# mydumper (-t 4 -c), `tavo-corlen restore --latest` beside `gunzip | mysql` and myloader (-t 4,
# binary logging on as for the others). The data: 3 databases, 53 tables of uneven sizes (the
# largest about a fifth of the whole) holding rows of about 1 KiB that compress 3.5 to 1, 3 small
# audit tables, and 24 views, triggers, routines and events; at each size of CORLEN_BENCH_SIZES
# (MiB of rows, "100 1000" by default). Each round runs every tool; the medians of
# CORLEN_BENCH_RUNS rounds (3 by default), their ratios, each tool's peak temporary disk space
# (sampled every 0.1 s: what the program's temporary directory held; what the other tools held
# beyond their product) and the program's peak memory are printed. Every restore is checked to
# bring back the same rows and objects. Reports figures, never fails on them.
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
sizes=${CORLEN_BENCH_SIZES:-100 1000}
threads=4
port=33061
password=tavo-test-root-pw
databases="clinic imaging lab"
work=$services_dir/backup-bench
[ -x "$program" ] || {
    echo "backup_bench: no program at $program: build the tree first" >&2
    exit 2
}
for tool in mydumper myloader; do
    command -v "$tool" >/dev/null || {
        echo "backup_bench: $tool is missing: run scripts/deps.sh test" >&2
        exit 2
    }
done

# The server lives in the tree's network namespace; so do all our clients.
"$root/scripts/test-mariadb" start "$tree" >/dev/null
# The seed goes back when the bench ends, for the tests that run after it.
trap '"$root/scripts/test-mariadb" start "$tree" >/dev/null' EXIT
mysql_root() { in_netns env MYSQL_PWD=$password mysql -h127.0.0.1 -P$port -uroot "$@"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rm -rf "$work"
mkdir -p "$work"

# Runs a command (after "--") and notes in OUT "start end peak-KiB final-KiB max-RSS-KiB": the
# most the folders DIRS held together while it ran, sampled every 0.1 s, and what they hold at the
# end. Shared by the runs in the program's private namespace, so written to a file.
cat >"$work/measure.sh" <<'EOF'
out=$1
shift
dirs=
while [ "$1" != -- ]; do dirs="$dirs $1"; shift; done
shift
held() { du -skc $dirs 2>/dev/null | tail -n 1 | cut -f 1; }
start=$(date +%s.%N)
/usr/bin/time -f %M -o "$out.rss" "$@" &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
    now=$(held)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.1
done
wait "$pid"
status=$?
end=$(date +%s.%N)
now=$(held)
[ "$now" -gt "$peak" ] && peak=$now
echo "$start $end $peak $now $(tail -n 1 "$out.rss")" >"$out"
exit "$status"
EOF

# Rows of about 1 KiB for table $1 of $2 rows: an id, a patient, a time, a status, a code and a
# note of words, tab-separated for LOAD DATA.
rows() {
    awk -v table="$1" -v n="$2" 'BEGIN {
        srand(table)
        split("admitted discharged transferred observation emergency outpatient surgery " \
              "radiology cardiology oncology pediatric neurology follow-up referral stable " \
              "critical improving pending reviewed signed amended cancelled scheduled blood " \
              "pressure heart rate normal abnormal chest x-ray scan mri ct ultrasound lesion " \
              "fracture infection fever cough pain dose tablet injection allergy history " \
              "family smoker diabetes hypertension asthma renal hepatic ward bed nurse doctor " \
              "patient report result sample specimen culture negative positive borderline", w)
        nw = length(w)
        for (id = 1; id <= n; id++) {
            printf "%d\t%d\t2024-%02d-%02d %02d:%02d:00\t%s\t%08x%08x\t", id,
                int(rand() * 50000), 1 + id % 12, 1 + id % 28, id % 24, id % 60,
                w[int(rand() * nw) + 1], rand() * 4294967295, rand() * 4294967295
            for (i = 0; i < 110; i++) {
                if (rand() < 0.3) printf "%d. ", rand() * 100000
                printf "%s ", w[int(rand() * nw) + 1]
            }
            printf "\n"
        }
    }'
}

# Databases of `$1` MiB of rows: 53 tables, table i of the whole by 1/i.
generate() {
    mib=$1
    echo "Generating $mib MiB in 3 databases..."
    mysql_root --batch --skip-column-names -e "SELECT CONCAT('DROP DATABASE \`',
        REPLACE(schema_name, '\`', '\`\`'), '\`;') FROM information_schema.schemata WHERE
        schema_name NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')" |
        mysql_root
    for db in $databases; do
        mysql_root -e "CREATE DATABASE $db"
    done
    i=1
    while [ "$i" -le 53 ]; do
        if [ "$i" -le 30 ]; then db=clinic; elif [ "$i" -le 45 ]; then db=imaging; else db=lab; fi
        count=$(awk -v i="$i" -v mib="$mib" 'BEGIN { for (k = 1; k <= 53; k++) h += 1 / k;
            print int(mib * 1024 / 1.05 / i / h) + 1 }')
        rows "$i" "$count" >"$work/rows.tsv"
        mysql_root --local-infile=1 "$db" -e "CREATE TABLE t$i (id INT PRIMARY KEY,
            patient INT NOT NULL, at DATETIME NOT NULL, status VARCHAR(20) NOT NULL,
            code CHAR(16) NOT NULL, note TEXT NOT NULL, KEY (patient)) ENGINE=InnoDB;
            LOAD DATA LOCAL INFILE '$work/rows.tsv' INTO TABLE t$i"
        i=$((i + 1))
    done
    rm -f "$work/rows.tsv"
    for db in $databases; do
        mysql_root "$db" <<EOF
CREATE VIEW recent AS SELECT id, patient, at FROM t$(first_table "$db") WHERE at > '2024-06-01';
CREATE VIEW by_status AS SELECT status, COUNT(*) AS n FROM t$(first_table "$db") GROUP BY status;
CREATE VIEW recent_patients AS SELECT DISTINCT patient FROM recent;
CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(40), at TIMESTAMP);
CREATE TRIGGER t_audit AFTER UPDATE ON t$(first_table "$db") FOR EACH ROW
    INSERT INTO audit (what) VALUES (CONCAT('update ', NEW.id));
CREATE FUNCTION label(s VARCHAR(20)) RETURNS VARCHAR(40) DETERMINISTIC RETURN CONCAT('[', s, ']');
DELIMITER ;;
CREATE PROCEDURE purge_audit(days INT) BEGIN
    DELETE FROM audit WHERE at < NOW() - INTERVAL days DAY;
END;;
DELIMITER ;
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DISABLE DO CALL purge_audit(30);
EOF
    done
    # Three more to reach 24 objects: a second trigger in two databases and a view across them.
    mysql_root -e "CREATE TRIGGER clinic.t_audit_delete AFTER DELETE ON clinic.t1 FOR EACH ROW
        INSERT INTO clinic.audit (what) VALUES (CONCAT('delete ', OLD.id));
        CREATE TRIGGER lab.t_audit_delete AFTER DELETE ON lab.t46 FOR EACH ROW
        INSERT INTO lab.audit (what) VALUES (CONCAT('delete ', OLD.id));
        CREATE VIEW imaging.all_recent AS SELECT * FROM clinic.recent UNION ALL
        SELECT * FROM lab.recent"
}

first_table() {
    case $1 in clinic) echo 1 ;; imaging) echo 31 ;; lab) echo 46 ;; esac
}

# Rows of every table and the number of objects of each kind.
checksum() {
    tables=$(mysql_root -N -e "SET SESSION group_concat_max_len = 65536; SELECT GROUP_CONCAT(CONCAT(table_schema, '.', table_name)) FROM
        information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema IN
        ('clinic', 'imaging', 'lab')")
    {
        mysql_root -N -e "CHECKSUM TABLE $tables EXTENDED"
        mysql_root -N -e "SELECT (SELECT COUNT(*) FROM information_schema.views WHERE
            table_schema IN ('clinic', 'imaging', 'lab')), (SELECT COUNT(*) FROM
            information_schema.triggers WHERE trigger_schema IN ('clinic', 'imaging', 'lab')),
            (SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema IN
            ('clinic', 'imaging', 'lab')), (SELECT COUNT(*) FROM information_schema.events
            WHERE event_schema IN ('clinic', 'imaging', 'lab'))"
    } | md5sum
}

drop_databases() {
    mysql_root -e "DROP DATABASE clinic; DROP DATABASE imaging; DROP DATABASE lab"
}

check() {
    [ "$(checksum)" = "$expected" ] || echo "warning: $1 did not bring back the same data" >&2
}

# One round at size $1, round $2: every backup, then every restore into an emptied server.
round() {
    tag=$1.$2
    rm -rf "$work/run"
    mkdir -p "$work/run/tmp" "$work/run/mydumper"
    # Ours, in a private namespace that leaves the machine's fixed directories untouched; its
    # temporary directory a folder of its own there, so what it holds is measured.
    "$root/scripts/isolate" "$tree" /bin/sh -c '
        set -eu
        printf "hospital_code = \"BENCH\"\nmysql_host = \"127.0.0.1\"\nmysql_port = %s\n" "$2" \
            > /usr/local/etc/tavo-corlen/corlen.toml
        printf "mysql_user = \"root\"\nmysql_password = \"%s\"\n" "$3" \
            >> /usr/local/etc/tavo-corlen/corlen.toml
        mkdir -p /tmp/bench /usr/local/etc/tavo-corlen/backups
        export TMPDIR=/tmp/bench
        sh "$4/measure.sh" "$4/run/ours.backup" /tmp/bench -- \
            "$1" backup full >/dev/null 2>>"$4/ours.log"
        du -k /usr/local/etc/tavo-corlen/backups/*.zip | cut -f1 >"$4/run/ours.archive"
        MYSQL_PWD=$3 mysql -h127.0.0.1 -P"$2" -uroot -e \
            "DROP DATABASE clinic; DROP DATABASE imaging; DROP DATABASE lab"
        sh "$4/measure.sh" "$4/run/ours.restore" /tmp/bench -- \
            "$1" restore --latest >/dev/null 2>>"$4/ours.log"
    ' sh "$program" "$port" "$password" "$work" || {
        echo "backup_bench: the program failed; its log:" >&2
        cat "$work/ours.log" >&2
        exit 1
    }
    check "tavo-corlen restore"
    # Its temporary directory holds only what is temporary: the archive is made beside its place.
    awk '{ print $1, $2, $3, $5 }' "$work/run/ours.backup" >"$work/ours.backup.$tag"
    awk '{ print $1, $2, $3, $5 }' "$work/run/ours.restore" >"$work/ours.restore.$tag"
    cp "$work/run/ours.archive" "$work/ours.size.$tag"

    in_netns env MYSQL_PWD=$password sh "$work/measure.sh" "$work/run/pipe.backup" \
        "$work/run/tmp" -- sh -c "mysqldump -h127.0.0.1 -P$port -uroot --single-transaction \
        --routines --events --triggers --databases $databases | gzip >'$work/run/dump.sql.gz'"
    awk '{ print $1, $2, $3 - $4, 0 }' "$work/run/pipe.backup" >"$work/pipeline.backup.$tag"
    du -k "$work/run/dump.sql.gz" | cut -f1 >"$work/pipeline.size.$tag"

    in_netns sh "$work/measure.sh" "$work/run/mydumper.backup" "$work/run/mydumper" -- \
        mydumper -h 127.0.0.1 -P $port -u root -p "$password" -t $threads -c -G -E -R \
        -x '^(clinic|imaging|lab)\.' -o "$work/run/mydumper" -v 1
    awk '{ print $1, $2, $3 - $4, 0 }' "$work/run/mydumper.backup" >"$work/mydumper.backup.$tag"
    du -sk "$work/run/mydumper" | cut -f1 >"$work/mydumper.size.$tag"

    drop_databases
    in_netns env MYSQL_PWD=$password sh "$work/measure.sh" "$work/run/pipe.restore" \
        "$work/run/tmp" -- sh -c "gunzip <'$work/run/dump.sql.gz' |
        mysql -h127.0.0.1 -P$port -uroot"
    awk '{ print $1, $2, $3 - $4, 0 }' "$work/run/pipe.restore" >"$work/pipeline.restore.$tag"
    check "gunzip | mysql"

    drop_databases
    in_netns env TMPDIR="$work/run/tmp" sh "$work/measure.sh" "$work/run/myloader.restore" \
        "$work/run/tmp" "$work/run/mydumper" -- myloader -h 127.0.0.1 -P $port -u root \
        -p "$password" -t $threads -e -d "$work/run/mydumper" -v 1
    awk '{ print $1, $2, $3 - $4, 0 }' "$work/run/myloader.restore" >"$work/myloader.restore.$tag"
    check "myloader"
}

# The median over the rounds at size $1 of field $3 of measure $2 (say ours.backup): 1 seconds,
# 2 peak temporary MiB, 3 peak memory MiB.
measure() {
    for file in "$work/$2".$1.*; do
        awk -v f="$3" '{ if (f == 1) printf "%.2f\n", $2 - $1;
            else if (f == 2) printf "%.1f\n", ($3 > 0 ? $3 : 0) / 1024;
            else printf "%.0f\n", $4 / 1024 }' "$file"
    done | median
}
size_mib() {
    for file in "$work/$2".$1.*; do awk '{ printf "%.1f\n", $1 / 1024 }' "$file"; done | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for mib in $sizes; do
    generate "$mib"
    expected=$(checksum)
    data=$(mysql_root -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576) FROM
        information_schema.tables WHERE table_schema IN ('clinic', 'imaging', 'lab')")
    tables_count=$(mysql_root -N -e "SELECT COUNT(*) FROM information_schema.tables WHERE
        table_type = 'BASE TABLE' AND table_schema IN ('clinic', 'imaging', 'lab')")
    r=1
    while [ "$r" -le "$runs" ]; do
        round "$mib" "$r"
        r=$((r + 1))
    done
    ob=$(measure "$mib" ours.backup 1)
    pb=$(measure "$mib" pipeline.backup 1)
    mb=$(measure "$mib" mydumper.backup 1)
    or=$(measure "$mib" ours.restore 1)
    pr=$(measure "$mib" pipeline.restore 1)
    mr=$(measure "$mib" myloader.restore 1)
    archive=$(size_mib "$mib" ours.size)
    restore_temp=$(measure "$mib" ours.restore 2)
    echo "== $mib MiB of rows ($data MiB in InnoDB), $tables_count tables, 24 objects; medians of $runs" \
        "rounds; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "backup  tavo-corlen        ${ob} s, archive ${archive} MiB," \
        "peak temporary $(measure "$mib" ours.backup 2) MiB, peak memory" \
        "$(measure "$mib" ours.backup 3) MiB"
    echo "        mysqldump | gzip   ${pb} s, $(size_mib "$mib" pipeline.size) MiB," \
        "peak temporary $(measure "$mib" pipeline.backup 2) MiB | ratio $(ratio "$ob" "$pb")"
    echo "        mydumper -t $threads -c  ${mb} s, $(size_mib "$mib" mydumper.size) MiB," \
        "peak temporary $(measure "$mib" mydumper.backup 2) MiB | ratio $(ratio "$ob" "$mb")"
    echo "restore tavo-corlen        ${or} s, peak temporary ${restore_temp} MiB" \
        "($(awk -v t="$restore_temp" -v a="$archive" 'BEGIN { printf "%.1f", 100 * t / a }')%" \
        "of the archive), peak memory $(measure "$mib" ours.restore 3) MiB"
    echo "        gunzip | mysql     ${pr} s, peak temporary" \
        "$(measure "$mib" pipeline.restore 2) MiB | ratio $(ratio "$or" "$pr")"
    echo "        myloader -t $threads -e  ${mr} s, peak temporary" \
        "$(measure "$mib" myloader.restore 2) MiB | ratio $(ratio "$or" "$mr")"
done
rm -rf "$work"
