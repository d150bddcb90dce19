# The driver's console of the simulated lane, sourced by scripts/run when a
# person started it at a terminal: one key per action of the driver's side,
# each published to the simulators' control topics (see sim/README.md) and
# told in one line. Uses from scripts/run: PORT, LANE, LANE_TYPE,
# XVFB_DISPLAY, names/pids and stop_all.

# console_pub TOPIC [PAYLOAD]: one message to the lane's broker (bounded);
# without PAYLOAD an empty message.
console_pub() {
    if [ $# -gt 1 ]; then
        timeout 5 mosquitto_pub -p "$PORT" -q 1 -t "$1" -m "$2"
    else
        timeout 5 mosquitto_pub -p "$PORT" -q 1 -t "$1" -n
    fi || console_say "could not publish $1 (is the broker still up?)"
}

# console_get TOPIC: the retained message of TOPIC, empty when there is none
# within 2 s.
console_get() {
    timeout 5 mosquitto_sub -p "$PORT" -t "$1" -C 1 -W 2 2>/dev/null || true
}

# console_field JSON EXPRESSION: a Python expression over the parsed JSON `j`,
# empty when the JSON cannot be read.
console_field() {
    python3 -c 'import json, sys
try:
    j = json.loads(sys.argv[1])
    print(eval(sys.argv[2]))
except Exception:
    pass' "$1" "$2" 2>/dev/null
}

console_say() {
    printf '  %s\n' "$*"
}

console_help() {
    cat <<EOF
Console of the $LANE_TYPE lane (keys, no Enter needed):
  a  vehicle arrives (loop on)          l  vehicle leaves (loop off)
  b  press the button (down, then up)   t  take the card from the mouth
  i  insert a card of customs office 1234
  f  insert a foreign card (office 9999)  k  insert a blank card
  j  jam the dispenser / clear the jam  e  empty the cartridge / refill it
  o  back office down / up again        s  state of the lane
  w  watch the terminal's screens and steps here: on / off
EOF
    if [ -n "$XVFB_DISPLAY" ]; then
        echo "  p  picture of the window (PNG in $LANE)"
    fi
    echo "  h  these keys                         q  quit: stops everything (as Ctrl-C)"
}

# The terminal's screens and the steps of its pass, as they happen, from
# its log; one process that ends with this script at the latest.
CONSOLE_WATCH_PATTERN='Setting screen|Engine\] (State changed|WARN)|\[Terminal\] State changed|TERMINAL REGISTERED|\[Backend::CardBO\] (State changed|Transaction sent)'
console_watch_start() {
    [ -n "${CONSOLE_WATCH:-}" ] && return
    python3 -u - "$LANE/terminal.log" "$CONSOLE_WATCH_PATTERN" "$$" <<'PY' &
import os, re, sys, time
path, pattern, parent = sys.argv[1], re.compile(sys.argv[2]), int(sys.argv[3])
position = os.path.getsize(path) if os.path.exists(path) else 0
pending = b""
while os.getppid() == parent:
    try:
        with open(path, "rb") as log:
            if os.fstat(log.fileno()).st_size < position:
                position = 0  # a new log
            log.seek(position)
            data = log.read()
            position = log.tell()
    except OSError:
        data = b""
    pending += data
    *lines, pending = pending.split(b"\n")
    for line in lines:
        text = line.decode("utf-8", "replace")
        if pattern.search(text):
            print("  | " + text, flush=True)
    time.sleep(0.2)
PY
    CONSOLE_WATCH=$!
}
console_watch_stop() {
    [ -n "${CONSOLE_WATCH:-}" ] || return 0
    kill -TERM "$CONSOLE_WATCH" 2>/dev/null || true
    wait "$CONSOLE_WATCH" 2>/dev/null || true
    CONSOLE_WATCH=""
}

# Called by stop_all: the watcher goes, and the terminal's settings come back.
console_stop() {
    console_watch_stop
    [ -n "${CONSOLE_TTY:-}" ] && stty "$CONSOLE_TTY" 2>/dev/null
    return 0
}

console_state() {
    # One line per retained report: its topic and its payload in hex.
    local report screen step
    report=$(timeout 5 mosquitto_sub -p "$PORT" -F '%t %x' -C 4 -W 2 -t zarn/ui/status -t sim/lane/world \
        -t sim/barrier/state -t sim/card-bo/state 2>/dev/null || true)
    screen=$(grep -a 'Setting screen' "$LANE/terminal.log" 2>/dev/null | tail -n 1 | sed 's/.*Setting screen : //')
    step=$(grep -a -E 'Engine\] State changed' "$LANE/terminal.log" 2>/dev/null | tail -n 1 | sed 's/.*-> ([0-9]*)//')
    python3 - "$report" "$screen" "$step" <<'PY'
import json, sys
topics = {}
for line in sys.argv[1].splitlines():
    topic, _, payload = line.partition(" ")
    try:
        topics[topic] = json.loads(bytes.fromhex(payload).decode("utf-8", "replace"))
    except ValueError:
        pass
screen, step = sys.argv[2] or "?", sys.argv[3] or "Idle"
ui = topics.get("zarn/ui/status")
if not isinstance(ui, dict):
    print("  terminal:    no status yet (not connected?)")
else:
    bo, esb, barrier, box = (ui.get(k) or {} for k in ("cardBo", "esb", "barrier", "box"))
    print("  terminal:    %s%s; screen %s; pass %s"
          % (ui.get("state"), (" (" + ui["error"] + ")") if ui.get("error") else "", screen, step))
    print("               card level %s (%s %%), box %s/%s, back office %s (%s pending), service bus %s, barrier %s"
          % (ui.get("cardLevel"), ui.get("cardLevel%"), box.get("count"), box.get("capacity"), bo.get("state"),
             bo.get("pending"), esb.get("state"), barrier.get("state")))
world = topics.get("sim/lane/world")
if isinstance(world, dict):
    def card(c):
        return "-" if not c else (c.get("uid", "?") + (" (blank)" if not c.get("template") else ""))
    cart = world.get("cartridge") or {}
    print("  lane:        cartridge %s/%s, reader %s, mouth %s, hand %d card(s), storage box %d, %s"
          % (cart.get("count"), cart.get("capacity"), card(world.get("rfid")), card(world.get("mouth")),
             len(world.get("hand") or []), len(world.get("storageBox") or []),
             "JAMMED" if world.get("jammed") else "not jammed"))
barrier = topics.get("sim/barrier/state")
if isinstance(barrier, dict):
    print("  barrier:     %s (angle %s)" % (barrier.get("phase"), barrier.get("angle")))
bo = topics.get("sim/card-bo/state")
if isinstance(bo, dict):
    print("  back office: %s, %s transaction(s) taken"
          % ("up" if bo.get("listening") else "DOWN", bo.get("accepted")))
PY
}

console_picture() {
    if [ -z "$XVFB_DISPLAY" ]; then
        console_say "the window is on this session's display: look at it there"
        return
    fi
    if ! command -v import >/dev/null 2>&1; then
        console_say "no 'import' here (package imagemagick): cannot take a picture"
        return
    fi
    local file
    file="$LANE/screen-$(date +%H%M%S).png"
    if timeout 10 import -display ":$XVFB_DISPLAY" -window root "$file" 2>/dev/null; then
        console_say "picture of the window: $file"
    else
        console_say "could not take a picture of :$XVFB_DISPLAY"
    fi
}

# lane_console TERMINAL_PID: reads keys until q, or until the terminal ends;
# returns the exit status for the script (the terminal's when it ended).
lane_console() {
    local terminal_pid=$1 key rc i
    local -A reported=()
    CONSOLE_TTY=$(stty -g 2>/dev/null || true)
    # Keys typed while an action runs are not echoed either.
    stty -echo 2>/dev/null || true
    console_help
    console_watch_start
    while true; do
        if ! kill -0 "$terminal_pid" 2>/dev/null; then
            wait "$terminal_pid"
            rc=$?
            console_say "the terminal ended (exit status $rc); stopping the lane"
            return $rc
        fi
        for i in "${!pids[@]}"; do
            if [ -z "${reported[$i]:-}" ] && ! kill -0 "${pids[$i]}" 2>/dev/null; then
                reported[$i]=1
                console_say "WARNING: ${names[$i]} has ended (see its log in $LANE)"
            fi
        done
        # The key is read in a child shell: a signal's trap (Ctrl-C) must not
        # run inside a timed read of this shell, which jumps back into the
        # read when its second is up and leaves the stop half done (bash
        # aborts later, "longjmp causes uninitialized stack frame").
        key=$(IFS= read -r -s -n 1 -t 1 key; rc=$?; printf '%s' "$key"; exit $rc)
        rc=$?
        if [ $rc -ne 0 ] && [ $rc -le 128 ]; then
            # No more input (the terminal window went away): run on unattended.
            console_say "no more input: the lane runs on until a signal"
            wait "$terminal_pid"
            return $?
        fi
        case "$key" in
            a) console_pub sim/board/loop 1 && console_say "vehicle arrives: loop occupied" ;;
            l) console_pub sim/board/loop 0 && console_say "vehicle leaves: loop free" ;;
            b)
                # Held as a hand would; lane-sim counts the press, so the
                # terminal sees it however late it next reads the board.
                console_pub sim/board/button 1 && sleep 0.3 && console_pub sim/board/button 0 \
                    && console_say "button pressed and released" ;;
            t)
                local mouth
                mouth=$(console_field "$(console_get sim/lane/world)" '(j["mouth"] or {}).get("uid", "")')
                if [ -z "$mouth" ]; then
                    console_say "there is no card in the mouth to take"
                else
                    console_pub sim/lane/card/take && console_say "driver takes card $mouth from the mouth"
                fi ;;
            i) console_pub sim/lane/card/insert '{"customsId": 1234}' \
                && console_say "driver inserts a card of customs office 1234" ;;
            f) console_pub sim/lane/card/insert '{"customsId": 9999}' \
                && console_say "driver inserts a foreign card (customs office 9999)" ;;
            k) console_pub sim/lane/card/insert '{"template": ""}' && console_say "driver inserts a blank card" ;;
            j)
                if [ "$(console_field "$(console_get sim/lane/world)" 'j["jammed"]')" = True ]; then
                    console_pub sim/lane/jam off && console_say "dispenser jam cleared"
                else
                    console_pub sim/lane/jam on && console_say "dispenser jammed"
                fi ;;
            e)
                local world count capacity
                world=$(console_get sim/lane/world)
                count=$(console_field "$world" 'j["cartridge"]["count"]')
                capacity=$(console_field "$world" 'j["cartridge"]["capacity"]')
                if [ -z "$capacity" ] || [ "$capacity" = 0 ]; then
                    console_say "this lane has no cartridge"
                elif [ "$count" = 0 ]; then
                    console_pub sim/lane/cartridge "$capacity" && console_say "cartridge refilled: $capacity cards"
                else
                    console_pub sim/lane/cartridge 0 && console_say "cartridge emptied (had $count cards)"
                fi ;;
            o)
                local up
                up=$(console_field "$(console_get sim/card-bo/state)" 'j["listening"]')
                if [ -z "$up" ]; then
                    console_say "no back office report on sim/card-bo/state"
                elif [ "$up" = True ]; then
                    console_pub sim/card-bo/down 1 && console_say "back office down (connections refused)"
                else
                    console_pub sim/card-bo/down 0 && console_say "back office up again"
                fi ;;
            s) console_state ;;
            w)
                if [ -n "${CONSOLE_WATCH:-}" ]; then
                    console_watch_stop
                    console_say "watching the terminal: off"
                else
                    console_watch_start
                    console_say "watching the terminal: on"
                fi ;;
            p) console_picture ;;
            h | '?') console_help ;;
            q | $'\x04')
                console_say "quit: stopping the lane"
                return 0 ;;
            '' | $'\n' | ' ') ;;
            *) console_say "key '$key' does nothing here; h lists the keys" ;;
        esac
    done
}
