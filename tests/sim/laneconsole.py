#!/usr/bin/env python3
# The driver's console of scripts/run (scripts/lane-console.sh) when a signal
# comes while it waits for a key: the script's stop, which takes longer than
# the console's one-second wait for a key, runs to its end, and the script
# ends with the signal's status. A harness stands in for scripts/run: it
# sources the console, starts a stand-in terminal and stops the way
# scripts/run does (the terminal given its grace, in rounds of 0.1 s).
#
#   laneconsole.py <source dir>
#
# Every wait is bounded.

import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scriptcheck import Program, check, failures, finish, start_under_pty  # noqa: E402

ROOT = sys.argv[1]
TIMEOUT = 30
GRACE_ROUNDS = 15  # 1.5 s: past the console's second

HARNESS = r'''
set -euo pipefail
PORT=1 LANE=$1 LANE_TYPE=vending XVFB_DISPLAY="" GRACE_ROUNDS=$3
names=() pids=()
sleep 60 &
terminal=$!
names+=(kvet-terminal-ui) pids+=($terminal)
. "$2/scripts/lane-console.sh"
stopped=0
stop_all() {
    [ $stopped -eq 1 ] && return
    stopped=1
    console_stop
    local rounds=0
    for _ in $(seq "$GRACE_ROUNDS"); do
        kill -0 "$terminal" 2>/dev/null || break
        rounds=$((rounds + 1))
        sleep 0.1
    done
    echo "harness: the stop waited $rounds rounds"
    kill -TERM "$terminal" 2>/dev/null || true
    wait 2>/dev/null || true
}
on_signal() {
    echo "harness: stopping"
    stop_all
    echo "harness: stopped"
    exit "$1"
}
trap stop_all EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
set +e
lane_console "$terminal"
code=$?
set -e
stop_all
exit $code
'''


class Console(Program):
    """The harness under a pseudo-terminal, as a person starts scripts/run."""

    def __init__(self, lane_dir):
        command = ["bash", "-c", HARNESS, "harness", lane_dir, ROOT, str(GRACE_ROUNDS)]
        env = dict(os.environ, TERM="dumb")
        Program.__init__(self, *start_under_pty(command, env))

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            self.wait_exit(5)
        os.close(self.fd)


def interrupt(console):
    console.key("\x03")


def terminate(console):
    os.kill(console.pid, signal.SIGTERM)


# name, how the signal comes, the status the script ends with
CASES = [
    ("Ctrl-C at the console", interrupt, 130),
    ("SIGTERM to the script", terminate, 143),
]


def scenario(name, send, expected_status):
    print("--- " + name, flush=True)
    failed_before = len(failures)
    lane_dir = tempfile.mkdtemp(prefix="kvet-laneconsole-")
    console = Console(lane_dir)
    try:
        if not check(console.wait_for("q  quit", TIMEOUT), name + ": the console lists its keys"):
            return
        # A key's answer shows that the console waits for the next one.
        console.key("x")
        if not check(console.wait_for("does nothing here", TIMEOUT), name + ": the console answers a key"):
            return
        send(console)
        check(console.wait_exit(TIMEOUT), name + ": the script ended")
        text = console.output.decode("utf-8", "replace")
        check(console.status == expected_status,
              "%s: exit status %s, expected %s" % (name, console.status, expected_status))
        check("the stop waited %d rounds" % GRACE_ROUNDS in text, name + ": the stop gave the terminal its grace")
        check("harness: stopped" in text, name + ": the stop ran to its end")
        check("the terminal ended" not in text, name + ": the console did not take over again")
        check("longjmp" not in text, name + ": the shell did not abort")
    finally:
        console.close()
        shutil.rmtree(lane_dir, ignore_errors=True)
        if len(failures) > failed_before:
            print(console.output.decode("utf-8", "replace")[-3000:])


def main():
    for case in CASES:
        scenario(*case)
    return finish("every case ended clean")


if __name__ == "__main__":
    sys.exit(main())
