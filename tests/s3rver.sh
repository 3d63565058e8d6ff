#!/bin/sh
# Starts or stops the loopback S3 server that the storage tests talk to.
#   s3rver.sh start STATE_DIR   picks a free port, starts s3rver with the test
#                               buckets, writes STATE_DIR/port and STATE_DIR/pid
#   s3rver.sh stop STATE_DIR    stops it and removes its data
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
action="$1"
state="$2"

case "$action" in
start)
    "$0" stop "$state" >/dev/null 2>&1 || true
    mkdir -p "$state/data"
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
    # setsid: the server outlives this script, and `stop` ends its whole group.
    # s3rver-start.js runs s3rver with read-after-write consistency (see there).
    setsid node "$here/s3rver-start.js" --directory "$state/data" --address 127.0.0.1 \
        --port "$port" --service-endpoint localhost --silent \
        --configure-bucket kestrow-test --configure-bucket kestrow-other \
        >"$state/log" 2>&1 </dev/null &
    echo $! >"$state/pid"
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
        i=$((i + 1))
        if [ "$i" -gt 100 ]; then
            echo "s3rver did not start:" >&2
            cat "$state/log" >&2
            exit 1
        fi
        sleep 0.1
    done
    echo "$port" >"$state/port"
    echo "s3rver listening on 127.0.0.1:$port"
    ;;
stop)
    if [ -f "$state/pid" ]; then
        pid="$(cat "$state/pid")"
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
        rm -f "$state/pid" "$state/port"
    fi
    rm -rf "$state/data"
    ;;
*)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
