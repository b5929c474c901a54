"""varnok-update, the kiosk's side of the chain's releases, on this machine: when it runs,
what it asks of apt and dpkg and in which order, how it goes back after a failed install,
what it publishes for Prometheus, and that a repository trickling a byte a second cannot
keep it going.

dpkg, dpkg-query, apt-cache, systemctl and apt-get's installs are stand-ins that keep the
"installed" packages in files of the test and write down each call; apt-get update is the
real apt, in a folder of its own, against a real server on 127.0.0.1. The kiosk's session
is not running here: replacing the kiosk on screen is proven in the appliance test.

Environment (set by ctest): VARNOK_SOURCE_DIR, and VARNOK_UPDATE_TOOLS, the folder of the
build's varnok-settings.
"""
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from answering_server import AnsweringServer  # noqa: E402

SOURCE = Path(os.environ["VARNOK_SOURCE_DIR"])
UPDATE = SOURCE / "packaging" / "varnok" / "varnok-update"

N, N1, N2 = "0.1.0", "0.1.1", "0.1.2"

# The stand-ins. Each writes its command line to $FAKE/calls.
FAKES = {
    "dpkg-query": r"""
pkg="${@: -1}"
[ -f "$FAKE/installed/$pkg" ] && echo "ii  $(cat "$FAKE/installed/$pkg")"
exit 0
""",
    "dpkg": r"""
echo "dpkg $*" >>"$FAKE/calls"
case "$*" in
  --audit) cat "$FAKE/audit" 2>/dev/null ;;
  *" -i "*)
    for f in "$@"; do
      case "$f" in
        *.deb) b=$(basename "$f" .deb); IFS=_ read -r p v _ <<<"$b"; echo "$v" >"$FAKE/installed/$p" ;;
      esac
    done ;;
esac
exit 0
""",
    "apt-cache": r"""
pkg="${@: -1}"
[ -f "$FAKE/candidate/$pkg" ] && printf '%s:\n  Installed: x\n  Candidate: %s\n' "$pkg" "$(cat "$FAKE/candidate/$pkg")"
exit 0
""",
    "systemctl": r"""
echo "systemctl $*" >>"$FAKE/calls"
exit 3
""",
    "apt-get": r"""
echo "apt-get $*" >>"$FAKE/calls"
case " $* " in
  *" update "*) exec /usr/bin/apt-get "$@" ;;
  *" --download-only "*)
    for a in "$@"; do
      case "$a" in *=*) [[ "$a" == -* ]] || touch "$ARCHIVES/${a%%=*}_${a#*=}_amd64.deb" ;; esac
    done ;;
  *" -f install "*) ;;
  *" install "*)
    for a in "$@"; do
      case "$a" in *=*) [[ "$a" == -* ]] || echo "${a#*=}" >"$FAKE/installed/${a%%=*}" ;; esac
    done
    if [ -f "$FAKE/install-fails" ]; then
      echo "dpkg: error processing package varnok (--configure): installed varnok package post-installation script subprocess returned error exit status 1" >&2
      exit 100
    fi ;;
esac
exit 0
""",
}


class Kiosk:
    """A kiosk's settings, state and installed packages, in a folder of the test."""

    def __init__(self, folder):
        self.folder = folder
        self.fake = folder / "fake"
        self.bin = folder / "bin"
        self.state = folder / "state"
        self.etc = folder / "etc"
        self.archives = folder / "archives"
        self.metrics = folder / "metrics"
        for d in (self.fake / "installed", self.fake / "candidate", self.bin, self.etc / "varnok",
                  self.archives, self.metrics, folder / "apt" / "lists" / "partial",
                  folder / "apt" / "cache"):
            d.mkdir(parents=True, exist_ok=True)
        for name, body in FAKES.items():
            tool = self.bin / name
            tool.write_text("#!/bin/bash\n" + body)
            tool.chmod(0o755)
        (self.fake / "calls").write_text("")
        # Enough for varnok-apt-source: a file that starts as an exported public key does.
        (self.etc / "varnok" / "chain.gpg").write_bytes(b"\x99\x01\x0d" + bytes(range(1, 200)))
        apt_conf = folder / "apt.conf"
        apt_conf.write_text(f"""\
Dir::State "{folder}/apt";
Dir::State::status "/dev/null";
Dir::Cache "{folder}/apt/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "{folder}/apt";
Dir::Etc::main "/dev/null";
Dir::Etc::Parts "/nonexistent";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "/nonexistent";
Dir::Etc::Trusted "/dev/null";
Dir::Etc::TrustedParts "/nonexistent";
APT::Sandbox::User "root";
Acquire::http::Proxy "DIRECT";
""")
        self.env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", FAKE=str(self.fake),
                        ARCHIVES=str(self.archives), APT_CONFIG=str(apt_conf), TZ="UTC",
                        LC_ALL="C.UTF-8",
                        VARNOK_UPDATE_SETTINGS=str(self.etc / "varnok" / "config-check.ini"),
                        VARNOK_UPDATE_STATE=str(self.state), VARNOK_UPDATE_ETC=str(self.etc),
                        VARNOK_UPDATE_RUNTIME=str(folder / "run"),
                        VARNOK_UPDATE_ARCHIVES=str(self.archives),
                        VARNOK_UPDATE_APT_TIMEOUT_S="3", VARNOK_UPDATE_STEP_LIMIT_S="60",
                        VARNOK_UPDATE_MIN_FREE_MB="1")

    def settings(self, repository="http://127.0.0.1:9/varnok", window="02:00-05:00",
                 extra=""):
        (self.etc / "varnok" / "config-check.ini").write_bytes(
            ("\ufeff[CONEXAO]\r\nBanco=12345678000199\r\n"
             f"[MONITORAMENTO]\r\nPasta={self.metrics}\r\n{extra}"
             f"[ATUALIZACAO]\r\nRepositorio={repository}\r\nCanal=stable\r\nJanela={window}\r\n"
             ).encode())

    def installed(self, **versions):
        for name, version in versions.items():
            (self.fake / "installed" / name.replace("_", "-")).write_text(version + "\n")

    def version(self, name="varnok"):
        return (self.fake / "installed" / name).read_text().strip()

    def publishes(self, **versions):
        for name, version in versions.items():
            (self.fake / "candidate" / name.replace("_", "-")).write_text(version + "\n")

    def run(self, *args, clock=None, timeout=120, **env):
        environment = dict(self.env, **env)
        if clock is not None:
            environment["VARNOK_UPDATE_CLOCK"] = str(clock)
        (self.fake / "calls").write_text("")
        started = time.monotonic()
        result = subprocess.run([str(UPDATE), *args], env=environment, capture_output=True,
                                text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        result.elapsed = time.monotonic() - started
        result.calls = (self.fake / "calls").read_text().splitlines()
        result.text = result.stdout + result.stderr
        return result

    def metric(self, name):
        text = (self.metrics / "varnok-update.prom").read_text()
        found = re.search(rf"(?m)^{name}\{{(.*)\}} (\S+)$", text)
        return found.group(1), found.group(2)


def one_byte_a_second(connection, stopping):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    while not stopping.wait(1):
        connection.sendall(b"x")


def not_found(connection, stopping):
    connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


@pytest.fixture
def kiosk():
    with tempfile.TemporaryDirectory(prefix="varnok-kiosk-update-") as folder:
        yield Kiosk(Path(folder))


def without_network(kiosk):
    (kiosk.bin / "apt-get").write_text("#!/bin/bash\n" + FAKES["apt-get"].replace(
        'exec /usr/bin/apt-get "$@"', ":"))


def at(text):
    """Seconds since the epoch of 'YYYY-MM-DD HH:MM' in UTC."""
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M")
               .replace(tzinfo=datetime.timezone.utc).timestamp())


# --- when it runs --------------------------------------------------------------------------


@pytest.mark.parametrize("window, clock, outcome", [
    ("02:00-05:00", "2026-03-10 01:59", "outside the window"),
    ("02:00-05:00", "2026-03-10 05:00", "outside the window"),
    ("02:00-05:00", "2026-03-10 02:00", "in"),
    ("22:00-02:00", "2026-03-10 01:30", "in"),
    ("22:00-02:00", "2026-03-10 02:00", "outside the window"),
    ("22:00-02:00", "2026-03-10 23:00", "in"),
    ("00:00-00:00", "2026-03-10 13:00", "in"),
    ("03:00-24:00", "2026-03-10 23:59", "in"),
    ("25:00-03:00", "2026-03-10 02:30", "in"),     # refused: 02:00-05:00
    ("02:00-05:00 ", "2026-03-10 06:00", "outside the window"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_scheduled_run_only_inside_its_window(kiosk, window, clock, outcome):
    without_network(kiosk)
    kiosk.settings(window=window)
    result = kiosk.run("--scheduled", clock=at(clock))
    assert result.returncode == 0, result.text
    if outcome == "in":
        # Inside, a moment was picked in the window, and it is not before the start.
        chosen_for, moment = map(int, (kiosk.state / "slot").read_text().split())
        assert chosen_for <= at(clock) < chosen_for + 86400
        assert "outside" not in result.text, result.text
        assert moment >= chosen_for
    else:
        assert outcome in result.text, result.text
        assert result.calls == []
    if window.startswith("25"):
        assert "window '25:00-03:00' is no HH:MM-HH:MM; using 02:00-05:00" in result.text


def test_scheduled_run_waits_for_its_random_moment_then_runs_once(kiosk):
    without_network(kiosk)
    kiosk.settings(window="02:00-05:00")
    kiosk.installed(varnok=N)
    kiosk.publishes(varnok=N)
    first = kiosk.run("--scheduled", clock=at("2026-03-10 02:00"))
    start, moment = map(int, (kiosk.state / "slot").read_text().split())
    assert start == at("2026-03-10 02:00")
    # Anywhere in the window but its last ten minutes, so that a tick of the timer follows.
    assert start <= moment < at("2026-03-10 04:50")
    if moment > start:
        assert "waits until 2026-03-10" in first.text and first.calls == [], first.text
    waiting = kiosk.run("--scheduled", clock=moment - 1) if moment > start else first
    assert moment == start or waiting.calls == []
    ran = kiosk.run("--scheduled", clock=moment)
    assert "at stable's release 0.1.0 already" in ran.text, ran.text
    again = kiosk.run("--scheduled", clock=moment + 600)
    assert "done in this window already" in again.text and again.calls == [], again.text
    # The next night picks its own moment.
    kiosk.run("--scheduled", clock=at("2026-03-11 02:00"))
    assert int((kiosk.state / "slot").read_text().split()[0]) == at("2026-03-11 02:00")
    # Two kiosks of a chain rarely pick the same moment: 20 picks spread over the window.
    picks = set()
    for day in range(12, 32):
        kiosk.run("--scheduled", clock=at(f"2026-03-{day} 02:00"))
        picks.add(int((kiosk.state / "slot").read_text().split()[1]) - at(f"2026-03-{day} 02:00"))
    assert len(picks) >= 15 and max(picks) - min(picks) > 3600, sorted(picks)


# --- what it does ----------------------------------------------------------------------


def test_nothing_without_a_repository_or_free_space(kiosk):
    kiosk.settings(repository="")
    result = kiosk.run()
    assert result.returncode == 0 and "this kiosk is not updated by itself" in result.text
    assert result.calls == []
    kiosk.settings()
    result = kiosk.run(VARNOK_UPDATE_MIN_FREE_MB=str(10 ** 9))
    assert result.returncode == 1 and re.search(r"only \d+ MiB free under .*, 1000000000 MiB needed",
                                                result.text), result.text
    # Nothing touched: no repair, no apt source, no download.
    assert result.calls == []
    assert not (kiosk.etc / "apt").exists()


@pytest.mark.parametrize("installed, published", [(N, N1), (N1, N)], ids=["up", "down"])
def test_update_repairs_first_then_installs_exactly_the_suites_release(kiosk, installed, published):
    without_network(kiosk)
    kiosk.settings(extra='Loja=Loja "Centro"\\1\r\nQuiosque=caixa\r\n')
    kiosk.installed(varnok=installed, varnok_store_server=installed)
    kiosk.publishes(varnok=published, varnok_store_server=published, varnok_monitoring=published)
    for p in ("varnok", "varnok-store-server"):
        (kiosk.archives / f"{p}_{installed}_amd64.deb").write_bytes(b"old")
    # A power cut left dpkg's work unfinished.
    (kiosk.fake / "audit").write_text("The following packages are only half configured\n")
    result = kiosk.run(clock=1_800_000_000)
    assert result.returncode == 0, result.text
    assert "an earlier update did not finish; completing it" in result.text
    assert f"updated from {installed} to {published}" in result.text
    calls = result.calls
    order = [next(i for i, c in enumerate(calls) if pattern in c) for pattern in
             ("--configure -a", "-f install", " update", "--download-only", "--no-install-recommends")]
    assert order == sorted(order), calls
    # Only the chain's source is read, with apt's time-outs.
    update = calls[order[2]]
    assert "Dir::Etc::SourceList=/dev/null" in update and "Acquire::http::Timeout=3" in update
    install = calls[order[4]]
    # The installed packages, at the suite's versions; the monitoring package, not
    # installed here, is not added.
    assert install.endswith(f"install varnok={published} varnok-store-server={published}"), install
    assert "--allow-downgrades" in install
    assert kiosk.version() == published
    # The new release's files are what a later failure goes back to.
    assert sorted(p.name for p in (kiosk.state / "previous").iterdir()) == [
        f"varnok-store-server_{published}_amd64.deb", f"varnok_{published}_amd64.deb"]
    assert kiosk.metric("varnok_update_rolled_back") == (
        r'store="Loja \"Centro\"\\1",kiosk="caixa"', "0")
    assert kiosk.metric("varnok_update_last_success_timestamp_seconds")[1] == "1800000000"
    assert kiosk.metric("varnok_update_installed_info")[0].endswith(f'version="{published}"')
    # The apt source names the chain's suite and its key.
    sources = (kiosk.etc / "apt" / "sources.list.d" / "varnok.sources").read_text()
    assert "Suites: stable" in sources and "URIs: http://127.0.0.1:9/varnok" in sources


def test_failed_install_is_rolled_back_and_that_release_not_taken_again(kiosk):
    without_network(kiosk)
    kiosk.settings()
    kiosk.installed(varnok=N1)
    kiosk.publishes(varnok=N2)
    (kiosk.archives / f"varnok_{N1}_amd64.deb").write_bytes(b"N+1")
    (kiosk.fake / "install-fails").touch()
    result = kiosk.run(clock=1_800_000_000)
    assert result.returncode == 1
    assert (f"the update to {N2} failed: apt-get install failed (a maintainer script or dpkg); "
            "rolling back") in result.text, result.text
    assert f"rolled back to {N1}; {N2} is not taken again" in result.text
    assert any(c.startswith("dpkg ") and f"previous/varnok_{N1}_amd64.deb" in c
               for c in result.calls), result.calls
    assert kiosk.version() == N1
    assert kiosk.metric("varnok_update_rolled_back")[1] == "1"
    assert kiosk.metric("varnok_update_installed_info")[0].endswith(f'version="{N1}"')

    # The suite still publishes the broken release: the next run leaves it alone.
    (kiosk.fake / "install-fails").unlink()
    result = kiosk.run(clock=1_800_003_600)
    assert result.returncode == 0
    assert f"stable publishes {N2}, which was rolled back here before" in result.text
    assert not any("--no-install-recommends" in c for c in result.calls), result.calls
    assert kiosk.version() == N1
    assert kiosk.metric("varnok_update_rolled_back")[1] == "1"

    # The chain rolls the suite back to N: the kiosk follows, and is at rest again.
    kiosk.publishes(varnok=N)
    result = kiosk.run(clock=1_800_007_200)
    assert result.returncode == 0 and kiosk.version() == N, result.text
    assert kiosk.metric("varnok_update_rolled_back")[1] == "0"
    assert kiosk.metric("varnok_update_last_success_timestamp_seconds")[1] == "1800007200"


def test_failed_install_without_a_kept_release_says_so(kiosk):
    without_network(kiosk)
    kiosk.settings()
    # Saved by Notepad in the Windows code page: the store's name as the kiosk reads it.
    with open(kiosk.etc / "varnok" / "config-check.ini", "ab") as f:
        f.write(b"[MONITORAMENTO]\r\nLoja=S\xe3o Jo\xe3o " + b"x" * 300 + b"\r\n")
    kiosk.installed(varnok=N1)
    kiosk.publishes(varnok=N2)
    (kiosk.fake / "install-fails").touch()
    result = kiosk.run()
    assert result.returncode == 1
    assert f"no package file of varnok {N1} to go back to" in result.text
    assert "no kept packages to roll back to" in result.text, result.text
    labels, value = kiosk.metric("varnok_update_rolled_back")
    assert value == "1"
    store = re.match(r'store="(.*)",kiosk=', labels).group(1)
    assert store.startswith("São João x") and len(store.encode()) == 256, store


def test_settings_saved_as_notepads_unicode_are_read_as_the_kiosk_reads_them(kiosk):
    without_network(kiosk)
    kiosk.settings(extra="Quiosque=Caixa Três\r\n")
    path = kiosk.etc / "varnok" / "config-check.ini"
    path.write_bytes(path.read_bytes().decode("utf-8-sig").encode("utf-16"))
    kiosk.installed(varnok=N)
    kiosk.publishes(varnok=N1)
    result = kiosk.run(clock=1_800_000_000)
    assert result.returncode == 0 and f"updated from {N} to {N1}" in result.text, result.text
    assert kiosk.metric("varnok_update_rolled_back")[0] == (
        'store="12345678000199",kiosk="Caixa Três"')


# --- a repository that never ends -------------------------------------------------------


@pytest.mark.parametrize("trickle, message", [
    (True, "apt-get update did not finish within 6 s"),
    (False, "cannot read the suite stable of"),
], ids=["a byte a second", "no suite"])
def test_repository_that_fails_costs_a_bounded_time_and_installs_nothing(kiosk, trickle, message):
    # The real apt: its time-out for each read never runs out on a byte a second.
    # The chain's suite on 127.0.0.1: a server that sends one byte a second, or one
    # that holds no suite at all.
    repository = AnsweringServer(one_byte_a_second if trickle else not_found, path="/varnok")
    try:
        kiosk.settings(repository=repository.url)
        kiosk.installed(varnok=N)
        kiosk.publishes(varnok=N1)
        result = kiosk.run(VARNOK_UPDATE_STEP_LIMIT_S="6", timeout=60)
    finally:
        repository.close()
    assert result.returncode == 1, result.text
    assert message in result.text, result.text
    assert result.elapsed < 6 + 10 + 5, f"{result.elapsed:.1f} s"
    assert not any("--download-only" in c for c in result.calls), result.calls
    assert kiosk.version() == N
