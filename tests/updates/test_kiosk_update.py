"""varnok-update, the kiosk's side of the chain's releases, on this machine: when it runs,
what it asks of apt and dpkg and in which order, how it goes back after a failed install,
what it publishes for Prometheus, that a repository trickling a byte a second cannot
keep it going, and Debian's security updates: only from Debian's security archive, only
newer versions of what is installed, and never at the cost of the chain's release.

dpkg, dpkg-query, apt-cache, systemctl and apt-get's installs are stand-ins that keep the
"installed" packages in files of the test and write down each call; apt-get update is the
real apt, in a folder of its own, against a real server on 127.0.0.1. The kiosk's session
is not running here: replacing the kiosk on screen is proven in the appliance test.

Environment (set by ctest): VARNOK_SOURCE_DIR, and VARNOK_UPDATE_TOOLS, the folder of the
build's varnok-settings.
"""
import datetime
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from answering_server import AnsweringServer  # noqa: E402

SOURCE = Path(os.environ["VARNOK_SOURCE_DIR"])
UPDATE = SOURCE / "packaging" / "varnok" / "varnok-update"

N, N1, N2 = "0.1.0", "0.1.1", "0.1.2"

# The stand-ins. Each writes its command line to $FAKE/calls, but for the reads of dpkg's
# and apt's state.
FAKES = {
    "dpkg-query": r"""
pkg="${@: -1}"
[ -f "$FAKE/installed/$pkg" ] && echo "ii  $(cat "$FAKE/installed/$pkg")"
exit 0
""",
    "dpkg": r"""
# dpkg --audit only reads: not written down.
[ "$*" = --audit ] || echo "dpkg $*" >>"$FAKE/calls"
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
[ "${@: -1}" = policy ] && exec /usr/bin/apt-cache "$@"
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
  *" update "* | *" -s upgrade "* | *" --download-only upgrade "*) exec /usr/bin/apt-get "$@" ;;
  *" upgrade "*)
    # What apt plans, as dpkg would install it.
    /usr/bin/apt-get -s "$@" | sed -n 's/^Inst \([^ ]*\) \[[^]]*\] (\([^ ]*\) .*/\1 \2/p' |
      while read -r p v; do echo "$v" >"$FAKE/installed/$p"; done
    if [ -f "$FAKE/install-fails" ]; then
      echo "dpkg: error processing package libvarnoktest1 (--configure): installed libvarnoktest1 package post-installation script subprocess returned error exit status 1" >&2
      exit 100
    fi ;;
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
                  folder / "apt" / "cache" / "archives" / "partial"):
            d.mkdir(parents=True, exist_ok=True)
        for name, body in FAKES.items():
            tool = self.bin / name
            tool.write_text("#!/bin/bash\n" + body)
            tool.chmod(0o755)
        (self.fake / "calls").write_text("")
        self.dpkg_status({})
        # Enough for varnok-apt-source: a file that starts as an exported public key does.
        (self.etc / "varnok" / "chain.gpg").write_bytes(b"\x99\x01\x0d" + bytes(range(1, 200)))
        apt_conf = folder / "apt.conf"
        apt_conf.write_text(f"""\
Dir::State "{folder}/apt";
Dir::State::status "{folder}/status";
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
                 extra="", debian=""):
        (self.etc / "varnok" / "config-check.ini").write_bytes(
            ("\ufeff[CONEXAO]\r\nBanco=12345678000199\r\n"
             f"[MONITORAMENTO]\r\nPasta={self.metrics}\r\n{extra}"
             f"[ATUALIZACAO]\r\nRepositorio={repository}\r\nCanal=stable\r\nJanela={window}\r\n"
             f"Debian={debian}\r\n").encode())

    def dpkg_status(self, installed):
        """The dpkg status the real apt reads: INSTALLED {package: version}."""
        (self.folder / "status").write_text("".join(
            f"Package: {p}\nStatus: install ok installed\nVersion: {v}\nArchitecture: amd64\n"
            f"Maintainer: Varnok developers <dev@varnok.invalid>\nDescription: installed\n\n"
            for p, v in installed.items()))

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
    """The chain's repository out of reach: its apt-get update does nothing (Debian's
    mirror, when the settings name one, is still read)."""
    (kiosk.bin / "apt-get").write_text("#!/bin/bash\n" + FAKES["apt-get"].replace(
        'exec /usr/bin/apt-get "$@" ;;', '[[ "$*" != *debian/sources* ]] || exec /usr/bin/apt-get "$@" ;;', 1))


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


def test_tick_outside_the_window_completes_an_interrupted_update_only(kiosk):
    without_network(kiosk)
    kiosk.settings(window="02:00-05:00")
    kiosk.installed(varnok=N)
    kiosk.publishes(varnok=N1)
    result = kiosk.run("--scheduled", clock=at("2026-03-10 12:00"))
    assert "outside the window" in result.text and result.calls == [], result.text
    # A power cut left dpkg's work unfinished: the next tick (a minute after boot)
    # completes it, and installs nothing else outside the window.
    (kiosk.fake / "audit").write_text("The following packages are only half configured\n")
    result = kiosk.run("--scheduled", clock=at("2026-03-10 12:10"))
    assert "an earlier update did not finish; completing it" in result.text, result.text
    assert "outside the window" in result.text
    assert any("--configure -a" in c for c in result.calls) and any("-f install" in c for c in result.calls)
    assert not any(" update" in c or "--download-only" in c for c in result.calls), result.calls
    assert kiosk.version() == N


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


# --- Debian's security updates -----------------------------------------------------------
#
# A stand-in for Debian's security archive: small packages published with aptly at
# bookworm-security, with the Origin and Label Debian's security archive has, signed with
# a throw-away key, served over HTTP on 127.0.0.1. The real apt reads it and plans the
# upgrade from the test's dpkg status; the stand-in apt-get installs what apt planned.

# What the kiosk has installed (the dpkg status apt reads), and what the archive publishes.
DEBIAN_INSTALLED = {"libvarnoktest1": "1.0", "varnoktest-tools": "2.0",
                    "linux-image-6.1.0-99-amd64": "6.1.1-1"}
DEBIAN_PUBLISHED = [
    ("libvarnoktest1", "1.0+deb12u1", ""),
    ("varnoktest-tools", "2.0+deb12u1", "libvarnoktest-new"),  # needs a package not installed
    ("libvarnoktest-new", "1.0", ""),
    ("varnoktest-unrelated", "3.0", ""),                        # not installed here
    ("linux-image-6.1.0-99-amd64", "6.1.2-1", ""),              # the image's kernel is on the ESP
]


@pytest.fixture(scope="module")
def debian_work():
    with tempfile.TemporaryDirectory(prefix="varnok-debian-security-") as folder:
        folder = Path(folder)
        os.chmod(folder, 0o755)
        debs = folder / "debs"
        debs.mkdir()
        for name, version, depends in DEBIAN_PUBLISHED:
            tree = folder / "tree"
            (tree / "DEBIAN").mkdir(parents=True)
            (tree / "usr" / "share" / "doc" / name).mkdir(parents=True)
            (tree / "usr" / "share" / "doc" / name / "version").write_text(version + "\n")
            (tree / "DEBIAN" / "control").write_text(
                f"Package: {name}\nVersion: {version}\nArchitecture: amd64\n"
                f"Maintainer: Varnok developers <dev@varnok.invalid>\n"
                + (f"Depends: {depends}\n" if depends else "")
                + f"Description: a package of the test's security archive\n")
            subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(debs)],
                           check=True, capture_output=True)
            shutil.rmtree(tree)
        keys = {}
        for name in ("debian", "stranger"):
            home = folder / f"gnupg-{name}"
            home.mkdir(mode=0o700)
            env = dict(os.environ, GNUPGHOME=str(home))
            subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                            "--quick-generate-key", f"{name} <{name}@varnok.invalid>", "ed25519",
                            "sign", "never"], env=env, check=True, capture_output=True)
            public = folder / f"{name}.gpg"
            public.write_bytes(subprocess.run(["gpg", "--batch", "--export"], env=env, check=True,
                                              capture_output=True).stdout)
            public.chmod(0o644)
            keys[name] = (env, public)
        yield folder, debs, keys
        for env, _ in keys.values():
            subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env)


class SecurityArchive:
    """DEBS published with aptly at DISTRIBUTION, signed by the key KEY of debian_work,
    served over HTTP on 127.0.0.1 at a port of its own."""

    def __init__(self, debian_work, key="debian", origin="Debian", label="Debian-Security",
                 distribution="bookworm-security"):
        folder, debs, keys = debian_work
        self.root = Path(tempfile.mkdtemp(prefix="archive-", dir=folder))
        env = keys[key][0]
        config = self.root / "aptly.conf"
        config.write_text(f'{{"rootDir": "{self.root}", "gpgProvider": "gpg"}}\n')

        def aptly(*args):
            result = subprocess.run(["aptly", f"-config={config}", *args], env=env,
                                    capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stdout + result.stderr
        aptly("repo", "create", "security")
        aptly("repo", "add", "security", str(debs))
        aptly("publish", "repo", "-batch", "-distribution=" + distribution, "-suite=stable-security",
              "-component=main", "-architectures=amd64", f"-origin={origin}", f"-label={label}",
              "-skip-bz2", "-skip-contents", "security")
        public = str(self.root / "public")

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=public, **kwargs)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def debian_kiosk(kiosk, debian_work, mirror, key="debian"):
    """KIOSK with the packages of DEBIAN_INSTALLED, Debian's keys those of KEY, and the
    mirror MIRROR in its settings."""
    kiosk.settings(repository="", debian=mirror)
    kiosk.dpkg_status(DEBIAN_INSTALLED)
    kiosk.installed(**{p.replace("-", "_"): v for p, v in DEBIAN_INSTALLED.items()})
    kiosk.env["VARNOK_UPDATE_DEBIAN_KEYRING"] = str(debian_work[2][key][1])


@pytest.mark.parametrize("fails", [False, True], ids=["installed", "maintainer script fails"])
def test_debian_security_updates_take_only_newer_versions_of_what_is_installed(
        kiosk, debian_work, fails):
    archive = SecurityArchive(debian_work)
    try:
        debian_kiosk(kiosk, debian_work, archive.url)
        if fails:
            (kiosk.fake / "install-fails").touch()
        result = kiosk.run()
    finally:
        archive.close()
    assert "the Varnok packages are not updated by themselves" in result.text, result.text
    # Of what the archive publishes: the newer version of an installed package. Not a
    # package that is not installed, nor one whose update needs one, nor the kernel.
    assert ("Debian's security updates: installing libvarnoktest1 1.0 -> 1.0+deb12u1\n"
            in result.text), result.text
    assert ("kept back (they need packages that are not installed, or are left out): varnoktest-tools"
            in result.text), result.text
    calls = result.calls
    order = [next(i for i, c in enumerate(calls) if pattern in c) for pattern in
             (" update", " -s upgrade", "--download-only upgrade", " -y upgrade")]
    assert order == sorted(order), calls
    # Debian's source alone, with apt's time-outs; the kernel pinned out.
    assert "Dir::Etc::SourceList=/dev/null" in calls[order[0]] and "Acquire::http::Timeout=3" in calls[order[0]]
    assert "Pin-Priority: -1" in (kiosk.state / "debian" / "preferences" / "kernel.pref").read_text()
    # The file downloaded is the one published, checked by apt against the signed index.
    published = next(debian_work[1].glob("libvarnoktest1_1.0+deb12u1_*.deb"))
    downloaded = list((kiosk.folder / "apt" / "cache" / "archives").glob("libvarnoktest1_*.deb"))
    assert [p.read_bytes() for p in downloaded] == [published.read_bytes()]
    installed = {p.name: p.read_text().strip() for p in (kiosk.fake / "installed").iterdir()}
    assert installed == dict(DEBIAN_INSTALLED, libvarnoktest1="1.0+deb12u1"), installed
    if fails:
        assert result.returncode == 1
        assert ("Debian's security updates: apt-get upgrade failed (a maintainer script or dpkg); "
                "completing what dpkg can") in result.text
        assert any("--configure -a" in c for c in calls[order[3]:]), calls
    else:
        assert result.returncode == 0, result.text
        assert "Debian's security updates: 1 installed in" in result.text


@pytest.mark.parametrize("archive_kind, mirror, message", [
    ({"key": "stranger"}, None, "cannot read bookworm-security of http://127.0.0.1:"),
    ({"origin": "Varnok", "label": "Varnok"}, None,
     "publishes o=Varnok,a=stable-security,n=bookworm-security,l=Varnok,c=main,b=amd64, "
     "not Debian's security archive for bookworm"),
    ({"label": "Debian"}, None, "not Debian's security archive for bookworm"),
    (None, "http://127.0.0.1:9/debian-security", "cannot read bookworm-security of http://127.0.0.1:9/"),
    (None, "ftp://deb.debian.org/debian security", "is no http:// or https:// URL; none installed"),
], ids=["another key", "another origin", "another label", "closed port", "no URL"])
def test_debian_mirror_that_is_not_debians_security_archive_installs_nothing(
        kiosk, debian_work, archive_kind, mirror, message):
    archive = SecurityArchive(debian_work, **archive_kind) if archive_kind is not None else None
    try:
        debian_kiosk(kiosk, debian_work, mirror or archive.url)
        result = kiosk.run(timeout=60)
    finally:
        if archive:
            archive.close()
    assert result.returncode == 1, result.text
    assert "Debian's security updates: " in result.text and message in result.text, result.text
    assert not any("upgrade" in c and " -s " not in c for c in result.calls), result.calls
    assert kiosk.version("libvarnoktest1") == "1.0"


def test_debian_mirror_that_trickles_costs_neither_the_chains_release_nor_unbounded_time(kiosk):
    # The chain's update comes first and is done when the mirror fails it.
    without_network(kiosk)
    mirror = AnsweringServer(one_byte_a_second, path="/debian-security")
    try:
        kiosk.settings(debian=mirror.url)
        kiosk.installed(varnok=N)
        kiosk.publishes(varnok=N1)
        (kiosk.archives / f"varnok_{N}_amd64.deb").write_bytes(b"N")
        result = kiosk.run(VARNOK_UPDATE_STEP_LIMIT_S="6", timeout=60)
    finally:
        mirror.close()
    assert f"updated from {N} to {N1}" in result.text, result.text
    assert kiosk.version() == N1
    assert kiosk.metric("varnok_update_rolled_back")[1] == "0"
    assert "Debian's security updates: apt-get update did not finish within 6 s" in result.text
    assert "Debian's security updates: cannot read bookworm-security of" in result.text
    assert result.returncode == 1
    assert result.elapsed < 6 + 10 + 10, f"{result.elapsed:.1f} s"
