# Shared by scripts/demo and the end-to-end tests (sourced, never run): a station folder
# wired to the yard simulator, a private CUPS queue for the tickets, the simulator, the
# Monitor (which starts the arrival instance and the scale service) and the leave instance;
# and taking all of it down again. Everything talks to 127.0.0.0/8 only.
#
# Before yard_prepare set: YARD_BIN (folder of the built programs), YARD_HOME (station
# folder, created). Optional: YARD_TEMPLATES (folder of the ticket templates and
# DefaultSettings.ini; YARD_BIN by default), YARD_LINK_PROGRAMS (1, the default: the programs
# are linked into the station folder and started from there, as from a build tree; 0: they
# are installed programs, started where they are, and the Monitor finds the ones it supervises
# there itself), YARD_BACKEND, YARD_ADMIN, YARD_SCALE, YARD_MODBUS,
# YARD_ARRIVAL_CAMERA, YARD_LEAVE_CAMERA (or yard_pick_addresses for free ones),
# YARD_DECISION_SECONDS, YARD_EXTRA_SETTINGS (KEY=value lines added to the station's settings),
# YARD_STATION_EXTRA_ENV (array of NAME=value for the station's processes only),
# YARD_SIM_ARGS (array), YARD_QUEUE, YARD_PRINT_FOLDER (tickets as PDF
# files there instead of a print queue), YARD_FIELD_CHAIN (1, the default: the scale is read
# as at a plant, the simulator's indicators on pseudo-terminals and its Modbus IO module read
# by the real vantoComm that the Monitor starts; 0: the simulator answers the scale queries
# itself and no vantoComm runs), YARD_VIDEO (1: the simulator serves each camera's live video
# over RTSP on free loopback ports, asking for YARD_VIDEO_USER "user:password", and the
# station's four panels are set to play it; 0, the default: no video), YARD_CLIP_SECONDS (with
# video: the station keeps a clip of that many seconds before and after each weighing; empty,
# the default: no clips).

YARD_DEMO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${YARD_BACKEND:=127.0.0.1:8090}"
: "${YARD_ADMIN:=127.0.0.1:8119}"
: "${YARD_SCALE:=127.0.0.1:44444}"
: "${YARD_MODBUS:=127.0.0.1:1502}"
: "${YARD_FIELD_CHAIN:=1}"
: "${YARD_ARRIVAL_CAMERA:=127.0.0.11:8117}"
: "${YARD_LEAVE_CAMERA:=127.0.0.12:8117}"
: "${YARD_DECISION_SECONDS:=5}"
: "${YARD_QUEUE:=lanecam-tickets}"
: "${YARD_VIDEO:=0}"
: "${YARD_VIDEO_USER:=viewer:yard-video-2026}"
: "${YARD_CLIP_SECONDS:=}"
: "${YARD_LINK_PROGRAMS:=1}"
YARD_PIDS=()
YARD_PROGRAMS=
YARD_CUPS_ROOT=
YARD_CUPS_PID=
YARD_CUPS_SOCKET=
YARD_PDF_FOLDER=
YARD_STARTED_AT=

yard_log() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
yard_fail() { yard_log "FAILED: $*"; return 1; }

# ---- addresses ---------------------------------------------------------------------------

# Something already answers at HOST:PORT.
yard_address_taken() { (exec 3<>"/dev/tcp/${1%:*}/${1#*:}") 2>/dev/null; }

# A loopback port below the kernel's range for outgoing connections that nothing answers
# on. Another program may still take it first; yard_start_sim then fails and callers pick
# again.
yard_free_port() {
    local port i
    for ((i = 0; i < 200; i++)); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
        [[ " $* " == *" $port "* ]] && continue
        yard_address_taken "127.0.0.1:$port" || { echo "$port"; return 0; }
    done
    return 1
}

# Free addresses for the whole yard: ports of their own for the backend, the admin endpoint
# and the scale service, and two loopback hosts of their own for the cameras (which keep
# their usual port).
yard_pick_addresses() {
    local backend admin scale modbus host i
    backend=$(yard_free_port) && admin=$(yard_free_port "$backend") &&
        scale=$(yard_free_port "$backend" "$admin") && modbus=$(yard_free_port "$backend" "$admin" "$scale") ||
        yard_fail "no free loopback port" || return 1
    YARD_BACKEND=127.0.0.1:$backend
    YARD_ADMIN=127.0.0.1:$admin
    YARD_SCALE=127.0.0.1:$scale
    YARD_MODBUS=127.0.0.1:$modbus
    for i in 1 2; do
        until host=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1)) &&
            [ "$host:8117" != "${YARD_ARRIVAL_CAMERA:-}" ] && ! yard_address_taken "$host:8117"; do :; done
        if ((i == 1)); then YARD_ARRIVAL_CAMERA=$host:8117; else YARD_LEAVE_CAMERA=$host:8117; fi
    done
}

# ---- the station folder ------------------------------------------------------------------

yard_prepare() {
    mkdir -p "$YARD_HOME/bin" "$YARD_HOME/Log" "$YARD_HOME/yard" || return 1
    YARD_BIN=$(cd "$YARD_BIN" && pwd) || return 1
    local templates=${YARD_TEMPLATES:-$YARD_BIN}
    local program
    for program in lanecam lanecam_input lanecam_output lanecam-sim; do
        [ -x "$YARD_BIN/$program" ] || yard_fail "$YARD_BIN/$program is missing; build first" || return 1
    done
    if ((YARD_LINK_PROGRAMS)); then
        # The Monitor starts the programs of its own folder by their bare names.
        for program in lanecam lanecam_input lanecam_output; do
            ln -sfn "$YARD_BIN/$program" "$YARD_HOME/$program"
        done
        YARD_PROGRAMS=$YARD_HOME
    else
        # Installed programs: the Monitor starts the others from where they are installed, so the
        # scale service cannot be left out by leaving it out of the station folder.
        ((YARD_FIELD_CHAIN)) || yard_fail "installed programs always run the scale service (YARD_FIELD_CHAIN=1)" || return 1
        YARD_PROGRAMS=$YARD_BIN
    fi
    # The scale and IO service, which the Monitor starts as at a plant.
    rm -f "$YARD_HOME/vantoComm"
    if ((YARD_FIELD_CHAIN)); then
        [ -x "$YARD_BIN/vantoComm" ] || yard_fail "$YARD_BIN/vantoComm is missing; build first" || return 1
        ((YARD_LINK_PROGRAMS)) && ln -sfn "$YARD_BIN/vantoComm" "$YARD_HOME/vantoComm"
        yard_write_field_config
    fi
    local workbook
    for workbook in 销售出库单.xlsx 采购收货单.xlsx 装货单.xlsx; do
        [ -f "$templates/$workbook" ] || yard_fail "ticket template $workbook is missing in $templates" || return 1
        cp "$templates/$workbook" "$YARD_HOME/$workbook"
    done
    [ -f "$templates/DefaultSettings.ini" ] && cp "$templates/DefaultSettings.ini" "$YARD_HOME/"
    yard_write_settings "${YARD_PRINTER-$YARD_QUEUE}"
    yard_guard_note home "$YARD_HOME"
    YARD_STARTED_AT=$(date +%s.%N)
}

# Settings from demo/FormLayout.ini.in, stored as the station reads them: GBK, no comments.
yard_write_settings() {
    local printer=$1
    sed -e '/^;/d' \
        -e "s|@BACKEND@|$YARD_BACKEND|" \
        -e "s|@SCALE@|$YARD_SCALE|g" \
        -e "s|@ARRIVAL_CAMERA@|$YARD_ARRIVAL_CAMERA|" \
        -e "s|@LEAVE_CAMERA@|$YARD_LEAVE_CAMERA|" \
        -e "s|@DECISION_SECONDS@|$YARD_DECISION_SECONDS|" \
        -e "s|@PRINTER@|$printer|" \
        -e "s|@DEBUG@|${YARD_DEBUG:-false}|" \
        "$YARD_DEMO_DIR/FormLayout.ini.in" |
        { cat; [ -n "${YARD_EXTRA_SETTINGS:-}" ] && printf '%s\n' "$YARD_EXTRA_SETTINGS"; } |
        iconv -f UTF-8 -t GBK > "$YARD_HOME/bin/FormLayout.ini"
    # It may hold passwords (the broker's, the video's): its owner's only, as the station keeps it.
    chmod 600 "$YARD_HOME/bin/FormLayout.ini"
}

# The scale and IO service's configuration: the simulator's two indicators (stx18 at the
# arrival scale, ascii in tonnes at the leave scale, both found by auto detection) and its IO
# module, each lane's curtain path answering for its own two curtains.
yard_write_field_config() {
    cat > "$YARD_HOME/bin/vantoComm.ini" <<EOF
; Scale and IO service of the demo station, wired to the yard simulator's field devices.
[service]
listen=$YARD_SCALE

[scale:getcomm]             ; arrival scale
device=$YARD_HOME/yard/tty-scale1
baud=9600
format=auto
staleMs=1000

[scale:getcomm2]            ; leave scale
device=$YARD_HOME/yard/tty-scale2
baud=9600
format=auto
staleMs=1000

[curtains:getraster]        ; curtains 1 and 2 of the arrival scale
modbus=tcp:$YARD_MODBUS
unit=1
inputs=0,1,-,-
pollMs=100

[curtains:getraster2]       ; curtains 3 and 4 of the leave scale
modbus=tcp:$YARD_MODBUS
unit=1
inputs=-,-,2,3
pollMs=100
EOF
}

# ---- tickets: a private CUPS scheduler with a PDF queue ----------------------------------

# A private scheduler with the queue $YARD_QUEUE: as root a cups-pdf queue (its PDFs land in
# the submitting user's ~/PDF); otherwise, or without cups-pdf, a queue that prints to
# nothing. Either way the scheduler keeps every job's document, which is what the station
# spooled. Returns non-zero (and leaves no scheduler behind) when CUPS cannot be started.
yard_start_cups() {
    [ -x /usr/sbin/cupsd ] || { yard_log "CUPS: cupsd is not installed"; return 1; }
    local pdf_queue=0
    [ "$(id -u)" -eq 0 ] && [ -e /usr/lib/cups/backend/cups-pdf ] && pdf_queue=1
    local root
    root=$(mktemp -d /tmp/lanecam-yard-cups-XXXXXX) || return 1
    chmod 755 "$root"
    mkdir -p "$root/etc" "$root/spool/tmp" "$root/cache" "$root/state" "$root/log"
    YARD_CUPS_ROOT=$root
    YARD_CUPS_SOCKET=$root/cups.sock
    local accounts=$'User lp\nGroup lp\nSystemGroup root\nFileDevice No'
    ((pdf_queue)) || accounts='FileDevice Yes'
    cat > "$root/etc/cups-files.conf" <<EOF
ServerRoot $root/etc
RequestRoot $root/spool
CacheDir $root/cache
StateDir $root/state
TempDir $root/spool/tmp
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
ErrorLog $root/log/error_log
AccessLog $root/log/access_log
PageLog $root/log/page_log
$accounts
Sandboxing Relaxed
EOF
    cat > "$root/etc/cupsd.conf" <<EOF
Listen $YARD_CUPS_SOCKET
LogLevel warn
WebInterface No
Browsing Off
DefaultAuthType None
MaxJobs ${YARD_CUPS_MAX_JOBS:-100}
PreserveJobHistory Yes
PreserveJobFiles Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    setsid /usr/sbin/cupsd -f -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf" </dev/null >/dev/null 2>&1 &
    YARD_CUPS_PID=$!
    yard_guard_note group "$YARD_CUPS_PID" "$root"
    yard_guard_note folder "$root"
    local i
    for ((i = 0; i < 100; i++)); do
        [ -S "$YARD_CUPS_SOCKET" ] && lpstat -h "$YARD_CUPS_SOCKET" -r >/dev/null 2>&1 && break
        kill -0 "$YARD_CUPS_PID" 2>/dev/null || break
        sleep 0.1
    done
    if ! lpstat -h "$YARD_CUPS_SOCKET" -r >/dev/null 2>&1; then
        yard_log "CUPS: the scheduler did not start (see $root/log/error_log)"
        yard_stop_cups
        return 1
    fi
    local device=(-v file:///dev/null)
    # (lpadmin warns that PPD drivers are deprecated; cups-pdf still comes with one.)
    ((pdf_queue)) && device=(-v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd)
    if ! lpadmin -h "$YARD_CUPS_SOCKET" -p "$YARD_QUEUE" -E "${device[@]}" 2>"$root/log/lpadmin" ||
        ! lpadmin -h "$YARD_CUPS_SOCKET" -d "$YARD_QUEUE" 2>>"$root/log/lpadmin"; then
        cat "$root/log/lpadmin" >&2
        yard_log "CUPS: could not add the queue $YARD_QUEUE"
        yard_stop_cups
        return 1
    fi
    if ((pdf_queue)); then
        # cups-pdf writes into the submitting user's ~/PDF (see /etc/cups/cups-pdf.conf).
        YARD_PDF_FOLDER=$(sed -n 's/^Out[[:space:]]\+//p' /etc/cups/cups-pdf.conf 2>/dev/null | tail -1)
        YARD_PDF_FOLDER=${YARD_PDF_FOLDER:-\${HOME\}/PDF}
        YARD_PDF_FOLDER=${YARD_PDF_FOLDER//\$\{HOME\}/$(getent passwd "$(id -un)" | cut -d: -f6)}
        mkdir -p "$YARD_PDF_FOLDER"
    else
        yard_log "CUPS: no cups-pdf queue here (it needs root and cups-pdf); tickets are kept as spooled"
    fi
    export CUPS_SERVER=$YARD_CUPS_SOCKET
    return 0
}

yard_stop_cups() {
    if [ -n "${YARD_REMOVE_PRINTED:-}" ] && [ -n "$YARD_PDF_FOLDER" ]; then
        local document printed
        while IFS= read -r document; do
            printed=$(yard_printed_file "$document")
            [ -n "$printed" ] && rm -f "$printed"
        done < <(yard_tickets)
    fi
    if [ -n "$YARD_CUPS_PID" ]; then
        [ -n "$YARD_CUPS_SOCKET" ] && lpadmin -h "$YARD_CUPS_SOCKET" -x "$YARD_QUEUE" >/dev/null 2>&1
        kill -TERM -- "-$YARD_CUPS_PID" 2>/dev/null
        local i
        for ((i = 0; i < 50; i++)); do kill -0 "$YARD_CUPS_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$YARD_CUPS_PID" 2>/dev/null
        wait "$YARD_CUPS_PID" 2>/dev/null
    fi
    [ -n "$YARD_CUPS_ROOT" ] && rm -rf "$YARD_CUPS_ROOT"
    YARD_CUPS_PID= YARD_CUPS_ROOT= YARD_PDF_FOLDER=
    unset CUPS_SERVER
}

# Tickets as the station spooled them (the queue keeps each job's document, or the station
# wrote them into YARD_PRINT_FOLDER) whose text holds every given word; one path per line,
# oldest first.
yard_tickets() {
    local documents
    if [ -n "${YARD_PRINT_FOLDER:-}" ]; then
        documents=$(find "$YARD_PRINT_FOLDER" -maxdepth 1 -name 'ticket-*.pdf' -printf '%T@ %p\n' 2>/dev/null)
    elif [ -n "$YARD_CUPS_ROOT" ] && [ -d "$YARD_CUPS_ROOT/spool" ]; then
        documents=$(find "$YARD_CUPS_ROOT/spool" -maxdepth 1 -name 'd*-001' -printf '%T@ %p\n' 2>/dev/null)
    fi
    [ -n "${documents:-}" ] || return 0
    local document word text ok cache=
    # A long run checks hundreds of tickets against hundreds of documents: each document's
    # text is read once. Spooled documents are never written again once complete.
    [ -n "${YARD_HOME:-}" ] && cache=$YARD_HOME/yard/ticket-text && mkdir -p "$cache" 2>/dev/null || cache=
    while IFS= read -r document; do
        if [ -n "$cache" ] && [ -f "$cache/${document//\//_}" ]; then
            text=$(<"$cache/${document//\//_}")
        else
            text=$(pdftotext -layout "$document" - 2>/dev/null) || continue
            [ -n "$cache" ] && printf '%s' "$text" >"$cache/${document//\//_}"
        fi
        ok=1
        for word in "$@"; do [[ $text == *"$word"* ]] || { ok=0; break; }; done
        ((ok)) && printf '%s\n' "$document"
    done < <(sort -n <<<"$documents" | cut -d' ' -f2-)
}

# What the queue made of a spooled ticket: the file cups-pdf wrote for that job.
yard_printed_file() {
    local document=$1 job
    [ -n "$YARD_PDF_FOLDER" ] && [ -n "$YARD_CUPS_ROOT" ] || return 0
    job=$(basename "$document")
    job=$((10#${job:1:5}))
    find "$YARD_PDF_FOLDER" -maxdepth 1 -name "*-job_$job.pdf" -newermt "@$YARD_STARTED_AT" 2>/dev/null | head -1
}

# The queue has finished the job of a spooled ticket.
yard_job_completed() {
    local job
    job=$(basename "$1")
    job=$((10#${job:1:5}))
    lpstat -h "$YARD_CUPS_SOCKET" -W completed -o "$YARD_QUEUE" 2>/dev/null | grep -q "^$YARD_QUEUE-$job "
}

# Waits (bounded) until `count` tickets with the words exist; prints them.
yard_wait_tickets() {
    local count=$1 seconds=$2
    shift 2
    local deadline=$((SECONDS + seconds)) found
    while :; do
        found=$(yard_tickets "$@")
        if [ -n "$found" ] && [ "$(printf '%s\n' "$found" | wc -l)" -ge "$count" ]; then
            printf '%s\n' "$found"
            return 0
        fi
        ((SECONDS >= deadline)) && { printf '%s\n' "$found"; return 1; }
        sleep 0.5
    done
}

# ---- processes ---------------------------------------------------------------------------

# ---- the guard: a yard ends with the shell that started it, however that shell ends -------
# A shell killed outright (a test runner stopped, a terminal closed) runs no trap. A watcher in
# a session of its own waits for it and then ends what the yard started: the process groups
# noted here (each only while its command line still names its mark, so a number the system
# has given to another program is left alone), every process of a noted station folder, and
# the private print scheduler's folder.
YARD_GUARD_FILE=
yard_guard_note() {
    if [ -z "$YARD_GUARD_FILE" ]; then
        YARD_GUARD_FILE=$(mktemp /tmp/lanecam-yard-guard-XXXXXX) || return 0
        setsid bash -c '
            parent=$1 notes=$2
            while kill -0 "$parent" 2>/dev/null; do sleep 1; done
            [ -f "$notes" ] || exit 0
            end() {
                local signal=$1 kind what mark pid file
                while read -r kind what mark; do
                    case $kind in
                    group) grep -qzF -- "$mark" "/proc/$what/cmdline" 2>/dev/null && kill "-$signal" -- "-$what" ;;
                    home)
                        while IFS= read -r file; do
                            pid=${file#/proc/}; kill "-$signal" "${pid%/environ}"
                        done < <(grep -lzxF "LANECAM_HOME=$what" /proc/[0-9]*/environ 2>/dev/null) ;;
                    esac
                done < "$notes"
            }
            end TERM 2>/dev/null; sleep 2; end KILL 2>/dev/null
            while read -r kind what mark; do
                [ "$kind" = folder ] && case $what in /tmp/lanecam-yard-*) rm -rf -- "$what" ;; esac
            done < "$notes"
            rm -f -- "$notes"
        ' yard-guard "$$" "$YARD_GUARD_FILE" </dev/null >/dev/null 2>&1 &
    fi
    printf '%s\n' "$*" >> "$YARD_GUARD_FILE"
}

# Starts a program in a process group of its own and remembers it for yard_stop.
yard_spawn() {
    local log=$1
    shift
    setsid "$@" </dev/null >>"$log" 2>&1 &
    YARD_PIDS+=($!)
    yard_guard_note group "$!" "$YARD_HOME"
}

# The environment every station instance gets (the supervised ones inherit it).
yard_station_env() {
    YARD_ENV=(env LANECAM_HOME="$YARD_HOME")
    [ -n "${QT_QPA_PLATFORM:-}" ] && YARD_ENV+=(QT_QPA_PLATFORM="$QT_QPA_PLATFORM")
    [ -n "${CUPS_SERVER:-}" ] && YARD_ENV+=(CUPS_SERVER="$CUPS_SERVER")
    [ -n "${YARD_PRINT_FOLDER:-}" ] && YARD_ENV+=(LANECAM_PRINT_FOLDER="$YARD_PRINT_FOLDER")
    # NAME=value words a caller adds for the station's processes only (e.g. a faked wall clock).
    if declare -p YARD_STATION_EXTRA_ENV >/dev/null 2>&1; then
        YARD_ENV+=("${YARD_STATION_EXTRA_ENV[@]}")
    fi
    return 0
}

yard_start_sim() {
    local echo_to=${1:-$YARD_HOME/yard/sim.log}
    local field=() video=()
    ((YARD_FIELD_CHAIN)) && field=(--field-devices --modbus "$YARD_MODBUS")
    if ((YARD_VIDEO)); then
        # The credentials go through a config file, not the command line that ps shows.
        printf 'rtsp-user=%s\n' "$YARD_VIDEO_USER" > "$YARD_HOME/yard/video.conf"
        chmod 600 "$YARD_HOME/yard/video.conf"
        video=(--rtsp 127.0.0.1:0 --config "$YARD_HOME/yard/video.conf")
    fi
    yard_spawn "$echo_to" "$YARD_BIN/lanecam-sim" --data "$YARD_HOME/yard" --reset \
        --backend "$YARD_BACKEND" --admin "$YARD_ADMIN" --scale "$YARD_SCALE" "${field[@]}" \
        --arrival-camera "$YARD_ARRIVAL_CAMERA" --leave-camera "$YARD_LEAVE_CAMERA" "${video[@]}" "${YARD_SIM_ARGS[@]}"
    local i
    for ((i = 0; i < 100; i++)); do
        if yard_admin GET /admin/health >/dev/null 2>&1; then
            ((YARD_VIDEO)) || return 0
            yard_add_video_settings
            return
        fi
        kill -0 "${YARD_PIDS[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    yard_fail "the simulator did not come up (see $echo_to)"
}

# The four panels play the simulator's streams: their addresses, with the credentials, go into
# the station's settings before the station starts.
yard_add_video_settings() {
    local video key camera url
    video=$(yard_admin GET /admin/video) || yard_fail "the simulator serves no video" || return 1
    for key in ARRIVALPLATEVIDEO:1 ARRIVALPANORAMAVIDEO:2 LEAVEPLATEVIDEO:11 LEAVEPANORAMAVIDEO:12; do
        camera=${key#*:}
        url=$(jq -r --arg c "$camera" '.[$c].url // empty' <<<"$video")
        [ -n "$url" ] || yard_fail "no video address for camera $camera" || return 1
        printf '%s=rtsp://%s@%s\n' "${key%%:*}" "$YARD_VIDEO_USER" "${url#rtsp://}" >> "$YARD_HOME/bin/FormLayout.ini"
    done
    if [ -n "$YARD_CLIP_SECONDS" ]; then
        printf 'CLIPSECONDS=%s\n' "$YARD_CLIP_SECONDS" >> "$YARD_HOME/bin/FormLayout.ini"
    fi
}

# The Monitor, which starts the arrival instance and vantoComm itself, and the leave instance.
yard_start_station() {
    yard_station_env
    yard_spawn "$YARD_HOME/Log/monitor.out" "${YARD_ENV[@]}" "$YARD_PROGRAMS/lanecam"
    yard_spawn "$YARD_HOME/Log/leave.out" "${YARD_ENV[@]}" "$YARD_PROGRAMS/lanecam_output"
}

# The Monitor starts the arrival instance unless one runs anywhere on this machine (the
# station allows one per mode and checks by program name). When another station's arrival
# instance is in the way, ours is started here so that the yard still has its entry lane.
yard_wait_arrival_instance() {
    local seconds=$1 deadline=$((SECONDS + $1)) ours others
    while ((SECONDS < deadline)); do
        ours=$(yard_pid_of lanecam_input) && return 0
        others=$(pgrep -x lanecam_input | tr '\n' ' ')
        if [ -n "$others" ]; then
            yard_log "another arrival instance runs on this machine (pid $others); starting this station's own"
            yard_station_env
            yard_spawn "$YARD_HOME/Log/arrival.out" "${YARD_ENV[@]}" "$YARD_PROGRAMS/lanecam_input"
            yard_wait_process lanecam_input 10
            return
        fi
        sleep 0.2
    done
    yard_fail "the Monitor did not start lanecam_input within ${seconds}s"
}

# The scale service process the Monitor starts, answering with readings at the scale's
# address. One of another station on this machine keeps the Monitor from starting ours (it
# checks by program name), so then ours is started here, as the arrival instance is.
yard_wait_scale_process() {
    local seconds=$1 deadline=$((SECONDS + $1)) others
    ((YARD_FIELD_CHAIN)) || return 0
    while ((SECONDS < deadline)); do
        if yard_pid_of vantoComm >/dev/null; then
            yard_wait_scale_answers $((deadline - SECONDS + 5))
            return
        fi
        others=$(pgrep -x vantoComm | tr '\n' ' ')
        # The Monitor needs a moment after start before it looks; another station's service
        # is only in the way once it has had that moment.
        if [ -n "$others" ] && [ -n "$(yard_pid_of lanecam_input)" ]; then
            yard_log "another vantoComm runs on this machine (pid $others); starting this station's own"
            yard_station_env
            yard_spawn "$YARD_HOME/Log/vantoComm.out" "${YARD_ENV[@]}" "$YARD_PROGRAMS/vantoComm"
            yard_wait_process vantoComm 10 && yard_wait_scale_answers 15
            return
        fi
        sleep 0.2
    done
    yard_fail "the Monitor did not start vantoComm within ${seconds}s"
}

# vantoComm answers with readings: both indicators' weights and both curtain paths.
yard_wait_scale_answers() {
    local seconds=$1 deadline=$((SECONDS + $1)) path reply ok
    while ((SECONDS < deadline)); do
        ok=1
        for path in getcomm getcomm2 getraster getraster2; do
            reply=$(curl -s --max-time 2 "http://$YARD_SCALE/$path") && [ "$(jq -r '.code' <<<"$reply" 2>/dev/null)" = 0 ] ||
                { ok=0; break; }
        done
        ((ok)) && return 0
        sleep 0.3
    done
    yard_fail "vantoComm did not answer with readings at $YARD_SCALE within ${seconds}s (last: $path $reply)"
}

# Pids of the processes that work for this station folder (the supervised ones live in
# sessions of their own, so they are found by the folder in their environment).
yard_station_pids() {
    local file pid
    while IFS= read -r file; do
        pid=${file#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] || echo "$pid"
    done < <(grep -lzxF "LANECAM_HOME=$YARD_HOME" /proc/[0-9]*/environ 2>/dev/null)
}

yard_pid_of() {
    local name=$1 pid exe
    for pid in $(yard_station_pids); do
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        [ "$(basename "$exe")" = "$name" ] && { echo "$pid"; return 0; }
    done
    return 1
}

yard_wait_process() {
    local name=$1 seconds=$2 deadline=$((SECONDS + $2))
    while ((SECONDS < deadline)); do
        yard_pid_of "$name" >/dev/null && return 0
        sleep 0.2
    done
    yard_fail "$name did not start within ${seconds}s"
}

# Both lane cameras reached by the station instances that work them (the Monitor and the
# arrival instance at the entry, the Monitor and the leave instance at the exit).
yard_wait_cameras() {
    local seconds=$1 deadline=$((SECONDS + $1)) view
    while ((SECONDS < deadline)); do
        view=$(yard_admin GET /admin/cameras 2>/dev/null) &&
            [ "$(jq '.arrival.connections' <<<"$view")" -ge 2 ] &&
            [ "$(jq '.leave.connections' <<<"$view")" -ge 2 ] && return 0
        sleep 0.3
    done
    yard_fail "the station did not connect to both cameras within ${seconds}s: $view"
}

yard_stop() {
    yard_stop_processes
    yard_stop_cups
    yard_stop_broker
}

# Everything started for this station folder, the private CUPS scheduler aside.
yard_stop_processes() {
    local pid i left
    if ((${#YARD_PIDS[@]})); then
        for pid in "${YARD_PIDS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
    fi
    for pid in $(yard_station_pids); do kill -TERM "$pid" 2>/dev/null; done
    for ((i = 0; i < 50; i++)); do
        left=
        for pid in "${YARD_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
        [ -z "$left" ] && [ -z "$(yard_station_pids)" ] && break
        sleep 0.1
    done
    for pid in "${YARD_PIDS[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
    for pid in $(yard_station_pids); do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${YARD_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    YARD_PIDS=()
}

# ---- the central room's broker ------------------------------------------------------------

# yard_start_broker USER...: a broker of the central room beside the yard, with the
# configuration deploy/mosquitto ships (YARD_BROKER_CONFIG, that folder by default), rewritten
# only for a free loopback port and the folder of its files: a CA, a certificate for 127.0.0.1
# and localhost, and the users named, all made for this run by the folder's prepare-broker.
# Sets YARD_BROKER_PORT and YARD_BROKER_DIR (its ca.crt, and users/<user> with each password).
# Needs YARD_HOME (the broker's configuration and log go to its yard/).
yard_start_broker() {
    local config=${YARD_BROKER_CONFIG:-$YARD_DEMO_DIR/../deploy/mosquitto}
    [ -f "$config/lanecam.conf" ] && [ -x "$config/prepare-broker" ] ||
        yard_fail "no broker configuration in $config" || return 1
    command -v mosquitto >/dev/null || yard_fail "mosquitto is not installed (Debian mosquitto)" || return 1
    mkdir -p "$YARD_HOME/yard" || return 1
    # Run as root the broker reads its files as the user mosquitto, which must reach them: they
    # get a folder of their own outside the station folder.
    YARD_BROKER_DIR=$(mktemp -d /tmp/lanecam-yard-broker-XXXXXX) || return 1
    chmod 755 "$YARD_BROKER_DIR"
    yard_guard_note folder "$YARD_BROKER_DIR"
    "$config/prepare-broker" --dir "$YARD_BROKER_DIR" --server 127.0.0.1 --server localhost "$@" \
        >"$YARD_HOME/yard/prepare-broker.log" 2>&1 ||
        yard_fail "the broker's certificates and users could not be made (see $YARD_HOME/yard/prepare-broker.log)" || return 1
    local conf=$YARD_HOME/yard/mosquitto.conf log=$YARD_HOME/yard/mosquitto.log attempt i
    for attempt in 1 2 3; do
        YARD_BROKER_PORT=$(yard_free_port) || yard_fail "no free loopback port" || return 1
        sed -e "s|/etc/mosquitto/lanecam/|$YARD_BROKER_DIR/|g" \
            -e "s|^listener 8883\$|listener $YARD_BROKER_PORT 127.0.0.1|" "$config/lanecam.conf" > "$conf"
        grep -qx "listener $YARD_BROKER_PORT 127.0.0.1" "$conf" && ! grep -v '^#' "$conf" | grep -q /etc/mosquitto ||
            yard_fail "$config/lanecam.conf no longer has the listener and files this yard moves" || return 1
        yard_spawn "$log" mosquitto -c "$conf"
        for ((i = 0; i < 50; i++)); do
            kill -0 "${YARD_PIDS[-1]}" 2>/dev/null || break
            # "running" follows the opening of every listener.
            yard_address_taken "127.0.0.1:$YARD_BROKER_PORT" && grep -q ' running$' "$log" && return 0
            sleep 0.1
        done
        # Another program took the port first, or the broker refused its configuration.
        grep -q 'Address already in use' "$log" || break
    done
    yard_fail "the broker did not start (see $log)"
}

# A client's password in the broker made for this run.
yard_broker_password() { head -n 1 "$YARD_BROKER_DIR/users/$1"; }

# yard_broker_client USER mosquitto_pub|mosquitto_sub ARGS...: a Mosquitto client of this
# run's broker as USER, with the broker's address, CA and USER's password taken from the
# clients' own config file (so the password is on no command line); ARGS may override them.
yard_broker_client() {
    local user=$1 config=$YARD_BROKER_DIR/clients/$1 program
    shift
    if [ ! -d "$config" ]; then
        (umask 077 && mkdir -p "$config" &&
            for program in mosquitto_pub mosquitto_sub; do
                printf -- '-h 127.0.0.1\n-p %s\n--cafile %s\n-u %s\n-P %s\n' "$YARD_BROKER_PORT" \
                    "$YARD_BROKER_DIR/ca.crt" "$user" "$(yard_broker_password "$user")" > "$config/$program"
            done) || return 1
    fi
    XDG_CONFIG_HOME=$config "$@"
}

# yard_central_station_settings SITE STATION: the station's settings lines (for
# YARD_EXTRA_SETTINGS) that make its Monitor publish to this run's broker as SITE.STATION and
# take the room's commands.
yard_central_station_settings() {
    local user=$1.$2
    printf '%s\n' "mqttAddress=mqtts://127.0.0.1:$YARD_BROKER_PORT" "mqttUser=$user" \
        "mqttPassword=$(yard_broker_password "$user")" "mqttCa=$YARD_BROKER_DIR/ca.crt" \
        "siteName=$1" "stationName=$2" "mqttCommands=true"
}

# yard_write_central_settings FOLDER USER NAME: a console's settings folder for this run's
# broker, as the operator USER whose commands carry NAME (readable by its owner only).
yard_write_central_settings() {
    local folder=$1 user=$2 name=$3
    (umask 077 && mkdir -p "$folder" &&
        printf '%s\n' "[CENTRAL]" "mqttAddress=mqtts://127.0.0.1:$YARD_BROKER_PORT" "mqttUser=$user" \
            "mqttPassword=$(yard_broker_password "$user")" "mqttCa=$YARD_BROKER_DIR/ca.crt" "operatorName=$name" |
        iconv -f UTF-8 -t GBK > "$folder/central.ini")
}

# yard_start_central USER NAME: the central room's console, connected to this run's broker as
# the operator USER whose commands carry NAME, with a settings folder of its own in the station
# folder (YARD_CENTRAL_HOME). It carries the station folder in its environment only so that the
# yard's guard and yard_stop end it with the station.
yard_start_central() {
    local user=$1 name=$2
    [ -x "$YARD_BIN/lanecam_central" ] || yard_fail "$YARD_BIN/lanecam_central is missing; build first" || return 1
    YARD_CENTRAL_HOME=$YARD_HOME/central
    yard_write_central_settings "$YARD_CENTRAL_HOME" "$user" "$name" || return 1
    local env=(env LANECAM_HOME="$YARD_HOME" LANECAM_CENTRAL_HOME="$YARD_CENTRAL_HOME")
    [ -n "${QT_QPA_PLATFORM:-}" ] && env+=(QT_QPA_PLATFORM="$QT_QPA_PLATFORM")
    yard_spawn "$YARD_HOME/Log/central.out" "${env[@]}" "$YARD_BIN/lanecam_central"
    yard_wait_process lanecam_central 20
}

# yard_wait_broker_topic SECONDS USER TOPIC PAYLOAD-PART: waits until the broker holds a
# retained message on TOPIC whose payload contains PAYLOAD-PART, read as USER; the payload on
# standard output.
yard_wait_broker_topic() {
    local seconds=$1 user=$2 topic=$3 part=$4 deadline=$((SECONDS + $1)) payload
    while ((SECONDS < deadline)); do
        payload=$(yard_broker_client "$user" timeout 5 mosquitto_sub -t "$topic" -C 1 -W 2 --retained-only -F '%p' 2>/dev/null)
        [[ $payload == *"$part"* ]] && { printf '%s\n' "$payload"; return 0; }
        sleep 0.5
    done
    yard_fail "the broker holds no '$part' on $topic after ${seconds}s (last: ${payload:-nothing})"
}

yard_stop_broker() {
    # The broker itself ends with the yard's processes.
    if [ -n "${YARD_BROKER_DIR:-}" ]; then rm -rf "$YARD_BROKER_DIR"; fi
    YARD_BROKER_DIR=
}

# ---- the simulator's admin endpoint ------------------------------------------------------

# yard_admin METHOD PATH [JSON]: the reply body on standard output; non-zero unless 2xx.
yard_admin() {
    local method=$1 path=$2 body=${3:-}
    local args=(-sS --max-time 130 -X "$method" -w '\n%{http_code}')
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
    local reply code
    reply=$(curl "${args[@]}" "http://$YARD_ADMIN$path") || return 1
    code=${reply##*$'\n'}
    printf '%s\n' "${reply%$'\n'*}"
    [[ $code == 2* ]]
}

# yard_wait_event SECONDS lane device kind contains [after]: the event as JSON.
yard_wait_event() {
    local seconds=$1 lane=$2 device=$3 kind=$4 contains=$5 after=${6:-0}
    yard_admin GET "/admin/wait?lane=$(yard_urlencode "$lane")&device=$(yard_urlencode "$device")&kind=$kind&contains=$(yard_urlencode "$contains")&after=$after&timeoutMs=$((seconds * 1000))"
}

yard_urlencode() { jq -rn --arg v "$1" '$v|@uri'; }

yard_last_seq() { yard_admin GET '/admin/transcript?after=999999999999' | jq '.last'; }

# Waits until no truck of the yard is pending any more; the summary as JSON.
yard_wait_trucks() {
    local seconds=$1 deadline=$((SECONDS + $1)) summary
    while :; do
        summary=$(yard_admin GET /admin/summary) || return 1
        if [ "$(jq '[.trucks[] | select(.outcome == "pending")] | length' <<<"$summary")" = 0 ]; then
            printf '%s\n' "$summary"
            return 0
        fi
        ((SECONDS >= deadline)) && { printf '%s\n' "$summary"; return 1; }
        sleep 1
    done
}

yard_order_status() {
    yard_admin GET "/admin/orders?carNumber=$(yard_urlencode "$1")" | jq -r '.orders[0].statusCode // empty'
}

# ---- figures -----------------------------------------------------------------------------

# Resident memory of the three station instances, one line each.
yard_memory() {
    local name pid
    # soffice.bin: the warm office the instances share (started with their environment).
    for name in lanecam lanecam_input lanecam_output soffice.bin; do
        if pid=$(yard_pid_of "$name"); then
            awk -v n="$name" -v p="$pid" '/^VmRSS/ {rss=$2} /^VmHWM/ {hwm=$2}
                END {printf "%-15s pid %-7s resident %6.1f MiB, peak %6.1f MiB\n", n, p, rss/1024, hwm/1024}' \
                "/proc/$pid/status"
        else
            printf '%-15s not running\n' "$name"
        fi
    done
}

# Milliseconds from the backend accepting a weight (weigh1/weigh2 of the plate) to the
# ticket reaching the queue (the time the queue stored the job's document).
yard_weight_to_ticket_ms() {
    local operation=$1 plate=$2 pdf=$3 accepted written
    accepted=$(yard_admin GET /admin/transcript | jq --arg op "$operation $plate" \
        '[.events[] | select(.device == "backend" and (.text | startswith($op)) and (.text | contains("→ 0")))][0].timeMs // empty')
    [ -n "$accepted" ] && [ -n "$pdf" ] || return 1
    written=$(stat -c %.3Y "$pdf" | tr -d .)
    echo $((written - accepted))
}
