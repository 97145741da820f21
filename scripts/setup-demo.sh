#!/usr/bin/env bash
# Installs what is missing, builds, and starts Burnerd in simulation mode in a
# scratch tree, without touching /etc or /var.
#
# Usage: scripts/setup-demo.sh [--fg] [--port N] [--dir DIR]
#        scripts/setup-demo.sh --packages [--port N]
#   --fg        keep the daemon in the foreground (log on the terminal; Ctrl-C ends it)
#   --port N    the port of the web pages and the command protocol (default 12411)
#   --dir DIR   the scratch tree (default /tmp/burnerd-demo); it is reused when it exists
#   --packages  instead of a scratch tree: build the Debian packages, install
#               burnerd, burnerd-simdrives and discloom on this machine (root
#               or sudo) and run the installed daemon in simulation mode; the
#               sample folder to burn goes to DIR/sample
#
# Stop a background demo with:  kill "$(cat DIR/Burnerd.pid)"
# The build goes to build/ (or the folder named by $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

foreground=0
packages=0
port=12411
demo=/tmp/burnerd-demo
usage="usage: $0 [--fg] [--port N] [--dir DIR] | --packages [--port N]"
while [ $# -gt 0 ]; do
  case "$1" in
    --fg) foreground=1 ;;
    --packages) packages=1 ;;
    --port) port=${2:?--port needs a number}; shift ;;
    --dir) demo=${2:?--dir needs a directory}; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
case "$port" in ''|*[!0-9]*) echo "$0: bad port: $port" >&2; exit 2 ;; esac
if [ $packages -eq 1 ] && [ $foreground -eq 1 ]; then
  echo "$0: --fg is for the scratch tree; the installed daemon runs as a service" >&2
  exit 2
fi

scripts/install-deps.sh
# BUILD_DIR chooses another build folder (default build/).
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh
build=$(cd "$build_dir" && pwd)

# --- The installed packages ---------------------------------------------------
# What an administrator does: install the daemon, the simulator and the
# client from their packages, switch simulation on and start the service.
if [ $packages -eq 1 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  debs=$build/packages
  rm -rf "$debs"
  (cd "$build" && cpack -G DEB -B "$debs" >/dev/null)
  # apt installs what the packages depend on as well; the mail program the
  # daemon recommends is left out, the demo sends no mail.
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$debs"/burnerd_*.deb "$debs"/burnerd-simdrives_*.deb "$debs"/discloom_*.deb

  # Settings of the demo: every other line of the configuration stays.
  set_item() {
    if $sudo_cmd grep -q "^$1=" /etc/Burnerd/config; then
      $sudo_cmd sed -i "s|^$1=.*|$1=$2|" /etc/Burnerd/config
    else
      echo "$1=$2" | $sudo_cmd tee -a /etc/Burnerd/config >/dev/null
    fi
  }
  set_item portNo "$port"
  set_item simulation on
  set_item logLevel 3
  # The tools the daemon runs from its internal tool directory and the DVD
  # media query have no simulation item: name the simulated ones.
  set_item mkisofsInternalPath /usr/bin/mkisofs-dummy
  set_item readcdInternalPath /usr/bin/readcd-dummy
  set_item dvd+rw-mediainfoPath /usr/bin/dvd+rw-mediainfo-dummy

  # The simulated tools find the drives in their default state directory.
  simdir=/var/Burnerd/simdrives
  $sudo_cmd install -d -o burnerd -g burnerd -m 0750 "$simdir"
  # As the service user, so the daemon's tools can change what it makes.
  sim() {
    if [ -n "$sudo_cmd" ]; then
      sudo -u burnerd env BURNERD_SIMDIR="$simdir" /usr/bin/simdrive "$@"
    else
      runuser -u burnerd -- env BURNERD_SIMDIR="$simdir" /usr/bin/simdrive "$@"
    fi
  }
  if ! sim list 2>/dev/null | grep -q .; then
    cd_writer=$(sim create --kind cd --address 0,1,0 --vendor DEMO --product CD-WRITER)
    dvd_writer=$(sim create --kind dvd --address 0,2,0 --vendor DEMO)
    sim insert "$cd_writer" CD-R >/dev/null
    sim insert "$dvd_writer" DVD+R >/dev/null
    sim autoloader "$cd_writer" on --close 2 >/dev/null
    sim autoloader "$dvd_writer" on --close 2 >/dev/null
    sim stack "$cd_writer" CD-R 50 >/dev/null
    sim stack "$dvd_writer" DVD+R 50 >/dev/null
    sim timescale 0.1 >/dev/null
  fi

  mkdir -p "$demo"
  if [ -d /run/systemd/system ]; then
    $sudo_cmd systemctl restart burnerd.service
    stop="sudo systemctl stop burnerd.service"
  else
    pidfile=/var/run/Burnerd.pid
    if [ -f "$pidfile" ] && $sudo_cmd kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      $sudo_cmd kill "$(cat "$pidfile")"
      for _ in $(seq 1 100); do
        $sudo_cmd kill -0 "$(cat "$pidfile")" 2>/dev/null || break
        sleep 0.1
      done
    fi
    $sudo_cmd rm -f "$pidfile"
    # The daemon keeps the descriptors it started with: not the terminal's.
    $sudo_cmd /usr/sbin/Burnerd > "$demo/startup.txt" 2>&1 < /dev/null
    for _ in $(seq 1 100); do
      [ -s "$pidfile" ] && break
      sleep 0.1
    done
    cat "$demo/startup.txt"
    stop="sudo kill \$(cat $pidfile)"
  fi
  if [ ! -d "$demo/sample" ]; then
    mkdir -p "$demo/sample/docs"
    cp "$src/README.md" "$demo/sample/docs/README.md"
    printf 'Burnt by the Burnerd demo on %s.\n' "$(date)" > "$demo/sample/hello.txt"
  fi
  echo "Burnerd installed from $debs, in simulation mode; pages at http://localhost:$port/"
  echo "The configuration editor's first password is in /etc/Burnerd/password."
  echo "Burn the sample folder onto a virtual CD with the client of the discloom package:"
  echo "  discloom --server localhost:$port burn --medium CD-R $demo/sample"
  echo "See the disc:  sudo BURNERD_SIMDIR=$simdir simdrive list"
  echo "Log: /var/log/Burnerd/log   Stop: $stop"
  echo "Remove everything again:  sudo apt-get purge burnerd burnerd-simdrives discloom"
  exit 0
fi
# -----------------------------------------------------------------------------

if [ -f "$demo/Burnerd.pid" ] && kill -0 "$(cat "$demo/Burnerd.pid")" 2>/dev/null; then
  echo "A demo daemon is already running (pid $(cat "$demo/Burnerd.pid")); stop it first:"
  echo "  kill $(cat "$demo/Burnerd.pid")"
  exit 1
fi

mkdir -p "$demo"/{etc,log,spool,export,projects,bin,tools,simdrives}

# In simulation mode the daemon runs the simulated disc tools built beside it
# (build/simdrives) by itself; only the companions are linked.
for tool in "$build"/companions/rootgate/BrnrootGate "$build"/companions/didazedez/Didazedez; do
  [ -x "$tool" ] && ln -sf "$tool" "$demo/bin/$(basename "$tool")"
done
# An installed daemon has an accounts file (Brnuseradd adds to it).
touch "$demo/etc/accounts"

# Identity: as root the daemon drops to nobody, so the tree must be theirs.
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  group=$(id -gn nobody 2>/dev/null || echo nogroup)
else
  user=$(id -un)
  group=$(id -gn)
fi

if [ ! -s "$demo/etc/config" ]; then
  cat > "$demo/etc/config" <<EOF
# Demo configuration: simulated writers, scratch directories.
portNo=$port
simulation=on
logLevel=3
EOF
fi
cat > "$demo/etc/config-root" <<EOF
user=$user
group=$group
EOF

# --- Simulated writers -------------------------------------------------------
# The virtual drives live in $demo/simdrives; create them once. Both writers
# have an autoloader: whenever a finished disc is taken out (the tray opens
# and is left open), the next blank medium of the stack goes in, so the demo
# burns unattended.
export BURNERD_SIMDIR=$demo/simdrives
simdrive=$build/simdrives/simdrive
if [ -x "$simdrive" ] && ! "$simdrive" list 2>/dev/null | grep -q .; then
  cd_writer=$("$simdrive" create --kind cd --address 0,1,0 --vendor DEMO --product CD-WRITER)
  dvd_writer=$("$simdrive" create --kind dvd --address 0,2,0 --vendor DEMO)
  "$simdrive" insert "$cd_writer" CD-R >/dev/null
  "$simdrive" insert "$dvd_writer" DVD+R >/dev/null
  "$simdrive" autoloader "$cd_writer" on --close 2 >/dev/null
  "$simdrive" autoloader "$dvd_writer" on --close 2 >/dev/null
  "$simdrive" stack "$cd_writer" CD-R 50 >/dev/null
  "$simdrive" stack "$dvd_writer" DVD+R 50 >/dev/null
  # Simulated writing ten times faster than a real drive.
  "$simdrive" timescale 0.1 >/dev/null
fi

# A small folder to burn.
if [ ! -d "$demo/sample" ]; then
  mkdir -p "$demo/sample/docs"
  cp "$src/README.md" "$demo/sample/docs/README.md"
  printf 'Burnt by the Burnerd demo on %s.\n' "$(date)" > "$demo/sample/hello.txt"
fi
# -----------------------------------------------------------------------------

if [ "$(id -u)" -eq 0 ]; then
  chown -R "$user:$group" "$demo"
  chmod 755 "$demo"
fi

export CONFIGDIR=$demo/etc LOGDIR=$demo/log SPOOLDIR=$demo/spool EXPORTDIR=$demo/export \
  PROJECTSDIR=$demo/projects BINDIR=$demo/bin TOOLSDIR=$demo/tools HTTPDIR=$src/http \
  pidFile=$demo/Burnerd.pid BURNERD_RUNTIME_DIR=$demo/run
unset BurnerdConfig

echo "Burnerd demo in $demo, pages at http://localhost:$port/"
if [ $foreground -eq 1 ]; then
  exec "$build/src/Burnerd" --fg --stdout
fi
"$build/src/Burnerd" > "$demo/startup.txt" 2>&1
for _ in $(seq 1 100); do
  [ -s "$demo/Burnerd.pid" ] && break
  sleep 0.1
done
cat "$demo/startup.txt"
echo "Status page: http://localhost:$port/status.html"
echo "Burn the sample folder onto a virtual CD:"
echo "  $build/client/discloom --server localhost:$port burn --medium CD-R $demo/sample"
echo "See the disc:  BURNERD_SIMDIR=$demo/simdrives $simdrive list"
echo "Log: $demo/log/log   Stop: kill \$(cat $demo/Burnerd.pid)"
