#!/usr/bin/env bash
# The central room's broker as deploy/mosquitto ships it (moved only to a free loopback port
# and a folder of this run, with its CA, certificate and users made by prepare-broker), tried
# with the real Mosquitto clients: TLS with the broker's certificate checked, no anonymous or
# plain access, and the access list that keeps each station to its own topics.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/demo/yard.sh"
command -v mosquitto_pub >/dev/null || { echo "mosquitto_pub is missing (Debian mosquitto-clients)"; exit 1; }

YARD_HOME=$(mktemp -d /tmp/lanecam-broker-test-XXXXXX)
subscribers=()
finish() {
    local pid
    # Each subscriber runs as the child of a subshell (the client's function in the background);
    # the client itself would otherwise outlive the test, trying the broker again for ever.
    for pid in "${subscribers[@]}"; do
        pkill -P "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    yard_stop
    rm -rf "$YARD_HOME"
}
trap finish EXIT
work=$YARD_HOME/yard
failures=0
check() { # check WHAT [!] COMMAND...: COMMAND must succeed (with !: fail)
    local what=$1 want=0 rc
    shift
    [ "$1" = '!' ] && { want=1; shift; }
    "$@"
    rc=$?
    if (((rc != 0) == want)); then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

yard_start_broker plant1.wb1 plant1.wb2 operator.zhang operator.li || exit 1
ca=$YARD_BROKER_DIR/ca.crt
tls=(-h 127.0.0.1 -p "$YARD_BROKER_PORT" --cafile "$ca")

check "the broker listens on its one TLS port only" \
    test "$(grep -c 'Opening .* listen socket on port' "$YARD_HOME/yard/mosquitto.log")" = 1

# ---- the connection ------------------------------------------------------------------------
# A refused connection shows as a failed publish of QoS 1 (that needs the broker's answer).
publish() { # publish USER|- ARGS...: USER's options file, or only the ARGS (-)
    local user=$1 client=()
    shift
    [ "$user" = - ] || client=(yard_broker_client "$user")
    "${client[@]}" timeout 10 mosquitto_pub "$@" -q 1 -t lanecam/plant1/wb1/online -m probe 2>>"$work/clients.log"
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=another \
    -keyout "$work/other-ca.key" -out "$work/other-ca.crt" 2>/dev/null
check "a station with the CA and its password connects over TLS" publish plant1.wb1
check "a CA other than the broker's refuses the broker" \
    ! publish plant1.wb1 --cafile "$work/other-ca.crt"
# The options file would bring the CA: these clients have their options on the command line.
check "plain MQTT on the port is refused" \
    ! publish - -h 127.0.0.1 -p "$YARD_BROKER_PORT" -u plant1.wb1 -P "$(yard_broker_password plant1.wb1)"
check "anonymous access is refused" ! publish - "${tls[@]}"
check "a wrong password is refused" ! publish - "${tls[@]}" -u plant1.wb1 -P not-the-password
check "a user not made for this broker is refused" ! publish - "${tls[@]}" -u plant9.wb9 -P whatever

# ---- the access list -----------------------------------------------------------------------
# Two subscribers for the whole run: operator zhang on everything, station wb1 on everything too
# (the access list decides what reaches it). Station wb2 and operator li publish. A publish of
# QoS 1 is routed before the broker acknowledges it, so once the closing marker (published
# last) has reached a subscriber, everything published before it has reached it or never will.
subscribe() { # subscribe USER FILE PATTERN...
    local user=$1 file=$2
    shift 2
    local topics=() pattern
    for pattern; do topics+=(-t "$pattern"); done
    yard_broker_client "$user" mosquitto_sub -i "$user" -q 1 -F '%t %p' "${topics[@]}" >"$file" 2>>"$work/clients.log" &
    subscribers+=($!)
}
subscribe operator.zhang "$work/operator.txt" 'lanecam/#'
subscribe plant1.wb1 "$work/wb1.txt" 'lanecam/#' lanecam/plant1/wb2/cmd 'lanecam/+/+/cmd'

send() { # send USER TOPIC PAYLOAD [options]
    local user=$1 topic=$2 payload=$3
    shift 3
    yard_broker_client "$user" timeout 10 mosquitto_pub -q 1 -t "$topic" -m "$payload" "$@" 2>>"$work/clients.log"
}
# Both subscribers are in place once a command for wb1 reaches both.
ready=0
for ((i = 0; i < 50; i++)); do
    send operator.li lanecam/plant1/wb1/cmd "ready-$i"
    grep -q "ready-$i" "$work/operator.txt" && grep -q "ready-$i" "$work/wb1.txt" && { ready=1; break; }
    sleep 0.1
done
((ready)) || { echo "FAILED: the subscribers never got a message"; cat "$work/clients.log"; exit 1; }

# Station wb2's own topics, all of them, under the client id of wb1: the broker gives each
# connection its user name as its id, so wb1's session must stay untouched.
for topic in online lane/arrival/state lane/leave/state events evidence/42 cmd/result; do
    send plant1.wb2 "lanecam/plant1/wb2/$topic" "wb2 own $topic" -i plant1.wb1
done
# Station wb2 as wb1, and commands that only operators may give.
for topic in online lane/arrival/state events evidence/7 cmd/result cmd; do
    send plant1.wb2 "lanecam/plant1/wb1/$topic" "wb2 as wb1 $topic" -r
done
send plant1.wb2 lanecam/plant1/wb2/cmd "wb2 commands itself"
send plant1.wb2 lanecam/plant1/wb3/cmd "wb2 commands wb3"
# Operator li: commands for both stations; nothing else.
send operator.li lanecam/plant1/wb1/cmd "li commands wb1"
send operator.li lanecam/plant1/wb2/cmd "li commands wb2"
send operator.li lanecam/plant1/wb1/events "li writes wb1 events"
send operator.li lanecam/plant1/wb1/lane/arrival/state "li writes wb1 state" -r
send operator.li lanecam/plant1/wb1/cmd end
for ((i = 0; i < 100; i++)); do
    grep -qx 'lanecam/plant1/wb1/cmd end' "$work/operator.txt" && grep -qx 'lanecam/plant1/wb1/cmd end' "$work/wb1.txt" && break
    sleep 0.1
done

heard() { grep -qxF -- "$2" "$work/$1.txt"; }
for topic in online lane/arrival/state lane/leave/state events evidence/42 cmd/result; do
    check "an operator reads station wb2's $topic" heard operator "lanecam/plant1/wb2/$topic wb2 own $topic"
done
check "an operator publishes commands for stations" heard operator "lanecam/plant1/wb2/cmd li commands wb2"
check "a station reads the commands for itself" heard wb1 "lanecam/plant1/wb1/cmd li commands wb1"
check "no station reads another's commands" ! grep -q 'commands wb2\|commands wb3\|commands itself' "$work/wb1.txt"
check "a station reads nothing but its commands" \
    test "$(grep -cv '^lanecam/plant1/wb1/cmd ' "$work/wb1.txt")" = 0
check "a station cannot publish as another station" ! grep -q 'wb2 as wb1' "$work/operator.txt" "$work/wb1.txt"
check "a station cannot command itself or another" ! grep -q 'wb2 commands' "$work/operator.txt" "$work/wb1.txt"
check "an operator cannot publish a station's events or state" ! grep -q 'li writes' "$work/operator.txt"
check "a station's client id cannot throw another station off" \
    ! grep -q 'already connected, closing old connection' "$YARD_HOME/yard/mosquitto.log"
# What the broker kept: no spoofed retained state or online flag of wb1.
retained=$(yard_broker_client operator.li timeout 5 mosquitto_sub -t 'lanecam/plant1/wb1/#' -F '%t %p' --retained-only -W 1 2>/dev/null)
check "nothing forged was retained" test -z "$retained"

# ---- users added and dropped -----------------------------------------------------------------
# prepare-broker again with wb2 dropped and a station of another site added, then the broker
# reloaded as systemctl reload does: the CA, the broker's certificate and the passwords kept
# stay, so the stations keep their settings.
prepare=${YARD_BROKER_CONFIG:-$repo/deploy/mosquitto}/prepare-broker
kept=$(cat "$YARD_BROKER_DIR/ca.crt" "$YARD_BROKER_DIR/server.crt" "$YARD_BROKER_DIR/users/plant1.wb1" | md5sum)
check "a name that is no user is refused" \
    ! "$prepare" --dir "$YARD_BROKER_DIR" plant1.wb1 'plant1/wb1.x' 2>>"$work/clients.log"
"$prepare" --dir "$YARD_BROKER_DIR" plant1.wb1 plant2.wb1 operator.zhang operator.li >>"$work/clients.log" 2>&1 ||
    check "prepare-broker runs again" false
check "the CA, the broker's certificate and a kept password stay" \
    test "$(cat "$YARD_BROKER_DIR/ca.crt" "$YARD_BROKER_DIR/server.crt" "$YARD_BROKER_DIR/users/plant1.wb1" | md5sum)" = "$kept"
kill -HUP "${YARD_PIDS[0]}"
for ((i = 0; i < 50; i++)); do
    grep -q 'Reloading config' "$YARD_HOME/yard/mosquitto.log" && break
    sleep 0.1
done
sleep 0.2
check "a kept station still connects" publish plant1.wb1
check "a dropped station is refused" ! publish - "${tls[@]}" -u plant1.wb2 -P "$(yard_broker_password plant1.wb2)"
subscribe operator.zhang "$work/operator2.txt" 'lanecam/plant2/#'
for ((i = 0; i < 50; i++)); do
    send plant2.wb1 lanecam/plant2/wb1/online "plant2 wb1 $i"
    grep -q "plant2 wb1 $i" "$work/operator2.txt" && break
    sleep 0.1
done
check "an added station publishes under its own site" grep -q '^lanecam/plant2/wb1/online plant2 wb1' "$work/operator2.txt"

if ((failures)); then
    echo "--- operator heard:"; cat "$work/operator.txt"
    echo "--- wb1 heard:"; cat "$work/wb1.txt"
    echo "--- clients:"; cat "$work/clients.log"
    echo "--- broker:"; cat "$YARD_HOME/yard/mosquitto.log"
    exit 1
fi
echo "every check passed"
