#!/bin/sh
# Builds a local apt repository of tiny packages in DIR and an apt configuration that reads only
# it and keeps every state of apt and dpkg (lists, cache, logs, the package database) under DIR,
# then reads its lists. Run it where /opt is private (scripts/isolate): the packages install there.
#
#   local-apt-repo.sh DIR      prints the configuration's path, for APT_CONFIG
#
# Packages, each installing its programs into /opt/corlen-apt/bin:
# - rabbitmq-server 3.12.1-1: `rabbitmqctl`, which answers "version" as the broker's does, and
#   anything else as it does while the broker's server is stopped (exit status 69);
# - erlang-base 25.2-1: `erl`, which does nothing;
# - default-mysql-client 1.1.0: `mysql`, the machine's own client;
# - default-mysql-server 8.0.99-1: its set-up script fails;
# - hello-corlen 1.0: installable, but no prerequisite.
set -eu
dir=$1
mkdir -p "$dir/repo"

package() { # NAME VERSION [failing]
    root=$dir/build/$1
    mkdir -p "$root/DEBIAN" "$root/opt/corlen-apt/bin"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Tests <tests@example.invalid>\nDescription: test package\n' \
        "$1" "$2" >"$root/DEBIAN/control"
    if [ "${3:-}" = failing ]; then
        printf '#!/bin/sh\necho "%s: set-up failed" >&2\nexit 1\n' "$1" >"$root/DEBIAN/postinst"
        chmod 755 "$root/DEBIAN/postinst"
    fi
    dpkg-deb --build --root-owner-group "$root" "$dir/repo/${1}_${2}_all.deb" >/dev/null
}

program() { # PACKAGE NAME TEXT
    bin=$dir/build/$1/opt/corlen-apt/bin
    mkdir -p "$bin"
    printf '%s' "$3" >"$bin/$2"
    chmod 755 "$bin/$2"
}

program rabbitmq-server rabbitmqctl '#!/bin/sh
if [ "$1" = version ]; then echo 3.12.1; exit 0; fi
echo "Error: unable to perform an operation on node '"'"'rabbit@localhost'"'"'. Please see diagnostics information and suggestions below." >&2
exit 69
'
program erlang-base erl '#!/bin/sh
'
program default-mysql-client mysql '#!/bin/sh
exec /usr/bin/mysql "$@"
'
package rabbitmq-server 3.12.1-1
package erlang-base 25.2-1
package default-mysql-client 1.1.0
package default-mysql-server 8.0.99-1 failing
package hello-corlen 1.0
(cd "$dir/repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)

mkdir -p "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/state/lists/partial" \
    "$dir/cache/archives/partial" "$dir/log" "$dir/dpkg/info" "$dir/dpkg/updates" \
    "$dir/dpkg/triggers"
: >"$dir/dpkg/status"
: >"$dir/dpkg/available"
echo "deb [trusted=yes] file:$dir/repo ./" >"$dir/etc/sources.list"
cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc/sources.list.d";
Dir::Etc::Preferences "$dir/etc/preferences";
Dir::Etc::PreferencesParts "$dir/etc/preferences.d";
Dir::State "$dir/state";
Dir::State::status "$dir/dpkg/status";
Dir::Cache "$dir/cache";
Dir::Log "$dir/log";
DPkg::Options { "--admindir=$dir/dpkg"; "--log=$dir/log/dpkg.log"; };
APT::Sandbox::User "root";
CONF
APT_CONFIG=$dir/apt.conf apt-get update -qq >/dev/null
echo "$dir/apt.conf"
