#!/bin/sh
# Backup and restore of generated databases on the build tree's test MariaDB server (binary
# logging on), beside the parallel tools they stand for: `tavo-corlen backup full` beside
# mydumper (-t 4 -c), `tavo-corlen restore --latest` beside myloader (-t 4 -e: it writes the
# binary log as the others do); on the hospital shapes also beside `mysqldump | gzip` and
# `gunzip | mysql`. The shapes of CORLEN_BENCH_SHAPES ("100 1000 objects indexed tables blobs json
# partitions" by default):
# - a number: 3 databases of that many MiB of rows, 53 tables of uneven sizes (table i of the whole
#   by 1/i, the largest about a fifth) holding rows of about 1 KiB that compress 3.5 to 1, 3 small
#   audit tables, and 24 views, triggers, routines and events;
# - objects: about 180 MB over 4 databases: the 3 above at 110 MiB, and a pharmacy rich in
#   objects (7 tables joined by foreign keys, 40 views, some on others, 30 routines, 24 triggers,
#   6 events);
# - indexed: about 1.5 GB: the objects shape and 48 tables of unequal sizes (20,000 to 92,000
#   rows, in no order of name) each with a secondary index on a random text column;
# - tables: 1,200 small tables of 200 rows in one database, where the cost per table counts;
# - blobs: scanned documents: 24 rows of 17 MiB of random bytes (past a client's default 16 MiB
#   packet) and a few small ones, about 410 MiB;
# - json: 40 tables of highly repetitive JSON documents of 2 to 20 KB (lab results), where the
#   fixed cost of a small backup and the compression of such entries count;
# - partitions: 30 tables of 20 partitions each.
# A round runs our backup and mydumper back to back (which first alternates by round), then our
# restore and myloader's into an emptied server; every restore is checked to bring back the same
# rows, indexes, foreign keys, every table's definition and every view's and stored program's
# text. While each backup runs, a writer commits a row every 5 ms (a procedure on the server, so no
# client round trip is timed) on the server's own disk; its longest gap between two commits shows
# how much the backup holds up the server's log flushes. Per shape, the medians of
# CORLEN_BENCH_RUNS rounds (3 by default) and the median of the rounds' ratios (ours to theirs,
# paired in each round; archive sizes in bytes of their files), the CPU seconds of the tool's own
# processes and of the server, each tool's peak temporary disk space (sampled every 0.1 s: what
# the program's temporary directory held; what the other tools held beyond their product) and
# the program's peak memory are printed, with the load average before and after: the machine may
# be shared. Reports figures, never fails on them.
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
shapes=${CORLEN_BENCH_SHAPES:-100 1000 objects indexed tables blobs json partitions}
threads=4
port=33061
password=tavo-test-root-pw
work=$services_dir/backup-bench
server_pid=$services_dir/mariadb/mariadb.pid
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

# Runs a command (after "--") and notes in OUT "start end peak-KiB final-KiB max-RSS-KiB
# CPU-seconds server-CPU-seconds": the most the folders DIRS held together while it ran, sampled
# every 0.1 s, what they hold at the end, the command's CPU time with its children's and the
# server's CPU time meanwhile. Shared by the runs in the program's private namespace, so written
# to a file.
cat >"$work/measure.sh" <<'EOF'
out=$1
server=$(cat "$2")
shift 2
dirs=
while [ "$1" != -- ]; do dirs="$dirs $1"; shift; done
shift
held() { du -skc $dirs 2>/dev/null | tail -n 1 | cut -f 1; }
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$server/stat"; }
server_before=$(server_cpu)
start=$(date +%s.%N)
/usr/bin/time -f '%M %U %S' -o "$out.rss" "$@" &
pid=$!
# The sampling goes on beside the command, so its end is timed as it comes, not at the next sample.
echo 0 >"$out.peak"
(
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        now=$(held)
        [ "$now" -gt "$peak" ] && peak=$now && echo "$peak" >"$out.peak"
        sleep 0.1
    done
) &
sampler=$!
status=0
wait "$pid" || status=$?
end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
server_after=$(server_cpu)
peak=$(cat "$out.peak")
now=$(held)
[ "$now" -gt "$peak" ] && peak=$now
echo "$start $end $peak $now $(tail -n 1 "$out.rss" | awk '{ print $1, $2 + $3 }')" \
    "$(awk -v a="$server_before" -v b="$server_after" 'BEGIN { print b - a }')" >"$out"
exit "$status"
EOF

# Our program in a private namespace that leaves the machine's fixed directories untouched, its
# configuration directory kept in $work/corlen between calls, its temporary directory a folder of
# its own there, so what it holds is measured. `ours OUT ARGS...`
ours() {
    out=$1
    shift
    "$root/scripts/isolate" "$tree" /bin/sh -c '
        set -eu
        mount --bind "$1/corlen" /usr/local/etc/tavo-corlen
        mkdir -p /tmp/bench
        export TMPDIR=/tmp/bench
        out=$2
        shift 2
        sh "$work/measure.sh" "$out" "$server_pid" /tmp/bench -- "$@" >/dev/null 2>>"$work/ours.log"
    ' sh "$work" "$out" "$program" "$@" || {
        echo "backup_bench: the program failed; its log:" >&2
        cat "$work/ours.log" >&2
        exit 1
    }
}
export work server_pid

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

# Empties the server for the next load; the binary logs the last one wrote go too, or rounds of
# the larger shapes fill the disk with them.
drop_databases() {
    mysql_root -e "FLUSH BINARY LOGS; PURGE BINARY LOGS BEFORE NOW()"
    mysql_root --batch --skip-column-names -e "SELECT CONCAT('DROP DATABASE \`',
        REPLACE(schema_name, '\`', '\`\`'), '\`;') FROM information_schema.schemata WHERE
        schema_name NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')" |
        mysql_root
}

first_table() {
    case $1 in clinic) echo 1 ;; imaging) echo 31 ;; lab) echo 46 ;; esac
}

# The hospital's 3 databases, clinic, imaging and lab, of `$1` MiB of rows: 53 tables, table i of
# the whole by 1/i, and 24 objects.
generate_hospital() {
    mib=$1
    for db in clinic imaging lab; do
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
    for db in clinic imaging lab; do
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

# A pharmacy rich in objects: 7 tables joined by foreign keys (about 30 MB), 40 views (some on
# others and on functions), 30 routines, 24 triggers and 6 events.
generate_pharmacy() {
    {
        cat <<'EOF'
CREATE DATABASE pharmacy;
USE pharmacy;
CREATE TABLE suppliers (id INT PRIMARY KEY, name VARCHAR(80) NOT NULL, country CHAR(2) NOT NULL);
CREATE TABLE drugs (id INT PRIMARY KEY, supplier_id INT NOT NULL, name VARCHAR(80) NOT NULL,
    form ENUM('tablet', 'capsule', 'syrup', 'injection', 'cream') NOT NULL,
    price DECIMAL(10, 2) NOT NULL, KEY (name),
    FOREIGN KEY (supplier_id) REFERENCES suppliers (id));
CREATE TABLE patients (id INT PRIMARY KEY, mrn VARCHAR(20) NOT NULL UNIQUE,
    name VARCHAR(120) NOT NULL, born DATE NOT NULL);
CREATE TABLE prescriptions (id INT PRIMARY KEY, patient_id INT NOT NULL, drug_id INT NOT NULL,
    prescribed DATETIME NOT NULL, dose VARCHAR(40) NOT NULL, notes TEXT,
    FOREIGN KEY (patient_id) REFERENCES patients (id),
    FOREIGN KEY (drug_id) REFERENCES drugs (id));
CREATE TABLE dispensings (id INT PRIMARY KEY, prescription_id INT NOT NULL,
    at DATETIME NOT NULL, quantity INT NOT NULL, pharmacist VARCHAR(40) NOT NULL,
    FOREIGN KEY (prescription_id) REFERENCES prescriptions (id) ON DELETE CASCADE);
CREATE TABLE stock (drug_id INT PRIMARY KEY, on_hand INT NOT NULL, updated TIMESTAMP NOT NULL
    DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (drug_id) REFERENCES drugs (id));
CREATE TABLE audit_log (id INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(80) NOT NULL,
    at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO suppliers SELECT seq, CONCAT('Supplier ', seq), ELT(1 + seq % 4, 'DE', 'FR', 'IT', 'US')
    FROM seq_1_to_200;
INSERT INTO drugs SELECT seq, 1 + seq % 200, CONCAT('Drug ', MD5(seq)), 1 + seq % 5,
    (seq % 997) / 7 FROM seq_1_to_5000;
INSERT INTO patients SELECT seq, CONCAT('MRN-', seq), CONCAT('Patient ', MD5(seq)),
    '1940-01-01' + INTERVAL seq % 25000 DAY FROM seq_1_to_20000;
INSERT INTO prescriptions SELECT seq, 1 + seq % 20000, 1 + seq % 5000,
    '2024-01-01' + INTERVAL seq MINUTE, CONCAT(1 + seq % 4, ' x daily'),
    REPEAT(MD5(seq), 4) FROM seq_1_to_100000;
INSERT INTO dispensings SELECT seq, 1 + seq % 100000, '2024-01-02' + INTERVAL seq MINUTE,
    1 + seq % 30, CONCAT('pharmacist ', seq % 12) FROM seq_1_to_150000;
INSERT INTO stock (drug_id, on_hand) SELECT seq, seq % 500 FROM seq_1_to_5000;
EOF
        i=1
        while [ "$i" -le 15 ]; do
            cat <<EOF
CREATE FUNCTION price_band_$i(p DECIMAL(10, 2)) RETURNS VARCHAR(10) DETERMINISTIC
    RETURN IF(p > $i * 10, 'high', 'low');
DELIMITER ;;
CREATE PROCEDURE restock_$i(d INT, n INT) BEGIN
    UPDATE stock SET on_hand = on_hand + n * $i WHERE drug_id = d;
    INSERT INTO audit_log (what) VALUES (CONCAT('restock $i ', d));
END;;
DELIMITER ;
CREATE VIEW drugs_$i AS SELECT d.id, d.name, price_band_$i(d.price) AS band, s.name AS supplier
    FROM drugs d JOIN suppliers s ON s.id = d.supplier_id WHERE d.id % 15 = $((i - 1));
CREATE VIEW prescribed_$i AS SELECT p.id, p.patient_id, x.name FROM prescriptions p
    JOIN drugs_$i x ON x.id = p.drug_id;
EOF
            i=$((i + 1))
        done
        i=1
        while [ "$i" -le 10 ]; do
            echo "CREATE VIEW dispensed_$i AS SELECT prescription_id, SUM(quantity) AS total
                FROM dispensings WHERE pharmacist = 'pharmacist $i' GROUP BY prescription_id;"
            i=$((i + 1))
        done
        # Per table an AFTER trigger for each change and a BEFORE INSERT one: 24.
        for table in suppliers drugs patients prescriptions dispensings stock; do
            key=id
            [ "$table" = stock ] && key=drug_id
            for event in insert update delete; do
                row=NEW
                [ "$event" = delete ] && row=OLD
                echo "CREATE TRIGGER ${table}_after_$event AFTER $event ON $table FOR EACH ROW
                    INSERT INTO audit_log (what) VALUES (CONCAT('$event $table ', $row.$key));"
            done
            echo "CREATE TRIGGER ${table}_check BEFORE INSERT ON $table FOR EACH ROW
                SET NEW.$key = ABS(NEW.$key);"
        done
        for i in 1 2 3 4 5 6; do
            echo "CREATE EVENT purge_$i ON SCHEDULE EVERY $i DAY STARTS '2030-01-01' DISABLE
                DO DELETE FROM audit_log WHERE at < NOW() - INTERVAL $((i * 30)) DAY;"
        done
    } | mysql_root
}

# `records`: 48 tables of 20,000 to 92,000 rows of about 400 bytes, their sizes in no order of
# name, each with a secondary index on a random text column. The index is made after the rows
# are in, which leaves the same table and saves time here.
generate_records() {
    mysql_root -e "CREATE DATABASE records"
    i=1
    while [ "$i" -le 48 ]; do
        count=$((20000 + 72000 * ((i * 37) % 48) / 47))
        awk -v table="$i" -v n="$count" 'BEGIN {
            srand(1000 + table)
            for (id = 1; id <= n; id++) {
                printf "%d\t%d\t2024-%02d-%02d\t%08x%08x%08x%08x\t", id, int(rand() * 90000),
                    1 + id % 12, 1 + id % 28, rand() * 4294967295, rand() * 4294967295,
                    rand() * 4294967295, rand() * 4294967295
                for (k = 0; k < 40; k++) printf "%c%07d ", 97 + int(rand() * 26), rand() * 9999999
                printf "\n"
            }
        }' >"$work/rows.tsv"
        mysql_root --local-infile=1 records -e "CREATE TABLE r$i (id INT PRIMARY KEY,
            account INT NOT NULL, opened DATE NOT NULL, ref CHAR(32) NOT NULL,
            body VARCHAR(400) NOT NULL) ENGINE=InnoDB;
            LOAD DATA LOCAL INFILE '$work/rows.tsv' INTO TABLE r$i;
            ALTER TABLE r$i ADD KEY by_ref (ref)"
        i=$((i + 1))
    done
    rm -f "$work/rows.tsv"
}

# 1,200 tables of 200 rows of about 100 bytes in the database `many`.
generate_tables() {
    {
        echo "CREATE DATABASE many; USE many;"
        i=1
        while [ "$i" -le 1200 ]; do
            echo "CREATE TABLE t$i (id INT PRIMARY KEY, patient INT NOT NULL, at DATETIME NOT NULL,
                note VARCHAR(80) NOT NULL) ENGINE=InnoDB;
                INSERT INTO t$i SELECT seq, seq * 7 % 5000, '2024-01-01' + INTERVAL seq HOUR,
                CONCAT('note ', MD5(seq + $i)) FROM seq_1_to_200;"
            i=$((i + 1))
        done
    } | mysql_root
}

# Scanned documents in `archive`: 24 rows of 17 MiB of random bytes and 16 small ones.
generate_blobs() {
    mysql_root -e "CREATE DATABASE archive; CREATE TABLE archive.scans (id INT PRIMARY KEY,
        patient INT NOT NULL, doc LONGBLOB NOT NULL) ENGINE=InnoDB"
    python3 -c 'import os, sys
for i in range(1, 41):
    size = 17 * 1024 * 1024 if i <= 24 else 4096
    sys.stdout.write("%d\t%d\t%s\n" % (i, i * 31, os.urandom(size).hex()))' >"$work/rows.tsv"
    mysql_root --local-infile=1 archive -e "LOAD DATA LOCAL INFILE '$work/rows.tsv' INTO TABLE
        scans (id, patient, @hex) SET doc = UNHEX(@hex)"
    rm -f "$work/rows.tsv"
}

# 40 tables of lab results in `results`: documents of 10 to 149 observations (2 to 20 KB), each
# observation the same few fields with a few values changing.
generate_json() {
    {
        echo "CREATE DATABASE results; USE results;"
        i=1
        while [ "$i" -le 40 ]; do
            echo "CREATE TABLE panel$i (id INT PRIMARY KEY, patient INT NOT NULL,
                taken DATETIME NOT NULL, doc JSON NOT NULL) ENGINE=InnoDB;
                INSERT INTO panel$i SELECT seq, seq * 13 % 9000, '2024-01-01' + INTERVAL seq HOUR,
                CONCAT('{\"patient\": ', seq * 13 % 9000, ', \"panel\": \"chemistry-$i\", ',
                '\"observations\": [', REPEAT(CONCAT('{\"code\": \"LOINC-',
                2000 + seq % 97, '\", \"status\": \"final\", \"unit\": \"mmol/L\", ',
                '\"value\": ', seq % 13, '.', seq % 7, ', \"reference\": {\"low\": 3.5, ',
                '\"high\": 5.1}, \"interpretation\": \"normal\"}, '),
                10 + (seq * 7 + $i) % 140), '{}]}') FROM seq_1_to_60;"
            i=$((i + 1))
        done
    } | mysql_root
}

# 30 tables of 20 partitions by range of year, 4,000 rows each, in `archive_parts`.
generate_partitions() {
    {
        echo "CREATE DATABASE archive_parts; USE archive_parts;"
        i=1
        while [ "$i" -le 30 ]; do
            parts=
            y=2005
            while [ "$y" -le 2023 ]; do
                parts="$parts PARTITION y$y VALUES LESS THAN ($((y + 1))),"
                y=$((y + 1))
            done
            echo "CREATE TABLE visits$i (id INT NOT NULL, year SMALLINT NOT NULL,
                patient INT NOT NULL, note VARCHAR(120) NOT NULL, PRIMARY KEY (id, year))
                ENGINE=InnoDB PARTITION BY RANGE (year) ($parts PARTITION later VALUES LESS THAN
                MAXVALUE);
                INSERT INTO visits$i SELECT seq, 2005 + seq % 20, seq * 7 % 5000,
                CONCAT('visit ', MD5(seq + $i), ' ', SHA1(seq)) FROM seq_1_to_4000;"
            i=$((i + 1))
        done
    } | mysql_root
}

generate() {
    echo "Generating shape $1..."
    drop_databases
    case $1 in
        objects)
            generate_hospital 110
            generate_pharmacy
            ;;
        indexed)
            generate_hospital 110
            generate_pharmacy
            generate_records
            ;;
        tables) generate_tables ;;
        blobs) generate_blobs ;;
        json) generate_json ;;
        partitions) generate_partitions ;;
        *[!0-9]* | '')
            echo "backup_bench: unknown shape '$1'" >&2
            exit 2
            ;;
        *) generate_hospital "$1" ;;
    esac
}

# The writer's database is no part of what is measured or checked.
user_schemas="NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys', 'bench_writer')"

# The quoted names of the objects of `table_type` ('BASE TABLE', 'SEQUENCE'), one a line.
object_names() {
    mysql_root -N -e "SELECT CONCAT('\`', REPLACE(table_schema, '\`', '\`\`'), '\`.\`',
        REPLACE(table_name, '\`', '\`\`'), '\`') FROM information_schema.tables WHERE table_type =
        '$1' AND table_schema $user_schemas ORDER BY table_schema, table_name"
}

# What a restore must give back byte for byte, one query a line: the indexes, partitions and
# foreign keys of every table, every database's character set and collation, the kinds of the
# objects, every stored program's and view's text and the triggers' order. A new kind of object
# adds its line here, or its statements per object to `checksum`.
fidelity_queries() {
    cat <<EOF
SELECT table_schema, table_name, index_name, seq_in_index, column_name, non_unique FROM information_schema.statistics WHERE table_schema $user_schemas ORDER BY 1, 2, 3, 4
SELECT table_schema, table_name, partition_name, subpartition_name, partition_method, partition_expression, partition_description FROM information_schema.partitions WHERE table_schema $user_schemas AND partition_name IS NOT NULL ORDER BY 1, 2, 3, 4
SELECT constraint_schema, constraint_name, table_name, referenced_table_name, delete_rule FROM information_schema.referential_constraints WHERE constraint_schema $user_schemas ORDER BY 1, 2
SELECT schema_name, default_character_set_name, default_collation_name FROM information_schema.schemata WHERE schema_name $user_schemas ORDER BY 1
SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema $user_schemas ORDER BY 1, 2
SELECT routine_schema, routine_name, routine_type, MD5(routine_definition), sql_mode, character_set_client FROM information_schema.routines WHERE routine_schema $user_schemas ORDER BY 1, 2, 3
SELECT trigger_schema, trigger_name, event_object_table, action_order, MD5(action_statement), sql_mode FROM information_schema.triggers WHERE trigger_schema $user_schemas ORDER BY 1, 2
SELECT event_schema, event_name, MD5(event_definition), status FROM information_schema.events WHERE event_schema $user_schemas ORDER BY 1, 2
SELECT table_schema, table_name, MD5(view_definition) FROM information_schema.views WHERE table_schema $user_schemas ORDER BY 1, 2
EOF
}

# Each statement after the first argument for each object of the type it names, its name in
# place of the statement's '%': `per_object TYPE STATEMENT...`.
per_object() {
    names=$(object_names "$1")
    shift
    [ -n "$names" ] || return 0
    for statement in "$@"; do
        echo "$names" | awk -v t="$statement" '{ i = index(t, "%");
            print substr(t, 1, i - 1) $0 substr(t, i + 1) ";" }'
    done | mysql_root -N
}

# Rows and definitions of every table and sequence, and what `fidelity_queries` shows.
checksum() {
    {
        per_object 'BASE TABLE' 'CHECKSUM TABLE % EXTENDED' 'SHOW CREATE TABLE %'
        per_object SEQUENCE 'SHOW CREATE SEQUENCE %'
        fidelity_queries | while IFS= read -r query; do mysql_root -N -e "$query"; done
    } | md5sum
}

check() {
    [ "$(checksum)" = "$expected" ] || echo "warning: $1 did not bring back the same data" >&2
}

# Notes measure $2 of the run in $work/run/$1 under $2.$tag, its fields "start end peak-KiB
# max-RSS-KiB CPU server-CPU"; the other tools' peak is what they held beyond their product.
keep() {
    case $1 in
        ours.*) awk '{ print $1, $2, $3, $5, $6, $7 }' "$work/run/$1" >"$work/$2.$tag" ;;
        *) awk '{ print $1, $2, $3 - $4, 0, $6, $7 }' "$work/run/$1" >"$work/$2.$tag" ;;
    esac
}

# Bytes in the files below $1.
bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }

# A writer that commits a row every 5 ms until `writer_stop`, in a procedure on the server.
writer_start() {
    mysql_root <<'EOF'
CREATE DATABASE IF NOT EXISTS bench_writer;
CREATE TABLE IF NOT EXISTS bench_writer.ticks (id BIGINT AUTO_INCREMENT PRIMARY KEY,
    at DATETIME(6) NOT NULL) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS bench_writer.stop (v INT) ENGINE=InnoDB;
TRUNCATE bench_writer.ticks;
TRUNCATE bench_writer.stop;
DELIMITER ;;
CREATE OR REPLACE PROCEDURE bench_writer.run() BEGIN
    WHILE NOT EXISTS (SELECT 1 FROM bench_writer.stop) DO
        INSERT INTO bench_writer.ticks (at) VALUES (SYSDATE(6));
        DO SLEEP(0.005);
    END WHILE;
END;;
DELIMITER ;
EOF
    mysql_root -e "CALL bench_writer.run()" &
    writer=$!
}
# Stops the writer and notes in $2 its longest gap between two commits (seconds) while the run
# measured in $1 went on.
writer_stop() {
    mysql_root -e "INSERT INTO bench_writer.stop VALUES (1)"
    wait "$writer"
    read -r start end _ <"$1"
    mysql_root -N -e "SELECT IFNULL(ROUND(MAX(g), 3), 0) FROM (SELECT UNIX_TIMESTAMP(at) -
        LAG(UNIX_TIMESTAMP(at)) OVER (ORDER BY id) AS g, LAG(UNIX_TIMESTAMP(at)) OVER
        (ORDER BY id) AS prev FROM bench_writer.ticks) x WHERE prev BETWEEN $start AND $end" >"$2"
}

our_backup() {
    rm -rf "$work/corlen"
    mkdir -p "$work/corlen/backups"
    printf 'hospital_code = "BENCH"\nmysql_host = "127.0.0.1"\nmysql_port = %s\n' "$port" \
        >"$work/corlen/corlen.toml"
    printf 'mysql_user = "root"\nmysql_password = "%s"\n' "$password" >>"$work/corlen/corlen.toml"
    chmod 600 "$work/corlen/corlen.toml"
    writer_start
    ours "$work/run/ours.backup" backup full
    writer_stop "$work/run/ours.backup" "$work/ours.gap.$tag"
    keep ours.backup ours.backup
    bytes "$work/corlen/backups" >"$work/ours.size.$tag"
}
mydumper_backup() {
    rm -rf "$work/run/mydumper"
    mkdir -p "$work/run/mydumper"
    writer_start
    in_netns sh "$work/measure.sh" "$work/run/mydumper.backup" "$server_pid" \
        "$work/run/mydumper" -- mydumper -h 127.0.0.1 -P $port -u root -p "$password" \
        -t $threads -c -G -E -R -x "^($databases)\\." -o "$work/run/mydumper" -v 1
    writer_stop "$work/run/mydumper.backup" "$work/mydumper.gap.$tag"
    keep mydumper.backup mydumper.backup
    bytes "$work/run/mydumper" >"$work/mydumper.size.$tag"
}
our_restore() {
    drop_databases
    ours "$work/run/ours.restore" restore --latest
    keep ours.restore ours.restore
    check "tavo-corlen restore"
}
myloader_restore() {
    drop_databases
    in_netns env TMPDIR="$work/run/tmp" sh "$work/measure.sh" "$work/run/myloader.restore" \
        "$server_pid" "$work/run/tmp" "$work/run/mydumper" -- myloader -h 127.0.0.1 -P $port \
        -u root -p "$password" -t $threads -e -d "$work/run/mydumper" -v 1
    keep myloader.restore myloader.restore
    check "myloader"
}
pipeline() {
    in_netns env MYSQL_PWD=$password sh "$work/measure.sh" "$work/run/pipe.backup" \
        "$server_pid" "$work/run/tmp" -- sh -c "mysqldump -h127.0.0.1 -P$port -uroot \
        --single-transaction --routines --events --triggers --databases $(echo "$databases" |
            tr '|' ' ') | gzip >'$work/run/dump.sql.gz'"
    keep pipe.backup pipeline.backup
    bytes "$work/run/dump.sql.gz" >"$work/pipeline.size.$tag"
    drop_databases
    in_netns env MYSQL_PWD=$password sh "$work/measure.sh" "$work/run/pipe.restore" \
        "$server_pid" "$work/run/tmp" -- sh -c "gunzip <'$work/run/dump.sql.gz' |
        mysql -h127.0.0.1 -P$port -uroot"
    keep pipe.restore pipeline.restore
    check "gunzip | mysql"
    rm -f "$work/run/dump.sql.gz"
}

# Brings the generated databases back when a restore left them otherwise (myloader may miss a view
# on a view of another database, which it creates in no set order), so every backup takes the same.
regenerated() {
    [ "$(checksum)" = "$expected" ] && return
    drop_databases
    ours "$work/run/repair" restore --latest
    [ "$(checksum)" = "$expected" ] ||
        echo "warning: the generated databases could not be brought back" >&2
}

# One round of shape $1, round $2: the backups back to back, then the restores; the pipelines
# after them on the hospital shapes.
round() {
    tag=$1.$2
    mkdir -p "$work/run/tmp"
    if [ $(($2 % 2)) -eq 1 ]; then
        our_backup
        mydumper_backup
        our_restore
        myloader_restore
    else
        mydumper_backup
        our_backup
        myloader_restore
        our_restore
    fi
    regenerated
    case $1 in *[!0-9]*) ;; *)
        pipeline
        regenerated
        ;;
    esac
}

# The median over the rounds of shape $1 of field $3 of measure $2 (say ours.backup): 1 seconds,
# 2 peak temporary MiB, 3 peak memory MiB, 4 CPU seconds, 5 the server's CPU seconds.
measure() {
    for file in "$work/$2.$1".*; do
        awk -v f="$3" '{ if (f == 1) printf "%.2f\n", $2 - $1;
            else if (f == 2) printf "%.1f\n", ($3 > 0 ? $3 : 0) / 1024;
            else if (f == 3) printf "%.0f\n", $4 / 1024;
            else if (f == 4) printf "%.1f\n", $5;
            else printf "%.1f\n", $6 }' "$file"
    done | median
}
size_mib() {
    for file in "$work/$2.$1".*; do awk '{ printf "%.2f\n", $1 / 1048576 }' "$file"; done | median
}
# The median over the rounds of shape $1 of the values noted in $work/$2.$1.* (say ours.gap).
noted() { cat "$work/$2.$1".* | median; }
# The median over the rounds of shape $1 of the ratio of the archive sizes of $2 and $3.
size_ratio() {
    for file in "$work/$2.size.$1".*; do
        paired=$work/$3.size.${file#"$work/$2.size."}
        awk 'NR == FNR { a = $1; next } { printf "%.2f\n", a / $1 }' "$file" "$paired"
    done | median
}
# The median over the rounds of shape $1 of the ratio of the times of $2 to those of $3.
ratio() {
    for file in "$work/$2.$1".*; do
        paired=$work/$3.${file#"$work/$2."}
        awk 'NR == FNR { a = $2 - $1; next } { printf "%.2f\n", a / ($2 - $1) }' "$file" "$paired"
    done | median
}
cpu() { echo "CPU $(measure "$1" "$2" 4) s, server $(measure "$1" "$2" 5) s"; }

for shape in $shapes; do
    generate "$shape"
    databases=$(mysql_root -N -e "SELECT GROUP_CONCAT(schema_name ORDER BY schema_name SEPARATOR
        '|') FROM information_schema.schemata WHERE schema_name $user_schemas")
    expected=$(checksum)
    data=$(mysql_root -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576) FROM
        information_schema.tables WHERE table_schema $user_schemas")
    counts=$(mysql_root -N -e "SELECT CONCAT((SELECT COUNT(*) FROM information_schema.tables
        WHERE table_type = 'BASE TABLE' AND table_schema $user_schemas), ' tables, ',
        (SELECT COUNT(*) FROM information_schema.statistics WHERE seq_in_index = 1 AND
        index_name <> 'PRIMARY' AND table_schema $user_schemas), ' secondary indexes, ',
        (SELECT COUNT(*) FROM information_schema.referential_constraints WHERE
        constraint_schema $user_schemas), ' foreign keys, ',
        (SELECT COUNT(*) FROM information_schema.views WHERE table_schema $user_schemas) +
        (SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema $user_schemas) +
        (SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema $user_schemas) +
        (SELECT COUNT(*) FROM information_schema.events WHERE event_schema $user_schemas),
        ' other objects')")
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    r=1
    while [ "$r" -le "$runs" ]; do
        round "$shape" "$r"
        r=$((r + 1))
    done
    case $shape in *[!0-9]*) what="shape $shape" ;; *) what="$shape MiB of rows" ;; esac
    ob=$(measure "$shape" ours.backup 1)
    or=$(measure "$shape" ours.restore 1)
    archive=$(size_mib "$shape" ours.size)
    restore_temp=$(measure "$shape" ours.restore 2)
    echo "== $what: $data MiB in InnoDB over $(echo "$databases" | tr '|' ' '); $counts;" \
        "medians of $runs rounds; $(nproc) cores, load average $load_before before," \
        "$(cut -d' ' -f1-3 /proc/loadavg) after"
    echo "backup  tavo-corlen        ${ob} s, archive ${archive} MiB," \
        "peak temporary $(measure "$shape" ours.backup 2) MiB, peak memory" \
        "$(measure "$shape" ours.backup 3) MiB, $(cpu "$shape" ours.backup)," \
        "longest commit gap $(noted "$shape" ours.gap) s"
    echo "        mydumper -t $threads -c  $(measure "$shape" mydumper.backup 1) s," \
        "$(size_mib "$shape" mydumper.size) MiB, peak temporary" \
        "$(measure "$shape" mydumper.backup 2) MiB, $(cpu "$shape" mydumper.backup)," \
        "longest commit gap $(noted "$shape" mydumper.gap) s" \
        "| ratio $(ratio "$shape" ours.backup mydumper.backup), size ratio" \
        "$(size_ratio "$shape" ours mydumper)"
    case $shape in *[!0-9]*) ;; *)
        echo "        mysqldump | gzip   $(measure "$shape" pipeline.backup 1) s," \
            "$(size_mib "$shape" pipeline.size) MiB, peak temporary" \
            "$(measure "$shape" pipeline.backup 2) MiB, $(cpu "$shape" pipeline.backup)" \
            "| ratio $(ratio "$shape" ours.backup pipeline.backup)"
        ;;
    esac
    echo "restore tavo-corlen        ${or} s, peak temporary ${restore_temp} MiB" \
        "($(awk -v t="$restore_temp" -v a="$archive" 'BEGIN { printf "%.1f", 100 * t / a }')%" \
        "of the archive), peak memory $(measure "$shape" ours.restore 3) MiB," \
        "$(cpu "$shape" ours.restore)"
    echo "        myloader -t $threads -e  $(measure "$shape" myloader.restore 1) s, peak" \
        "temporary $(measure "$shape" myloader.restore 2) MiB, $(cpu "$shape" myloader.restore)" \
        "| ratio $(ratio "$shape" ours.restore myloader.restore)"
    case $shape in *[!0-9]*) ;; *)
        echo "        gunzip | mysql     $(measure "$shape" pipeline.restore 1) s, peak" \
            "temporary $(measure "$shape" pipeline.restore 2) MiB," \
            "$(cpu "$shape" pipeline.restore) | ratio" \
            "$(ratio "$shape" ours.restore pipeline.restore)"
        ;;
    esac
done
rm -rf "$work"
