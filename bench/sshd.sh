#!/usr/bin/env bash
# A private OpenSSH sshd for the benchmarks, like the core tests' fixture
# (tests/core/sshd_server.cpp): port 22 of a free loopback address 127.0.0.2–251, its own ed25519
# host key, one password account that exists only inside a private mount namespace (tmpfs /run,
# bind-mounted copies of /etc/passwd, /etc/shadow, /etc/group). The machine's own files and users
# are left alone. Needs root.
#
#   bench/sshd.sh start DIR USER PASSWORD   prints "ADDRESS PID" once sshd listens
#   bench/sshd.sh stop DIR
#
# DIR holds everything: home/ (the account's home), host_key(.pub), sshd.log, sshd.pid.
set -euo pipefail

command=${1:?start or stop}
dir=${2:?directory}

if [ "$command" = stop ]; then
  if [ -f "$dir/sshd.pid" ]; then
    kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true
    rm -f "$dir/sshd.pid"
  fi
  exit 0
fi

user=${3:?user}
password=${4:?password}
[ "$(id -u)" -eq 0 ] || { echo "sshd.sh needs root" >&2; exit 1; }
mkdir -p "$dir"
chmod 755 "$dir"

# The first id from 4242 on that neither passwd nor group uses.
id=4242
while cut -d: -f3 /etc/passwd /etc/group | grep -qx "$id"; do id=$((id + 1)); done
mkdir -p "$dir/home"
chown "$id:$id" "$dir/home"
hash=$(openssl passwd -6 "$password")
{ cat /etc/passwd; echo "$user:x:$id:$id::$dir/home:/bin/sh"; } > "$dir/passwd"
{ cat /etc/shadow; echo "$user:$hash:19000:0:99999:7:::"; } > "$dir/shadow"
{ cat /etc/group; echo "$user:x:$id:"; } > "$dir/group"
chmod 600 "$dir/shadow"
rm -f "$dir/host_key" "$dir/host_key.pub"
ssh-keygen -q -t ed25519 -N '' -C vantra-bench -f "$dir/host_key"

# A loopback address whose port 22 nobody listens on.
address=
for i in $(seq 2 251); do
  candidate=127.0.0.$(( 2 + ( $$ + i ) % 250 ))
  if ! ss -Hltn "sport = :22" | awk '{print $4}' | grep -qE "^(\\*|0\\.0\\.0\\.0|\\[::\\]|${candidate//./\\.}):22$"; then
    address=$candidate
    break
  fi
done
[ -n "$address" ] || { echo "no free loopback address for sshd" >&2; exit 1; }

cat > "$dir/sshd_config" <<CONFIG
ListenAddress $address:22
HostKey $dir/host_key
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $user
LogLevel VERBOSE
Subsystem sftp internal-sftp
CONFIG
cat > "$dir/start.sh" <<START
set -e
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/sshd
mount --bind '$dir/passwd' /etc/passwd
mount --bind '$dir/shadow' /etc/shadow
mount --bind '$dir/group' /etc/group
exec /usr/sbin/sshd -D -e -f '$dir/sshd_config'
START
: > "$dir/sshd.log"
setsid unshare --mount --propagation private /bin/sh "$dir/start.sh" </dev/null >>"$dir/sshd.log" 2>&1 &
pid=$!
echo "$pid" > "$dir/sshd.pid"
for _ in $(seq 1 200); do
  if grep -q "Server listening on" "$dir/sshd.log"; then
    echo "$address $pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
echo "sshd did not start:" >&2
cat "$dir/sshd.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
