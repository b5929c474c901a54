#!/usr/bin/env python3
"""The kiosk image tried as a store uses it, from outside, under QEMU (run by
tests/image/test-appliance.sh, which prepares the disk and the firmware).

What a person sees is QEMU's screen (screendump) and what it types is the VM's keyboard
(QMP send-key). What a person cannot see (the server's requests, the database, the
log, the memory) comes through a shell on a virtio serial port that the test's copy of
the image runs. Every wait polls against a deadline.

    appliance_test.py WORKDIR     (WORKDIR holds disk.img, vars.fd, code.fd)
"""
import base64
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from report import Failed, Report  # noqa: E402

WORK = sys.argv[1]
DISK = os.path.join(WORK, "disk.img")
SHOTS = os.environ.get("VARNOK_APPLIANCE_SHOTS", "build/test-appliance")
ACCEL = os.environ.get("VARNOK_QEMU_ACCEL", "tcg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The host's end of the forward to the VM's node exporter, picked at run time.
METRICS_PORT = free_port()
# The journal server the test runs on the host (systemd-journal-remote, on 127.0.0.1),
# which the VM reaches at 10.0.2.100:19532 through QEMU.
JOURNAL_PORT = free_port()
JOURNAL_FILE = os.path.join(WORK, "remote.journal")
JOURNAL_URL = "http://10.0.2.100:19532"
# The host's end of the forward to the VM's SSH port, picked at run time.
SSH_PORT = free_port()
# The chain's repository, served by the test on the host's 127.0.0.1, which the VM
# reaches at 10.0.2.101:80 through QEMU.
REPO_PORT = free_port()
REPO_URL = "http://10.0.2.101/"
# The packages the image was made of (tests/image/test-appliance.sh names their folder).
DEBS = os.environ.get("VARNOK_APPLIANCE_DEBS", "build/packages")
STAFF_PASSWORD = "prateleira 7 do corredor"
PRODUCT, SCALE_LABEL, UNKNOWN, NO_PRICE = "7891234567895", "2045600012508", "7890000000001", "7890000000777"
machines = []  # every QEMU started, killed at the end whatever happened
report = Report("appliance")
step = report.step
check = report.require  # each scenario needs the ones before it


def poll(what, deadline_s, probe, interval=0.2):
    """Calls probe until it returns something true; returns that, or fails."""
    end = time.monotonic() + deadline_s
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failed(f"{what}: not within {deadline_s} s")
        time.sleep(interval)


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw")
        json.loads(self.file.readline())
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise Failed(f"QMP {command}: {reply['error']}")


class Agent:
    """A shell in the VM on the virtio port varnok.test."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.count = 0

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.path)
        self.buffer = b""

    def ready(self, deadline_s=120):
        """Waits for the shell in the VM; what it printed before is dropped."""
        end = time.monotonic() + deadline_s
        self.sock.settimeout(1)
        while b"@@ready@@" not in self.buffer:
            if time.monotonic() > end:
                raise Failed(f"no shell on the VM's test port within {deadline_s} s")
            try:
                # Until the shell reads the port, the line may not even be taken.
                self.sock.sendall(b"echo @@ready@@\n")
                self.buffer += self.sock.recv(65536)
            except socket.timeout:
                pass
        self.run("true")
        self.buffer = b""

    def run(self, command, timeout=30, ok=True):
        self.count += 1
        mark = f"@@end{self.count}@@"
        self.sock.sendall(f"{command}\necho {mark}$?\n".encode())
        self.sock.settimeout(timeout)
        pattern = re.compile(re.escape(mark.encode()) + rb"(\d+)\n")
        while not pattern.search(self.buffer):
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Failed(f"the VM did not answer '{command}' within {timeout} s")
            if not chunk:
                raise Failed(f"the VM's shell closed during '{command}'")
            self.buffer += chunk
        match = pattern.search(self.buffer)
        output = self.buffer[: match.start()].decode(errors="replace")
        self.buffer = self.buffer[match.end():]
        status = int(match.group(1))
        if ok and status != 0:
            raise Failed(f"'{command}' ended with {status}: {output}")
        return output.strip()


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    check(parts[0] == b"P6", f"{path} is no PPM")
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][: width * height * 3]


class Vm:
    def __init__(self, name, display=True, firmware_vars="vars.fd"):
        self.name = name
        self.display = display
        self.firmware_vars = firmware_vars
        self.qmp_path = os.path.join(WORK, "qmp.sock")
        self.agent_path = os.path.join(WORK, "agent.sock")
        self.process = None
        self.shot_count = 0

    def start(self):
        self.serial_log = os.path.join(WORK, f"serial-{self.name}.log")
        for path in (self.qmp_path, self.agent_path):
            if os.path.exists(path):
                os.unlink(path)
        command = [
            "qemu-system-x86_64", "-machine", "q35", "-accel", ACCEL, "-m", "1536", "-smp", "2",
            "-drive", f"if=pflash,format=raw,readonly=on,file={WORK}/code.fd",
            "-drive", f"if=pflash,format=raw,file={WORK}/{self.firmware_vars}",
            "-drive", f"file={DISK},format=raw,if=virtio",
            # User networking, shut off from the outside: the kiosk's server is in the VM.
            # The node exporter's port reaches the host on 127.0.0.1 alone, as a chain's
            # Prometheus scrapes a kiosk.
            # The VM's ways out: 10.0.2.100:19532 and 10.0.2.101:80, each connection
            # handed by netcat to the journal server or the chain's repository on the
            # host's 127.0.0.1.
            # Staff reach its SSH port the same way.
            "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{METRICS_PORT}-:9100,"
                       f"hostfwd=tcp:127.0.0.1:{SSH_PORT}-:22,"
                       f"guestfwd=tcp:10.0.2.100:19532-cmd:nc 127.0.0.1 {JOURNAL_PORT},"
                       f"guestfwd=tcp:10.0.2.101:80-cmd:nc 127.0.0.1 {REPO_PORT}",
            "-device", "virtio-net-pci,netdev=net0",
            # Without a display adapter the PC has no screen for an X server at all.
            "-vga", "std" if self.display else "none", "-display", "none",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=off",
            "-device", "virtserialport,chardev=agent,name=varnok.test",
            "-serial", f"file:{self.serial_log}",
        ]
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        machines.append(self)
        poll("QEMU's QMP socket", 30, lambda: os.path.exists(self.qmp_path), 0.1)
        self.qmp = Qmp(self.qmp_path)
        self.agent = Agent(self.agent_path)
        self.agent.connect()

    def screen(self):
        path = os.path.join(WORK, "screen.ppm")
        self.qmp.execute("screendump", filename=path)
        return read_ppm(path)

    def shot(self, label):
        """Saves the screen as a PNG in the shots folder and returns its path."""
        self.shot_count += 1
        path = os.path.join(WORK, "shot.ppm")
        self.qmp.execute("screendump", filename=path)
        png = os.path.join(SHOTS, f"{self.name}-{self.shot_count:02d}-{label}.png")
        subprocess.run(["convert", path, png], check=True)
        return png

    def keys(self, text):
        names = {"\n": "ret", "\x1b": "esc"}
        for char in text:
            self.qmp.execute("send-key", keys=[{"type": "qcode", "data": names.get(char, char)}])

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def wait_end(self, deadline_s):
        try:
            self.process.wait(deadline_s)
        except subprocess.TimeoutExpired:
            raise Failed(f"the VM did not power off within {deadline_s} s")


def banner_on(screen):
    """The kiosk's navy banner fills the top of the screen."""
    width, height, pixels = screen
    navy = 0
    row = 20
    for x in range(0, width, 8):
        i = (row * width + x) * 3
        navy += pixels[i : i + 3] == b"\x00\x00\x80"
    return navy * 8 > width * 0.9


# The kiosk's clock (date and time, below the banner) changes every second; screens are
# compared below it.
CLOCK_BOTTOM = 160


def differing(a, b, step=4):
    """The share of sampled pixels below the clock that differ between two screens."""
    if a[:2] != b[:2]:
        return 1.0
    width, height = a[:2]
    total = changed = 0
    for y in range(CLOCK_BOTTOM, height, step):
        for x in range(0, width, step):
            i = (y * width + x) * 3
            total += 1
            changed += a[2][i : i + 3] != b[2][i : i + 3]
    return changed / total


def ocr(png):
    result = subprocess.run(["tesseract", png, "-", "-l", "por"], capture_output=True, text=True)
    return " ".join(result.stdout.split())


def wait_stable(vm, what, deadline_s, differs_from=None):
    """Waits until the screen differs from differs_from (if given) and then stays the same
    for two looks in a row; returns it."""
    state = {"last": None}

    def probe():
        screen = vm.screen()
        last, state["last"] = state["last"], screen
        if differs_from is not None and differing(screen, differs_from) < 0.001:
            return None
        return screen if last is not None and differing(screen, last) == 0 else None

    return poll(what, deadline_s, probe, 0.3)


def wait_for_kiosk(vm, what, deadline_s=240):
    screen = poll(what, deadline_s, lambda: (lambda s: s if banner_on(s) else None)(vm.screen()), 0.5)
    seconds = time.monotonic() - vm.started
    return screen, seconds


def scan(vm, code, label, expect_texts):
    """Types a code once the last result has gone (it clears 5 s after a lookup), and
    reads the result on the screen."""
    empty = vm.empty_screen
    poll("the empty screen before a scan", 20, lambda: differing(vm.screen(), empty) < 0.01, 0.3)
    vm.keys(code + "\n")
    screen = wait_stable(vm, f"the screen after scanning {code}", 30, differs_from=empty)
    png = vm.shot(label)
    text = ocr(png)
    for expected in expect_texts:
        check(expected in text, f"after {code} the screen ({png}) reads: {text}")
    step(f"scanned {code}: the screen shows {', '.join(expect_texts)} ({png})")
    return screen


def journal(vm, unit_args):
    return vm.agent.run(f"journalctl --no-pager -o cat {unit_args}")


def kiosk_pid(vm):
    """The kiosk on screen, as the session names it; a second one waits hidden beside it."""
    return vm.agent.run("pidof varnok >/dev/null && cat /run/varnok-kiosk/kiosk.pid || true")


def standby_pid(vm):
    return vm.agent.run("pidof varnok | tr ' ' '\\n' | grep -vx \"$(cat /run/varnok-kiosk/kiosk.pid)\" || true")


def fetch_file(vm, remote, local):
    data = vm.agent.run(f"base64 -w0 {remote}", timeout=60)
    import base64

    with open(local, "wb") as f:
        f.write(base64.b64decode(data))


def check_records(vm, label):
    """The store's database, copied out of the VM with its journal, checked and read."""
    vm.agent.run("sync")
    local = os.path.join(WORK, f"store-{label}.db")
    for suffix in ("", "-wal", "-journal"):
        remote = f"/var/lib/varnok-store-server/store.db{suffix}"
        if vm.agent.run(f"test -f {remote} && echo yes || echo no") == "yes":
            fetch_file(vm, remote, local + suffix)
        elif os.path.exists(local + suffix):
            os.unlink(local + suffix)
    db = sqlite3.connect(local)
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    check(integrity == "ok", f"the store's database is damaged: {integrity}")
    rows = db.execute(
        "SELECT codigo, codigo_balanca, preco_venda, qtd, id_usuario FROM product_checks ORDER BY id"
    ).fetchall()
    db.close()
    return rows


def settings_partition(text_bytes, name="config-check.ini"):
    """Writes a file of the folder varnok onto the image's FAT partition, as an office PC
    would; None removes it."""
    image = f"{DISK}@@{int(open(os.path.join(WORK, 'settings.offset')).read())}"
    if text_bytes is None:
        subprocess.run(["mdel", "-i", image, f"::varnok/{name}"], check=True)
        return
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(text_bytes)
    subprocess.run(["mcopy", "-o", "-i", image, path, f"::varnok/{name}"], check=True)


def settings_file(name="config-check.ini"):
    image = f"{DISK}@@{int(open(os.path.join(WORK, 'settings.offset')).read())}"
    return subprocess.run(["mcopy", "-i", image, f"::varnok/{name}", "-"], check=True,
                          capture_output=True).stdout


def rss_mb(vm, pid):
    kb = vm.agent.run(f"awk '/^VmRSS:/ {{print $2}}' /proc/{pid}/status")
    return int(kb) / 1024


def kiosk_service(vm):
    """The service's state, restarts and result, as systemctl shows them."""
    return vm.agent.run("systemctl show -p ActiveState -p SubState -p NRestarts -p Result varnok-kiosk")


def kiosk_back(vm, fresh, what, deadline_s):
    """Waits for a kiosk's first screen under the running service, named in kiosk.pid and
    alive; its seconds. What a dead kiosk drew stays on screen until another paints, so
    the screen before must differ from `fresh`."""
    started = time.monotonic()

    def on_screen():
        pid = kiosk_pid(vm)
        alive = pid.isdigit() and vm.agent.run(f"kill -0 {pid} && echo alive || true") == "alive"
        return alive and differing(vm.screen(), fresh) < 0.01

    poll(what, deadline_s, on_screen, 0.1)
    return time.monotonic() - started


def product_on_screen(vm, fresh, product):
    """A product on screen, and a standby kiosk loaded beside the one showing it."""
    poll("a standby kiosk", 120, lambda: standby_pid(vm).isdigit(), 0.3)
    poll("the empty screen", 30, lambda: differing(vm.screen(), fresh) < 0.01, 0.3)
    vm.keys(PRODUCT + "\n")
    poll("the product on screen", 15, lambda: differing(vm.screen(), product) < 0.01, 0.1)


def session_at_rest(vm):
    pid = vm.agent.run("pidof -s varnok-session")
    ticks = f"awk '{{print $14 + $15}}' /proc/{pid}/stat"
    cpu = vm.agent.run(f"a=$({ticks}); sleep 10; echo $((($({ticks}) - a) * 1000 / $(getconf CLK_TCK)))")
    # Most of its pages are libraries the kiosks map too: the proportional share tells.
    pss_kb = vm.agent.run(f"awk '/^Pss:/ {{print $2}}' /proc/{pid}/smaps_rollup")
    figure = (f"session at rest: {rss_mb(vm, pid):.1f} MB resident ({int(pss_kb) / 1024:.1f} MB its share), "
              f"{cpu} ms of CPU in 10 s")
    report.figure(figure)
    step(figure)


# When the kiosks crashed under the running session: the session gives up on the 5th
# crash within 60 s, so a scenario that keeps the session waits for room.
crash_times = []


def room_for_crashes(count):
    while True:
        recent = [t for t in crash_times if time.monotonic() - t < 61]
        if len(recent) + count < 5:
            return
        time.sleep(61 - (time.monotonic() - min(recent)))


def two_crashes_close_together(vm, fresh, product):
    """Both kiosks crash 50 ms apart, in either order: the session keeps a kiosk on screen
    under the same X server and the same service run."""
    for first, second in (("kiosk", "standby"), ("standby", "kiosk")):
        product_on_screen(vm, fresh, product)
        before = kiosk_service(vm)
        xorg = vm.agent.run("pidof Xorg")
        room_for_crashes(2)
        pids = {"kiosk": kiosk_pid(vm), "standby": standby_pid(vm)}
        vm.agent.run(f"kill -SEGV {pids[first]}; sleep 0.05; kill -SEGV {pids[second]}")
        crash_times.extend([time.monotonic()] * 2)
        # The session names its next kiosk at once; that one may still be loading.
        poll("a live kiosk named in kiosk.pid", 2, lambda: kiosk_pid(vm) not in ("", *pids.values()), 0.1)
        back = kiosk_back(vm, fresh, f"a kiosk on screen after the {first} and the {second} crashed", 120)
        png = vm.shot(f"after-{first}-then-{second}")
        check(kiosk_service(vm) == before and vm.agent.run("pidof Xorg") == xorg,
              f"the service or the X server changed: {kiosk_service(vm)}")
        report.figure(f"{first} and {second} crashed 50 ms apart, to a kiosk on screen ({ACCEL.upper()}): {back:.1f} s")
        step(f"the {first}, then the {second} 50 ms later, crashed: a kiosk on screen after {back:.1f} s ({png})")


def x_server_killed_while_standby_loads(vm, fresh, product):
    product_on_screen(vm, fresh, product)
    room_for_crashes(1)
    restarts = vm.agent.run("systemctl show -p NRestarts --value varnok-kiosk")
    vm.agent.run(f"kill -SEGV {kiosk_pid(vm)}; sleep 0.3; kill -KILL $(pidof Xorg)")
    poll("the service started anew", 30,
         lambda: vm.agent.run("systemctl show -p NRestarts --value varnok-kiosk") != restarts, 0.2)
    reason = journal(vm, "-u varnok-kiosk -b | grep 'varnok-session: the X server (Xorg) ended' | tail -n 1")
    check(reason != "", "the session's reason is not under journalctl -u varnok-kiosk")
    wait_for_kiosk(vm, "a kiosk on screen after the X server was killed", 180)
    back = kiosk_back(vm, fresh, "the kiosk's first screen under the new X server", 60)
    step(f"X server killed while a standby loaded: the service failed with \"{reason}\" and came back ({back:.1f} s after the banner)")


def random_kills(vm, fresh, product):
    """50 kills of a random one of the two kiosks, 0 to 500 ms apart: the session ends with
    a kiosk on screen or with the start limit, never with a black screen under a running
    service."""
    product_on_screen(vm, fresh, product)
    vm.agent.run("for i in $(seq 50); do "
                 "k=$(cat /run/varnok-kiosk/kiosk.pid 2>/dev/null); "
                 "s=$(pidof varnok | tr ' ' '\\n' | grep -vx \"$k\" | head -n 1); "
                 "if [ $((RANDOM % 2)) = 0 ]; then p=$k; else p=$s; fi; "
                 "[ -n \"$p\" ] && kill -SEGV $p 2>/dev/null; "
                 "sleep $(printf '0.%03d' $((RANDOM % 500))); done", timeout=120)

    def settled():
        state = kiosk_service(vm)
        if "SubState=failed" in state:
            return vm.agent.run("systemctl is-active getty@tty1", ok=False) == "active" and "start limit"
        pid = kiosk_pid(vm)
        if "ActiveState=active" in state and pid.isdigit() and banner_on(vm.screen()):
            return vm.agent.run(f"kill -0 {pid} && echo alive || true") == "alive" and "kiosk on screen"
        return False

    end = poll("a kiosk on screen or the start limit after 50 random kills", 240, settled, 0.5)
    png = vm.shot("after-random-kills")
    if end == "kiosk on screen":
        back = kiosk_back(vm, fresh, "the kiosk's first screen after 50 random kills", 120)
        end += f" {back:.1f} s later"
    step(f"50 random kills of the kiosk or the standby, 0 to 500 ms apart: ended with {end} ({png})")
    vm.agent.run("systemctl reset-failed varnok-kiosk; systemctl stop getty@tty1; systemctl start varnok-kiosk")
    wait_for_kiosk(vm, "the kiosk after the random kills", 180)


def kiosk_that_aborts_at_once(vm):
    """A release whose kiosk aborts on every start: the start limit, its reason in the
    journal and a login prompt, not a loop and not a black screen."""
    vm.agent.run("printf '#!/bin/sh\\nkill -ABRT $$\\n' >/usr/local/lib/varnok-aborts && chmod 755 /usr/local/lib/varnok-aborts && "
                 "mount --bind /usr/local/lib/varnok-aborts /opt/varnok/bin/varnok && "
                 "systemctl reset-failed varnok-kiosk && systemctl restart varnok-kiosk")
    started = time.monotonic()
    poll("the start limit for a kiosk that aborts at once", 300,
         lambda: "SubState=failed" in kiosk_service(vm), 0.5)
    reasons = journal(vm, "-u varnok-kiosk -b")
    check("Start request repeated too quickly" in reasons and "status 134, the 5th time within 60 seconds; giving up" in reasons,
          f"journalctl -u varnok-kiosk lacks the reasons: {reasons[-2000:]}")
    png = poll("a login prompt after the aborting kiosk", 60,
               lambda: (lambda p: p if "login:" in ocr(p) else None)(vm.shot("login-after-abort")), 1)
    vm.agent.run("umount /opt/varnok/bin/varnok && systemctl reset-failed varnok-kiosk")
    step(f"a kiosk that aborts at once: the start limit after {time.monotonic() - started:.0f} s, "
         f"its reason in the journal, a login prompt on tty1 ({png})")


def unit_seconds(vm, unit):
    """How long a oneshot unit of this boot ran, from systemd's timestamps."""
    out = vm.agent.run(f"systemctl show -p ExecMainStartTimestampMonotonic -p ExecMainExitTimestampMonotonic "
                       f"--value '{unit}'").split("\n")
    check(len(out) == 2 and all(v.isdigit() for v in out) and int(out[0]) > 0, f"{unit} did not run: {out}")
    return (int(out[1]) - int(out[0])) / 1e6


def root_fills_disk(vm):
    """The disk is 1 GiB larger than the image (tests/image/test-appliance.sh): after the first
    boot the root partition ends at the disk's end and its file system fills it."""
    part = vm.agent.run("basename $(findmnt -no SOURCE /)")
    disk = vm.agent.run(f"basename $(readlink -f /sys/class/block/{part}/..)")
    start, size, disk_size = (int(vm.agent.run(f"cat /sys/class/block/{path}"))
                              for path in (f"{part}/start", f"{part}/size", f"{disk}/size"))
    before = int(open(os.path.join(WORK, "root.size")).read())
    # Behind the root only the backup GPT (33 sectors) and up to 1 MiB of alignment stay.
    check(disk_size - (start + size) <= 2048 + 33, f"the root ends {disk_size - (start + size)} sectors before "
          f"the disk's end ({part}: {start}+{size} of {disk_size})")
    check(size * 512 >= before + 1023 * 1048576, f"the root partition grew from {before} to {size * 512} bytes only")
    blocks = vm.agent.run(f"tune2fs -l /dev/{part} | awk -F: '/^Block (count|size)/ {{print $2}}'").split()
    fs_bytes = int(blocks[0]) * int(blocks[1])
    check(size * 512 - fs_bytes < 4 * 1048576, f"the root file system holds {fs_bytes} of its partition's {size * 512} bytes")
    grown = unit_seconds(vm, "systemd-repart.service") + unit_seconds(vm, "systemd-growfs@-.service")
    report.figure(f"first boot: the root grown by {(size * 512 - before) / 1048576:.0f} MiB to fill the disk in "
                   f"{grown:.2f} s (systemd-repart and systemd-growfs@-, TCG)")
    step(f"the root grew from {before / 1048576:.0f} MiB to {size * 512 / 1048576:.0f} MiB, the whole disk; its file "
         f"system fills it; systemd-repart and systemd-growfs took {grown:.2f} s")


def ssh(key, command="id -un", user="suporte", options=()):
    """ssh from the host through QEMU's forward; its status and its output."""
    try:
        result = subprocess.run(["ssh", "-F", "/dev/null", "-p", str(SSH_PORT), "-i", key, "-o", "IdentitiesOnly=yes",
                                 "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                 "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=30",
                                 "-o", "LogLevel=ERROR", *options, f"{user}@127.0.0.1", command],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        raise Failed(f"ssh {user}@127.0.0.1 -p {SSH_PORT} did not end within 90 s")
    return result.returncode, (result.stdout + result.stderr).strip()


def staff_access_files():
    """Before the first boot, the VARNOK drive gets what a chain gives its staff, as an office
    PC saves it: varnok/authorized_keys with a byte-order mark, CR LF line ends and a broken
    line between two good keys, and the console password's hash in the settings."""
    keys = {}
    for name, kind in (("staff-a", "ed25519"), ("staff-b", "ecdsa"), ("stranger", "ed25519")):
        path = os.path.join(WORK, f"key-{name}")
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", path], check=True)
        keys[name] = path
    good = [open(keys[name] + ".pub", "rb").read().strip() for name in ("staff-a", "staff-b")]
    broken = good[0][:40] + b" cut@short"
    settings_partition(b"\xef\xbb\xbf" + good[0] + b"\r\n" + broken + b"\r\n# the shop's second key\r\n" + good[1] + b"\r\n",
                       "authorized_keys")
    digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=STAFF_PASSWORD, capture_output=True,
                            text=True, check=True).stdout.strip()
    settings = settings_file()
    check(re.search(rb"^Senha=$", settings, re.M), "the image's settings have no empty Senha=")
    settings_partition(re.sub(rb"^Senha=$", b"Senha=" + digest.encode(), settings, flags=re.M))
    return keys, digest


def staff_access(vm, keys, digest):
    """The staff's keys from the VARNOK drive log in over SSH, the broken line is named in
    the journal, nothing else gets in, and the console password is the hash's."""
    poll("the SSH server", 60, lambda: vm.agent.run("systemctl is-active ssh", ok=False) == "active", 0.5)
    lines = journal(vm, "-b -u varnok-staff-access")
    check("varnok/authorized_keys line 2 holds no public key" in lines and "2 keys of varnok/authorized_keys" in lines,
          f"journalctl -u varnok-staff-access: {lines}")
    for name in ("staff-a", "staff-b"):
        status, out = ssh(keys[name])
        check(status == 0 and out == "suporte", f"ssh with {name}'s key: {status} {out}")
    refused = {
        "an unknown key": ssh(keys["stranger"]),
        "root with a staff key": ssh(keys["staff-a"], user="root"),
        "a password": ssh(keys["stranger"], options=("-o", "PubkeyAuthentication=no", "-o",
                                                     "PreferredAuthentications=password,keyboard-interactive")),
    }
    for what, (status, out) in refused.items():
        check(status == 255 and "Permission denied (publickey)" in out, f"ssh with {what}: {status} {out}")
    host_keys = vm.agent.run("ls /etc/ssh/ | grep '^ssh_host_' | tr '\\n' ' '")
    check(host_keys.split() == ["ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"], f"host keys: {host_keys}")
    check(vm.agent.run("getent shadow suporte | cut -d: -f2") == digest, "the hash is not the staff's password")
    # The console password checked by PAM as a login checks it: sudo asks for it.
    sudo = "LC_ALL=C runuser -u suporte -- sudo -S -k -p '' id -un"
    out = vm.agent.run(f"printf '%s\\n' '{STAFF_PASSWORD}' | {sudo} 2>&1", timeout=60)
    check(out.split("\n")[-1] == "root", f"sudo with the console password: {out}")
    out = vm.agent.run(f"printf 'wrong\\n' | {sudo} 2>&1; echo status $?", timeout=60)
    check("root" not in out.split("\n") and "Sorry, try again" in out and not out.endswith("status 0"),
          f"sudo with a wrong password: {out}")
    # The next boot finds no keys on the drive.
    settings_partition(None, "authorized_keys")
    step("SSH through 127.0.0.1: both staff keys of varnok/authorized_keys (BOM, CR LF) log in, its broken line is "
         "in the journal; an unknown key, root and a password are refused; the console password from the "
         "hash works for sudo, a wrong one does not")


def no_staff_access_without_settings(vm):
    """Without varnok/authorized_keys no SSH server runs, and without Senha= the staff account
    has no password: nothing stays behind from the boot before."""
    check(vm.agent.run("systemctl show -p ConditionResult --value ssh") == "no", "ssh.service ran without keys")
    # No listening socket (state 0A) on port 22 (0016).
    listening = vm.agent.run("cat /proc/net/tcp /proc/net/tcp6 | awk '$2 ~ /:0016$/ && $4 == \"0A\"'")
    check(listening == "", f"a socket listens on port 22: {listening}")
    # QEMU takes the connection on the host's side and closes it: no SSH banner comes.
    with socket.create_connection(("127.0.0.1", SSH_PORT), timeout=10) as conn:
        conn.settimeout(10)
        try:
            banner = conn.recv(64)
        except (socket.timeout, ConnectionResetError):
            banner = b""
    check(not banner.startswith(b"SSH-"), f"the SSH port answers: {banner!r}")
    shadow = vm.agent.run("getent shadow root suporte | cut -d: -f1,2")
    check(shadow == "root:*\nsuporte:!", f"passwords without Senha=: {shadow}")
    lines = journal(vm, "-b -u varnok-staff-access")
    check("no varnok/authorized_keys on the VARNOK drive, no SSH server" in lines, f"the journal says: {lines}")
    step("without varnok/authorized_keys: no SSH server, nothing answers on the port; without Senha= no "
         "password for suporte (root has none either)")


def boot_one(vm):
    vm.start()
    screen, seconds = wait_for_kiosk(vm, "the kiosk on screen after boot")
    vm.agent.ready()
    vm.empty_screen = wait_stable(vm, "the kiosk's first screen", 20)
    png = vm.shot("kiosk")
    text = ocr(png)
    check("Passe o Produto" in text, f"the first screen ({png}) reads: {text}")
    step(f"boot {vm.name}: the kiosk is on screen {seconds:.1f} s after QEMU started ({png})")
    return screen, seconds


def scrape(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as reply:
            return reply.read().decode()
    except OSError:
        return None


def scrape_kiosk(vm, lookups):
    """The kiosk's health as a chain's Prometheus reads it: the VM's node exporter, scraped
    from the host through QEMU's forward, serves the kiosk's file with its lookups."""
    url = f"http://127.0.0.1:{METRICS_PORT}/metrics"
    host = vm.agent.run("hostname")
    version = vm.agent.run("dpkg-query -W -f='${Version}' varnok")
    who = f'store="quorvel",kiosk="{host}"'

    def counted():
        text = scrape(url)
        if not text:
            return None
        for outcome, count in lookups.items():
            if f'varnok_kiosk_lookups_total{{kiosk="{host}",outcome="{outcome}",store="quorvel"}} {count}\n' not in text:
                return None
        return text
    try:
        text = poll(f"the kiosk's lookups {lookups} at {url}", 60, counted, 1)
    except Failed as error:
        seen = scrape(url)
        raise Failed(f"{error}; node exporter: "
                     + vm.agent.run("systemctl is-active prometheus-node-exporter; "
                                    "ls -la /var/lib/prometheus/node-exporter; "
                                    "grep -a Métricas /var/log/varnok/*.txt | tail -2", ok=False)
                     + "; scraped: " + ("nothing" if seen is None else "".join(
                         line for line in seen.splitlines(True) if "varnok" in line or "textfile" in line)))
    check(f'varnok_kiosk_info{{kiosk="{host}",store="quorvel",version="{version}"}} 1' in text,
          f"varnok_kiosk_info with version {version}: " + "".join(
              line for line in text.splitlines(True) if line.startswith("varnok_kiosk_info")))
    check(re.search(r'node_textfile_scrape_error 0', text), "the node exporter could not read the kiosk's file")
    heartbeat = re.search(r'varnok_kiosk_heartbeat_timestamp_seconds\{[^}]*\} (\S+)', text)
    check(heartbeat, "no heartbeat in the scrape")
    step(f"the kiosk's health scraped from the host at {url}: {who}, version {version}, "
         f"lookups {lookups}")


def session_as_systemd_runs_it(vm):
    """The session as systemd and logind run it: active on seat0 and tty1, quiet at its
    start, with its X server's log and the kiosk in pt_BR."""
    check(vm.agent.run("systemctl is-active varnok-kiosk", ok=False) == "active", "varnok-kiosk is not active")
    state = vm.agent.run("loginctl show-session $(loginctl list-sessions --no-legend | awk '$3==\"varnok\"{print $1}') "
                         "-p Type -p Active -p TTY -p Seat")
    check("TTY=tty1" in state and "Active=yes" in state and "Seat=seat0" in state, f"the login session: {state}")
    warnings = vm.agent.run("journalctl -b --no-pager -o cat | grep -E 'Fontconfig|QStandardPaths|Cannot open log' || true")
    check(warnings == "", f"warnings at the session's start: {warnings}")
    check(vm.agent.run("test -s /var/log/varnok-kiosk/Xorg.log && echo yes") == "yes", "no Xorg log")
    locale = vm.agent.run(f"tr '\\0' '\\n' </proc/{kiosk_pid(vm)}/environ | grep ^LANG=")
    step(f"session: active on seat0, tty1, no warnings, Xorg log in /var/log/varnok-kiosk, kiosk {locale}")


def three_scans(vm):
    """Three scans, as the scanner types them: shown, at the server, the check record in its
    database, and the memory they leave held. The product's screen, for later scenarios."""
    product = scan(vm, PRODUCT, "product", ["Arroz 5kg", "21,90"])
    scan(vm, SCALE_LABEL, "scale-label", ["Queijo Mussarela", "Peso: 0,313"])
    scan(vm, UNKNOWN, "unknown-code", ["NÃO LOCALIZADO"])
    requests = journal(vm, "-u varnok-store-server")
    for code in (PRODUCT, "0000000000456"):
        check(re.search(rf"buscaProduto.*{code}", requests), f"the server has no lookup of {code}: {requests}")
    check(re.search(r"salvarProdutoCheck.*0000000000456", requests), f"the server has no check record: {requests}")
    check(re.search(rf"buscaProduto.*{UNKNOWN}", requests), f"the server has no lookup of {UNKNOWN}: {requests}")
    rows = check_records(vm, "first")
    check(rows == [("0000000000456", SCALE_LABEL, 39.9, 0.313, 1)], f"check records: {rows}")
    step(f"the server logged the 3 lookups and the check record; the database holds {rows}")
    standby = standby_pid(vm)
    check(standby.isdigit(), f"no standby kiosk beside the one on screen: {standby!r}")
    kiosk_mb, standby_mb = rss_mb(vm, kiosk_pid(vm)), rss_mb(vm, standby)
    xorg_mb = rss_mb(vm, vm.agent.run("pidof -s Xorg"))
    memory = f"kiosk {kiosk_mb:.1f} MB, standby kiosk {standby_mb:.1f} MB, Xorg {xorg_mb:.1f} MB"
    report.figure(f"resident memory after 3 scans: {memory}")
    check(kiosk_mb <= 45, f"the kiosk holds {kiosk_mb:.1f} MB after 3 scans")
    step(f"resident after 3 scans: {memory}")
    return product


def no_journal_upload_without_server(vm):
    upload = vm.agent.run("systemctl show -p ActiveState -p ConditionResult --value systemd-journal-upload",
                          ok=False).split("\n")
    check(upload == ["inactive", "no"], f"systemd-journal-upload without a journal server set: {upload}")
    step("no journal server in the settings: systemd-journal-upload did not run")


def console_switch_keeps_kiosk(vm):
    """Ctrl+Alt+F2 on a keyboard at the kiosk leaves the kiosk on screen."""
    vm.qmp.execute("send-key", keys=[{"type": "qcode", "data": k} for k in ("ctrl", "alt", "f2")])
    screen = wait_stable(vm, "the screen after Ctrl+Alt+F2", 10)
    check(banner_on(screen) and vm.agent.run("cat /sys/class/tty/tty0/active") == "tty1",
          f"Ctrl+Alt+F2 left the kiosk ({vm.shot('vt-switch')})")
    step("Ctrl+Alt+F2: the kiosk stays on tty1")


def product_without_price_logged(vm):
    """A product without a price writes the log; the log's text, for the next boots."""
    vm.agent.run("printf 'codigo,nome,preco_venda,id\\n7890000000777,Brinde,0,777\\n' >/tmp/brinde.csv && "
                 "chmod 644 /tmp/brinde.csv && runuser -u varnok-store -- varnok-store-server "
                 "--db /var/lib/varnok-store-server/store.db --import /tmp/brinde.csv")
    vm.keys(NO_PRICE + "\n")
    log_path = "/var/log/varnok/Erro_$(date +%d-%m-%Y).txt"
    log = poll("the log line of a product without a price", 30, lambda: (lambda text: text if "Divisão por zero" in text else None)(
        vm.agent.run(f"cat {log_path} 2>/dev/null | iconv -f WINDOWS-1252 -t UTF-8")), 0.3)
    step("a product without a price wrote its line in /var/log/varnok")
    return log


def crash_back_on_screen(vm, fresh, product):
    """A crash: the kiosk is back inside the running X server. A product is on screen when
    it crashes, so the new kiosk's empty screen shows when it is painted (what a dead
    window leaves on the screen stays there until then)."""
    poll("the empty screen before the crash", 15, lambda: differing(vm.screen(), fresh) < 0.01, 0.3)
    vm.keys(PRODUCT + "\n")
    poll("the product on screen before the crash", 10, lambda: differing(vm.screen(), product) < 0.01, 0.1)
    xorg_before = vm.agent.run("pidof Xorg")
    old = kiosk_pid(vm)
    crashed = time.monotonic()
    vm.agent.run(f"kill -SEGV {old}")
    crash_times.append(time.monotonic())
    poll("a new kiosk after the crash", 10, lambda: kiosk_pid(vm) not in ("", old), 0.05)
    poll("the kiosk's first screen after the crash", 20, lambda: differing(vm.screen(), fresh) < 0.01, 0.05)
    back = time.monotonic() - crashed
    png = vm.shot("after-crash")
    check(vm.agent.run("pidof Xorg") == xorg_before, "the X server was started anew")
    report.figure(f"crash to kiosk on screen ({ACCEL.upper()}): {back:.2f} s")
    check(back <= 2.0, f"the kiosk was back on screen only {back:.2f} s after the crash")
    poll("a new standby kiosk after the crash", 30, lambda: standby_pid(vm).isdigit(), 0.3)
    step(f"kill -SEGV: the kiosk was back on screen after {back:.2f} s, same X server ({png})")


def settings_edited_while_running():
    """The settings are edited on the FAT partition while the kiosk runs, as an office PC
    would save them: UTF-8 with a byte-order mark and CRLF line ends. They apply at the
    next boot."""
    settings_partition(b"\xef\xbb\xbf[CONEXAO]\r\nHost=127.0.0.1\r\nPorta=9000\r\nUsuario=7\r\n"
                       b"[MONITORAMENTO]\r\nDiario=" + JOURNAL_URL.encode() + b"\r\n")


def closed_with_sim(vm):
    """Esc and "Sim": closed for maintenance, and a login prompt on tty1."""
    before = vm.screen()
    vm.keys("\x1b")
    wait_stable(vm, "the exit question", 15, differs_from=before)
    vm.shot("exit-question")
    vm.keys("\n")
    poll("the session to end after Sim", 20,
         lambda: vm.agent.run("systemctl is-active varnok-kiosk", ok=False) in ("inactive",), 0.3)
    poll("a login prompt on tty1", 30,
         lambda: vm.agent.run("systemctl is-active getty@tty1", ok=False) == "active", 0.3)
    png = poll("the login prompt on screen", 30, lambda: (lambda p: p if "login:" in ocr(p) else None)(vm.shot("login")), 1)
    result = vm.agent.run("systemctl show -p Result -p ExecMainStatus varnok-kiosk")
    check("Result=success" in result and "ExecMainStatus=0" in result, f"after Sim: {result}")
    # Closed means it stays closed: no restart comes within twice the restart delay.
    time.sleep(3)
    check(vm.agent.run("systemctl is-active varnok-kiosk", ok=False) == "inactive", "the kiosk came back after Sim")
    step(f"Esc, Sim: the session ended with status 0 and stayed closed; tty1 shows a login prompt ({png})")


def started_and_restarted(vm):
    """systemctl start brings the closed session back; restart gives it a new kiosk and X server."""
    vm.agent.run("systemctl start varnok-kiosk")
    first = poll("the kiosk after systemctl start", 60, lambda: kiosk_pid(vm), 0.3)
    xorg_first = poll("the X server after systemctl start", 60, lambda: vm.agent.run("pidof Xorg || true"), 0.3)
    vm.agent.run("systemctl restart varnok-kiosk")
    poll("the kiosk after systemctl restart", 60,
         lambda: kiosk_pid(vm) not in ("", first) and vm.agent.run("pidof Xorg || true") not in ("", xorg_first), 0.3)
    check(vm.agent.run("systemctl is-active varnok-kiosk getty@tty1", ok=False) == "active\ninactive",
          "after systemctl restart: " + vm.agent.run("systemctl is-active varnok-kiosk getty@tty1", ok=False))
    step("systemctl start and restart bring the session back")


def crash_loop_ends_at_start_limit(vm):
    """A kiosk that crashes at once, again and again: the session gives up, systemd starts it
    anew, and the start limit ends the loop."""
    started = time.monotonic()
    kills = 0

    def crash_loop():
        nonlocal kills
        out = vm.agent.run("pids=$(pidof varnok) && kill -SEGV $pids && echo killed; "
                           "journalctl -b -u varnok-kiosk -o cat | grep -c 'Start request repeated too quickly'; "
                           "systemctl show -p SubState --value varnok-kiosk", ok=False)
        kills += out.count("killed")
        lines = out.split("\n")
        return lines[-1] == "failed" and lines[-2] != "0"

    poll("the start limit to end a crash loop", 420, crash_loop, 0.05)
    check(kiosk_pid(vm) == "" and vm.agent.run("pidof Xorg || true") == "", "a kiosk or X server runs after the loop")
    reasons = journal(vm, "-u varnok-kiosk -b")
    check("giving up" in reasons, f"journalctl -u varnok-kiosk lacks the session's reason: {reasons[-2000:]}")
    poll("a login prompt after the crash loop", 30,
         lambda: vm.agent.run("systemctl is-active getty@tty1", ok=False) == "active", 0.3)
    step(f"crash loop: {kills} kills, the start limit ended it after {time.monotonic() - started:.0f} s, "
         "its reason under journalctl -u varnok-kiosk, a login prompt on tty1")
    vm.agent.run("systemctl reset-failed varnok-kiosk")


def first_boot(staff):
    """The first boot, by itself to the kiosk, and everything a store does with it on a
    day; ends with a reboot. The VM and the log's text, for the next boot."""
    vm = Vm("first")
    _, seconds = boot_one(vm)
    fresh = vm.empty_screen
    report.figure(f"boot to kiosk (TCG, first boot): {seconds:.1f} s")
    session_as_systemd_runs_it(vm)
    root_fills_disk(vm)
    staff_access(vm, *staff)
    product = three_scans(vm)
    scrape_kiosk(vm, {"found": 2, "not_found": 1, "failed": 0})
    no_journal_upload_without_server(vm)
    console_switch_keeps_kiosk(vm)
    log = product_without_price_logged(vm)
    crash_back_on_screen(vm, fresh, product)
    session_at_rest(vm)
    two_crashes_close_together(vm, fresh, product)
    x_server_killed_while_standby_loads(vm, fresh, product)
    random_kills(vm, fresh, product)
    settings_edited_while_running()
    closed_with_sim(vm)
    started_and_restarted(vm)
    crash_loop_ends_at_start_limit(vm)
    kiosk_that_aborts_at_once(vm)
    vm.agent.sock.sendall(b"systemctl reboot\n")
    return vm, log


def second_boot(vm, log_before):
    # The same QEMU reboots; the screen shows the kiosk again by itself.
    vm.agent.sock.close()
    poll("the VM to leave the kiosk for the reboot", 60, lambda: not banner_on(vm.screen()), 0.5)
    vm.started = time.monotonic()
    vm.name = "reboot"
    vm.shot_count = 0
    vm.agent.connect()
    _, seconds = wait_for_kiosk(vm, "the kiosk on screen after reboot")
    vm.agent.ready()
    vm.empty_screen = wait_stable(vm, "the kiosk's first screen", 20)
    png = vm.shot("kiosk")
    check("Passe o Produto" in ocr(png), f"after reboot the screen ({png}) reads: {ocr(png)}")
    report.figure(f"reboot to kiosk (TCG): {seconds:.1f} s")
    no_staff_access_without_settings(vm)
    log = vm.agent.run("cat /var/log/varnok/Erro_*.txt | iconv -f WINDOWS-1252 -t UTF-8")
    check(log_before in log, "the log lost lines over the reboot")
    scan(vm, SCALE_LABEL, "scale-label", ["Queijo Mussarela", "Peso: 0,313"])
    poll("the check record", 20, lambda: len(check_records(vm, "reboot")) == 2, 0.5)
    rows = check_records(vm, "reboot")
    check(rows[-1][4] == 7, f"the edited settings (Usuario=7) did not apply: {rows}")
    lines = poll("the session's journal at the host's journal server", 120,
                 lambda: journal_server.lines("SYSLOG_IDENTIFIER=varnok-session").strip(), 1)
    units = journal_server.lines("_SYSTEMD_UNIT=varnok-kiosk.service")
    step(f"Diario={JOURNAL_URL} in the FAT settings: the journal reached the host's systemd-journal-remote "
         f"({len(lines.splitlines())} lines of varnok-session, {len(units.splitlines())} of varnok-kiosk.service)")
    step(f"reboot: kiosk back after {seconds:.1f} s, the log kept, the FAT settings edited while it ran "
         f"apply (check record of user 7) ({png})")
    # Power cut right after a scan has been stored and logged.
    lines = int(vm.agent.run("cat /var/log/varnok/Erro_*.txt | wc -l"))
    vm.keys(NO_PRICE + "\n")
    poll("the log line of the last scan", 20,
         lambda: int(vm.agent.run("cat /var/log/varnok/Erro_*.txt | wc -l")) > lines, 0.2)
    vm.kill()
    step("power cut: QEMU killed right after a scan")
    return rows, log


chain_repositories = []  # each closed at the end, whatever happened


class ChainRepository:
    """The chain's releases as scripts/publish keeps them, with a throw-away key, served
    over HTTP on the host's 127.0.0.1. Release N is the image's own packages; N+1 and N+2
    are the same repacked with higher versions, N+2 with a kiosk that exits at once."""

    def __init__(self):
        chain_repositories.append(self)
        self.httpd = None
        self.folder = tempfile.mkdtemp(prefix="repo-", dir=WORK)
        self.root = os.path.join(self.folder, "root")
        self.env = dict(os.environ, GNUPGHOME=os.path.join(self.folder, "gnupg"))
        os.mkdir(self.env["GNUPGHOME"], 0o700)
        self.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                  "--quick-generate-key", "Varnok test chain <chain@varnok.invalid>", "ed25519", "sign", "never"])
        listing = self.run(["gpg", "--batch", "--with-colons", "--list-keys"])
        self.env["VARNOK_REPO_KEY"] = re.search(r"(?m)^fpr:+([0-9A-F]{40}):", listing).group(1)
        self.public_key = subprocess.run(["gpg", "--batch", "--export", self.env["VARNOK_REPO_KEY"]],
                                         env=self.env, capture_output=True, check=True).stdout
        debs = sorted(os.path.join(DEBS, d) for d in os.listdir(DEBS) if d.endswith(".deb"))
        self.n = self.run(["dpkg-deb", "-f", debs[0], "Version"]).strip()
        head, last = re.fullmatch(r"(.*?)(\d+)", self.n).groups()
        self.n1, self.n2 = head + str(int(last) + 1), head + str(int(last) + 2)
        self.releases = {self.n: debs, self.n1: self.repack(debs, self.n1),
                         self.n2: self.repack(debs, self.n2, broken=True)}
        for version in (self.n, self.n1):
            self.publish("add", *self.releases[version])
        self.publish("release", "stable", self.n)

        public = os.path.join(self.root, "public")

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=public, **kwargs)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", REPO_PORT), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def run(self, command):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=300)
        check(result.returncode == 0, f"{' '.join(command)}: {result.stdout}{result.stderr}")
        return result.stdout

    def repack(self, debs, version, broken=False):
        target = os.path.join(self.folder, version)
        os.mkdir(target)
        for deb in debs:
            tree = os.path.join(self.folder, "tree")
            self.run(["dpkg-deb", "-R", deb, tree])
            control = os.path.join(tree, "DEBIAN", "control")
            with open(control) as f:
                text = re.sub(r"(?m)^Version: .*$", f"Version: {version}", f.read())
            with open(control, "w") as f:
                f.write(text)
            kiosk = os.path.join(tree, "opt", "varnok", "bin", "varnok")
            if broken and os.path.exists(kiosk):
                with open(kiosk, "w") as f:
                    f.write("#!/bin/sh\nexit 3\n")
            self.run(["dpkg-deb", "--root-owner-group", "-b", tree, target])
            shutil.rmtree(tree)
        return sorted(os.path.join(target, d) for d in os.listdir(target))

    def publish(self, *args):
        """scripts/publish; its wall-clock time of day when it is done."""
        self.run(["bash", "scripts/publish", "--root", self.root, *args])
        return time.time()

    def close(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None
        # The agent that gpg started for this GNUPGHOME.
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=self.env)


def update_settings(repo):
    """The chain's repository, suite and key in the VARNOK drive's settings, for the next
    boot; its window away from now, so that only the test starts an update."""
    settings = re.sub(rb"(?ims)^\[ATUALIZACAO\].*?(?=^\[|\Z)", b"", settings_file())
    hour = (time.gmtime().tm_hour + 12) % 24
    settings_partition(settings.rstrip(b"\r\n") + b"\r\n[ATUALIZACAO]\r\nRepositorio=" + REPO_URL.encode()
                       + b"\r\nCanal=stable\r\nChave=chain.gpg\r\n"
                       + f"Janela={hour:02d}:00-{hour:02d}:30\r\n".encode())
    settings_partition(repo.public_key, "chain.gpg")


def run_update(vm, scan_during=None):
    """Starts varnok-update.service as the timer would, scans while it runs (the
    scan's label and code), and waits for its end; its journal lines and seconds."""
    cursor = vm.agent.run("journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'")
    started = time.monotonic()
    # systemctl start waits for the oneshot unit's end; in the background, with its
    # status in a file.
    vm.agent.run("rm -f /run/varnok-update-test; systemctl reset-failed varnok-update.service; "
                 "(systemctl start varnok-update.service; echo $? >/run/varnok-update-test) "
                 ">/dev/null 2>&1 </dev/null &")
    shown = None
    if scan_during:
        lines = poll("varnok-update installing", 240, lambda: (lambda out: out if "installing" in out or vm.agent.run(
            "cat /run/varnok-update-test 2>/dev/null || true") else None)(
                journal(vm, f"-u varnok-update --after-cursor='{cursor}'")), 0.5)
        check("installing" in lines, f"varnok-update ended without installing: {lines[-3000:]}")
        label, code, text = scan_during
        # Shown, or, when the lookup failed (the store server restarts with its own
        # update), written to the kiosk's log: never lost.
        log_lines = int(vm.agent.run("cat /var/log/varnok/Erro_*.txt | wc -l"))
        poll("the empty screen before a scan", 20, lambda: differing(vm.screen(), vm.empty_screen) < 0.01, 0.3)
        vm.keys(code + "\n")
        wait_stable(vm, f"the screen after scanning {code}", 60, differs_from=vm.empty_screen)
        png = vm.shot(label)
        shown = text in ocr(png)
        check(shown or int(vm.agent.run("cat /var/log/varnok/Erro_*.txt | wc -l")) > log_lines,
              f"the scan during the update was neither shown ({png}: {ocr(png)}) nor logged")
        step(f"scanned {code} during the update: {'shown' if shown else 'its failed lookup logged'} ({png})")
    poll("varnok-update's end", 600, lambda: vm.agent.run("cat /run/varnok-update-test 2>/dev/null || true"), 1)
    return journal(vm, f"-u varnok-update --after-cursor='{cursor}'"), time.monotonic() - started, shown


def installed_versions(vm):
    return vm.agent.run("dpkg-query -W -f='${Package}=${Version} ' varnok varnok-store-server").split()


def off_screen_seconds(vm, lines):
    """From varnok-update's line just before it ends the old kiosk to the session's line
    for the new one on screen (told to show itself), by the journal's clock."""
    moved = re.search(r"replaces the one on screen \(pid (\d+) -> (\d+)\)", lines)
    check(moved, f"no kiosk was replaced: {lines[-2000:]}")
    stamps = vm.agent.run(
        "journalctl -b -o short-monotonic --no-pager | grep -E "
        f"'replaces the one on screen \\(pid {moved.group(1)} -> {moved.group(2)}\\)|kiosk on screen \\(pid {moved.group(2)}\\)'")
    times = [float(t) for t in re.findall(r"^\[\s*([0-9.]+)\]", stamps, re.M)]
    check(len(times) == 2, f"the journal's lines of the swap: {stamps}")
    return times[1] - times[0], moved.group(2)


def scrape_update(vm, rolled_back, version):
    url = f"http://127.0.0.1:{METRICS_PORT}/metrics"

    def published():
        text = scrape(url) or ""
        wanted = [f"varnok_update_rolled_back{{kiosk=\"{vm.hostname}\",store=\"quorvel\"}} {rolled_back}",
                  f"version=\"{version}\"}} 1"]
        return text if all(w in text for w in wanted) else None
    text = poll(f"varnok_update_rolled_back {rolled_back} and version {version} at {url}", 60, published, 1)
    stamp = re.search(r"varnok_update_last_success_timestamp_seconds\{[^}]*\} (\S+)", text)
    check(stamp and float(stamp.group(1)) > 0, "no last success in the scrape")


def kiosk_follows_its_suite(vm, repo):
    """N+1 published: the kiosk updates by itself, a scan during the update is shown and
    recorded, settings, log and records kept; the suite rolled back: the kiosk follows;
    a broken N+2: the kiosk puts N back and says so."""
    vm.hostname = vm.agent.run("hostname")
    updates_to_next_release(vm, repo)
    follows_a_rollback(vm, repo)
    rolls_back_a_broken_release(vm, repo)


def updates_to_next_release(vm, repo):
    """N+1 to stable, a scan typed while the update runs: the new kiosk on screen, the
    settings, the log and the check records kept."""
    settings = vm.agent.run("md5sum </etc/varnok/config-check.ini")
    log = vm.agent.run("cat /var/log/varnok/Erro_*.txt | iconv -f WINDOWS-1252 -t UTF-8")
    rows = check_records(vm, "before-update")
    check(installed_versions(vm) == [f"varnok={repo.n}", f"varnok-store-server={repo.n}"],
          f"before the update: {installed_versions(vm)}")
    poll("a standby kiosk", 120, lambda: standby_pid(vm).isdigit(), 0.3)

    published = repo.publish("release", "stable", repo.n1)
    lines, seconds, shown = run_update(vm, ("scan-during-update", SCALE_LABEL, "Queijo Mussarela"))
    publish_to_updated = time.time() - published
    check(f"updated from {repo.n} to {repo.n1}" in lines, f"varnok-update: {lines[-3000:]}")
    check(installed_versions(vm) == [f"varnok={repo.n1}", f"varnok-store-server={repo.n1}"],
          f"after the update: {installed_versions(vm)}")
    off, kiosk = off_screen_seconds(vm, lines)
    check(kiosk_pid(vm) == kiosk and vm.agent.run(f"readlink /proc/{kiosk}/exe") == "/opt/varnok/bin/varnok",
          f"the kiosk on screen is not the new one: {kiosk_pid(vm)}, {kiosk}")
    wait_for_kiosk(vm, "the kiosk after the update", 30)
    scan(vm, PRODUCT, "product-after-update", ["Arroz 5kg", "21,90"])
    check(vm.agent.run("md5sum </etc/varnok/config-check.ini") == settings
          and vm.agent.run("readlink /etc/varnok/config-check.ini") == "/var/lib/varnok/settings/varnok/config-check.ini",
          "the settings changed over the update")
    check(vm.agent.run("cat /var/log/varnok/Erro_*.txt | iconv -f WINDOWS-1252 -t UTF-8").startswith(log),
          "the log lost lines over the update")
    after = check_records(vm, "after-update")
    check(after[:len(rows)] == rows and len(after) == len(rows) + (1 if shown else 0),
          f"the check records over the update: {after} (before: {rows})")
    scrape_update(vm, 0, repo.n1)
    report.figure(f"update N -> N+1: {publish_to_updated:.0f} s from publish to updated "
                   f"(varnok-update ran {seconds:.0f} s); kiosk off screen {off:.2f} s")
    step(f"N+1 published: the kiosk updated itself in {seconds:.0f} s, the scan during the update was "
         f"{'shown and recorded' if shown else 'logged'}, the new kiosk (pid {kiosk}) came on screen {off:.2f} s after the old one ended; "
         "settings, log and records kept")



def follows_a_rollback(vm, repo):
    """The chain rolls stable back to N: the kiosk follows."""
    published = repo.publish("rollback", "stable", repo.n)
    lines, seconds, _ = run_update(vm)
    publish_to_updated = time.time() - published
    check(f"updated from {repo.n1} to {repo.n}" in lines, f"varnok-update: {lines[-3000:]}")
    check(installed_versions(vm) == [f"varnok={repo.n}", f"varnok-store-server={repo.n}"],
          f"after the roll-back: {installed_versions(vm)}")
    off, kiosk = off_screen_seconds(vm, lines)
    scan(vm, PRODUCT, "product-after-rollback", ["Arroz 5kg", "21,90"])
    scrape_update(vm, 0, repo.n)
    report.figure(f"suite rolled back to N: {publish_to_updated:.0f} s from publish to updated; "
                   f"kiosk off screen {off:.2f} s")
    step(f"stable rolled back to N: the kiosk followed in {seconds:.0f} s")



def rolls_back_a_broken_release(vm, repo):
    """A broken N+2, whose kiosk exits at once: the kiosk puts N back, says so, and the
    next run leaves N+2 alone."""
    repo.publish("add", *repo.releases[repo.n2])
    repo.publish("release", "stable", repo.n2)
    lines, seconds, _ = run_update(vm)
    check(f"the update to {repo.n2} failed" in lines and f"rolled back to {repo.n}; {repo.n2} is not taken again" in lines,
          f"varnok-update after the broken release: {lines[-3000:]}")
    check(installed_versions(vm) == [f"varnok={repo.n}", f"varnok-store-server={repo.n}"],
          f"after the broken release: {installed_versions(vm)}")
    poll("the kiosk's session after the roll-back", 120,
         lambda: vm.agent.run("systemctl is-active varnok-kiosk", ok=False) == "active" and kiosk_pid(vm).isdigit(), 0.5)
    wait_for_kiosk(vm, "the kiosk after the roll-back", 120)
    vm.empty_screen = wait_stable(vm, "the kiosk's first screen after the roll-back", 30)
    scan(vm, PRODUCT, "product-after-broken-release", ["Arroz 5kg", "21,90"])
    scrape_update(vm, 1, repo.n)
    again, _, _ = run_update(vm)
    check(f"publishes {repo.n2}, which was rolled back here before" in again, f"varnok-update again: {again}")
    reason = next((line for line in lines.splitlines() if "failed:" in line), "")
    report.figure(f"broken N+2: rolled back to N in {seconds:.0f} s")
    step(f"broken N+2: rolled back in {seconds:.0f} s, '{reason}'; the kiosk serves N; the next run leaves N+2 alone")


SETTINGS_DRIVE = "/var/lib/varnok/settings/varnok"


def on_settings_drive(vm, command):
    """COMMAND with the VARNOK drive, mounted read-only, writable for its time."""
    vm.agent.run(f"mount -o remount,rw /var/lib/varnok/settings && {{ {command}; }}; "
                 "s=$?; mount -o remount,ro /var/lib/varnok/settings; [ $s -eq 0 ]")


def unknown_key_refused(vm, repo):
    """The key on the VARNOK drive is not the one the suite is signed with: apt refuses the
    suite, nothing is installed, the journal says why, and the kiosk serves."""
    home = tempfile.mkdtemp(prefix="gnupg-stranger-", dir=repo.folder)
    env = dict(os.environ, GNUPGHOME=home)
    subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                    "--quick-generate-key", "Stranger <stranger@varnok.invalid>", "ed25519", "sign", "never"],
                   env=env, capture_output=True, check=True)
    stranger = subprocess.run(["gpg", "--batch", "--export"], env=env, capture_output=True, check=True).stdout
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env)
    on_settings_drive(vm, f"cp {SETTINGS_DRIVE}/chain.gpg /run/chain.gpg && "
                          f"echo {base64.b64encode(stranger).decode()} | base64 -d >{SETTINGS_DRIVE}/chain.gpg")
    # The suite moves on, to a release this kiosk would take.
    repo.publish("rollback", "stable", repo.n1)
    lines, seconds, _ = run_update(vm)
    check("cannot read the suite stable" in lines and "NO_PUBKEY" in lines,
          f"varnok-update with another key: {lines[-3000:]}")
    check(installed_versions(vm) == [f"varnok={repo.n}", f"varnok-store-server={repo.n}"],
          f"after the refused suite: {installed_versions(vm)}")
    check(vm.agent.run("dpkg --audit") == "", "dpkg's state after the refused suite")
    scan(vm, PRODUCT, "product-unknown-key", ["Arroz 5kg", "21,90"])
    on_settings_drive(vm, f"cp /run/chain.gpg {SETTINGS_DRIVE}/chain.gpg")
    reason = next((line for line in lines.splitlines() if "NO_PUBKEY" in line), "")
    step(f"suite signed by a key the kiosk does not have: refused in {seconds:.0f} s ('{reason.strip()[:160]}'), "
         "nothing installed, the kiosk serves")


def full_disk_during_update(vm, repo):
    """The root fills up once varnok-update has read the suite and starts to install: dpkg
    fails, nothing is left half-installed once the next run has repaired what dpkg left,
    the release is not refused for it, and the kiosk serves all along."""
    # The disk is filled after varnok-update's own check of free space (its line
    # "installing" comes after it), so that the install meets it. Its output goes to /run:
    # the journal cannot write to a full disk.
    vm.agent.run(
        "rm -f /run/full-disk.*; "
        "(/opt/varnok/bin/varnok-update >/run/full-disk.log 2>&1; echo $? >/run/full-disk.status) "
        ">/dev/null 2>&1 </dev/null & "
        "(until grep -q installing /run/full-disk.log 2>/dev/null || [ -e /run/full-disk.status ]; do sleep 0.1; done; "
        "fallocate -l $(($(stat -f -c '%f * %S' /) - 1048576)) /var/tmp/varnok-fill; echo done >/run/full-disk.filled) "
        ">/dev/null 2>&1 </dev/null &")
    poll("varnok-update on a full disk", 300, lambda: vm.agent.run("cat /run/full-disk.status 2>/dev/null || true"), 1)
    out = vm.agent.run("cat /run/full-disk.log")
    free_kib = vm.agent.run("df -k --output=avail / | tail -n 1")
    vm.agent.run("rm -f /var/tmp/varnok-fill")
    check(f"the disk filled up during the install of {repo.n1}" in out,
          f"varnok-update on a full disk ({free_kib} KiB free): {out[-3000:]}")
    audit = vm.agent.run("dpkg --audit")
    # What dpkg left is checked and repaired by the timer's next tick (the first after a
    # boot), outside the window too.
    vm.agent.run("systemctl start varnok-update-window.service", timeout=600)
    check(vm.agent.run("dpkg --audit") == "", f"dpkg's state after the repair: {vm.agent.run('dpkg --audit')}")
    refused = vm.agent.run("cat /var/lib/varnok/update/refused 2>/dev/null || true").split()
    check(repo.n1 not in refused, f"{repo.n1} was refused for a full disk: {refused}")
    scan(vm, PRODUCT, "product-after-full-disk", ["Arroz 5kg", "21,90"])
    error = next((line for line in out.splitlines() if line.startswith(("E:", "dpkg: error"))), "")
    step(f"disk full during the install of {repo.n1} ({free_kib} KiB free; '{error[:160]}'): varnok-update said so, "
         f"dpkg's audit then read {audit[:200]!r}, and empty after the timer's repair "
         f"({' '.join(installed_versions(vm))}); the kiosk serves; the release is not refused")


def power_cut_during_update(vm, repo):
    """The timer's own unit, with a window around now, installs N+1; the power is cut while
    dpkg runs. The next boot comes back to a working kiosk, and the timer's first tick
    leaves both packages at one release with dpkg's audit clean. Returns the VM of that
    boot."""
    original = vm.agent.run(f"sed -n 's/^Janela=\\([^\\r]*\\).*/\\1/p' {SETTINGS_DRIVE}/config-check.ini")
    # Its random moment is in the past: the window began 21 minutes ago and ends in 10.
    window = vm.agent.run("m=$(($(date +%s) / 60 * 60)); "
                          "echo $(date -d @$((m - 1260)) +%H:%M)-$(date -d @$((m + 600)) +%H:%M)")
    on_settings_drive(vm, f"sed -i 's/^Janela=[^\\r]*/Janela={window}/' {SETTINGS_DRIVE}/config-check.ini")
    cursor = vm.agent.run("journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'")
    vm.agent.run("(systemctl start varnok-update-window.service) >/dev/null 2>&1 </dev/null &")
    poll("the timer's unit installing", 240,
         lambda: "installing" in journal(vm, f"-u varnok-update-window --after-cursor='{cursor}'"), 0.5)
    # dpkg unpacking or configuring the packages, not one of apt's short questions to it.
    poll("dpkg installing", 120,
         lambda: vm.agent.run("pgrep -a -x dpkg | grep -E -- '--(unpack|configure|install)' || true"), 0.1)
    vm.kill()
    step(f"power cut while dpkg installed {repo.n1} (the timer's unit, window {window})")

    vm = Vm("update-power-cut")
    _, seconds = boot_one(vm)
    vm.hostname = vm.agent.run("hostname")

    # The first tick's run ends with one of its own last lines, whatever it found.
    def completed():
        lines = journal(vm, "-b -u varnok-update-window")
        active = vm.agent.run("systemctl is-active varnok-update-window.service", ok=False)
        return lines if active != "activating" and re.search(
            r"updated from|already|done in this window|waits until", lines) else None
    try:
        lines = poll("the timer's first tick to complete the update", 420, completed, 2)
    except Failed:
        # What the timer and its unit did in this boot, and the state they left.
        print(vm.agent.run(
            "date; systemctl list-timers --all --no-pager | grep -i varnok; "
            "systemctl status --no-pager varnok-update.timer varnok-update-window.service; "
            "journalctl -b --no-pager -o short-monotonic -u varnok-update-window -u varnok-update.timer "
            "| tail -n 100; head -c 300 /var/lib/varnok/update/slot /var/lib/varnok/update/done; "
            "dpkg --audit; pgrep -a 'apt|dpkg'", timeout=60, ok=False), flush=True)
        raise
    check(vm.agent.run("dpkg --audit") == "", f"dpkg's audit after the power cut: {vm.agent.run('dpkg --audit')}")
    versions = installed_versions(vm)
    check(versions in ([f"varnok={v}", f"varnok-store-server={v}"] for v in (repo.n, repo.n1)),
          f"after the power cut and the tick: {versions}")
    wait_for_kiosk(vm, "the kiosk after the interrupted update", 60)
    vm.empty_screen = wait_stable(vm, "the kiosk's screen after the interrupted update", 30)
    scan(vm, PRODUCT, "product-after-update-power-cut", ["Arroz 5kg", "21,90"])
    on_settings_drive(vm, f"sed -i 's/^Janela=[^\\r]*/Janela={original}/' {SETTINGS_DRIVE}/config-check.ini")
    repaired = "completing it" in lines
    last = next((line for line in reversed(lines.splitlines()) if "varnok-update:" in line), "")
    report.figure(f"power cut during an update: kiosk back {seconds:.1f} s after boot; after the timer's first "
                  f"tick {' '.join(versions)}")
    step(f"after the power cut during the update: the kiosk was on screen {seconds:.1f} s after boot; the timer's "
         f"first tick {'completed dpkg' + chr(39) + 's work; ' if repaired else ''}said '{last.strip()[:160]}'; "
         f"{' '.join(versions)}; dpkg's audit is clean")
    return vm


def third_boot(rows_before, log_before):
    # The chain's journal server is down for this whole boot until the kiosk has served.
    journal_server.stop()
    repo = ChainRepository()
    update_settings(repo)
    vm = Vm("power-cut")
    _, seconds = boot_one(vm)
    report.figure(f"boot to kiosk after a power cut (TCG): {seconds:.1f} s")
    rows = check_records(vm, "power-cut")
    check(rows == rows_before, f"the database after the power cut: {rows} (before: {rows_before})")
    log = vm.agent.run("cat /var/log/varnok/Erro_*.txt | iconv -f WINDOWS-1252 -t UTF-8")
    # Intact: every line from before the last scan is there, whole (CR LF), and nothing
    # else is in the file. The kiosk syncs each line once written; the line of the scan
    # just before the cut may still be lost if the cut came between its write and its sync.
    check(log.startswith(log_before), f"the log after the power cut: {log!r} (before: {log_before!r})")
    raw = vm.agent.run("cat /var/log/varnok/Erro_*.txt | od -An -c | tr -s ' ' | tail -c 40")
    check("\\0" not in vm.agent.run("cat /var/log/varnok/Erro_*.txt | od -An -c"), "NUL bytes in the log")
    check(raw.rstrip().endswith("\\r \\n"), f"the log ends in a cut line: {raw}")
    kept = log.count("Divisão por zero") - log_before.count("Divisão por zero")
    report.figure(f"log line written just before the power cut: {'kept' if kept else 'lost'}")
    scan(vm, PRODUCT, "product", ["Arroz 5kg", "21,90"])
    step(f"after the power cut: kiosk back after {seconds:.1f} s, database intact ({len(rows)} check records), log intact")
    journal_server_back(vm)
    kiosk_follows_its_suite(vm, repo)
    unknown_key_refused(vm, repo)
    full_disk_during_update(vm, repo)
    vm = power_cut_during_update(vm, repo)
    vm.agent.sock.sendall(b"systemctl poweroff\n")
    vm.wait_end(120)


# The rate of the journal server's slow line: a boot's journal takes it tens of seconds.
SLOW_JOURNAL_RATE = 16 * 1024


def journal_server_back(vm):
    """With the journal server down the kiosk served as ever; the upload keeps trying.
    The server comes back behind a slow line: this boot's lines reach it, while a scan is
    served and the upload's memory stays small."""
    tries = journal(vm, "-b -u systemd-journal-upload")
    state = vm.agent.run("systemctl show -p ActiveState --value systemd-journal-upload")
    check("fail" in tries.lower() and state in ("activating", "active", "inactive"),
          f"the upload with its server down is {state}: {tries[-2000:]}")
    boot = vm.agent.run("cat /proc/sys/kernel/random/boot_id").replace("-", "")
    journal_server.start(slow_rate=SLOW_JOURNAL_RATE)
    started = time.monotonic()
    poll("the upload to reach the slow journal server", 90, lambda: journal_server.link.carried > 0, 0.5)
    scan(vm, PRODUCT, "product-slow-journal", ["Arroz 5kg", "21,90"])
    memory = int(vm.agent.run("systemctl show -p MemoryCurrent --value systemd-journal-upload"))
    check(memory < 32 * 1024 * 1024, f"the upload to a slow server holds {memory} bytes")
    poll("this boot's journal at the slow journal server", 180,
         lambda: journal_server.lines(f"_BOOT_ID={boot}", "SYSLOG_IDENTIFIER=varnok-session").strip(), 1)
    step(f"journal server down through the boot: the kiosk served, the upload said so and kept trying "
         f"({tries.lower().count('fail')} failure lines); back up behind a {SLOW_JOURNAL_RATE // 1024} KB/s "
         f"line, a scan was served during the upload, the upload held {memory / 1048576:.1f} MiB, "
         f"and this boot's lines reached the server after {time.monotonic() - started:.0f} s "
         f"({journal_server.link.carried // 1024} KiB carried)")


def fourth_boot():
    # The image on a PC without display hardware (a PC of its own, with its own firmware
    # settings): the X server cannot start, the session says so in one line under the
    # unit each time, and the start limit ends the loop.
    shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", os.path.join(WORK, "vars-no-display.fd"))
    vm = Vm("no-display", display=False, firmware_vars="vars-no-display.fd")
    vm.start()
    vm.agent.ready(240)

    def loop_ended():
        out = vm.agent.run("journalctl -b -u varnok-kiosk -o cat | grep -c 'Start request repeated too quickly'; "
                           "systemctl show -p ActiveState --value varnok-kiosk", ok=False)
        lines = out.split("\n")
        return lines[-1] == "failed" and lines[-2] != "0"

    poll("the start limit to end the session's loop", 240, loop_ended, 1)
    reasons = journal(vm, "-u varnok-kiosk -b")
    lines = [line for line in reasons.splitlines() if "the X server (Xorg) could not start" in line]
    check(len(lines) >= 5, f"journalctl -u varnok-kiosk gives the reason {len(lines)} times: {reasons[-3000:]}")
    check(vm.agent.run("pidof varnok Xorg || true") == "", "a kiosk or X server runs without display hardware")
    step(f"no display hardware: {len(lines)} starts, each with '{lines[0]}' under journalctl -u varnok-kiosk; "
         "the start limit ended the loop")
    vm.agent.sock.sendall(b"systemctl poweroff\n")
    vm.wait_end(120)


def report_failed_boot(vm):
    """What the VM itself says about the failure, for a run whose screen is all there is
    to see afterwards (CI keeps only the output)."""
    try:
        try:
            vm.agent.ready(60)
        except OSError:  # the test had closed its end for a reboot
            vm.agent.connect()
            vm.agent.ready(60)
        print(vm.agent.run(
            "systemctl --failed --no-legend --no-pager; "
            "systemctl show -p ActiveState,SubState,NRestarts,ExecMainStatus varnok-kiosk; "
            "systemd-analyze blame --no-pager | head -n 8; "
            "journalctl -b --no-pager -o short-monotonic -u varnok-kiosk -t varnok-session | tail -n 60; "
            "journalctl -b --no-pager -o short-monotonic -p warning | tail -n 40", timeout=60, ok=False),
            file=sys.stderr)
    except (Failed, OSError) as error:
        print(f"{report.name}: no shell on the VM to ask: {error}", file=sys.stderr)
    # Where the processors are, for a VM stuck before its console says anything (in the
    # firmware, the boot loader or the kernel's first steps).
    for command in ("info status", "info cpus", "info registers -a"):
        try:
            out = vm.qmp.execute("human-monitor-command", **{"command-line": command})
            wanted = [line for line in out.splitlines()
                      if line.startswith(("VM status", "*", " ", "CPU", "RIP", "CR0"))]
            print(f"{report.name}: QEMU's {command}:\n" + "\n".join(wanted[:40]), file=sys.stderr)
        except (OSError, ValueError, KeyError) as error:
            print(f"{report.name}: QEMU's {command}: {error}", file=sys.stderr)
    with open(vm.serial_log, "rb") as console:
        tail = console.read()[-6000:].decode(errors="replace")
    print(f"{report.name}: the VM's serial console, last lines:\n{tail}", file=sys.stderr)


class SlowLink:
    """A line of `rate` bytes a second each way from `listen_port` to `target_port` on
    the host's 127.0.0.1: a chain's journal server behind a poor line."""

    def __init__(self, listen_port, target_port, rate):
        self.target_port, self.rate, self.carried = target_port, rate, 0
        self.listener = socket.create_server(("127.0.0.1", listen_port))
        self.sockets = [self.listener]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
                far = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                return
            self.sockets += [near, far]
            for source, sink in ((near, far), (far, near)):
                threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

    def pump(self, source, sink):
        """Carries at most a tenth of the rate every tenth of a second."""
        try:
            while data := source.recv(max(1, self.rate // 10)):
                sink.sendall(data)
                self.carried += len(data)
                time.sleep(0.1)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for s in self.sockets:
            s.close()


class JournalServer:
    """systemd-journal-remote on the host's 127.0.0.1, writing what it receives to one
    file; stopped and started again to play a chain's journal server that is down, and
    started behind a SlowLink to play one that is slow."""

    def __init__(self):
        self.process = None
        self.link = None

    def start(self, slow_rate=None):
        port = free_port() if slow_rate else JOURNAL_PORT
        self.process = subprocess.Popen(
            ["/lib/systemd/systemd-journal-remote", f"--listen-http=127.0.0.1:{port}",
             f"--output={JOURNAL_FILE}", "--split-mode=none"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(WORK, "journal-remote.log"), "ab"))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return self.process.poll() is not None and "exited"
        check(poll("the host's journal server", 30, listening, 0.2) is True, "systemd-journal-remote did not start")
        if slow_rate:
            self.link = SlowLink(JOURNAL_PORT, port, slow_rate)

    def stop(self):
        if self.link:
            self.link.close()
            self.link = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def lines(self, *matches):
        return subprocess.run(["journalctl", f"--file={JOURNAL_FILE}", "--no-pager", "-o", "cat", *matches],
                              capture_output=True, text=True).stdout


journal_server = JournalServer()


def main():
    os.makedirs(SHOTS, exist_ok=True)
    for old in os.listdir(SHOTS):
        os.unlink(os.path.join(SHOTS, old))
    try:
        journal_server.start()
        vm, log = first_boot(staff_access_files())
        rows, log = second_boot(vm, log)
        third_boot(rows, log)
        fourth_boot()
    except Failed as error:
        if machines and machines[-1].process.poll() is None:
            try:
                machines[-1].shot("failed")
            except Exception:
                pass
            report_failed_boot(machines[-1])
        return report.end(error)
    finally:
        for vm in machines:
            vm.kill()
        journal_server.stop()
        for repo in chain_repositories:
            repo.close()
    return report.end()


if __name__ == "__main__":
    sys.exit(main())
