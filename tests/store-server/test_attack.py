"""Attacks the demo store server as a careless or hostile client of a store's network
would, over real sockets on 127.0.0.1 only, and checks that it holds.

Each class of attack is a test that starts its own server (the binary given, --port 0,
a fresh database in a temporary folder) and runs for a bounded time and count.
Attackers connect from other loopback addresses (127.0.0.2 and up) and the ordinary
lookups that measure the service come from 127.0.0.1, as a kiosk and a stranger on a
store's network have addresses of their own. Each prints one figure line and fails when
a bound is broken:
  - ordinary lookups during the attack: 99 % answered within 1 s, none lost;
  - /metrics, scraped once a second from 127.0.0.1 during the attack: every scrape
    answered within 1 s;
  - server memory (resident) under 64 MB at its peak and after the attack;
  - check records: every acknowledged one stored; refused ones stored nowhere;
  - PRAGMA integrity_check ok.

ctest runs each class as a test of its own (store-server-attack-CLASS, label
store-server), passing the build's server and token suffix in the environment:

  VARNOK_STORE_SERVER=BINARY VARNOK_TOKEN_SUFFIX=SUFFIX \
      pytest-3 -s tests/store-server/test_attack.py [-k CLASS]
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

import pytest

# The server binary and the token suffix it was built with.
SERVER = os.environ.get("VARNOK_STORE_SERVER", "")
TOKEN_SUFFIX = os.environ.get("VARNOK_TOKEN_SUFFIX", "")
CLOCK = "2025-12-09 12:00:00"
DAY = "091225"
MEMORY_LIMIT_KB = 64 * 1000
LOOKUP_LIMIT_S = 1.0


def token(segment, store="quorvel"):
    digest = hashlib.md5((store + segment + DAY + TOKEN_SUFFIX).encode()).hexdigest()
    return "Basic" + digest


def request(path, body, auth=None, close=True, extra=""):
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    if auth:
        head += f"Authorization: {auth}\r\n"
    if close:
        head += "Connection: close\r\n"
    body = body.encode()
    return (head + extra + f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def lookup_request(code="7891234567895"):
    return request("//app/buscaProduto", f'{{"cnpj":"quorvel","codigo":"{code}"}}',
                   token("buscaProduto"))


def check_request(n):
    body = ('{"CNPJ":"quorvel","CODIGO":"0000000000456","ID_PRODUTO":1041,'
            f'"CODIGO_BALANCA":"2045600012508","PRECO_VENDA":39.9,"QTD":{n},"ID_USUARIO":7}}')
    return request("//app/salvarProdutoCheck", body, token("salvarProdutoCheck"))


def exchange(port, data, source="127.0.0.1", timeout=10.0):
    """Sends data on a new connection and reads until the server closes it. None when
    no connection was made; a server that answers before the whole request is sent
    (a refused body) is read all the same."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    try:
        try:
            s.sendall(data)
        except OSError:
            pass
        return read_until_closed(s)
    finally:
        s.close()


def read_until_closed(s):
    """What the server sends until it closes the connection, or until a read fails or
    times out: whatever came by then."""
    chunks = []
    try:
        while chunk := s.recv(65536):
            chunks.append(chunk)
    except OSError:
        pass
    return b"".join(chunks)


class Server:
    def __init__(self, db=None, args=()):
        self.dir = tempfile.mkdtemp(prefix="varnok-attack-")
        self.db = db or os.path.join(self.dir, "store.db")
        self.out = open(os.path.join(self.dir, "out.log"), "w+")
        self.proc = subprocess.Popen(
            [SERVER, "--port", "0", "--db", self.db, "--clock", CLOCK, *args],
            stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(self.out.name) as f:
                m = re.search(r"listening on http://127.0.0.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("server did not start")
        self.peak_kb = self.rss_kb()
        self.watching = True
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def rss_kb(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return 0

    def _watch(self):
        while self.watching and self.proc.poll() is None:
            self.peak_kb = max(self.peak_kb, self.rss_kb())
            time.sleep(0.02)

    def log_lines(self):
        with open(self.out.name, errors="replace") as f:
            return f.read().splitlines()[1:]

    def stop(self, sig=signal.SIGTERM):
        self.watching = False
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)

    def remove(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.out.closed:
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def start_server():
    """Starts servers for one test, and leaves none of them or their folders behind,
    whatever way the test ends."""
    if not os.access(SERVER, os.X_OK) or not TOKEN_SUFFIX:
        pytest.fail("VARNOK_STORE_SERVER (the server as built) and VARNOK_TOKEN_SUFFIX are "
                    f"needed; VARNOK_STORE_SERVER={SERVER!r}")
    servers = []

    def start(db=None):
        servers.append(Server(db=db))
        return servers[-1]

    yield start
    for server in servers:
        server.remove()


METRICS_REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


class Prober:
    """An ordinary kiosk lookup from 127.0.0.1 every 100 ms, timed, and a scrape of
    /metrics every second, as a chain's Prometheus may ask, timed too."""

    def __init__(self, port):
        self.port, self.times, self.failed = port, [], 0
        self.scrapes, self.scrapes_failed = [], 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        next_scrape = time.monotonic()
        while self.running:
            start = time.monotonic()
            answer = exchange(self.port, lookup_request(), timeout=10)
            if answer and b"Arroz 5kg" in answer:
                self.times.append(time.monotonic() - start)
            else:
                self.failed += 1
            if time.monotonic() >= next_scrape:
                next_scrape += 1.0
                start = time.monotonic()
                answer = exchange(self.port, METRICS_REQUEST, timeout=10)
                if answer and answer.startswith(b"HTTP/1.1 200") and b"varnok_store_info" in answer:
                    self.scrapes.append(time.monotonic() - start)
                else:
                    self.scrapes_failed += 1
            time.sleep(0.1)

    def finish(self):
        self.running = False
        self.thread.join()
        times = sorted(self.times)
        within = sum(t <= LOOKUP_LIMIT_S for t in times)
        total = len(times) + self.failed
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("inf")
        scrapes_within = sum(t <= LOOKUP_LIMIT_S for t in self.scrapes)
        scrapes_total = len(self.scrapes) + self.scrapes_failed
        slowest = max(self.scrapes) if self.scrapes else float("inf")
        return within, total, p99, scrapes_within, scrapes_total, slowest


def attacker_address(i):
    return f"127.0.{2 + i // 250}.{2 + i % 250}"


class Trickle:
    """count connections, each from an address of its own, that send prefix at once and
    then one byte a second, reconnecting whenever the server closes them."""

    def __init__(self, port, count, prefix, byte=b"a", same_address=False):
        self.port, self.prefix, self.byte = port, prefix, byte
        self.addresses = ["127.0.1.250" if same_address else attacker_address(i)
                          for i in range(count)]
        self.sockets = [None] * count
        self.connects = self.closed = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        s = socket.socket()
        s.setblocking(True)
        s.settimeout(1)
        try:
            s.bind((self.addresses[i], 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.prefix)
            self.connects += 1
            return s
        except OSError:
            s.close()
            return None

    def _run(self):
        while self.running:
            for i in range(len(self.sockets)):
                if self.sockets[i] is None:
                    self.sockets[i] = self._open(i)
                    continue
                try:
                    self.sockets[i].send(self.byte)
                except OSError:
                    self.sockets[i].close()
                    self.sockets[i] = None
                    self.closed += 1
            time.sleep(1)

    def finish(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            if s:
                s.close()


class Flood:
    """clients threads, each sending lookups back to back, new connection each time."""

    def __init__(self, port, clients):
        self.port, self.answers, self.errors = port, 0, 0
        self.running = True
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, i):
        source = f"127.0.3.{2 + i}"
        while self.running:
            answer = exchange(self.port, lookup_request(), source=source, timeout=10)
            with self.lock:
                if answer and answer.startswith(b"HTTP/1.1 200"):
                    self.answers += 1
                else:
                    self.errors += 1

    def finish(self):
        self.running = False
        for t in self.threads:
            t.join()


def stored_checks(db):
    with sqlite3.connect(db, timeout=30) as c:
        return c.execute("SELECT count(*) FROM product_checks").fetchone()[0]


def integrity(db):
    with sqlite3.connect(db, timeout=30) as c:
        return c.execute("PRAGMA integrity_check").fetchone()[0]


def report(name, checks, figures):
    """Prints the class's figures and fails with every bound it broke."""
    broken = [what for what, ok in checks if not ok]
    print(f"\n{name:14} {'PASS' if not broken else 'FAIL'}  {figures}", flush=True)
    assert not broken, f"{name}: bounds broken: " + "; ".join(broken)


def memory_checks(server, final_kb):
    return [(f"peak memory {server.peak_kb} kB under {MEMORY_LIMIT_KB} kB",
             server.peak_kb < MEMORY_LIMIT_KB),
            (f"final memory {final_kb} kB under {MEMORY_LIMIT_KB} kB", final_kb < MEMORY_LIMIT_KB)]


def lookup_figures(prober_result):
    within, total, p99, scrapes_within, scrapes_total, slowest = prober_result
    return (f"lookups within 1 s {within}/{total}, p99 {p99 * 1000:.0f} ms; "
            f"/metrics within 1 s {scrapes_within}/{scrapes_total}, slowest {slowest * 1000:.0f} ms",
            [(f"lookups within 1 s: {within} of {total}", total > 0 and within >= 0.99 * total),
             (f"lookup p99 {p99:.3f} s", p99 <= LOOKUP_LIMIT_S),
             (f"/metrics within 1 s: {scrapes_within} of {scrapes_total}",
              scrapes_total > 0 and scrapes_within == scrapes_total)])


def finish_server(server, extra_checks=()):
    time.sleep(3)  # the server gives freed pages back every 2 s
    final_kb = server.rss_kb()
    code = server.stop()
    state = integrity(server.db)
    checks = memory_checks(server, final_kb) + [
        (f"server exit {code} after SIGTERM", code == 0),
        ("integrity_check " + state, state == "ok")]
    checks += [(what, ok() if callable(ok) else ok) for what, ok in extra_checks]
    server.remove()
    return final_kb, checks


def test_slow_headers(start_server):
    server = start_server()
    prober = Prober(server.port)
    spread = Trickle(server.port, 200, b"POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nX-Pad: ")
    crowd = Trickle(server.port, 200, b"POST //app/buscaProduto HTTP/1.1\r\n", same_address=True)
    time.sleep(20)
    spread.finish()
    crowd.finish()
    figures, checks = lookup_figures(prober.finish())
    refused = sum("refused connection" in line for line in server.log_lines())
    timed_out = sum("refused time" in line for line in server.log_lines())
    final_kb, more = finish_server(server)
    report("slow-headers", checks + more + [
        ("connections from one address refused past 32", refused > 0),
        ("slow connections closed by their deadline", timed_out > 0)],
        f"{figures}; 400 trickling connections, {spread.connects + crowd.connects} opened, "
        f"{timed_out} closed at their deadline, {refused} refused past the cap; "
        f"memory peak {server.peak_kb} kB, final {final_kb} kB")


def test_slow_bodies(start_server):
    server = start_server()
    prober = Prober(server.port)
    head = (b"POST //app/salvarProdutoCheck HTTP/1.1\r\nHost: x\r\n"
            b"Authorization: " + token("salvarProdutoCheck").encode() +
            b"\r\nContent-Length: 60000\r\n\r\n{")
    spread = Trickle(server.port, 200, head, byte=b" ")
    time.sleep(20)
    spread.finish()
    figures, checks = lookup_figures(prober.finish())
    timed_out = sum("body not complete" in line for line in server.log_lines())
    final_kb, more = finish_server(server, [("nothing stored",
                                             lambda: stored_checks(server.db) == 0)])
    report("slow-bodies", checks + more + [("slow bodies closed by their deadline", timed_out > 0)],
           f"{figures}; 200 bodies of 60,000 bytes at 1 byte/s, {timed_out} closed at their "
           f"deadline; memory peak {server.peak_kb} kB, final {final_kb} kB")


def send_large(port, source, chunked, size):
    s = socket.socket()
    s.settimeout(10)
    answer = b""
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        auth = token("salvarProdutoCheck")
        if chunked:
            s.sendall(b"POST //app/salvarProdutoCheck HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                      auth.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
            block = b"100000\r\n" + b" " * 0x100000 + b"\r\n"
        else:
            s.sendall(b"POST //app/salvarProdutoCheck HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                      auth.encode() + f"\r\nContent-Length: {size}\r\n\r\n".encode())
            block = b" " * 0x100000
        try:
            for _ in range(size // 0x100000):
                s.sendall(block)
        except OSError:
            pass
        answer = read_until_closed(s)
    except OSError:
        pass
    finally:
        s.close()
    return answer


def test_large_bodies(start_server):
    server = start_server()
    prober = Prober(server.port)
    results = []
    lock = threading.Lock()

    end = time.monotonic() + 10

    def sender(i):
        while time.monotonic() < end:
            answer = send_large(server.port, attacker_address(i), i % 2 == 0, 50 * 0x100000)
            with lock:
                results.append(answer)

    threads = [threading.Thread(target=sender, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    figures, checks = lookup_figures(prober.finish())
    refused = sum(r.startswith(b"HTTP/1.1 413") for r in results)
    final_kb, more = finish_server(server, [("nothing stored",
                                             lambda: stored_checks(server.db) == 0)])
    report("large-bodies", checks + more + [
        (f"413 for {refused} of {len(results)} bodies of 50 MB", refused == len(results))],
        f"{figures}; {len(results)} bodies of 50 MB in 10 s (half chunked, 8 at once): "
        f"{refused} answered 413; "
        f"memory peak {server.peak_kb} kB, final {final_kb} kB")


def test_full_bodies(start_server):
    """The most the server lets clients hold: 17 addresses with 32 connections each,
    each connection a body of 65,535 of its announced 65,536 bytes, then silence. Bound:
    memory only."""
    server = start_server()
    prober = Prober(server.port)
    held = []
    head = b"POST //app/salvarProdutoCheck HTTP/1.1\r\nContent-Length: 65536\r\n\r\n"
    for a in range(17):
        for _ in range(32):
            s = socket.socket()
            s.settimeout(2)
            try:
                s.bind((f"127.0.5.{2 + a}", 0))
                s.connect(("127.0.0.1", server.port))
                s.sendall(head + b" " * 65535)
                held.append(s)
            except OSError:
                s.close()
    time.sleep(8)  # past the body deadline
    for s in held:
        s.close()
    figures, checks = lookup_figures(prober.finish())
    lines = server.log_lines()
    refused = sum("refused connection" in line for line in lines)
    timed_out = sum("body not complete" in line for line in lines)
    final_kb, more = finish_server(server, [("nothing stored",
                                             lambda: stored_checks(server.db) == 0)])
    # Lookups are shown, not held to the bound: with every one of the 512 places taken
    # (from 17 addresses), a new connection is refused until the deadlines free them.
    del checks
    report("full-bodies", more + [("512 connections at most", timed_out <= 512)],
           f"{figures}; 544 connections holding 64 KiB bodies: {timed_out} held until their "
           f"deadline, {refused} refused past 512 in all; memory peak {server.peak_kb} kB, "
           f"final {final_kb} kB")


def test_long_fields(start_server):
    server = start_server()
    bodies = {
        "codigo of 60,000 digits": request(
            "//app/salvarProdutoCheck",
            '{"CNPJ":"quorvel","CODIGO":"' + "4" * 60000 + '","ID_PRODUTO":1,'
            '"CODIGO_BALANCA":"2045600012508","PRECO_VENDA":1,"QTD":1,"ID_USUARIO":7}',
            token("salvarProdutoCheck")),
        "codigo of 10 MB": request(
            "//app/salvarProdutoCheck",
            '{"CNPJ":"quorvel","CODIGO":"' + "4" * 10_000_000 + '","ID_PRODUTO":1,'
            '"CODIGO_BALANCA":"2045600012508","PRECO_VENDA":1,"QTD":1,"ID_USUARIO":7}',
            token("salvarProdutoCheck")),
        "CNPJ of 65 characters": request(
            "//app/salvarProdutoCheck",
            '{"CNPJ":"' + "q" * 65 + '","CODIGO":"0000000000456","ID_PRODUTO":1,'
            '"CODIGO_BALANCA":"2045600012508","PRECO_VENDA":1,"QTD":1,"ID_USUARIO":7}',
            token("salvarProdutoCheck")),
        "CODIGO_BALANCA of 40 digits": request(
            "//app/salvarProdutoCheck",
            '{"CNPJ":"quorvel","CODIGO":"0000000000456","ID_PRODUTO":1,'
            '"CODIGO_BALANCA":"' + "2" * 40 + '","PRECO_VENDA":1,"QTD":1,"ID_USUARIO":7}',
            token("salvarProdutoCheck")),
    }
    refused = 0
    sent = 0
    for what, data in bodies.items():
        for _ in range(25):
            sent += 1
            answer = exchange(server.port, data, source="127.0.0.9") or b""
            refused += (b'"success":false' in answer and
                        (answer.startswith(b"HTTP/1.1 400") or answer.startswith(b"HTTP/1.1 413")))
    stored = stored_checks(server.db)
    final_kb, more = finish_server(server, [
        (f"{refused} of {sent} records refused", refused == sent),
        (f"{stored} stored", stored == 0)])
    report("long-fields", more, f"{sent} records with a field past its bound: {refused} refused "
           f"(400 or 413), {stored} stored; memory peak {server.peak_kb} kB, final {final_kb} kB")


def test_flood(start_server):
    server = start_server()
    prober = Prober(server.port)
    slow = Trickle(server.port, 200, b"POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nX-Pad: ")
    crowd = Flood(server.port, 50)
    time.sleep(30)
    crowd.finish()
    slow.finish()
    figures, checks = lookup_figures(prober.finish())
    final_kb, more = finish_server(server)
    report("flood", checks + more + [("flood answered", crowd.answers > 0)],
           f"{figures}; 200 slow connections + 50 clients for 30 s: {crowd.answers} answers, "
           f"{crowd.errors} failed; memory peak {server.peak_kb} kB, final {final_kb} kB")


def test_pipelining(start_server):
    server = start_server()
    requests = [request("//app/buscaProduto",
                        f'{{"cnpj":"quorvel","codigo":"{code:013d}"}}', token("buscaProduto"),
                        close=False) for code in range(10000)]
    s = socket.socket()
    s.settimeout(20)
    s.connect(("127.0.0.1", server.port))
    writer = threading.Thread(target=lambda: _send_quietly(s, b"".join(requests)))
    writer.start()
    stream = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        stream += chunk
    writer.join()
    s.close()
    answers = stream.count(b"HTTP/1.1 ")
    logged = [line for line in server.log_lines() if "//app/buscaProduto" in line]
    in_order = [line.split()[6] if len(line.split()) > 6 else "" for line in logged] == [f"{c:013d}" for c in range(len(logged))]
    broken = sum(" 400 " in line for line in server.log_lines())
    final_kb, more = finish_server(server)
    report("pipelining", more + [
        (f"{answers} answers on one connection, then closed", answers == 100),
        ("answered in order", in_order and len(logged) == answers),
        (f"{broken} requests read as fragments", broken == 0)],
        f"10,000 requests pipelined on one connection: {answers} answered in order, the last "
        f"with Connection: close; {broken} fragments; memory peak {server.peak_kb} kB")


def _send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def write_csv(path, lines):
    with open(path, "w") as f:
        f.write("codigo,nome,preco_venda,id\n")
        chunk = []
        for i in range(lines):
            chunk.append(f"{7800000000000 + i},Produto {i},{i % 1000}.99,{i}\n")
            if len(chunk) == 100000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def peak_of(proc):
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                peak = max(peak, int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)))
        except (OSError, AttributeError):
            pass
        time.sleep(0.02)
    return peak


class Writers:
    """clients threads posting check records; counts sent and acknowledged."""

    def __init__(self, port, clients):
        self.port, self.sent, self.acked = port, 0, 0
        self.lock = threading.Lock()
        self.running = True
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, i):
        n = 0
        while self.running:
            n += 1
            answer = exchange(self.port, check_request(n), source=f"127.0.4.{2 + i}", timeout=30)
            if answer is None:
                time.sleep(0.05)  # no server to send to: not a record sent
                continue
            with self.lock:
                self.sent += 1
                self.acked += b'"success":true' in answer

    def finish(self):
        self.running = False
        for t in self.threads:
            t.join()


def import_to_end(db, csv):
    """Runs the server's import of csv into db to its end: the process, its standard error
    in .err, and its peak resident memory in kB."""
    proc = subprocess.Popen([SERVER, "--db", db, "--import", csv],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    reader = threading.Thread(target=lambda: setattr(proc, "err", proc.stderr.read()))
    reader.start()
    peak = peak_of(proc)
    reader.join()
    return proc, peak


def test_import(start_server):
    server = start_server()
    csv = os.path.join(server.dir, "products.csv")
    write_csv(csv, 3_000_000)
    long_csv = os.path.join(server.dir, "long.csv")
    with open(long_csv, "w") as f:
        f.write("codigo,nome,preco_venda,id\n1,A,1,1\n" + "7" * 100_000_000 + ",B,1,2\n3,C,1,3\n")
    prober = Prober(server.port)
    writers = Writers(server.port, 20)
    start = time.monotonic()
    imp, import_peak = import_to_end(server.db, csv)
    import_seconds = time.monotonic() - start
    writers.finish()
    figures, checks = lookup_figures(prober.finish())
    long_run, long_peak = import_to_end(server.db, long_csv)
    stored = stored_checks(server.db)
    with sqlite3.connect(server.db) as c:
        products = c.execute("SELECT count(*) FROM products").fetchone()[0]
    final_kb, more = finish_server(server)
    long_err = long_run.err.decode(errors="replace")
    report("import", checks + more + [
        (f"import exit {imp.returncode}", imp.returncode == 0),
        (f"import peak {import_peak} kB", import_peak < MEMORY_LIMIT_KB),
        (f"long-line import exit {long_run.returncode}", long_run.returncode == 0),
        (f"long-line import peak {long_peak} kB", long_peak < MEMORY_LIMIT_KB),
        ("long line reported", ":3: line too long (100000006 bytes, at most 4096)" in long_err),
        (f"records acknowledged {writers.acked}, stored {stored}", stored == writers.acked),
        (f"{products} products", products >= 3_000_000)],
        f"{figures}; 3,000,000 lines imported in {import_seconds:.1f} s beside 20 writers "
        f"(exit {imp.returncode}, peak {import_peak} kB); records sent {writers.sent}, "
        f"acknowledged {writers.acked}, stored {stored}; 100 MB line: exit "
        f"{long_run.returncode}, peak {long_peak} kB; server memory peak {server.peak_kb} kB")


def test_kill_9(start_server):
    server = start_server()
    writers = Writers(server.port, 20)
    time.sleep(5)
    server.stop(signal.SIGKILL)
    writers.finish()
    stored = stored_checks(server.db)
    state = integrity(server.db)
    again = start_server(db=server.db)
    answer = exchange(again.port, check_request(1)) or b""
    final_kb, more = finish_server(again)
    server.remove()
    report("kill-9", more + [
        (f"records acknowledged {writers.acked}, stored {stored}", stored >= writers.acked),
        (f"integrity_check after kill -9: {state}", state == "ok"),
        ("restarted server stores a record", b'"success":true' in answer)],
        f"20 writers, kill -9 after 5 s: records sent {writers.sent}, acknowledged "
        f"{writers.acked}, stored {stored} (one more may be stored but unacknowledged), "
        f"integrity_check {state}; restarted and served")
