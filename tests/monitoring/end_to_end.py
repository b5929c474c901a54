#!/usr/bin/env python3
"""A chain's monitoring end to end, with the real programs on 127.0.0.1.

Debian's prometheus, prometheus-alertmanager and prometheus-node-exporter (one per kiosk
"PC"), two store servers (Loja A, Loja B), three kiosks (caixa-1 and caixa-2 of Loja A,
caixa-3 of Loja B), each on a virtual screen of its own (Xvfb) with scans typed as X key
events (xdotool), and a webhook receiver here for Alertmanager's notifications. Every
port is picked at run time; every program is stopped at the end.

Prometheus scrapes and evaluates every second, and loads a copy of the alert rules whose
`for:` are shortened to 0 s. The test proves:
  - every kiosk is up, and its `found` count is exactly the scans typed on it;
  - varnok_kiosk_info carries the version that was built;
  - Loja A's server stopped: VarnokKioskCannotReachServer fires for caixa-1 and caixa-2
    only, and reaches the webhook naming store and kiosk; the server back, it resolves;
  - caixa-3 killed: VarnokKioskDown fires for it; started again, it resolves;
  - Loja B's catalogue stamped two days old: VarnokCatalogueStale fires for Loja B only;
    a fresh import resolves it.

usage: end_to_end.py --kiosk BIN --store-server BIN --rules FILE --version VERSION
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402
from report import Report  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

SCAN = "7891234567895"  # Arroz 5kg, in the sample catalogue
STEP_TIMEOUT_S = 60


def wait_for(what, predicate, timeout=STEP_TIMEOUT_S, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class Processes:
    """Every program the test starts, stopped in reverse order at the end."""

    def __init__(self, work):
        self.work = work
        self.running = []

    def start(self, name, args, env=None, cwd=None):
        log = self.open_log(name)
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        self.running.append((name, proc, log))
        return proc

    def start_display(self, name, size):
        """An Xvfb of its own; returns its display."""
        log = self.open_log(name)
        proc, display = start_xvfb(size, log)
        self.running.append((name, proc, log))
        return display

    def open_log(self, name):
        return open(os.path.join(self.work, name + ".log"), "ab")

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop_all(self):
        for _, proc, log in reversed(self.running):
            self.stop(proc)
            log.close()

    def log_of(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")


class Webhook:
    """Alertmanager's notifications, as it posts them."""

    def __init__(self):
        self.notifications = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
                body = json.loads(self.rfile.read(length))
                with owner.lock:
                    owner.notifications.append(body)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def alerts(self, alertname, status):
        """(store, kiosk) of every notified alert of that name and status."""
        with self.lock:
            return {(a["labels"].get("store"), a["labels"].get("kiosk"))
                    for n in self.notifications for a in n["alerts"]
                    if a["labels"]["alertname"] == alertname and a["status"] == status}

    def summaries(self, alertname, status):
        with self.lock:
            return {a["annotations"].get("summary")
                    for n in self.notifications for a in n["alerts"]
                    if a["labels"]["alertname"] == alertname and a["status"] == status}

    def close(self):
        self.server.shutdown()


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path, **params):
        url = self.base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        with urllib.request.urlopen(url, timeout=5) as reply:
            return json.loads(reply.read())["data"]

    def query(self, expr):
        return self.get("/api/v1/query", query=expr)["result"]

    def firing(self, alertname):
        """(store, kiosk) of every firing alert of that name."""
        return {(a["labels"].get("store"), a["labels"].get("kiosk"))
                for a in self.get("/api/v1/alerts")["alerts"]
                if a["labels"]["alertname"] == alertname and a["state"] == "firing"}

    def ready(self):
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=2) as reply:
                return reply.status == 200
        except OSError:
            return False


class StoreServer:
    def __init__(self, procs, binary, name, store, db, port, csv, clock=None):
        self.procs, self.binary, self.name, self.store, self.db, self.port = (
            procs, binary, name, store, db, port)
        self.csv = csv
        if clock:
            # The sample catalogue and a CSV loaded with the clock at that time.
            self.import_csv(clock)
        self.proc = None

    def import_csv(self, clock=None):
        """An import beside the server, as a store's daily job runs it."""
        command = [self.binary, "--db", self.db, "--import", self.csv]
        run = subprocess.run(command + (["--clock", clock] if clock else []),
                             capture_output=True, timeout=30)
        assert run.returncode == 0, run.stderr

    def start(self):
        shown = len(self.procs.log_of(self.name)) if self.proc else 0
        self.proc = self.procs.start(self.name, [
            self.binary, "--host", "127.0.0.1", "--port", str(self.port), "--db", self.db,
            "--store", self.store, "--catalogue-max-age", "36"])
        wait_for(f"{self.name} listening", lambda: f"listening on http://127.0.0.1:{self.port}"
                 in self.procs.log_of(self.name)[shown:])

    def stop(self):
        self.procs.stop(self.proc)


class Kiosk:
    def __init__(self, procs, work, binary, name, store, server_port, node_port):
        self.procs, self.name, self.store = procs, name, store
        self.folder = os.path.join(work, name)
        self.metrics = os.path.join(self.folder, "metrics")
        os.makedirs(os.path.join(self.folder, "ini"))
        os.makedirs(self.metrics)
        # The kiosk reads ini/ beside its executable: each kiosk has a copy of its own.
        self.binary = os.path.join(self.folder, "varnok")
        shutil.copy2(binary, self.binary)
        with open(os.path.join(self.folder, "ini", "config-check.ini"), "w") as f:
            f.write("[CODIGO]\nTipo=T\nTamanho=4\n[CONEXAO]\nHost=127.0.0.1\nBanco=quorvel\n"
                    f"Porta={server_port}\nUsuario=1\n[MONITORAMENTO]\nPasta={self.metrics}\n"
                    f"Loja={store}\nQuiosque={name}\nSemLeituraMinutos=0\n")
        self.display = None
        self.node = procs.start(name + "-node-exporter", [
            "prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{node_port}",
            "--collector.disable-defaults", "--collector.textfile",
            f"--collector.textfile.directory={self.metrics}"])
        self.node_port = node_port
        self.proc = None
        self.typed = 0

    def start_display(self):
        self.display = self.procs.start_display(self.name + "-xvfb", "1024x768x24")

    def env(self):
        env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb")
        env.pop("XAUTHORITY", None)
        return env

    def start(self):
        self.proc = self.procs.start(self.name, [self.binary], env=self.env())
        wait_for(f"{self.name}'s window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Varnok$"], env=self.env(),
            capture_output=True).returncode == 0)
        # The window takes the keyboard focus itself once it is shown.
        time.sleep(1)

    def type_scan(self):
        subprocess.run(["xdotool", "type", "--delay", "5", SCAN], env=self.env(), check=True)
        subprocess.run(["xdotool", "key", "Return"], env=self.env(), check=True)

    def kill(self):
        self.procs.stop(self.proc, signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiosk", required=True)
    parser.add_argument("--store-server", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="varnok-e2e-")
    procs = Processes(work)
    webhook = Webhook()
    ok = False
    try:
        ok = run(args, work, procs, webhook)
    finally:
        procs.stop_all()
        webhook.close()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            step(f"logs kept in {work}")
    return report.end()


report = Report("end-to-end")
step = report.step


def run(args, work, procs, webhook):
    # Two store servers; Loja B's catalogue was last loaded two days ago.
    csv = os.path.join(work, "products.csv")
    with open(csv, "w") as f:
        f.write("codigo,nome,preco_venda,id\n7890000000019,Cafe 500g,12.5,3001\n")
    two_days_ago = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - 2 * 86400))
    server_a = StoreServer(procs, args.store_server, "server-a", "Loja A",
                           os.path.join(work, "a.db"), free_port(), csv)
    server_b = StoreServer(procs, args.store_server, "server-b", "Loja B",
                           os.path.join(work, "b.db"), free_port(), csv, clock=two_days_ago)
    server_a.start()
    server_b.start()

    kiosks = [Kiosk(procs, work, args.kiosk, "caixa-1", "Loja A", server_a.port, free_port()),
              Kiosk(procs, work, args.kiosk, "caixa-2", "Loja A", server_a.port, free_port()),
              Kiosk(procs, work, args.kiosk, "caixa-3", "Loja B", server_b.port, free_port())]

    # Alertmanager: every alert to the webhook at once, resolved ones too; no cluster.
    am_port = free_port()
    with open(os.path.join(work, "alertmanager.yml"), "w") as f:
        f.write(f"""route:
  receiver: webhook
  group_by: [alertname, store, kiosk]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: webhook
    webhook_configs:
      - url: http://127.0.0.1:{webhook.port}/alert
        send_resolved: true
""")
    procs.start("alertmanager", [
        "prometheus-alertmanager", f"--config.file={work}/alertmanager.yml",
        f"--storage.path={work}/alertmanager", f"--web.listen-address=127.0.0.1:{am_port}",
        "--cluster.listen-address="])

    # The rules as shipped, their waits shortened.
    with open(args.rules) as f:
        rules = re.sub(r"(?m)^(\s*)for: \S+$", r"\1for: 0s", f.read())
    with open(os.path.join(work, "rules.yml"), "w") as f:
        f.write(rules)
    prom_port = free_port()
    node_targets = ", ".join(f'"127.0.0.1:{k.node_port}"' for k in kiosks)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ["{work}/rules.yml"]
alerting:
  alertmanagers:
    - static_configs: [{{targets: ["127.0.0.1:{am_port}"]}}]
scrape_configs:
  - job_name: varnok-kiosk
    honor_labels: true
    static_configs: [{{targets: [{node_targets}]}}]
  - job_name: varnok-store-server
    honor_labels: true
    static_configs: [{{targets: ["127.0.0.1:{server_a.port}", "127.0.0.1:{server_b.port}"]}}]
""")
    procs.start("prometheus", [
        "prometheus", f"--config.file={work}/prometheus.yml",
        f"--storage.tsdb.path={work}/prometheus", f"--web.listen-address=127.0.0.1:{prom_port}"])
    prom = Prometheus(prom_port)
    wait_for("Prometheus ready", prom.ready)

    for kiosk in kiosks:
        kiosk.start_display()
        kiosk.start()
    for kiosk, scans in zip(kiosks, (2, 1, 3)):
        for _ in range(scans):
            kiosk.type_scan()
            kiosk.typed += 1

    def found(kiosk):
        result = prom.query(f'varnok_kiosk_lookups_total{{kiosk="{kiosk.name}",outcome="found"}}')
        return float(result[0]["value"][1]) if result else None

    for kiosk in kiosks:
        wait_for(f"{kiosk.name}: found = {kiosk.typed}", lambda k=kiosk: found(k) == k.typed)
    up = prom.query('up{job="varnok-kiosk"} == 1')
    assert len(up) == 3, up
    step("every kiosk is up; found counts the scans typed: "
         + ", ".join(f"{k.name} {k.typed}" for k in kiosks))

    info = prom.query("varnok_kiosk_info")
    versions = {(r["metric"]["store"], r["metric"]["kiosk"]): r["metric"]["version"] for r in info}
    assert versions == {("Loja A", "caixa-1"): args.version, ("Loja A", "caixa-2"): args.version,
                        ("Loja B", "caixa-3"): args.version}, versions
    step(f"varnok_kiosk_info shows version {args.version} on the three kiosks")

    # Loja B's catalogue is two days old; Loja A's is fresh.
    wait_for("VarnokCatalogueStale for Loja B",
             lambda: prom.firing("VarnokCatalogueStale") == {("Loja B", None)})
    step("VarnokCatalogueStale fires for Loja B alone")

    # caixa-3 killed: its heartbeat stops; the alert needs 30 s of silence.
    kiosks[2].kill()
    killed_at = time.monotonic()

    # Loja A's server stopped: its kiosks' lookups get no answer.
    server_a.stop()
    for kiosk in kiosks[:2]:
        kiosk.type_scan()
    wait_for("VarnokKioskCannotReachServer for Loja A's kiosks",
             lambda: prom.firing("VarnokKioskCannotReachServer")
             == {("Loja A", "caixa-1"), ("Loja A", "caixa-2")})
    wait_for("the webhook told of Loja A's kiosks",
             lambda: webhook.alerts("VarnokKioskCannotReachServer", "firing")
             == {("Loja A", "caixa-1"), ("Loja A", "caixa-2")})
    summaries = webhook.summaries("VarnokKioskCannotReachServer", "firing")
    assert summaries == {f"Kiosk {k} of store Loja A cannot reach its store server"
                         for k in ("caixa-1", "caixa-2")}, summaries
    step("Loja A's server stopped: VarnokKioskCannotReachServer fires for caixa-1 and "
         "caixa-2 only, and the webhook names store and kiosk")

    server_a.start()
    for kiosk in kiosks[:2]:
        kiosk.type_scan()
        kiosk.typed += 1
    wait_for("VarnokKioskCannotReachServer resolved",
             lambda: not prom.firing("VarnokKioskCannotReachServer"))
    wait_for("the webhook told of the resolution",
             lambda: webhook.alerts("VarnokKioskCannotReachServer", "resolved")
             == {("Loja A", "caixa-1"), ("Loja A", "caixa-2")})
    step("Loja A's server back: the alert resolved, and the webhook was told")

    # A fresh import beside the running server of Loja B.
    server_b.import_csv()
    wait_for("VarnokCatalogueStale resolved", lambda: not prom.firing("VarnokCatalogueStale"))
    wait_for("the webhook told of the fresh catalogue",
             lambda: ("Loja B", None) in webhook.alerts("VarnokCatalogueStale", "resolved"))
    step("a fresh import of Loja B's catalogue resolved VarnokCatalogueStale")

    wait_for("VarnokKioskDown for caixa-3",
             lambda: prom.firing("VarnokKioskDown") == {("Loja B", "caixa-3")}, timeout=90)
    wait_for("the webhook told of caixa-3",
             lambda: ("Loja B", "caixa-3") in webhook.alerts("VarnokKioskDown", "firing"))
    step(f"caixa-3 killed: VarnokKioskDown fired {time.monotonic() - killed_at:.0f} s later, "
         "for it alone")
    kiosks[2].start()
    wait_for("VarnokKioskDown resolved", lambda: not prom.firing("VarnokKioskDown"))
    wait_for("the webhook told of caixa-3 back",
             lambda: ("Loja B", "caixa-3") in webhook.alerts("VarnokKioskDown", "resolved"))
    step("caixa-3 started again: VarnokKioskDown resolved")

    # The scans after the outage were found again; the failed ones were counted apart.
    for kiosk in kiosks[:2]:
        wait_for(f"{kiosk.name}: found = {kiosk.typed}", lambda k=kiosk: found(k) == k.typed)
        failed = prom.query(f'varnok_kiosk_lookups_total{{kiosk="{kiosk.name}",outcome="failed"}}')
        assert float(failed[0]["value"][1]) == 1, failed
    step("after the outage: found counts every scan typed, failed the one scan each")
    return True


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as error:
        sys.exit(report.end(error))
