#!/usr/bin/env python3
# scripts/run as a person and as a script start it: the lane comes up with
# the terminal's window on a private Xvfb, the console drives a pass, and
# however the run ends (the console's quit, Ctrl-C, SIGTERM, the terminal
# ending by itself) no process of the run is left behind.
#
#   runscript.py <source dir> <build dir>
#
# The programs come from the build dir as they are (KVET_PREBUILT); the lane
# lives in a temporary folder. Every wait is bounded.

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scriptcheck import Program, check, failures, finish, start_under_pty  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
START_TIMEOUT = 120  # a fresh lane makes its certificates; sanitizer builds are slow
STOP_TIMEOUT = 30    # scripts/run gives its children 3 + 5 s before SIGKILL


def proc_stat(pid):
    """(ppid, start time) of a live process, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        if fields[0] == "Z":
            return None
        return int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def descendants(root):
    """{pid: (start time, command line)} of every process below root."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat:
                children.setdefault(stat[0], []).append((int(name), stat[1]))
    found, todo = {}, [root]
    while todo:
        for pid, start in children.get(todo.pop(), []):
            found[pid] = (start, cmdline(pid))
            todo.append(pid)
    return found


class Run(Program):
    """One scripts/run, under a pseudo-terminal (a person) or with no input."""

    def __init__(self, lane_dir, args, tty):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KVET_LANE_PORT", "KVET_LANE_ARGS"):
            env.pop(name, None)
        env.update(KVET_PREBUILT=BUILD, KVET_LANE_DIR=lane_dir, TERM="dumb")
        # In the sanitizer pass: the X11 keyboard library hands strndup() names
        # that are not NUL-terminated, which the strict string check reports.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        command = [os.path.join(ROOT, "scripts", "run")] + args
        self.lane_dir = lane_dir
        if tty:
            pid, fd = start_under_pty(command, env)
            self.process = None
        else:
            read, write = os.pipe()
            self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=write,
                                            stderr=subprocess.STDOUT, start_new_session=True)
            os.close(write)
            pid, fd = self.process.pid, read
        Program.__init__(self, pid, fd)

    def wait_ready(self, seconds):
        """Asks the console for the lane's state until the terminal is Ready
        with its back office online (a fresh lane registers first)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.exited():
            self.key("s")
            if self.wait_for("back office:", 10):
                report = self.output[self.mark:]
                if b"terminal:    Ready;" in report and b"back office Online" in report:
                    return True
            self.pump(1)
        return False

    def wait_lane(self):
        """The run's processes once the terminal, the simulators and Xvfb are up."""
        wanted = ("kvet-terminal-ui", "lane-sim", "mosquitto", "Xvfb")
        end = time.monotonic() + START_TIMEOUT
        while time.monotonic() < end and not self.exited():
            self.pump(0.5)
            tree = descendants(self.pid)
            names = " ".join(c for _, c in tree.values())
            if all(w in names for w in wanted):
                return tree
        return {}

    def close(self, tree):
        # A failed run leaves nothing running either.
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            self.wait_exit(5)
        for pid in left_behind(tree, 0):
            os.kill(pid, signal.SIGKILL)
        os.close(self.fd)


def left_behind(tree, grace=3):
    """Processes of the run still alive (the same pid and start time)."""
    end = time.monotonic() + grace
    while True:
        alive = {pid: c for pid, (start, c) in tree.items() if (proc_stat(pid) or (0, -1))[1] == start}
        if not alive or time.monotonic() > end:
            return alive
        time.sleep(0.1)


def scenario(name, lane_dir, args, tty, act, expected_status):
    print("--- " + name, flush=True)
    failed_before = len(failures)
    run = Run(lane_dir, args, tty)
    tree = {}
    try:
        tree = run.wait_lane()
        if not check(tree, name + ": the lane came up"):
            print(run.output.decode("utf-8", "replace")[-3000:])
            return
        display = open(os.path.join(lane_dir, "xvfb.display")).read().strip()
        socket = "/tmp/.X11-unix/X" + display
        # Inode numbers are reused at once: the socket is known by its inode
        # and the moment it was made.
        def identity():
            st = os.stat(socket)
            return (st.st_ino, st.st_ctime_ns)
        ours = identity() if os.path.exists(socket) else None
        check(ours is not None, name + ": the display has its socket")
        check("window:    Xvfb :" + display in run.output.decode("utf-8", "replace"),
              name + ": the banner names the Xvfb display")
        # Everything started after the terminal too (the console's watcher).
        run.pump(1)
        tree.update(descendants(run.pid))
        if tty:
            check(any(c.startswith("python3 -u -") for _, c in tree.values()),
                  name + ": the console watches the terminal's log")
        act(run, tree)
        check(run.wait_exit(STOP_TIMEOUT), name + ": scripts/run ended")
        check(run.status == expected_status,
              "%s: exit status %s, expected %s" % (name, run.status, expected_status))
        alive = left_behind(tree)
        check(not alive, name + ": no process left behind: %s" % alive)
        # Another Xvfb on this machine may take the freed number at once:
        # only this run's socket must be gone.
        def our_socket():
            try:
                return identity() == ours
            except OSError:
                return False
        end = time.monotonic() + 3
        while our_socket() and time.monotonic() < end:
            time.sleep(0.1)
        check(not our_socket(), name + ": the display's socket is gone")
    finally:
        run.close(tree)
        if len(failures) > failed_before:
            print(run.output.decode("utf-8", "replace")[-4000:])


def console_pass(run, tree):
    # A vending pass through the console keys; the watch lines show the
    # terminal's screens. The first run registers with the back office first.
    check(run.wait_ready(90), "the terminal is ready and registered")
    run.key("a")
    check(run.wait_for("vehicle arrives: loop occupied", 10), "a: one line of what it did")
    check(run.wait_for("(2)DataCollect -> (3)WaitUser", 20), "the vehicle is seen")
    run.key("b")
    check(run.wait_for("Setting screen : Success", 20), "b: a card is issued")
    run.key("p")
    check(run.wait_for("picture of the window:", 15), "p: a picture of the window")
    pictures = [f for f in os.listdir(run.lane_dir) if f.startswith("screen-") and f.endswith(".png")]
    check(pictures and open(os.path.join(run.lane_dir, pictures[0]), "rb").read(8) == b"\x89PNG\r\n\x1a\n",
          "the picture is a PNG")
    # The card reaches the mouth a moment after the screen asks to take it.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        run.key("t")
        if run.wait_for("driver takes card", 2):
            break
    check(run.wait_for("(6)WaitCollect -> (7)Exit", 20), "t: the card is taken, the barrier opens")
    run.key("o")
    check(run.wait_for("back office down", 10), "o: the back office goes down")
    run.key("s")
    check(run.wait_for("back office: DOWN", 10), "s: the state shows it down")
    run.key("q")


def interrupt(run, tree):
    check(run.wait_ready(90), "the collecting terminal is ready")
    run.key("\x03")
    check(run.wait_exit(STOP_TIMEOUT), "Ctrl-C: scripts/run ended")
    # Only the script saw Ctrl-C: the terminal was stopped while its display
    # was still there.
    log = open(os.path.join(run.lane_dir, "terminal.log"), encoding="utf-8", errors="replace").read()
    check("Lost the connection to the X display" not in log, "Ctrl-C: the display outlived the terminal")
    # The simulated lane's stand-ins (clock tool, camera settings) answer: a
    # newcomer sees no error where nothing is wrong.
    errors = [line for line in log.splitlines()
              if "ERROR" in line and ("[Clock]" in line or "camera configuration" in line)]
    check(not errors, "Ctrl-C: no stand-in error in the terminal's log: %s" % errors[:5])


def terminal_dies(run, tree):
    terminal = [pid for pid, (_, c) in tree.items() if "kvet-terminal-ui" in c and not c.startswith("env ")]
    if check(terminal, "the terminal's process is found"):
        os.kill(terminal[0], signal.SIGKILL)
    check(run.wait_for("the terminal ended", 10), "the console says the terminal ended")


def banner_pass(run, tree):
    """The banner's ports are all different, and its ready-to-paste button
    line makes the press that the terminal sees; then SIGTERM to the script
    and its process group."""
    try:
        banner_lines(run)
    finally:
        # As timeout(1) ends a command: the script, then its whole process
        # group. The second signal, while the script stops the lane, must not
        # cut the stop short.
        os.kill(run.pid, signal.SIGTERM)
        end = time.monotonic() + 10
        while b"scripts/run: stopping" not in run.output[run.mark:] and time.monotonic() < end:
            run.pump(0.01)  # at once: the stop takes a moment only
        try:
            os.killpg(run.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass  # everything of the group has ended already


def banner_lines(run):
    banner = run.output.decode("utf-8", "replace")
    ports = [re.search(pattern, banner) for pattern in
             (r"MQTT broker 127\.0\.0\.1:(\d+)", r"back office https://127\.0\.0\.1:(\d+)",
              r"service bus http://127\.0\.0\.1:(\d+)", r"barrier 127\.0\.0\.1:(\d+)")]
    conf = open(os.path.join(run.lane_dir, "gui.conf")).read()
    push = re.search(r"^serverPort=(\d+)$", conf, re.M)
    found = [m.group(1) for m in ports + [push] if m]
    check(len(found) == 5 and len(set(found)) == 5, "the lane's five ports are all different: %s" % found)
    lines = banner.split("Drive one vending pass:\n", 1)[-1].split("\nFaults:", 1)[0].splitlines()
    commands = [line.strip() for line in lines if line.strip().startswith("mosquitto_pub")]
    if not check(len(commands) == 4 and "sim/board/button" in commands[1], "the banner's pass lines: %s" % commands):
        return
    check(run.wait_for("[IssueEngine] Card prepared", 60), "the terminal prepares a card")
    check(run.wait_for("[Backend::CardBO] State changed : (2)", 60), "the back office is online")
    # The vehicle first: the button counts once the terminal waits for it.
    subprocess.run(["bash", "-c", commands[0]], timeout=10)
    check(run.wait_for("(2)DataCollect -> (3)WaitUser", 30), "the banner's loop line: the vehicle is seen")
    run.mark = len(run.output)
    subprocess.run(["bash", "-c", commands[1]], timeout=10)
    check(run.wait_for("(3)WaitUser -> ", 20), "the banner's button line: the terminal sees the press")


def main():
    lane_dir = tempfile.mkdtemp(prefix="kvet-runscript-")
    # The key the simulated back office hands out, as a terminal that
    # registered once keeps it: no waiting for the first registration.
    os.makedirs(os.path.join(lane_dir, "config", "zarn"))
    with open(os.path.join(lane_dir, "config", "zarn", "kvet-card-bo.conf"), "w") as f:
        f.write("[General]\napiKey=lane-sim-api-key\n")
    try:
        scenario("console pass, then q", lane_dir, [], True, console_pass, 0)
        # The terminal's gui.conf holds the PIN and the passwords: the script
        # makes it the owner's alone; one that exists keeps its mode.
        conf = os.path.join(lane_dir, "gui.conf")
        mode = os.stat(conf).st_mode if os.path.exists(conf) else 0o777
        check(mode & 0o077 == 0, "a new gui.conf is the owner's alone: %o" % (mode & 0o777))
        if os.path.exists(conf):
            os.chmod(conf, 0o640)
        scenario("Ctrl-C in a collecting lane", lane_dir, ["--collect"], True, interrupt, 130)
        mode = os.stat(conf).st_mode if os.path.exists(conf) else 0
        check(mode & 0o777 == 0o640, "an existing gui.conf keeps its mode: %o" % (mode & 0o777))
        scenario("the terminal ends by itself", lane_dir, [], True, terminal_dies, 128 + signal.SIGKILL)
        scenario("the banner's pass, then SIGTERM without a console", lane_dir, [], False, banner_pass,
                 128 + signal.SIGTERM)
    finally:
        shutil.rmtree(lane_dir, ignore_errors=True)
    return finish("every scenario ended clean")


if __name__ == "__main__":
    sys.exit(main())
