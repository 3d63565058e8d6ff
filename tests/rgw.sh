#!/bin/sh
# Starts or stops the second S3 server of the tests: Ceph's RADOS Gateway
# (Debian's radosgw, ceph-mon and ceph-osd), on a one-node cluster on
# loopback whose one OSD keeps its objects in memory.
#   rgw.sh start STATE_DIR   starts the cluster, two gateways and the fault
#                            proxy in front of the first; writes
#                              STATE_DIR/port       the proxy (faults, log)
#                              STATE_DIR/vhost-port the first gateway, whose
#                                                   DNS name is s3.localhost:
#                                                   <bucket>.s3.localhost is
#                                                   the bucket
#                              STATE_DIR/path-port  the second gateway, with
#                                                   no DNS name: path-style only
#                              STATE_DIR/keys       "KEY SECRET" of the tests'
#                                                   user, then of a user who
#                                                   owns nothing
#   rgw.sh stop STATE_DIR    stops everything and removes its data
# RGW_MEMSTORE_BYTES sets how much the OSD may hold (4 GiB by default; the
# bench, which sends 1 GiB at a time, asks for more).
set -eu
[ -z "${RGW_TRACE:-}" ] || set -x
here="$(cd "$(dirname "$0")" && pwd)"
action="$1"
state="$2"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Runs a daemon in the foreground of a session of its own, so that `stop`
# finds it by its process id.
run() {
    name="$1"
    shift
    setsid "$@" >"$state/log/$name.out" 2>&1 </dev/null &
    echo $! >>"$state/pids"
}

wait_for() {
    what="$1"
    shift
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        if [ "$i" -gt 300 ]; then
            echo "$what did not start:" >&2
            tail -n 20 "$state"/log/* >&2
            exit 1
        fi
        sleep 0.1
    done
}

case "$action" in
start)
    "$0" stop "$state" >/dev/null 2>&1 || true
    mkdir -p "$state/run" "$state/log" "$state/mon/ceph-a" "$state/osd/ceph-0"
    mon_port="$(free_port)"
    vhost_port="$(free_port)"
    path_port="$(free_port)"
    proxy_port="$(free_port)"
    fsid="$(python3 -c 'import uuid; print(uuid.uuid4())')"
    conf="$state/ceph.conf"
    # No authentication inside the cluster (the S3 users still sign), one
    # copy of everything, and short Paxos rounds: the gateway creates its
    # pools one after the other, each waiting for a round.
    cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
# The OSD is put in the map here, before it starts: its own commands at
# start can reach the monitor before it knows the cluster, and are refused.
osd crush update on start = false
osd class update on start = false
osd objectstore = memstore
memstore device bytes = ${RGW_MEMSTORE_BYTES:-4294967296}
mon allow pool size one = true
mon warn on pool no redundancy = false
paxos propose interval = 0.01
run dir = $state/run
admin socket = $state/run/\$name.asok
pid file = $state/run/\$name.pid
log file = $state/log/\$name.log
mon data = $state/mon/\$cluster-\$id
osd data = $state/osd/\$cluster-\$id
keyring = $state/keyring
[client]
# Deleted objects leave the OSD's memory soon, not hours later.
rgw gc obj min wait = 5
rgw gc processor period = 5
rgw gc processor max time = 5
[client.rgw.vhost]
rgw frontends = beast endpoint=127.0.0.1:$vhost_port
rgw dns name = s3.localhost
[client.rgw.path]
rgw frontends = beast endpoint=127.0.0.1:$path_port
EOF
    ceph-authtool --create-keyring "$state/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
    monmaptool --create --addv a "[v1:127.0.0.1:$mon_port]" --fsid "$fsid" "$state/monmap" >/dev/null
    ceph-mon -c "$conf" --mkfs -i a --monmap "$state/monmap" >"$state/log/mkfs-mon.out" 2>&1
    run mon ceph-mon -f -c "$conf" -i a
    wait_for "ceph-mon" ceph -c "$conf" --connect-timeout 2 mon stat
    # The first commands of a client may be refused in the same way: tried
    # again until the monitor takes them.
    osd_id=""
    i=0
    until osd_id="$(ceph -c "$conf" osd create 2>/dev/null)"; do
        i=$((i + 1))
        [ "$i" -lt 50 ] || { echo "ceph-mon refuses commands" >&2; exit 1; }
        sleep 0.1
    done
    wait_for "ceph osd crush add" ceph -c "$conf" osd crush add "osd.$osd_id" 1 root=default
    ceph-osd -c "$conf" -i "$osd_id" --mkfs >"$state/log/mkfs-osd.out" 2>&1
    run osd ceph-osd -f -c "$conf" -i "$osd_id"
    # One gateway after the other: two that make the pools together wait
    # for each other for seconds.
    run rgw-vhost radosgw -f -c "$conf" -n client.rgw.vhost
    wait_for "radosgw" curl -sf -o /dev/null "http://127.0.0.1:$vhost_port/"
    run rgw-path radosgw -f -c "$conf" -n client.rgw.path
    wait_for "radosgw" curl -sf -o /dev/null "http://127.0.0.1:$path_port/"
    admin() { radosgw-admin -c "$conf" -n client.rgw.vhost "$@" >/dev/null 2>>"$state/log/admin.out"; }
    admin user create --uid kestrow --display-name "Kestrow tests" \
        --access-key KESTROWTESTKEY --secret KESTROWTESTSECRET
    admin user create --uid outsider --display-name "Owns nothing" \
        --access-key OUTSIDERKEY --secret OUTSIDERSECRET
    printf 'KESTROWTESTKEY KESTROWTESTSECRET\nOUTSIDERKEY OUTSIDERSECRET\n' >"$state/keys"
    run proxy node "$here/rgw-proxy.js" --port "$proxy_port" --upstream "127.0.0.1:$vhost_port" --keys "$state/keys"
    wait_for "rgw-proxy.js" curl -sf -o /dev/null "http://127.0.0.1:$proxy_port/"
    echo "$vhost_port" >"$state/vhost-port"
    echo "$path_port" >"$state/path-port"
    echo "$proxy_port" >"$state/port"
    echo "RADOS Gateway listening on 127.0.0.1:$vhost_port and 127.0.0.1:$path_port, faults on $proxy_port"
    ;;
stop)
    if [ -f "$state/pids" ]; then
        # The proxy and the gateways first, then the OSD, then the monitor,
        # each once the one before has ended (a zombie waiting for its reaper
        # has): a gateway whose OSD is gone waits for it before it ends.
        for pid in $(tac "$state/pids"); do
            kill -TERM "$pid" 2>/dev/null || true
            i=0
            while [ "$(ps -o stat= -p "$pid" | cut -c1)" != "" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" != "Z" ] &&
                [ "$i" -lt 50 ]; do
                i=$((i + 1))
                sleep 0.05
            done
            kill -KILL "$pid" 2>/dev/null || true
        done
    fi
    rm -rf "$state/pids" "$state/port" "$state/vhost-port" "$state/path-port" "$state/keys" "$state/run" "$state/mon" \
        "$state/osd" "$state/monmap" "$state/keyring"
    ;;
*)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
