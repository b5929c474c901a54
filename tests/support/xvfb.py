"""Xvfb on a display of its own, for the tests that run the kiosk's real window
(xvfb.sh for the shell scripts).

Xvfb picks the display itself (-displayfd): it takes the first number whose socket it
can bind, and binding is what two X servers cannot both do. A number chosen here and
then handed to Xvfb could be taken in between by a run started at the same moment, or
by one in another mount namespace, which sees none of our lock files but reaches the
same abstract X socket.
"""
import os
import select
import subprocess
import time


def start_xvfb(size, log, timeout=20):
    """Starts Xvfb with one screen of size ("WIDTHxHEIGHTxDEPTH"), writing its messages to
    log (an open file), and returns (process, display) once it accepts clients."""
    read_end, write_end = os.pipe()
    try:
        # -noreset: by default Xvfb resets when its last client leaves, and a client that
        # connects just then finds no display for a moment.
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size,
                                 "-nolisten", "tcp", "-noreset"],
                                stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_end,))
    except BaseException:
        os.close(read_end)
        raise
    finally:
        os.close(write_end)
    try:
        number = _read_line(read_end, timeout)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    finally:
        os.close(read_end)
    return proc, ":" + number


def _read_line(fd, timeout):
    """The display's number, which Xvfb writes with a newline once it accepts clients; an
    Xvfb that ends first closes the pipe."""
    text = b""
    deadline = time.monotonic() + timeout
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"Xvfb named no display within {timeout} s")
        chunk = os.read(fd, 16)
        if not chunk:
            raise RuntimeError("Xvfb ended before it named a display")
        text += chunk
    number = text.decode("ascii", errors="replace").strip()
    if not number.isdigit():
        raise RuntimeError(f"Xvfb named no display number: {number!r}")
    return number
