#!/bin/bash
# The link rows: kestrow-cli between two computers (homes of their own)
# through a link of the test support (tests/support/link_proxy.py: a round
# trip per connection, a rate per direction), in front of s3rver or the
# RADOS Gateway, over plain HTTP (requests and connections counted by the
# link's log) or HTTPS (stunnel in front of the server). Beside them, the
# AWS CLI and rclone from Debian for the same transfers, and each row's
# floor: the round trips the protocol needs plus bytes / rate.
#
#   bench/link_bench.sh BUILD_DIR [--server s3rver|rgw] [--tls] [--rtt-ms 60]
#                       [--up-mbit 50] [--down-mbit 200] [--rounds 2]
#                       [--rows small,receive,folder,large,now] [--peers]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
build="$(cd "$1" && pwd)"
shift
server=s3rver tls=0 rtt=60 up=50 down=200 rounds=2 rows=small,receive,folder,large,now peers=0
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server="$2"; shift 2 ;;
    --tls) tls=1; shift ;;
    --rtt-ms) rtt="$2"; shift 2 ;;
    --up-mbit) up="$2"; shift 2 ;;
    --down-mbit) down="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --peers) peers=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
cli="$build/kestrow-cli"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrow-link-bench.XXXXXX")"
state="$work/server"
mkdir -p "$state"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    if [ "$server" = rgw ]; then "$source_dir/tests/rgw.sh" stop "$state" >/dev/null 2>&1 || true
    else "$source_dir/tests/s3rver.sh" stop "$state" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

bucket=kestrow-test
if [ "$server" = rgw ]; then
    RGW_MEMSTORE_BYTES=4294967296 "$source_dir/tests/rgw.sh" start "$state" >/dev/null
    server_port="$(cat "$state/vhost-port")"
    read -r access secret < "$state/keys"
    bucket=kestrow-link
    curl -sf -o /dev/null -X PUT --aws-sigv4 aws:amz:us-east-1:s3 -u "$access:$secret" \
        -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "http://$bucket.s3.localhost:$server_port/"
else
    "$source_dir/tests/s3rver.sh" start "$state" >/dev/null
    server_port="$(cat "$state/port")"
    access=S3RVER secret=S3RVER
fi

scheme=http
front_port="$server_port"
trust=()
bench_ca=
# The peers trust the bench's authority alone when there is one.
unset AWS_CA_BUNDLE
if [ "$tls" = 1 ]; then
    tlsdir="$work/tls"
    mkdir -p "$tlsdir"
    (cd "$tlsdir" &&
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem 2>/dev/null &&
        openssl req -newkey rsa:2048 -nodes -subj /CN=s3.localhost -keyout server.key -out server.csr 2>/dev/null &&
        printf 'subjectAltName=DNS:s3.localhost,DNS:*.s3.localhost,IP:127.0.0.1\n' > san.ext &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
            -out server.pem 2>/dev/null &&
        cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem)
    front_port="$(free_port)"
    printf 'foreground = yes\npid =\n[s3]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\ncert = %s\nkey = %s\n' \
        "$front_port" "$server_port" "$tlsdir/server.pem" "$tlsdir/server.key" > "$tlsdir/stunnel.conf"
    setsid stunnel "$tlsdir/stunnel.conf" > "$tlsdir/log" 2>&1 < /dev/null &
    pids+=($!)
    scheme=https
    # Kestrow trusts the system's bundle: a mount namespace of its own gives
    # it one with the bench's authority.
    trust=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$tlsdir/bundle.pem")
    bench_ca="$tlsdir/ca.pem"
fi

link_port="$(free_port)"
log="$work/link.log"
setsid python3 "$source_dir/tests/support/link_proxy.py" --listen "$link_port" --upstream "127.0.0.1:$front_port" \
    --rtt-ms "$rtt" --up-mbit "$up" --down-mbit "$down" --log "$log" < /dev/null > "$work/link.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null ${tls:+-k} "$scheme://s3.localhost:$link_port/" 2>/dev/null && break
    sleep 0.1
done
host=s3.localhost
[ "$server" = s3rver ] && host=localhost
endpoint="$scheme://$host:$link_port"

computer() { # NAME: a computer with a home of its own
    local home="$work/home-$1"
    mkdir -p "$home/Downloads"
    printf '%s' "$secret" | env HOME="$home" COMPUTERNAME="$1" XDG_CONFIG_HOME= XDG_STATE_HOME= XDG_CACHE_HOME= \
        "$cli" config --endpoint "$endpoint" --bucket "$bucket" --access-key "$access" --secret-key-stdin > /dev/null
}
as() { # NAME COMMAND...: kestrow-cli as that computer
    local name="$1"
    shift
    env HOME="$work/home-$name" COMPUTERNAME="$name" XDG_CONFIG_HOME= XDG_STATE_HOME= XDG_CACHE_HOME= \
        "${trust[@]}" "$cli" "$@"
}
now() { date +%s.%N; }
mark() { wc -l < "$log"; }
# Requests and connections of the log since line $1.
counts() { tail -n +"$(($1 + 1))" "$log" | awk '$1=="req"{r++} $1=="conn"{c++} END{printf "%d requests on %d connections", r, c}'; }
requests_of() { tail -n +"$(($1 + 1))" "$log" | awk '$1=="req"{print "    " $4 " " $5}'; }
median() { sort -g | awk '{v[NR]=$1} END{if (NR%2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

computer ALPHA
computer BRAVO
# Both registered before the rows: a first start is no row.
as ALPHA status > /dev/null
as BRAVO status > /dev/null

data="$work/data"
mkdir -p "$data/folder"
head -c 150000 /dev/urandom > "$data/small.bin"
python3 - "$data/folder" <<'PY'
import os, random, sys
random.seed(7)
for i in range(2000):
    d = os.path.join(sys.argv[1], "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 8192)))
PY
head -c 100000000 /dev/urandom > "$data/large.bin"

rtt_s="$(awk -v r="$rtt" 'BEGIN{print r/1000}')"
floor() { # ROUND_TRIPS BYTES_UP BYTES_DOWN
    awk -v n="$1" -v u="$2" -v d="$3" -v r="$rtt_s" -v U="$up" -v D="$down" \
        'BEGIN{printf "%.2f", n*r + u*8/(U*1e6) + d*8/(D*1e6)}'
}
row() { # TITLE SECONDS FLOOR COUNTS
    printf '%-44s %8s s   floor %6s s   %s\n' "$1" "$2" "$3" "$4"
}

echo "link: ${rtt} ms, ${up}/${down} Mbit/s, $scheme, $server; kestrow-cli $("$cli" --version 2>/dev/null | head -1)"
IFS=, read -r -a wanted <<< "$rows"
want() { for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done; return 1; }

timed() { # VAR COMMAND...: seconds of the command
    local start end
    start="$(now)"
    "$@" > /dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
    end="$(now)"
    awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f\n", b-a}'
}

one_send_receive() { # FILE LABEL ROUNDTRIPS_SEND ROUNDTRIPS_RECV
    local file="$1" label="$2" size sends=() recvs=() m1 m2 c1 c2 list1 list2
    size="$(du -sb "$file" | cut -f1)"
    for i in $(seq "$rounds"); do
        m1="$(mark)"
        sends+=("$(timed as ALPHA send --to BRAVO "$file")")
        c1="$(counts "$m1")"
        list1="$(requests_of "$m1")"
        m2="$(mark)"
        rm -rf "$work/home-BRAVO/Downloads"/*
        recvs+=("$(timed as BRAVO receive --once)")
        c2="$(counts "$m2")"
        list2="$(requests_of "$m2")"
    done
    row "$label sent (kestrow-cli send)" "$(printf '%s\n' "${sends[@]}" | median)" "$(floor "$3" "$size" 0)" "$c1"
    [ -n "${VERBOSE:-}" ] && echo "$list1"
    row "$label received (receive --once)" "$(printf '%s\n' "${recvs[@]}" | median)" "$(floor "$4" 0 "$size")" "$c2"
    [ -n "${VERBOSE:-}" ] && echo "$list2"
    return 0
}

# Round trips the protocol needs (docs/protocol.md, "Round trips"): a send
# of one part is a connection (1, one more with TLS), the registry and the
# manifest together, the archive's PUT, the manifest's PUT; of several parts,
# the upload's start and its completion too. A receive is a connection, the
# registry, the doorbell and the manifest together, the archive, the
# manifest's check, the two DELETEs.
tls_rt=0
[ "$tls" = 1 ] && tls_rt=1
if want small; then one_send_receive "$data/small.bin" "one 150 KB file" $((4 + tls_rt)) $((6 + tls_rt)); fi
if want folder; then one_send_receive "$data/folder" "a folder of 2,000 files of 1-8 KB" $((4 + tls_rt)) $((6 + tls_rt)); fi
if want large; then one_send_receive "$data/large.bin" "one 100 MB file" $((6 + tls_rt)) $((6 + tls_rt)); fi

if want now; then
    # "Receive now": the other computer's user asks for what was just sent
    # (the information box's "Receive now", or `kestrow-cli receive --once`)
    # as the send ends; from the sender's exit to the file in place.
    # Its floor: a connection, the reads together, the archive.
    times=()
    for i in $(seq "$rounds"); do
        rm -rf "$work/home-BRAVO/Downloads"/*
        name="now-$i.bin"
        head -c 150000 /dev/urandom > "$data/$name"
        as ALPHA send --to BRAVO "$data/$name" > /dev/null
        sent="$(now)"
        m2="$(mark)"
        as BRAVO receive --once > "$work/now.out" 2>&1 &
        receiver=$!
        until [ -f "$work/home-BRAVO/Downloads/$name" ] || ! kill -0 "$receiver" 2>/dev/null; do sleep 0.005; done
        placed="$(now)"
        wait "$receiver" || true
        [ -f "$work/home-BRAVO/Downloads/$name" ] || { cat "$work/now.out" >&2; exit 1; }
        times+=("$(awk -v a="$sent" -v b="$placed" 'BEGIN{printf "%.2f\n", b-a}')")
    done
    row "\"Receive now\" (send's exit to file in place)" "$(printf '%s\n' "${times[@]}" | median)" \
        "$(floor "$((3 + tls_rt))" 0 150000)" "$(counts "$m2")"
    [ -n "${VERBOSE:-}" ] && requests_of "$m2"
fi

if [ "$peers" = 1 ]; then
    export AWS_ACCESS_KEY_ID="$access" AWS_SECRET_ACCESS_KEY="$secret" AWS_DEFAULT_REGION=us-east-1
    # The peers resolve no *.localhost name: they go to the address, path-style.
    peer_endpoint="$scheme://127.0.0.1:$link_port"
    aws_s3() { AWS_CA_BUNDLE="$bench_ca" /usr/bin/aws --endpoint-url "$peer_endpoint" s3 "$@"; }
    rconf="$work/rclone.conf"
    printf '[b]\ntype = s3\nprovider = Other\naccess_key_id = %s\nsecret_access_key = %s\nendpoint = %s\nregion = us-east-1\n' \
        "$access" "$secret" "$peer_endpoint" > "$rconf"
    printf 'force_path_style = true\n' >> "$rconf"
    rcl() { rclone --config "$rconf" ${bench_ca:+--ca-cert "$bench_ca"} "$@"; }
    peer_rows() { # FILE_OR_DIR LABEL
        local aws_up=() aws_down=() rc_up=() rc_down=() curl_up=() rec="$work/peer-down"
        for i in $(seq "$rounds"); do
            rm -rf "$rec"; mkdir -p "$rec"
            if [ -d "$1" ]; then
                aws_up+=("$(timed aws_s3 cp --recursive --quiet "$1" "s3://$bucket/peer/aws")")
                aws_down+=("$(timed aws_s3 cp --recursive --quiet "s3://$bucket/peer/aws" "$rec/aws")")
                rc_up+=("$(timed rcl copy "$1" "b:$bucket/peer/rc")")
                rc_down+=("$(timed rcl copy "b:$bucket/peer/rc" "$rec/rc")")
            else
                aws_up+=("$(timed aws_s3 cp --quiet "$1" "s3://$bucket/peer/aws.bin")")
                aws_down+=("$(timed aws_s3 cp --quiet "s3://$bucket/peer/aws.bin" "$rec/aws.bin")")
                rc_up+=("$(timed rcl copyto "$1" "b:$bucket/peer/rc.bin")")
                rc_down+=("$(timed rcl copyto "b:$bucket/peer/rc.bin" "$rec/rc.bin")")
                curl_up+=("$(timed curl -sf -o /dev/null ${bench_ca:+--cacert "$bench_ca"} -X PUT \
                    --aws-sigv4 aws:amz:us-east-1:s3 -u "$access:$secret" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
                    -T "$1" "$peer_endpoint/$bucket/peer/curl.bin")")
            fi
            aws_s3 rm --recursive --quiet "s3://$bucket/peer" > /dev/null 2>&1 || true
        done
        printf '  %-42s aws s3 %6s / %6s s   rclone %6s / %6s s' "$2 (up / down)" \
            "$(printf '%s\n' "${aws_up[@]}" | median)" "$(printf '%s\n' "${aws_down[@]}" | median)" \
            "$(printf '%s\n' "${rc_up[@]}" | median)" "$(printf '%s\n' "${rc_down[@]}" | median)"
        [ ${#curl_up[@]} -gt 0 ] && printf '   one curl PUT %6s s' "$(printf '%s\n' "${curl_up[@]}" | median)"
        printf '\n'
    }
    echo "peers:"
    want small && peer_rows "$data/small.bin" "one 150 KB file"
    want folder && peer_rows "$data/folder" "a folder of 2,000 files"
    want large && peer_rows "$data/large.bin" "one 100 MB file"
fi
