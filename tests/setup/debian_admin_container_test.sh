#!/bin/sh
# The set-up wizard on a booted Debian 12 (scripts/test-systemd) as a hospital's administrator
# meets it: the window's commands (the command runner) run by an ordinary account with
# passwordless sudo, `admin`, in logins whose groups are fixed when they begin, with Debian's own
# packages of the broker, Erlang, MySQL's client, nginx and mkcert and all they need from a local
# copy of the archive (scripts/test-systemd packages). The machine's Docker is a
# stand-in engine on docker.io's socket (root and the group docker, 0660) and a docker-compose
# that answers its version: no engine runs in the container.
#
# Checked: before any configuration folder exists, an account without root's rights, `clerk`, is
# told in one sentence what an administrator does for it (saving, importing a key file, steps 1,
# 3, 9 and 10), and its prerequisite installation ends in "failed" events that say who can
# install what, agreeing with the list; admin, outside the group docker, is told how to reach the
# engine; in a login from before the group tavo-corlen existed, admin's first save prepares the
# folder with sudo and says so, the prerequisites install and are all met (the broker's version as
# dpkg records it, the result and the list agreeing), steps 1 to 3 are done or left to step 6 (and
# step 3 configures the machine's own broker once one runs), and afterwards nothing listens on
# 3306, 5672, 15672, 25672 or 4369, nor starts at boot to. Then clerk is told that an administrator
# adds it to the group tavo-corlen, also in the real window, whose Setup page shows the sentence
# where the form would be; that mend works once clerk logs in again. Admin's step 9 installs the
# system service, which systemd runs and which answers its health route (and restarts from the
# window); admin's step 10 names the Debian packages it lacks, and once they are installed has
# nginx serve a certificate of mkcert's authority, which the system trusts, with the front end of
# the configured data directory, and publishes the client files as admin's own.
#
#   debian_admin_container_test.sh TREE PROGRAM COMMAND_RUNNER ENGINE_STANDIN NODE ARTEFACTS
#
# PROGRAM, COMMAND_RUNNER and ENGINE_STANDIN lie in PROGRAM's folder, which the container sees at
# /mnt/build; the window module lies beside PROGRAM. NODE drives the window from the container's
# network; its screenshot is left in ARTEFACTS.
set -eu
tree=$1
program=$2
runner=$3
engine=$4
node=$5
artefacts=$6
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$(dirname "$program")" && pwd)
config=/usr/local/etc/tavo-corlen
test_name="Debian administrator container test"
. "$here/tests/support/checks.sh"

# The path inside the container of a file in the build folder.
in_build() {
    case "$1" in
        "$build"/*) echo "/mnt/build/${1#"$build"/}" ;;
        *) echo "debian_admin_container_test: $1 is not in $build" >&2; exit 2 ;;
    esac
}
runner_in=$(in_build "$runner")
engine_in=$(in_build "$engine")

# The upstream versions of what the archive gave: the MariaDB client names its server version,
# Erlang answers its OTP release, the broker's is the one dpkg records.
repo=$tree/test-services/debian-packages
upstream() { dpkg-deb -f "$(ls "$repo/$1"_*.deb | head -n 1)" Version | sed 's/^[0-9]*://; s/[-+].*//'; }
mariadb_version=$(upstream mariadb-client)-MariaDB
erlang_release=$(upstream erlang-base | cut -d . -f 1)
broker_version=$(upstream rabbitmq-server)

. "$here/tests/support/systemd_container.sh"
scratch=$(mktemp -d)
xvfb=
cleanup() {
    # Xvfb runs in the host's processes, only in the container's network.
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    halt_container
    rm -rf "$scratch"
}
trap cleanup EXIT

# The window's command NAME [ARGUMENTS-JSON] as ACCOUNT, in a login holding the groups GROUPS
# (names, comma-separated), with an ordinary account's environment (PATH without /usr/sbin). Prints
# the runner's lines: "event ..." for each event, then "answer ..." or "error ...".
window() { # ACCOUNT GROUPS NAME [ARGUMENTS-JSON]
    account=$1
    groups=$2
    shift 2
    inside setpriv --reuid="$account" --regid="$account" --groups="$groups" --reset-env -- \
        "$runner_in" "$@" 2>>"$scratch/runner.err" || true
}
# The answer line of the window's command alone.
answer_of() { window "$@" | grep -E '^(answer|error) ' || true; }

# Whether the JSON list of prerequisites ($1) holds NAME's entry with the text FIELD (sed's
# pattern).
has_entry() { # LIST NAME FIELDS
    echo "$1" | grep -q "{\"name\":\"$2\",$3"
}

# The listening TCP ports of the container, in decimal, one a line.
listening_ports() {
    inside cat /proc/net/tcp /proc/net/tcp6 | awk 'NR > 1 && $4 == "0A" {
        split($2, local, ":"); print local[2] }' | sort -u | while read -r hex; do
        printf '%d\n' "0x$hex"
    done
}

step "the machine as its administrator found it"
apt_get() { inside env DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@"; }
inside sh -c 'echo "deb [trusted=yes] file:/mnt/build/test-services/debian-packages ./" \
    >/etc/apt/sources.list && rm -f /etc/apt/sources.list.d/*'
out=$(apt_get update 2>&1) || fail "apt-get update: $out"
out=$(apt_get install sudo ca-certificates 2>&1) || fail "apt-get install: $out"
inside useradd --create-home --shell /bin/bash admin
inside useradd --create-home --shell /bin/bash clerk
inside sh -c 'echo "admin ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/admin && chmod 440 /etc/sudoers.d/admin'
inside groupadd --system docker
inside systemd-run --quiet --unit=engine-standin "$engine_in" /run/docker.sock docker
inside sh -c 'printf "#!/bin/sh\necho \"docker-compose version 1.29.2, build unknown\"\n" \
    >/usr/local/bin/docker-compose && chmod 755 /usr/local/bin/docker-compose'
until_time=$(deadline)
until inside test -S /run/docker.sock; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "the engine stand-in never listened"; break; }
    sleep 0.1
done
if inside test -e "$config"; then
    fail "the configuration folder exists before the window ran"
fi

step "an account without root's rights, before any folder exists"
settings='{"config":{"hospital_code":"H1","server_ip":"10.0.0.5","mysql_host":"127.0.0.1","mysql_port":3306,"mysql_user":"root","mysql_password":"pw"}}'
# What works: no sudo of its own, so an administrator prepares the folder and adds clerk to its
# group.
prepare_and_join="an administrator prepares the folder (sudo $runner_in service share-config) and adds this account to the group tavo-corlen (sudo usermod -aG tavo-corlen clerk), then this account logs in again."
answer=$(answer_of clerk clerk save_config "$settings")
[ "$answer" = "error This account (clerk) cannot write the configuration folder $config and cannot get administrator rights: $prepare_and_join" ] ||
    fail "clerk's save answered '$answer'"
# The key file picked on the first page prepares the folder as the save does.
inside sh -c 'printf "{\"type\":\"service_account\",\"project_id\":\"p\"}" >/tmp/key.json && chmod 644 /tmp/key.json'
answer=$(answer_of clerk clerk import_credentials_file '{"sourcePath":"/tmp/key.json"}')
[ "$answer" = "error This account (clerk) cannot write the configuration folder $config and cannot get administrator rights: $prepare_and_join" ] ||
    fail "clerk's key import answered '$answer'"
# The steps hold their lock in that folder: the same sentence, not the lock file's error.
for command in setup_check_prerequisites setup_configure_rabbitmq setup_install_daemon setup_tls; do
    answer=$(answer_of clerk clerk "$command")
    [ "$answer" = "error This account (clerk) cannot write the configuration folder $config: $prepare_and_join" ] ||
        fail "clerk's $command answered '$answer'"
done
if inside test -e "$config"; then
    fail "clerk's save left a configuration folder"
fi
# Its installation cannot have root's rights: the page's progress ends in "failed" with who can
# install what, and the result and the list agree.
no_apt="Installing MySQL needs administrator rights, and this account (clerk) could not get them: an administrator installs it in a terminal with 'sudo apt-get install default-mysql-client'."
out=$(window clerk clerk install_prerequisites '{"software":["MySQL"]}')
echo "$out" | grep -qF "event install-progress {\"software\":\"MySQL\",\"stage\":\"failed\",\"percent\":0,\"message\":\"$no_apt\"" ||
    fail "no failed event for clerk's installation: $out"
echo "$out" | grep -qF "answer [{\"software\":\"MySQL\",\"success\":false,\"version\":null,\"error\":\"$no_apt\"}]" ||
    fail "clerk's installation answered: $out"
list=$(answer_of clerk clerk check_prerequisites)
has_entry "$list" MySQL '"installed":false' || fail "after clerk's failed installation: $list"

step "admin outside the group docker"
list=$(answer_of admin admin check_prerequisites)
has_entry "$list" Docker '"installed":false,"version":null,"required_version":"20.0.0","installable":false,"problem":"Docker is installed, but this account (admin) cannot reach its engine: an administrator adds this account to the group docker (sudo usermod -aG docker admin), then this account logs in again."' ||
    fail "Docker for admin outside its group: $list"
has_entry "$list" RabbitMQ '"installed":false' || fail "RabbitMQ before its installation: $list"

step "admin's first save prepares the folder, in a login from before its group"
# The mend the list named; admin's next login holds docker, and not yet tavo-corlen.
inside usermod -aG docker admin
login=admin,docker
answer=$(answer_of admin "$login" save_config "$settings")
[ "$answer" = "answer \"Prepared the configuration folder $config with administrator rights: shared with the group tavo-corlen and with this account (admin).\"" ] ||
    fail "admin's first save answered '$answer' ($(tail -n 5 "$scratch/runner.err"))"
expect_output "folder" "root:tavo-corlen 2770" inside stat -c '%U:%G %a' "$config"
expect_output "admin's groups" "admin docker tavo-corlen" inside id -nG admin
answer=$(answer_of admin "$login" get_config)
echo "$answer" | grep -q '"hospital_code":"H1","server_ip":"10.0.0.5"' ||
    fail "the saved record reads back as: $answer"
answer=$(answer_of admin "$login" save_config "$settings")
[ "$answer" = "answer null" ] || fail "a second save answered '$answer'"

step "the prerequisites from Debian's packages"
list=$(answer_of admin "$login" check_prerequisites)
has_entry "$list" Docker '"installed":true,"version":"20.10.24+dfsg1"' || fail "Docker in admin's login: $list"
has_entry "$list" "Docker Compose" '"installed":true,"version":"1.29.2"' || fail "Compose: $list"
has_entry "$list" MySQL '"installed":false,"version":null,"required_version":"8.0.0","installable":true' ||
    fail "MySQL before its installation: $list"
out=$(window admin "$login" install_prerequisites '{"software":["MySQL","RabbitMQ"]}')
results=$(echo "$out" | grep '^answer ' || true)
[ "$results" = "answer [{\"software\":\"MySQL\",\"success\":true,\"version\":\"$mariadb_version\",\"error\":null},{\"software\":\"Erlang\",\"success\":true,\"version\":\"$erlang_release\",\"error\":null},{\"software\":\"RabbitMQ\",\"success\":true,\"version\":\"$broker_version\",\"error\":null}]" ] ||
    fail "the installation answered: $out"
if echo "$out" | grep -q '"stage":"failed"'; then
    fail "the installation sent a failed event: $out"
fi
list=$(answer_of admin "$login" check_prerequisites)
for entry in '"Docker","installed":true' '"Docker Compose","installed":true' \
    "\"MySQL\",\"installed\":true,\"version\":\"$mariadb_version\"" \
    "\"RabbitMQ\",\"installed\":true,\"version\":\"$broker_version\""; do
    echo "$list" | grep -q "{\"name\":$entry" || fail "after the installation, no $entry in: $list"
done

step "steps 1 to 3"
answer=$(answer_of admin "$login" setup_check_prerequisites)
[ "$answer" = "answer null" ] || fail "step 1 answered '$answer'"
# Neither the database nor the broker runs yet: their work waits for step 6, and the steps say so
# beside their check marks.
answer=$(answer_of admin "$login" setup_create_databases)
[ "$answer" = 'answer "MySQL is not running yet: creating the databases is put off until the services start in step 6."' ] ||
    fail "step 2 answered '$answer'"
answer=$(answer_of admin "$login" setup_configure_rabbitmq)
[ "$answer" = 'answer "RabbitMQ is not running yet: its virtual host and user are put off until the services start in step 6."' ] ||
    fail "step 3 answered '$answer'"

step "step 3 with the machine's own broker running"
# Started by hand, the machine's broker gets the user from admin's window: its rabbitmqctl, in
# /usr/sbin outside admin's PATH, through sudo.
inside systemctl start rabbitmq-server.service || fail "the machine's broker did not start"
answer=$(answer_of admin "$login" setup_configure_rabbitmq)
[ "$answer" = "answer null" ] || fail "step 3 with the machine's broker answered '$answer'"
users=$(inside rabbitmqctl list_users 2>&1 || true)
echo "$users" | grep -q "^tavo[[:space:]]*\[administrator\]" || fail "the broker's users: $users"
inside systemctl stop rabbitmq-server.service epmd.socket epmd.service
# The broker's stop by hand may leave its unit "failed"; what counts below is that none runs.
inside systemctl reset-failed rabbitmq-server.service epmd.service 2>/dev/null || true

step "nothing of the packages listens, now or after a boot"
ports=$(listening_ports)
for port in 3306 5672 15672 25672 4369; do
    if echo "$ports" | grep -qx "$port"; then
        fail "port $port is taken; listening: $(echo "$ports" | tr '\n' ' ')"
    fi
done
for unit in rabbitmq-server.service epmd.socket epmd.service; do
    state=$(inside systemctl is-enabled "$unit" 2>&1 || true)
    [ "$state" = disabled ] || fail "$unit is $state"
    state=$(inside systemctl is-active "$unit" 2>&1 || true)
    [ "$state" = inactive ] || fail "$unit is $state"
done
# The port check sees a listener where there is one: the port mapper's socket, started by hand.
inside systemctl start epmd.socket
listening_ports | grep -qx 4369 || fail "a started epmd.socket is not seen on port 4369"
inside systemctl stop epmd.socket

step "an account without rights and the shared configuration"
# Outside the group, clerk cannot read the configuration: the window's first read and the steps
# say that an administrator adds it to the group, and the service's installation what to run.
join="an administrator adds this account to the group tavo-corlen (sudo usermod -aG tavo-corlen clerk), then this account logs in again."
unreadable="This account (clerk) cannot read the configuration file $config/corlen.toml: $join"
answer=$(answer_of clerk clerk get_config)
[ "$answer" = "error $unreadable" ] || fail "clerk's get_config answered '$answer'"
# The screens that read it on their way say the same, never the bare refusal.
for command in get_services get_alerts get_messages; do
    answer=$(answer_of clerk clerk "$command")
    [ "$answer" = "error $unreadable" ] || fail "clerk's $command answered '$answer'"
done
for command in setup_check_prerequisites setup_configure_rabbitmq setup_install_daemon setup_tls; do
    answer=$(answer_of clerk clerk "$command")
    [ "$answer" = "error This account (clerk) cannot write the configuration folder $config: $join" ] ||
        fail "clerk's $command answered '$answer'"
done
answer=$(answer_of clerk clerk install_daemon_service)
[ "$answer" = "error Installing the system service needs administrator rights, and this account (clerk) could not get them: an administrator runs 'sudo $runner_in service install' in a terminal." ] ||
    fail "clerk's service installation answered '$answer'"
if inside test -e /usr/local/lib/systemd/system/tavo-corlen.service; then
    fail "clerk's installation left a unit"
fi

step "the window of an account without rights"
# The real window, as clerk, on a display of the container's network; its page is driven through
# WebKit's inspector from there.
out=$(apt_get install libwebkit2gtk-4.1-0 2>&1) || fail "apt-get install libwebkit2gtk-4.1-0: $out"
display=:57
nsenter -t "$init" -n -- Xvfb "$display" -nolisten tcp -nolisten unix -screen 0 1280x800x24 \
    >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
until_time=$(deadline)
until nsenter -t "$init" -n -- env DISPLAY="$display" xdpyinfo >/dev/null 2>&1; do
    [ "$(date +%s)" -le "$until_time" ] || { fail "Xvfb never answered: $(cat "$scratch/xvfb.log")"; break; }
    sleep 0.1
done
inside install -d -o clerk -g clerk -m 700 /tmp/clerk-runtime
inside systemd-run --quiet --unit=clerk-window --uid=clerk --gid=clerk \
    --setenv=HOME=/home/clerk --setenv=DISPLAY="$display" --setenv=NO_AT_BRIDGE=1 \
    --setenv=GDK_BACKEND=x11 --setenv=WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    --setenv=XDG_RUNTIME_DIR=/tmp/clerk-runtime --setenv=WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9229 \
    "/mnt/build/$(basename "$program")"
mkdir -p "$artefacts"
out=$(nsenter -t "$init" -n -- env DISPLAY="$display" "$node" --experimental-websocket --no-warnings \
    "$here/tests/setup/clerk_window.mjs" 9229 "$unreadable" "$artefacts/setup-clerk-window.png" 2>&1) ||
    fail "clerk's Setup page: $out
$(inside journalctl -u clerk-window --no-pager | tail -n 20)"
inside systemctl stop clerk-window
kill "$xvfb"
wait "$xvfb" 2>/dev/null || true
xvfb=

step "what the sentence says works"
inside setpriv --reuid=admin --regid=admin --groups=admin,docker --reset-env -- \
    sudo usermod -aG tavo-corlen clerk || fail "admin could not add clerk to the group"
# The login from before still lacks the group, and is told so.
answer=$(answer_of clerk clerk get_config)
[ "$answer" = "error This account (clerk) cannot read the configuration file $config/corlen.toml: this account joined the group tavo-corlen after its login began: log out and in again." ] ||
    fail "clerk's get_config in its old login answered '$answer'"
answer=$(answer_of clerk clerk,tavo-corlen get_config)
echo "$answer" | grep -q '^answer {"hospital_code":"H1","server_ip":"10.0.0.5"' ||
    fail "clerk's get_config after logging in again answered '$answer'"

step "clerk's step 3 with the machine's own broker running"
# Debian started the broker an administrator installed: clerk cannot use its rabbitmqctl, and is
# told what an administrator does, not that the broker is down.
inside systemctl start rabbitmq-server.service || fail "the machine's broker did not start"
answer=$(answer_of clerk clerk,tavo-corlen setup_configure_rabbitmq)
[ "$answer" = "error RabbitMQ runs on this machine, and only an administrator may configure it: this account (clerk) could not get administrator rights for rabbitmqctl. The deployment brings its own broker in step 6: an administrator stops the machine's (sudo systemctl disable --now rabbitmq-server epmd.socket epmd.service), then this step runs again." ] ||
    fail "clerk's step 3 with the machine's broker answered '$answer'"
inside setpriv --reuid=admin --regid=admin --groups=admin,docker --reset-env -- \
    sudo systemctl disable --now rabbitmq-server epmd.socket epmd.service 2>/dev/null ||
    fail "the administrator could not stop the machine's broker"
inside systemctl reset-failed rabbitmq-server.service epmd.service 2>/dev/null || true
answer=$(answer_of clerk clerk,tavo-corlen setup_configure_rabbitmq)
case "$answer" in
    *"only an administrator may configure it"*) fail "the advice came back once followed: '$answer'" ;;
esac
# What an administrator installed is found first: nothing is asked of root again.
out=$(window clerk clerk,tavo-corlen install_prerequisites '{"software":["RabbitMQ"]}')
results=$(echo "$out" | grep '^answer ' || true)
[ "$results" = "answer [{\"software\":\"Erlang\",\"success\":true,\"version\":\"$erlang_release\",\"error\":null},{\"software\":\"RabbitMQ\",\"success\":true,\"version\":\"$broker_version\",\"error\":null}]" ] ||
    fail "clerk's installation of what is there answered: $out"
echo "$out" | grep -qF '"message":"Already installed (' || fail "no 'Already installed' event: $out"

step "step 9: the system service"
answer=$(answer_of admin "$login" setup_install_daemon)
[ "$answer" = "answer null" ] || fail "step 9 answered '$answer' ($(tail -n 5 "$scratch/runner.err"))"
expect_output "service enabled" "enabled" inside systemctl is-enabled tavo-corlen.service
expect_output "service active" "active" inside systemctl is-active tavo-corlen.service
expect_output "program copy" "root:root 755" inside stat -c '%U:%G %a' \
    /usr/local/lib/tavo-corlen/tavo-corlen
wait_for_health "after step 9"
status=$(answer_of admin "$login" get_daemon_status)
echo "$status" | grep -q '^answer {"running":true,.*"service_installed":true,"service_enabled":true,"service_pid":[0-9]' ||
    fail "the daemon card after step 9: $status"
# The card's restart, with sudo twice.
first=$(inside systemctl show tavo-corlen.service --property=MainPID --value)
answer=$(answer_of admin "$login" restart_daemon)
[ "$answer" = 'answer "tavo-corlen.service started."' ] || fail "the card's restart answered '$answer'"
second=$(inside systemctl show tavo-corlen.service --property=MainPID --value)
[ "$second" != "$first" ] && [ "$second" != 0 ] || fail "the restart kept PID $first ($second)"
wait_for_health "after the card's restart"
# Done by the administrator: clerk's step 9 passes without asking for rights.
answer=$(answer_of clerk clerk,tavo-corlen setup_install_daemon)
[ "$answer" = "answer null" ] || fail "clerk's step 9 after admin's answered '$answer'"

step "step 10: HTTPS"
# Step 4 writes the Compose file into admin's folder, beside which step 10 publishes the root
# certificate. The hospital's data lies outside the default folder.
with_data=$(echo "$settings" | sed 's|}}$|,"tavo_data_path":"/srv/tavo-data"}}|')
answer=$(answer_of admin "$login" save_config "$with_data")
[ "$answer" = "answer null" ] || fail "the save with a data directory answered '$answer'"
inside sh -c 'mkdir -p /srv/tavo-data/dist/tavo-ui && echo "the front end" >/srv/tavo-data/dist/tavo-ui/index.html'
answer=$(answer_of admin "$login" setup_generate_config)
[ "$answer" = "answer null" ] || fail "step 4 answered '$answer'"
# Neither mkcert nor nginx is installed yet: the step names the packages of Debian's own archive,
# and what it names installs them.
answer=$(answer_of admin "$login" setup_tls)
install="sudo apt install mkcert libnss3-tools nginx"
[ "$answer" = "error HTTPS was not set up: mkcert not found. Install it: $install" ] ||
    fail "step 10 without mkcert answered '$answer'"
out=$(inside setpriv --reuid=admin --regid=admin --groups=admin,docker,tavo-corlen --reset-env -- \
    $install -y 2>&1) || fail "$install: $out"
# nginx stopped: a reload that fails fails the step, with nginx's own line and what to run, and
# that works once run.
inside systemctl stop nginx.service
answer=$(answer_of admin "$login" setup_tls)
case "$answer" in
    "error HTTPS was not set up: nginx could not reload its configuration: nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory). nginx is not running: start it with 'sudo systemctl start nginx', then run this step again.") ;;
    *) fail "step 10 with nginx stopped answered '$answer'" ;;
esac
inside setpriv --reuid=admin --regid=admin --groups=admin,docker,tavo-corlen --reset-env -- \
    sudo systemctl start nginx || fail "sudo systemctl start nginx"
# Nothing serves port 81: the step says so rather than hand the address out as working.
published=/home/admin/tavo/docker/tavo-data/uploaded-document
answer=$(answer_of admin "$login" setup_tls)
[ "$answer" = "answer \"Nothing answers on port 81 of this server, so client machines cannot download the root certificate from http://10.0.0.5:81/tavo-root-ca.crt yet: a service of the hospital's Compose file that serves $published on port 81 provides it; until then copy tavo-root-ca.crt and tavo-secure-setup.bat from $published to the client machines.\"" ] ||
    fail "step 10 answered '$answer' ($(tail -n 5 "$scratch/runner.err"))"
# Done by the administrator: clerk's step 10 passes without asking for rights, and says the same.
clerk_answer=$(answer_of clerk clerk,tavo-corlen setup_tls)
[ "$clerk_answer" = "$answer" ] || fail "clerk's step 10 after admin's answered '$clerk_answer'"
expect_output "server key" "root 600" inside stat -c '%U %a' /etc/nginx/certs/server-key.pem
inside sh -c 'ls /usr/local/share/ca-certificates | grep -q "^mkcert"' ||
    fail "mkcert's authority is not in the system's trust store"
inside cat "$published/tavo-root-ca.crt" >"$scratch/root-ca.crt" ||
    fail "no root certificate published in $published"
# What root published in admin's folder is admin's.
for made in "$published/.." "$published" "$published/tavo-root-ca.crt" \
    "$published/tavo-secure-setup.bat"; do
    expect_output "owner of $made" "admin:admin" inside stat -c '%U:%G' "$made"
done
# nginx, reloaded, serves the certificate for the loopback address, checked against that root,
# and the front end from the configured data directory, for the application's own paths too.
for path in / /patients/12; do
    out=$(nsenter -t "$init" -n -- curl -sS --max-time 10 --cacert "$scratch/root-ca.crt" \
        "https://127.0.0.1$path" 2>&1) || fail "nginx's HTTPS for $path: $out"
    [ "$out" = "the front end" ] || fail "nginx's HTTPS for $path answered '$out'"
done

finish
