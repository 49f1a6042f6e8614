#!/bin/sh
# The program's Debian package as made by scripts/make-deb: the files it holds and where, the
# version of its name, what it depends on (exactly the libraries the README lists for a server;
# the window's GTK and WebKitGTK only recommended), its maintainer scripts, its manual page and
# copyright notice, and Debian's lintian without errors, warnings or hardening tags, beside the
# overrides the package carries for what lintian reports wrongly.
#
#   package_check.sh PACKAGE README
set -eu
package=$1
readme=$2
test_name="package check"
. "$(dirname "$0")/../support/checks.sh"

# The package names of a relation field, without versions, one a line.
names() { tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep . | sort -u; }

version=$(dpkg-deb -f "$package" Version)
arch=$(dpkg --print-architecture)
[ "$(basename "$package")" = "tavo-corlen_${version}_${arch}.deb" ] ||
    fail "the file name does not carry the package's version $version and architecture $arch"
[ "$(dpkg-deb -f "$package" Package)" = tavo-corlen ] || fail "the package is not tavo-corlen"

# Every file and folder, with its mode and owner; nothing under /usr/local or /etc, which belong
# to the administrator and the program's own set-up. The service's unit is the package's own,
# and its log folder is there before systemd opens the service's output in it.
listing=$(dpkg-deb -c "$package" |
    awk '{ line = $1 " " $2 " " $6; if ($7 == "->") line = line " -> " $8; print line }' | sort)
expected=$(sort <<'EOF'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/tavo-corlen/
-rwxr-xr-x root/root ./usr/lib/tavo-corlen/tavo-corlen
-rw-r--r-- root/root ./usr/lib/tavo-corlen/tavo-corlen-window.so
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tavo-corlen/
-rw-r--r-- root/root ./usr/share/doc/tavo-corlen/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavo-corlen/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tavo-corlen.1.gz
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tavo-corlen.service
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/log/
drwxr-xr-x root/root ./var/log/tavo-corlen/
lrwxrwxrwx root/root ./usr/bin/tavo-corlen -> ../lib/tavo-corlen/tavo-corlen
EOF
)
if [ -s "$(dirname "$0")/../../packaging/debian/lintian-overrides" ]; then
    expected=$(printf '%s\n%s\n%s\n%s\n' "$expected" \
        "drwxr-xr-x root/root ./usr/share/lintian/" \
        "drwxr-xr-x root/root ./usr/share/lintian/overrides/" \
        "-rw-r--r-- root/root ./usr/share/lintian/overrides/tavo-corlen" | sort)
fi
[ "$listing" = "$expected" ] || fail "the package holds:
$listing
expected:
$expected"

# The README's list: the indented lines of its section on what a server needs.
readme_list=$(sed -n '/^## What a server needs/,/^## [^W]/p' "$readme" | sed -n 's/^    //p' |
    tr ' ' '\n' | grep . | sort -u)
# A sanitizer build's package also needs the sanitizers' run-time libraries, which no release has.
depends=$(dpkg-deb -f "$package" Depends | names | grep -Ev '^lib(a|ub|t|l)san[0-9]*$')
[ -n "$readme_list" ] || fail "the README lists no libraries for a server"
[ "$depends" = "$readme_list" ] || fail "Depends names:
$depends
the README lists:
$readme_list"
recommends=$(dpkg-deb -f "$package" Recommends | names)
for library in libgtk-3-0 libwebkit2gtk-4.1-0; do
    echo "$recommends" | grep -qx "$library" || fail "Recommends does not name $library: $recommends"
done

scripts=$(mktemp -d)
trap 'rm -rf "$scripts"' EXIT
dpkg-deb -e "$package" "$scripts/DEBIAN"
for script in postinst prerm postrm; do
    [ -x "$scripts/DEBIAN/$script" ] || fail "no executable $script"
    sh -n "$scripts/DEBIAN/$script" || fail "$script is no valid shell script"
done

# The manual page as man shows it, without a warning of groff's.
dpkg-deb -x "$package" "$scripts/root"
page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
    "$scripts/root/usr/share/man/man1/tavo-corlen.1.gz" 2>"$scripts/man.err") ||
    fail "man cannot show the manual page: $(cat "$scripts/man.err")"
[ ! -s "$scripts/man.err" ] || fail "the manual page draws warnings: $(cat "$scripts/man.err")"
echo "$page" | grep -q "tavo-corlen $version" || fail "the manual page does not carry $version"
grep -q "^Copyright: [0-9][0-9][0-9][0-9] The makers of Tavo Corlen$" \
    "$scripts/root/usr/share/doc/tavo-corlen/copyright" ||
    fail "the copyright file carries no notice with a year"

# Errors and warnings fail, and so do the hardening tags, which are informational; every other
# tag is shown.
if ! lintian --fail-on error,warning -I -E --pedantic "$package" >"$scripts/lintian.out" 2>&1 ||
    grep -q ' hardening-' "$scripts/lintian.out"; then
    fail "lintian: $(cat "$scripts/lintian.out")"
else
    cat "$scripts/lintian.out"
fi

finish
