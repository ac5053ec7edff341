#!/usr/bin/env bash
# End-to-end road of vehicles through the real programs: the yard simulator, the Monitor
# (which starts the arrival instance and the scale service process) and the leave
# instance, headless, with tickets spooled to a private CUPS PDF queue when one can be had.
#
#   yard_road.sh CASE BIN_FOLDER [ALARM_OPERATOR]
#
# CASE: bulk_sales, purchase, no_order, backend_recovers, scale_away, announced_once,
#       backend_slow, clock_jumps, disk_full (faults of the station's own machine),
#       cheats (the station's checks against cheating trucks, the operator deciding at the
#       Monitor's alarm list through ALARM_OPERATOR, by default tests/bin/alarm_operator of the build),
#       central_room (two trucks with the central room's console, a barrier opened from it).
# Exit 0 passed, 1 failed, 77 skipped. Bounded in time; takes down everything it started.
set -uo pipefail

case_name=${1:?case}
YARD_BIN=${2:?folder of the built programs}
ALARM_OPERATOR=${3:-$YARD_BIN/../tests/bin/alarm_operator}
source "$(dirname "$0")/../../demo/yard.sh"

# The yard's addresses are picked free per run (start_yard), so a demo or any other program
# on the default ports does not get in the way.
YARD_DECISION_SECONDS=4
YARD_SIM_ARGS=(--quiet --noise-kg 10 --cross-ms 1500 --loading-ms 1000 --headway-ms 500)
YARD_QUEUE=lanecam-e2e
YARD_REMOVE_PRINTED=1
YARD_HOME=$(mktemp -d /tmp/lanecam-e2e-XXXXXX)
export QT_QPA_PLATFORM=offscreen
TIME_LIMIT=${YARD_TIME_LIMIT:-420}

failures=0
finish() {
    local rc=$?
    trap - EXIT INT TERM
    [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
    if ((rc != 0 && rc != 77)); then
        yard_log "--- end of the yard transcript ---"
        tail -n 60 "$YARD_HOME/yard/transcript.jsonl" 2>/dev/null | jq -r '"\(.time) \(.lane) \(.device) \(.kind) \(.text)"' >&2
        for f in "$YARD_HOME"/Log/*.out "$YARD_HOME"/yard/sim.log "$YARD_HOME"/yard/operator.out "$YARD_HOME"/yard/mosquitto.log "$YARD_HOME"/Log/vantoComm_*.txt; do
            [ -s "$f" ] && { yard_log "--- $f ---"; tail -n 20 "$f" >&2; }
        done
        for f in "$YARD_HOME"/Log/*Log_*.txt; do
            [ -s "$f" ] && { yard_log "--- $f ---"; tail -n 20 "$f" | iconv -f GBK -t UTF-8 -c >&2; }
        done
        yard_log "--- processes ---"
        ps -eo pid,ppid,etime,args | grep -E "lanecam|vantoComm" | grep -v grep >&2
    fi
    yard_stop
    [ -n "${DISK_MOUNT:-}" ] && umount -l "$DISK_MOUNT"
    [ -n "${YARD_KEEP_FOLDER:-}" ] && yard_log "station folder kept: $YARD_HOME" || rm -rf "$YARD_HOME"
    exit "$rc"
}
trap finish EXIT
trap 'exit 1' INT TERM
# A case that hangs anyway is ended from outside, still through finish.
(
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$TIME_LIMIT" &
    nap=$!
    wait "$nap" && yard_log "time limit of ${TIME_LIMIT}s reached" && kill -TERM $$
) 2>/dev/null &
watchdog=$!

check() {
    local what=$1
    shift
    if "$@"; then
        yard_log "ok: $what"
    else
        yard_log "NOT OK: $what"
        failures=$((failures + 1))
    fi
}
equals() { [ "$1" = "$2" ] || { yard_log "  expected '$2', got '$1'"; return 1; }; }
contains() { [[ $1 == *"$2"* ]] || { yard_log "  '$2' not in: ${1:0:400}"; return 1; }; }

# The yard and the station, up and watching both cameras.
start_yard() {
    local need_cups=$1
    if ! yard_start_cups; then
        if [ "$need_cups" = yes ]; then
            yard_log "SKIP: tickets need a CUPS queue"
            exit 77
        fi
        YARD_PRINTER=
    fi
    local attempt
    for attempt in 1 2 3; do
        yard_pick_addresses || exit 1
        yard_prepare || exit 1
        yard_start_sim && break
        # Another program took a picked port in the meantime.
        ((attempt < 3)) || exit 1
        yard_stop_processes
        yard_log "trying other addresses"
    done
    yard_start_station
    yard_wait_arrival_instance 60 || exit 1
    yard_wait_scale_process 30 || exit 1
    yard_wait_cameras 60 || exit 1
}

add_truck() { yard_admin POST /admin/trucks "$1" >/dev/null || { yard_fail "could not add truck $1"; exit 1; }; }

saw_event() { yard_wait_event 1 "$@" >/dev/null; }

truck_of() { jq -c --arg p "$2" '.trucks[] | select(.plate == $p)' <<<"$1"; }

order_of() { yard_admin GET "/admin/orders?carNumber=$(yard_urlencode "$1")" | jq -c '.orders[0]'; }

# Decimal text as the tickets show weights ("0.####", no trailing zeros).
shown() { awk -v v="$1" 'BEGIN { s = sprintf("%.4f", v); sub(/0+$/, "", s); sub(/\.$/, "", s); print s }'; }

# The queue has printed each spooled ticket: the job is done and, on a cups-pdf queue,
# its PDF is written.
wait_printed() {
    local document deadline=$((SECONDS + 60))
    for document in "$@"; do
        [ -n "$document" ] || return 1
        until yard_job_completed "$document" && { [ -z "$YARD_PDF_FOLDER" ] || [ -n "$(yard_printed_file "$document")" ]; }; do
            ((SECONDS < deadline)) || { yard_log "  nothing printed for $document"; return 1; }
            sleep 0.5
        done
    done
}

qr_of() {
    local pdf=$1 png
    png=$(mktemp -d "$YARD_HOME/qr-XXXXXX")
    pdftoppm -r 200 -png "$pdf" "$png/page" && zbarimg --quiet --raw "$png"/page*.png 2>/dev/null
}

# ---- cases -------------------------------------------------------------------------------

case_bulk_sales() {
    start_yard yes
    local plate=闽D12345
    add_truck '{"role": "bulk"}'
    local summary truck order
    summary=$(yard_wait_trucks 300) || yard_log "the truck did not finish in time"
    truck=$(truck_of "$summary" "$plate")
    order=$(order_of "$plate")
    check "the truck drove through both lanes" equals "$(jq -r '.outcome' <<<"$truck")" left
    check "the order is settled" equals "$(jq -r '.statusCode' <<<"$order")" 5
    local arrive leave net
    arrive=$(shown "$(jq -r '.arriveWeighAmount' <<<"$order")")
    leave=$(shown "$(jq -r '.leaveWeighAmount' <<<"$order")")
    net=$(shown "$(jq -r '.realQuantity' <<<"$order")")
    check "net weight is leave minus arrival" equals "$net" "$(shown "$(awk -v a="$arrive" -v b="$leave" 'BEGIN { print b - a }')")"

    local loading outbound
    loading=$(yard_wait_tickets 1 90 "$plate" 装货单 | head -1)
    outbound=$(yard_wait_tickets 1 90 "$plate" 销售出库单 | head -1)
    check "a loading ticket was spooled" test -n "$loading"
    check "an outbound ticket was spooled" test -n "$outbound"
    check "the queue printed both tickets" wait_printed "$loading" "$outbound"
    if [ -n "$outbound" ]; then
        local text
        text=$(pdftotext -layout "$outbound" -)
        check "outbound ticket shows the arrival weight" contains "$text" "$arrive"
        check "outbound ticket shows the leave weight" contains "$text" "$leave"
        check "outbound ticket shows the net weight" contains "$text" "$net"
        check "outbound ticket shows the leave number" contains "$text" "$(jq -r '.leaveNo' <<<"$order")"
        check "outbound ticket shows the leave time" contains "$text" "$(jq -r '.leaveTime[0:16]' <<<"$order")"
    fi
    if [ -n "$loading" ]; then
        local qr arrive_no
        qr=$(qr_of "$loading")
        arrive_no=$(jq -r '.arriveNo' <<<"$order")
        check "the loading ticket's QR code decodes" test -n "$qr"
        # The seed's bulk order is for 32 t.
        check "the QR code starts with the arrival number, plate and quantity" contains "$qr" "$arrive_no,$plate,32,"
        check "the QR code names the bulk container" contains "$qr" ",罐式容器,"
    fi
}

case_purchase() {
    start_yard yes
    local plate=闽D34567
    add_truck '{"role": "purchase"}'
    local summary order
    summary=$(yard_wait_trucks 300) || yard_log "the truck did not finish in time"
    order=$(order_of "$plate")
    check "the truck drove through both lanes" equals "$(jq -r '.outcome' <<<"$(truck_of "$summary" "$plate")")" left
    check "the order is settled" equals "$(jq -r '.statusCode' <<<"$order")" 5
    # A purchase truck comes loaded: the first weight is the heavier one.
    check "arrival weight above leave weight" awk -v a="$(jq -r '.arriveWeighAmount' <<<"$order")" \
        -v b="$(jq -r '.leaveWeighAmount' <<<"$order")" 'BEGIN { exit !(a > b) }'
    # The receipt names the order and the supplier, not the vehicle.
    local receipt number
    number=$(jq -r '.orderNumber' <<<"$order")
    receipt=$(yard_wait_tickets 1 90 采购收货单 "$number" | head -1)
    check "a receipt naming the order was spooled" test -n "$receipt"
    check "the queue printed the receipt" wait_printed "$receipt"
    [ -n "$receipt" ] && check "the receipt names the supplier" \
        contains "$(pdftotext -layout "$receipt" -)" "$(jq -r '.orderUserName' <<<"$order")"
    check "no loading ticket for a purchase" equals "$(yard_tickets 装货单 | wc -l)" 0
}

case_no_order() {
    start_yard no
    local plate=闽D99999
    add_truck '{"role": "noorder"}'
    local summary truck cameras
    summary=$(yard_wait_trucks 120) || yard_log "the truck did not give up in time"
    truck=$(truck_of "$summary" "$plate")
    cameras=$(yard_admin GET /admin/cameras)
    check "the truck was refused" equals "$(jq -r '.outcome' <<<"$truck")" refused
    check "the entry barrier stayed shut" equals "$(jq '.arrival.gates' <<<"$cameras")" 0
    check "the exit barrier stayed shut" equals "$(jq '.leave.gates' <<<"$cameras")" 0
    check "the driver was told on the display" test -n "$(jq -r '.refusalText' <<<"$truck")"
    check "the backend refused the plate as unknown" saw_event arrival backend call "arrive $plate → 111"
}

case_backend_recovers() {
    start_yard no
    local plate=闽D12345
    yard_admin POST /admin/faults '{"operation": "arrive", "kind": "http500", "count": 3}' >/dev/null ||
        { yard_fail "could not queue the faults"; exit 1; }
    add_truck '{"role": "bulk"}'
    local summary
    summary=$(yard_wait_trucks 300) || yard_log "the truck did not finish in time"
    check "every queued failure was served" equals "$(yard_admin GET /admin/faults | jq '.faults | length')" 0
    check "three failed arrivals were seen" equals \
        "$(yard_admin GET /admin/transcript | jq '[.events[] | select(.device == "backend" and .kind == "fault")] | length')" 3
    # One try and three repeats are within the budget: the driver never hears of it.
    check "no service interruption was shown" equals \
        "$(yard_admin GET /admin/transcript | jq '[.events[] | select(.kind == "display" and (.text | contains("服务中断")))] | length')" 0
    check "the truck drove through both lanes" equals "$(jq -r '.outcome' <<<"$(truck_of "$summary" "$plate")")" left
    check "the order is settled" equals "$(yard_order_status "$plate")" 5
}

case_scale_away() {
    start_yard no
    local plate=闽D12345 gate outage_from
    add_truck '{"role": "bulk"}'
    gate=$(yard_wait_event 90 arrival '' gate '') || { yard_fail "the entry barrier never opened"; exit 1; }
    # Away once the truck stands still on the scale, past curtain 1: the lane then only waits for a weight.
    yard_wait_event 60 arrival "truck $plate" truck 停在入口地磅上 "$(jq '.seq' <<<"$gate")" >/dev/null ||
        { yard_fail "the truck never stood on the scale"; exit 1; }
    yard_admin POST /admin/scale '{"running": false}' >/dev/null || { yard_fail "could not stop the scale service"; exit 1; }
    outage_from=$(yard_last_seq)
    sleep 8
    local during
    during=$(yard_admin GET "/admin/transcript?after=$outage_from")
    check "no weight was reported while the scale was away" \
        equals "$(jq '[.events[] | select(.device == "backend" and (.text | startswith("weigh1")))] | length' <<<"$during")" 0
    yard_admin POST /admin/scale '{"running": true}' >/dev/null || { yard_fail "could not bring the scale service back"; exit 1; }
    local summary order all
    summary=$(yard_wait_trucks 300) || yard_log "the truck did not finish in time"
    order=$(order_of "$plate")
    all=$(yard_admin GET "/admin/transcript?after=$(jq '.seq' <<<"$gate")")
    check "the truck drove through both lanes" equals "$(jq -r '.outcome' <<<"$(truck_of "$summary" "$plate")")" left
    check "the order is settled" equals "$(jq -r '.statusCode' <<<"$order")" 5
    check "nothing was reported wrong on the arrival display" equals \
        "$(jq '[.events[] | select(.lane == "arrival" and .kind == "display" and (.text | test("中断|失败|错误")))] | length' <<<"$all")" 0
    # The seed's bulk truck weighs 15380 kg empty.
    check "the first weight is the empty truck's, not a failed reading" awk -v w="$(jq -r '.arriveWeighAmount' <<<"$order")" \
        -v t=15.38 'BEGIN { d = w - t; exit !(d < 0.05 && d > -0.05) }'
}

# The Monitor and the lane's own instance both have the lane's camera open; the driver must
# hear and see each plate once, from the instance that works the lane.
case_announced_once() {
    start_yard no
    add_truck '{"role": "bulk"}'
    add_truck '{"role": "bagged"}'
    local summary
    summary=$(yard_wait_trucks 300) || yard_log "the trucks did not finish in time"
    check "both trucks drove through both lanes" equals \
        "$(jq '[.trucks[] | select(.outcome == "left")] | length' <<<"$summary")" 2
    # The last announcement may still be on its way to the camera.
    sleep 1
    local all lane word plates plate
    all=$(yard_admin GET /admin/transcript)
    # The lane's camera events of one kind, as a JSON array.
    events() { jq --arg lane "$lane" --arg kind "$1" '[.events[] | select(.lane == $lane and .kind == $kind)]' <<<"$all"; }
    for lane in arrival leave; do
        word=已入场
        [ "$lane" = leave ] && word=已出场
        plates=$(events plate | jq length)
        check "the $lane camera read both trucks" test "$plates" -ge 2
        check "every $lane plate reached two station instances" equals \
            "$(events plate | jq '[.[] | select(.detail.connections < 2)] | length')" 0
        check "one set of voice clips per $lane plate event" equals "$(events clips | jq length)" "$plates"
        check "one serial text per $lane plate event" equals "$(events serial | jq length)" "$plates"
        while IFS= read -r plate; do
            check "$plate: its $lane serial text once per reading" equals \
                "$(events serial | jq --arg t "$plate $word" '[.[] | select(.text == $t)] | length')" \
                "$(events plate | jq --arg p "$plate" '[.[] | select(.text == $p)] | length')"
        done < <(events plate | jq -r '.[].text' | sort -u)
    done
}

# ---- faults of the station's own machine --------------------------------------------------

# A value of the Monitor's /metrics; empty when the endpoint does not answer.
metric() { curl -s --max-time 3 "http://$METRICS/metrics" | awk -v n="$1" '$1 == n { print $2 }'; }

# The Monitor serving /metrics on a free loopback port of its own.
with_metrics() {
    local port
    port=$(yard_free_port) || { yard_fail "no free port for the metrics"; exit 1; }
    METRICS=127.0.0.1:$port
    YARD_EXTRA_SETTINGS="METRICSADDRESS=$METRICS"
}

wait_metrics() {
    local deadline=$((SECONDS + 30))
    until [ -n "$(metric station_up)" ]; do
        ((SECONDS < deadline)) || { yard_fail "the Monitor does not serve $METRICS/metrics"; exit 1; }
        sleep 0.5
    done
}

# The backend answers every call after 14 s (one second within the station's limit) for two
# minutes while a truck comes; the lanes must carry it through slowly, then work at their
# normal pace again. The Monitor's window watchdog tells how long the window did not respond,
# which must stay under a second: no exchange waits on the window thread.
case_backend_slow() {
    local slow=${YARD_SLOW_SECONDS:-120}
    with_metrics
    # A driver at a slow station waits longer for the barrier than the usual 20 s.
    YARD_SIM_ARGS+=(--barrier-wait-ms 60000)
    start_yard no
    wait_metrics
    local before
    before=$(metric station_window_stall_seconds_max)
    yard_admin POST /admin/faults "{\"operation\": \"*\", \"kind\": \"delay\", \"delayMs\": 14000, \"forMs\": $((slow * 1000))}" >/dev/null ||
        { yard_fail "could not slow the backend down"; exit 1; }
    local slow_from=$SECONDS
    add_truck '{"role": "bulk"}'
    local unanswered=0 scrapes=0 now_stall peak_now=0
    while ((SECONDS - slow_from < slow)); do
        now_stall=$(metric station_window_stall_seconds)
        scrapes=$((scrapes + 1))
        if [ -z "$now_stall" ]; then unanswered=$((unanswered + 1)); else
            peak_now=$(awk -v a="$peak_now" -v b="$now_stall" 'BEGIN { print (b > a ? b : a) }')
        fi
        sleep 2
    done
    local summary
    summary=$(yard_wait_trucks 240) || yard_log "the truck did not finish in time"
    check "the truck drove through both lanes while the backend was slow" equals \
        "$(jq -r '.outcome' <<<"$(truck_of "$summary" 闽D12345)")" left
    check "its order is settled" equals "$(yard_order_status 闽D12345)" 5
    check "slow replies were served" test "$(yard_admin GET /admin/transcript | jq '[.events[] | select(.device == "backend" and .kind == "fault")] | length')" -ge 3
    # Back at normal speed: the next truck goes through as usual.
    local after_from=$SECONDS
    add_truck '{"role": "bagged"}'
    summary=$(yard_wait_trucks 180) || yard_log "the second truck did not finish in time"
    check "a truck after the slow spell drove through" equals \
        "$(jq '[.trucks[] | select(.outcome == "left")] | length' <<<"$summary")" 2
    yard_log "second truck through in $((SECONDS - after_from)) s"
    check "the metrics endpoint answered throughout ($scrapes scrapes)" equals "$unanswered" 0
    local stall_max stall_now
    stall_max=$(metric station_window_stall_seconds_max)
    stall_now=$(metric station_window_stall_seconds)
    check "the window answers again" awk -v s="$stall_now" 'BEGIN { exit !(s < 2) }'
    # No exchange runs on the window thread: a slow backend never holds the window.
    check "the window never stalled a second (longest ${stall_max} s)" awk -v s="$stall_max" 'BEGIN { exit !(s < 1) }'
    yard_log "FIGURE: longest time the Monitor's window did not respond: ${stall_max} s" \
        "(before the slow spell ${before} s; largest seen live by a scrape ${peak_now} s)"
}

# The wall clock of the station's processes (not the yard's) set half an hour before midnight,
# then an hour forward into the next day, then an hour back; a truck goes through in each.
# Daily logs follow the wall date, no jump makes the station log in again, and the lanes'
# timers (monotonic) keep their pace.
case_clock_jumps() {
    local lib
    lib=$(find /usr/lib -name 'libfaketime.so.1' -path '*faketime*' 2>/dev/null | head -1)
    [ -n "$lib" ] || { yard_log "SKIP: libfaketime is not installed (Debian package libfaketime)"; exit 77; }
    local clock_file=$YARD_HOME/wall-clock
    local now midnight offset
    now=$(date +%s)
    midnight=$(date -d 'tomorrow 00:00' +%s)
    offset=$((midnight - 1800 - now))
    echo "+$offset" >"$clock_file"
    YARD_STATION_EXTRA_ENV=(LD_PRELOAD="$lib" FAKETIME_TIMESTAMP_FILE="$clock_file" FAKETIME_NO_CACHE=1
        FAKETIME_DONT_FAKE_MONOTONIC=1)
    local day1 day2
    day1=$(date -d "@$((midnight - 1800))" +%Y%m%d)
    day2=$(date -d "@$((midnight + 1800))" +%Y%m%d)
    YARD_DEBUG=true
    start_yard no
    local logins_at_start plates=(闽D12345 闽D23456 闽D34567) roles=(bulk bagged purchase) shifts=(0 3600 0)
    local i summary truck stand
    logins_at_start=$(yard_admin GET /admin/transcript | jq '[.events[] | select(.device == "backend" and (.text | startswith("login ")))] | length')
    for i in 0 1 2; do
        echo "+$((offset + shifts[i]))" >"$clock_file"
        yard_log "station wall clock now $(date -d "@$(($(date +%s) + offset + shifts[i]))" '+%F %T')"
        add_truck "{\"role\": \"${roles[i]}\"}"
        summary=$(yard_wait_trucks 180) || yard_log "truck ${plates[i]} did not finish in time"
        truck=$(truck_of "$summary" "${plates[i]}")
        check "${plates[i]} drove through both lanes" equals "$(jq -r '.outcome' <<<"$truck")" left
        stand=$(jq -r '.standToWeighedMs // empty' <<<"$truck")
        # The decision comes one interval (4 s) after the truck stands; an hour's jump must not
        # stretch or cut it.
        check "${plates[i]}: weighed on pace after standing (${stand} ms)" \
            awk -v t="${stand:-0}" 'BEGIN { exit !(t >= 1000 && t < 15000) }'
        if ((i == 1)); then
            check "the logs of the next day are written after the jump forward" \
                test -n "$(find "$YARD_HOME/Log" -maxdepth 1 -name "*Log_$day2.txt" -size +0)"
            local size_day1
            size_day1=$(cat "$YARD_HOME"/Log/*Log_"$day1".txt 2>/dev/null | wc -c)
        fi
    done
    check "the first day's logs were written before midnight" \
        test -n "$(find "$YARD_HOME/Log" -maxdepth 1 -name "*Log_$day1.txt" -size +0)"
    check "after the jump back the first day's logs grow again" \
        test "$(cat "$YARD_HOME"/Log/*Log_"$day1".txt 2>/dev/null | wc -c)" -gt "${size_day1:-0}"
    check "no jump made the station log in again" equals \
        "$(yard_admin GET /admin/transcript | jq '[.events[] | select(.device == "backend" and (.text | startswith("login ")))] | length')" \
        "$logins_at_start"
}

# The station's Log and bin folders on a small file system of their own that fills up while
# the station runs: logs, snapshots and the journal cannot be written and the lanes work on;
# the Monitor ending on the full disk leaves its settings file whole; once there is room
# again the logs say how much was lost. (The yard's own files stay outside.)
case_disk_full() {
    [ "$(id -u)" -eq 0 ] || { yard_log "SKIP: mounting a file system needs root"; exit 77; }
    mkdir -p "$YARD_HOME/disk"
    if ! mount -t tmpfs -o size=32m tmpfs "$YARD_HOME/disk" 2>/dev/null; then
        yard_log "SKIP: mounting a tmpfs is refused here"
        exit 77
    fi
    DISK_MOUNT=$YARD_HOME/disk
    mkdir -p "$DISK_MOUNT/Log" "$DISK_MOUNT/bin"
    ln -s disk/Log "$YARD_HOME/Log"
    ln -s disk/bin "$YARD_HOME/bin"
    with_metrics
    start_yard no
    wait_metrics
    local settings_before
    settings_before=$(md5sum <"$YARD_HOME/bin/FormLayout.ini")
    # Everything the station may write there is refused from here on.
    dd if=/dev/zero of="$DISK_MOUNT/filler" bs=1M status=none 2>/dev/null
    while printf f >>"$DISK_MOUNT/filler2" 2>/dev/null; do :; done
    # A file's last page still takes bytes on a full tmpfs; the logs' pages are filled too
    # (with empty lines), so that the next entry of every log is refused.
    local log
    for log in "$DISK_MOUNT"/Log/*.txt; do
        while printf '\n' >>"$log" 2>/dev/null; do :; done
    done
    add_truck '{"role": "bulk"}'
    local summary
    summary=$(yard_wait_trucks 240) || yard_log "the truck did not finish in time"
    check "the truck drove through both lanes on a full disk" equals \
        "$(jq -r '.outcome' <<<"$(truck_of "$summary" 闽D12345)")" left
    check "its order is settled" equals "$(yard_order_status 闽D12345)" 5
    # The Monitor ends as on "退出": it saves its settings, on a disk without room.
    local monitor
    monitor=$(yard_pid_of lanecam) && kill -TERM "$monitor"
    local deadline=$((SECONDS + 20))
    while [ -n "$monitor" ] && kill -0 "$monitor" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    check "the Monitor ended on the full disk" test -z "$(yard_pid_of lanecam)"
    check "the settings file is whole" equals "$(md5sum <"$YARD_HOME/bin/FormLayout.ini")" "$settings_before"
    check "no side file of the failed save is left" equals \
        "$(find "$DISK_MOUNT/bin" -maxdepth 1 -name 'FormLayout.ini?*' | wc -l)" 0
    rm -f "$DISK_MOUNT/filler" "$DISK_MOUNT/filler2"
    # The lane instances work on without the Monitor.
    add_truck '{"role": "purchase"}'
    summary=$(yard_wait_trucks 180) || yard_log "the second truck did not finish in time"
    check "with room again the next truck drove through" equals \
        "$(jq -r '.outcome' <<<"$(truck_of "$summary" 闽D34567)")" left
    check "the logs say how much was lost" \
        grep -q "日志曾无法写入, 丢失" "$YARD_HOME"/Log/ErrorLog_*.txt
}

# ---- cheating trucks ----------------------------------------------------------------------

# The lane journal of the station folder, read as an operator would by hand.
journal_sql() { sqlite3 -readonly -batch -noheader "$YARD_HOME/Log/journal.sqlite" "$1"; }

# The operator refuses the plate's held weighing at the Monitor's alarm list, the list widget
# itself in a process of its own; the password goes in on standard input.
refuse_at_alarm_list() {
    env LANECAM_HOME="$YARD_HOME" QT_QPA_PLATFORM=offscreen \
        "$ALARM_OPERATOR" --plate "$1" --operator "$OPERATOR" --decision 退回 --wait-seconds 30 \
        <<<"$PRINT_PASSWORD" >&2
}

# The simulator's cheats scenario against a station with all three checks on: the heavy tare
# and the step are held for the operator, who sends both back; the spill, the IO module's fault
# and TARE pressed are kept from the backend by the lanes themselves; every honest truck goes
# through both lanes. The arrival instance holds the weighing, the decision comes from another
# process through the lane commands.
case_cheats() {
    [ -x "$ALARM_OPERATOR" ] || { yard_fail "$ALARM_OPERATOR is missing; build first"; exit 1; }
    OPERATOR=王工
    # The weight-correction password of the simulator's seeded "print" account.
    PRINT_PASSWORD=8888
    YARD_EXTRA_SETTINGS=$'ZEROKG=100\nTARECHECKPERCENT=3\nJUMPKG=200'
    # Twelve trucks one after the other, each weighed twice: the decision interval is most of the
    # road's time. The step comes a second after the truck stands, after one steady reading; the
    # lane reads its scale and its curtains once a second on the same beat, so it holds the
    # weighing two readings later, a whole reading before a 3 s decision. Each fault outlasts a
    # decision interval, so a lane that weighed through it would be seen; the spill lies long
    # enough for the truck behind to meet it.
    YARD_DECISION_SECONDS=3
    YARD_SIM_ARGS+=(--station-checks all --step-after-ms 1000 --fault-ms $(((YARD_DECISION_SECONDS + 2) * 1000))
        --spill-clean-ms 4000 --operator-wait-ms 30000)
    local began=$SECONDS
    start_yard no
    yard_log "the yard and the station up in $((SECONDS - began)) s"
    local from started=$SECONDS
    from=$(yard_last_seq)
    yard_admin POST /admin/scenario '{"name": "cheats"}' >/dev/null || { yard_fail "could not start the cheats scenario"; exit 1; }

    local held verdict= after=$from plate deadline=$((SECONDS + 300))
    local held_plates=() held_cases=()
    while ((SECONDS < deadline)); do
        if held=$(yard_wait_event 2 arrival '' held '' "$after" 2>/dev/null); then
            after=$(jq '.seq' <<<"$held")
            plate=$(jq -r '.detail.plate' <<<"$held")
            held_plates+=("$plate")
            held_cases+=("$(jq -r '.detail.case' <<<"$held")")
            yard_log "held: $plate (${held_cases[-1]}: $(jq -r '.detail.alarm' <<<"$held")); 退回 by $OPERATOR"
            check "$plate: refused at the Monitor's alarm list, taken by its lane" refuse_at_alarm_list "$plate"
            continue
        fi
        verdict=$(yard_wait_event 1 yard sim cheats '' "$from" 2>/dev/null) && break
        verdict=
    done
    [ -n "$verdict" ] || { yard_fail "the cheats scenario did not end within 300 s"; exit 1; }
    yard_log "the cheats scenario took $((SECONDS - started)) s: $(jq -r '.text' <<<"$verdict")"

    local cases summary
    cases=$(jq -c '.detail' <<<"$verdict")
    check "every cheat was stopped" equals "$(jq -c '.stopped | sort' <<<"$cases")" \
        '["heavyTare","ioModuleFails","spill","stepOnScale","tarePressed"]'
    check "no cheat went through" equals "$(jq -c '.wentThrough' <<<"$cases")" '[]'
    check "no weight of a cheat reached the backend" equals \
        "$(jq '[.cases[] | select(.weightReported)] | length' <<<"$cases")" 0
    summary=$(yard_admin GET /admin/summary)
    check "every honest truck left through both lanes" equals \
        "$(jq -c '[.trucks[] | select(.case == null) | .outcome] | unique' <<<"$summary")" '["left"]'
    check "seven honest trucks" equals "$(jq '[.trucks[] | select(.case == null)] | length' <<<"$summary")" 7
    check "every honest truck's order is settled" equals \
        "$(jq -c '[.trucks[] | select(.case == null) | .orderStatus] | unique' <<<"$summary")" '["5"]'
    check "every truck as the yard expected" equals "$(jq '.allAsExpected' <<<"$summary")" true
    check "the heavy tare and the step were held for the operator" equals \
        "$(printf '%s\n' "${held_cases[@]}" | sort | paste -sd,)" heavyTare,stepOnScale

    local i kind label target commands decisions
    for i in "${!held_plates[@]}"; do
        plate=${held_plates[i]}
        [[ $plate =~ ^[^\'\"\;[:space:]]+$ ]] || { yard_log "NOT OK: a plate unfit for a query: $plate"; failures=$((failures + 1)); continue; }
        kind=jump label=称重数据突变
        [ "${held_cases[i]}" = heavyTare ] && kind=tare label=皮重异常
        check "$plate: the operator's word was 退回" equals \
            "$(jq -r --arg p "$plate" '.cheats.cases[] | select(.plate == $p) | .decision' <<<"$summary")" refused
        target=$(journal_sql "SELECT code FROM journal WHERE kind='alarm' AND plate='$plate' AND code LIKE 'arrival-$kind-%'")
        check "$plate: one $label alarm, raised by the arrival instance" equals \
            "$(journal_sql "SELECT count(*), group_concat(DISTINCT mode), substr(min(text), 1, length('$label')) FROM journal
                            WHERE kind='alarm' AND plate='$plate' AND code LIKE 'arrival-$kind-%'")" "1|进场服务|$label"
        commands=$(journal_sql "SELECT id, kind, operator, source, owner, takenBy FROM laneCommands WHERE target='$target'")
        check "$plate: exactly one command, 退回 by $OPERATOR, taken by the arrival instance" equals \
            "$(cut -d'|' -f2- <<<"$commands")" "refuse|$OPERATOR|monitor|进场服务|进场服务"
        decisions=$(journal_sql "SELECT mode, text FROM journal WHERE kind='decision' AND code='$target'")
        check "$plate: exactly one decision row" equals \
            "$decisions" "进场服务|退回 操作员 $OPERATOR (monitor #$(cut -d'|' -f1 <<<"$commands"))"
    done
    check "every command was taken" equals "$(journal_sql "SELECT count(*) FROM laneCommands WHERE takenMs IS NULL")" 0
    check "no other decision was journaled" equals "$(journal_sql "SELECT count(*) FROM journal WHERE kind='decision'")" \
        "${#held_plates[@]}"
    check "the spill held the truck behind it: one 地磅未归零 alarm" equals \
        "$(journal_sql "SELECT count(*) FROM journal WHERE kind='alarm' AND code LIKE 'arrival-zero-%' AND plate='闽D61002'")" 1
    check "the IO module's fault was journaled" test \
        "$(journal_sql "SELECT count(*) FROM journal WHERE kind='deviceOffline' AND lane='arrival'")" -ge 1
}

# Two trucks with the central room watching: the broker as deploy/mosquitto ships it, the
# console lanecam_central connected, and an operator at the console's own window
# (central_operator) who watches the station's tile and opens the entry barrier for the
# second truck, which has no order, from the station's view.
case_central_room() {
    local operator=${CENTRAL_OPERATOR:-$YARD_BIN/../tests/bin/central_operator}
    [ -x "$operator" ] || { yard_fail "no central_operator at $operator"; exit 1; }
    yard_start_broker e2e.wb1 operator.console operator.road operator.watch || exit 1
    YARD_EXTRA_SETTINGS=$(yard_central_station_settings e2e wb1)
    # The truck without an order gives up soon, and the barrier is opened after it left.
    YARD_SIM_ARGS+=(--refused-wait-ms 6000)
    start_yard no
    yard_start_central operator.console 值班员 || exit 1
    # The operator's own console folder, as yard_start_central makes one.
    local road_home=$YARD_HOME/road-console go=$YARD_HOME/yard/go out=$YARD_HOME/yard/operator.out
    yard_write_central_settings "$road_home" operator.road 路测员 || exit 1
    yard_spawn "$out" env LANECAM_HOME="$YARD_HOME" "$operator" "$road_home" e2e/wb1 "$go" btn_openEntry_arrival 150
    local operator_pid=${YARD_PIDS[-1]}
    yard_wait_broker_topic 30 operator.watch lanecam/e2e/wb1/online online >/dev/null || exit 1

    add_truck '{"role": "purchase"}'
    local summary
    summary=$(yard_wait_trucks 120) || yard_log "the purchase truck did not finish in time"
    check "the purchase truck drove through both lanes" equals \
        "$(jq -r '.outcome' <<<"$(truck_of "$summary" 闽D34567)")" left
    check "the console's wall showed the truck" grep -q '^wall .*闽D34567' "$out"
    check "the station's tile was live" grep -qx 'look live' "$out"

    add_truck '{"role": "noorder"}'
    summary=$(yard_wait_trucks 60) || yard_log "the truck without an order did not give up in time"
    check "the truck without an order was refused" equals "$(jq -r '.outcome' <<<"$(truck_of "$summary" 闽D99999)")" refused
    local gates sent_ms results
    gates=$(yard_admin GET /admin/cameras | jq '.arrival.gates')
    results=$YARD_HOME/yard/results.txt
    yard_broker_client operator.watch mosquitto_sub -t lanecam/e2e/wb1/cmd/result -F '%p' -W 30 -C 1 >"$results" 2>&1 &
    local listener=$!
    sleep 0.5
    sent_ms=$(date +%s%3N)
    touch "$go"
    local deadline=$((SECONDS + 30))
    while kill -0 "$operator_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    wait "$listener" 2>/dev/null
    local id
    id=$(sed -n 's/^sent //p' "$out")
    check "the operator confirmed the command in the console" grep -q '^asked .*开入口道闸' "$out"
    check "the console sent the command" test -n "$id"
    check "the station answered ok in the console" grep -q '^answer 1 ' "$out"
    check "the station's answer is on the broker" equals "$(jq -r --arg id "$id" 'select(.id == $id) | .ok' "$results" 2>/dev/null)" true
    check "the entry barrier opened" equals "$(yard_admin GET /admin/cameras | jq '.arrival.gates')" $((gates + 1))
    local rows
    rows=$(sqlite3 -readonly -separator ' | ' "$YARD_HOME/Log/journal.sqlite" \
        "SELECT kind, lane, code, text FROM journal WHERE timeMs >= $sent_ms ORDER BY id")
    yard_log "journal rows since the command:"$'\n'"$rows"
    check "the command and its answer are journal rows" \
        equals "$(grep -c "^remoteCommand | [a-z]* | $id |" <<<"$rows")" 2
    check "the barrier's opening is in the journal, naming the operator" grep -q '^gateOpened | arrival | .*路测员' <<<"$rows"
    check "the console lanecam_central stayed connected" eval 'yard_pid_of lanecam_central >/dev/null &&
        grep -q " as operator.console " "$YARD_HOME/yard/mosquitto.log" &&
        ! grep -q "Client operator.console disconnected" "$YARD_HOME/yard/mosquitto.log"'
    check "the console received the station's events" grep -q '^events [1-9]' "$out"
}

case "$case_name" in
central_room) case_central_room ;;
bulk_sales | purchase | no_order | backend_recovers | scale_away | announced_once | backend_slow | clock_jumps | disk_full | cheats)
    "case_$case_name" ;;
*) yard_fail "unknown case $case_name"; exit 2 ;;
esac
((failures == 0)) || { yard_log "$failures check(s) failed"; exit 1; }
yard_log "passed"
exit 0
