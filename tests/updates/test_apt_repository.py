"""The chain's apt repository (scripts/publish) and a kiosk's apt that follows it
(varnok-apt-source), with the real packages, a real apt and HTTP on 127.0.0.1.

Release N is the build's own packages; N+1 is the same packages repacked with a higher
version. Keys are made for the test in a temporary GNUPGHOME. apt runs as this user with
every folder of its own in a temporary directory, so it neither needs root nor touches
this machine's apt; as root, it still drops to its sandbox user as on a kiosk.

Environment (set by ctest): VARNOK_SOURCE_DIR, VARNOK_BUILD_DIR (a build whose CPack
configuration makes the packages). VARNOK_TEST_DEBS names a folder of packages already
made (scripts/package's build/packages) to take instead.
"""
import hashlib
import http.server
import os
import re
import shutil
import socket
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
BUILD = Path(os.environ["VARNOK_BUILD_DIR"])
PUBLISH = SOURCE / "scripts" / "publish"
APT_SOURCE = SOURCE / "packaging" / "varnok" / "varnok-apt-source"
PACKAGES = ("varnok", "varnok-store-server", "varnok-monitoring")

# apt's time-out for a connection and for each read. A failing server must cost no more
# than two of them (apt tries the address, then gives up), plus start-up.
APT_TIMEOUT_S = 3
FAILURE_BOUND_S = 2 * APT_TIMEOUT_S + 5


def run(args, env=None, timeout=120, cwd=None):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          env=env, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


def checked(args, env=None, timeout=120):
    result = run(args, env, timeout)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout}{result.stderr}"
    return result


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def later_version(version):
    """The version with its last number one higher: 0.1.0 gives 0.1.1."""
    head, last = re.fullmatch(r"(.*?)(\d+)", version).groups()
    return head + str(int(last) + 1)


@pytest.fixture(scope="module")
def work():
    # Readable by apt's sandbox user, as /etc and /var are on a kiosk.
    with tempfile.TemporaryDirectory(prefix="varnok-updates-") as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


@pytest.fixture(scope="module")
def releases(work):
    """{version: [deb, ...]} for N (as built) and N+1 (repacked)."""
    if os.environ.get("VARNOK_TEST_DEBS"):
        built = Path(os.environ["VARNOK_TEST_DEBS"])
    else:
        built = work / "cpack"
        result = subprocess.run(["cpack", "-B", str(built)], cwd=BUILD, capture_output=True,
                                text=True, timeout=600)
        assert result.returncode == 0, result.stdout + result.stderr
    debs = sorted(built.glob("*.deb"))
    assert {checked(["dpkg-deb", "-f", d, "Package"]).stdout.strip() for d in debs} == set(PACKAGES)
    version = checked(["dpkg-deb", "-f", debs[0], "Version"]).stdout.strip()
    next_version = later_version(version)
    repacked = work / "next"
    repacked.mkdir()
    for deb in debs:
        tree = work / "tree"
        checked(["dpkg-deb", "-R", deb, tree])
        control = tree / "DEBIAN" / "control"
        text = control.read_text()
        control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {next_version}", text))
        checked(["dpkg-deb", "--root-owner-group", "-b", tree, repacked])
        shutil.rmtree(tree)
    return {version: debs, next_version: sorted(repacked.glob("*.deb"))}


@pytest.fixture(scope="module")
def versions(releases):
    """(N, N+1)"""
    return tuple(releases)


class Keyring:
    """A GNUPGHOME holding one signing key, as a chain keeps its own."""

    def __init__(self, folder, name, passphrase=""):
        self.home = folder / f"gnupg-{name}"
        self.home.mkdir(mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=str(self.home))
        checked(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", passphrase,
                 "--quick-generate-key", f"{name} <{name}@varnok.invalid>", "ed25519", "sign",
                 "never"], self.env)
        listing = checked(["gpg", "--batch", "--with-colons", "--list-keys"], self.env).stdout
        self.fingerprint = re.search(r"(?m)^fpr:+([0-9A-F]{40}):", listing).group(1)
        self.public = folder / f"{name}.gpg"
        self.public.write_bytes(
            subprocess.run(["gpg", "--batch", "--export", self.fingerprint], env=self.env,
                           capture_output=True, check=True).stdout)
        self.public.chmod(0o644)

    def close(self):
        # The agent that gpg started for this GNUPGHOME.
        run(["gpgconf", "--kill", "gpg-agent"], self.env)


@pytest.fixture(scope="module")
def keyring(work):
    made = []

    def make(name, passphrase=""):
        made.append(Keyring(work, name, passphrase))
        return made[-1]

    yield make
    for k in made:
        k.close()


@pytest.fixture(scope="module")
def chain_key(keyring):
    return keyring("chain")


@pytest.fixture(scope="module")
def stranger_key(keyring):
    return keyring("stranger")


class Repository:
    """A repository root driven through scripts/publish."""

    def __init__(self, root, keyring):
        self.root = root
        self.keyring = keyring
        self.public = root / "public"

    def publish(self, *args, env=None):
        env = dict(env or self.keyring.env)
        env.setdefault("VARNOK_REPO_KEY", self.keyring.fingerprint)
        return run(["bash", PUBLISH, "--root", self.root, *args], env)

    def ok(self, *args):
        result = self.publish(*args)
        assert result.returncode == 0, f"publish {args}: {result.stdout}{result.stderr}"
        return result.stdout

    def timed(self, *args):
        """The output, and "A s (signed and published), C s (the whole command)": the
        command also waits for the next second after the suite's last change."""
        started = time.monotonic()
        out = self.ok(*args)
        took = re.search(r" in ([0-9.]+) s$", out.strip()).group(1)
        return out, f"{took} s (signed and published), {time.monotonic() - started:.2f} s (command)"


@pytest.fixture
def repository(work, chain_key, request):
    root = work / f"repo-{request.node.name}"
    root = Path(re.sub(r"[^\w/.-]", "_", str(root)))
    yield Repository(root, chain_key)
    shutil.rmtree(root, ignore_errors=True)


class Server:
    """A plain HTTP server on 127.0.0.1 serving one folder, which the test can swap."""

    def __init__(self, folder):
        self.folder = folder
        owner = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(owner.folder), **kwargs)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def serve():
    servers = []

    def start(folder):
        servers.append(Server(folder))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


class AptClient:
    """apt as a kiosk runs it, in a folder of its own, set up by varnok-apt-source.

    apt keeps no binary cache here: it tells a changed dpkg status by its time and size,
    and the test rewrites the status within a second, with versions of the same length.
    """

    def __init__(self, folder):
        self.folder = folder
        self.etc = folder / "etc"
        self.status = folder / "status"
        for sub in ("state/lists/partial", "cache/archives/partial", "log", "download",
                    "etc/apt/apt.conf.d", "etc/apt/trusted.gpg.d"):
            (folder / sub).mkdir(parents=True)
        self.install({})
        self.config = folder / "apt.conf"
        self.config.write_text(f"""\
Dir::State "{folder}/state";
Dir::State::status "{self.status}";
Dir::Cache "{folder}/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "{folder}/log";
Dir::Etc "{self.etc}/apt";
Dir::Etc::main "/dev/null";
Dir::Etc::Parts "{self.etc}/apt/apt.conf.d";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "{self.etc}/apt/sources.list.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "{self.etc}/apt/preferences.d";
Dir::Etc::Trusted "/dev/null";
Dir::Etc::TrustedParts "{self.etc}/apt/trusted.gpg.d";
APT::Architecture "amd64";
APT::Architectures {{ "amd64"; }};
Acquire::http::Proxy "DIRECT";
Acquire::http::Timeout "{APT_TIMEOUT_S}";
Acquire::Retries "0";
""")
        for path in [folder, *folder.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        self.env = dict(os.environ, APT_CONFIG=str(self.config), LC_ALL="C.UTF-8")

    def configure(self, url, suite, key, origin=None):
        args = [APT_SOURCE, "--url", url, "--suite", suite, "--key", key, "--etc", self.etc]
        if origin:
            args += ["--origin", origin]
        return checked(args).stdout

    def install(self, installed, dependencies_of=()):
        """A dpkg status as if INSTALLED {package: version} were installed, with the
        packages' own dependencies present (at a version that satisfies any)."""
        stanzas = []
        names = set()
        for deb in dependencies_of:
            depends = checked(["dpkg-deb", "-f", deb, "Depends"]).stdout
            names |= {d.split("(")[0].strip() for d in depends.split(",") if d.strip()}
        for name in sorted(names):
            stanzas.append(f"Package: {name}\nStatus: install ok installed\n"
                           f"Version: 9999\nArchitecture: amd64\n")
        for name, version in installed.items():
            arch = "all" if name == "varnok-monitoring" else "amd64"
            stanzas.append(f"Package: {name}\nStatus: install ok installed\n"
                           f"Version: {version}\nArchitecture: {arch}\n")
        self.status.write_text("\n".join(stanzas))

    def apt(self, *args, timeout=120):
        return run(["apt-get", "-q", *args], self.env, timeout)

    def update(self):
        started = time.monotonic()
        result = self.apt("update", "--error-on=any")
        return result, time.monotonic() - started

    def updated(self):
        result, _ = self.update()
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    def candidate(self, package):
        policy = checked(["apt-cache", "policy", package], self.env).stdout
        found = re.search(r"Candidate: (\S+)", policy)
        return found.group(1) if found else "(none)"

    def candidates(self):
        return {p: self.candidate(p) for p in PACKAGES}

    def planned(self):
        """{package: (installed, to install)} of a simulated dist-upgrade."""
        out = checked(["apt-get", "-s", "dist-upgrade"], self.env).stdout
        return {m.group(1): (m.group(2), m.group(3))
                for m in re.finditer(r"(?m)^Inst (\S+) \[(\S+)\] \((\S+) ", out)}

    def download(self, package):
        """Fetches the candidate's file into a folder of its own, checked against the
        signed indexes."""
        target = self.folder / "download"
        for old in target.iterdir():
            old.unlink()
        result = run(["apt-get", "-q", "download", package], self.env, cwd=target)
        return result, list(target.glob("*.deb"))


@pytest.fixture
def client(work, request):
    folder = Path(tempfile.mkdtemp(prefix="client-", dir=work))
    yield AptClient(folder)
    shutil.rmtree(folder, ignore_errors=True)


def published(repository, releases, *steps):
    """Stores both releases and applies the publish steps given."""
    for debs in releases.values():
        repository.ok("add", *debs)
    for step in steps:
        repository.ok(*step)


def failure_text(result):
    return result.stdout + result.stderr


# --- up and down ------------------------------------------------------------------------


def test_kiosk_follows_its_suite_up_and_down(repository, releases, versions, serve, work,
                                             chain_key):
    n, n1 = versions
    repository.ok("add", *releases[n])
    out, first_s = repository.timed("release", "stable", n)
    assert f"stable publishes {n} (was nothing)" in out
    server = serve(repository.public)
    stable = AptClient(Path(tempfile.mkdtemp(prefix="stable-", dir=work)))
    canary = AptClient(Path(tempfile.mkdtemp(prefix="canary-", dir=work)))
    stable.configure(server.url, "stable", chain_key.public)
    canary.configure(server.url, "canary", chain_key.public)

    stable.updated()
    assert stable.candidates() == {p: n for p in PACKAGES}

    # N+1 goes to canary first: the stable kiosks stay where they are.
    repository.ok("add", *releases[n1])
    repository.ok("release", "canary", n1)
    canary.updated()
    stable.updated()
    assert canary.candidates() == {p: n1 for p in PACKAGES}
    assert stable.candidates() == {p: n for p in PACKAGES}

    # Then to stable: a kiosk with N installed upgrades, and fetches exactly the file
    # that was published.
    out, release_s = repository.timed("release", "stable", n1)
    assert f"stable publishes {n1} (was {n})" in out
    stable.updated()
    stable.install({p: n for p in PACKAGES}, dependencies_of=releases[n])
    assert stable.planned() == {p: (n, n1) for p in PACKAGES}
    result, files = stable.download("varnok")
    assert result.returncode == 0, failure_text(result)
    repacked = next(d for d in releases[n1] if d.name.startswith("varnok_"))
    assert [sha256(f) for f in files] == [sha256(repacked)]

    # Rolled back: the kiosk with N+1 installed goes down to N.
    out, rollback_s = repository.timed("rollback", "stable", n)
    assert f"stable publishes {n} (was {n1})" in out
    stable.updated()
    stable.install({p: n1 for p in PACKAGES}, dependencies_of=releases[n])
    assert stable.candidates() == {p: n for p in PACKAGES}
    assert stable.planned() == {p: (n1, n) for p in PACKAGES}

    # It is the pin that takes it down: without it apt keeps the newer version.
    pin = stable.etc / "apt" / "preferences.d" / "varnok.pref"
    pin.unlink()
    assert stable.planned() == {}
    assert stable.candidates() == {p: n1 for p in PACKAGES}

    status = repository.ok("status")
    assert f"releases:\n  {n}\n  {n1}\n" in status
    assert f"canary: {n1}\nstable: {n}\n" in status
    print(f"\nupdates: first publish of stable: {first_s}\n"
          f"updates: release {n1} to stable: {release_s}\n"
          f"updates: rollback of stable to {n}: {rollback_s}")


def test_replayed_older_release_does_not_take_a_kiosk_back(repository, releases, versions,
                                                          serve, client, chain_key, work):
    # Someone between the kiosk and the repository answers with the suite's earlier
    # signed state. apt keeps the newer Release it has: going back takes the chain's new
    # signature (scripts/publish rollback), never an old one.
    n, n1 = versions
    published(repository, releases, ("release", "stable", n))
    earlier = work / "earlier"
    shutil.copytree(repository.public, earlier)
    repository.ok("release", "stable", n1)
    server = serve(repository.public)
    client.configure(server.url, "stable", chain_key.public)
    client.updated()
    assert client.candidate("varnok") == n1

    # Newer on disk than what the kiosk fetched, so that the server sends it whole
    # (HTTP's times count whole seconds).
    time.sleep(1.1)
    for path in earlier.rglob("*"):
        os.utime(path, follow_symlinks=False)
    server.folder = earlier
    result = client.updated()
    assert "Get:1 " + server.url.rstrip("/") + " stable InRelease" in result.stdout, result.stdout
    assert client.candidate("varnok") == n1
    shutil.rmtree(earlier)


# --- what scripts/publish refuses ------------------------------------------------------


def test_publish_refuses_what_would_break_a_suite(repository, releases, versions, work,
                                                  chain_key, stranger_key, keyring):
    n, n1 = versions
    published(repository, releases, ("release", "stable", n1))
    inrelease = (repository.public / "dists" / "stable" / "InRelease").read_bytes()
    mixed = [releases[n][0], releases[n1][1]]
    # A key whose passphrase was never typed here, so no agent holds it.
    locked = keyring("locked", passphrase="the right one")
    wrong = work / "wrong-passphrase"
    wrong.write_text("not the right one\n")
    cases = [
        (("release", "stable", n), None, f"stable has {n1}, newer than {n}: to go back, use 'rollback stable {n}'"),
        (("rollback", "stable", "0.0.1"), None, "no release 0.0.1"),
        (("rollback", "canary", n), None, "canary is not published yet"),
        (("release", "testing", n), None, "suite 'testing': canary or stable"),
        (("release", "stable", "1:2.0"), None, "version '1:2.0' is not a Debian version"),
        (("add", *releases[n]), None, f"release {n} is stored already"),
        (("add", *mixed), None, "the packages of one release share one version"),
        (("add", work / "missing.deb"), None, "no file"),
        (("rollback", "stable", n), dict(chain_key.env, VARNOK_REPO_KEY=""), "no signing key"),
        (("rollback", "stable", n), dict(stranger_key.env, VARNOK_REPO_KEY=chain_key.fingerprint),
         f"no secret key '{chain_key.fingerprint}'"),
        (("--passphrase-file", wrong, "rollback", "stable", n),
         dict(locked.env, VARNOK_REPO_KEY=locked.fingerprint), "aptly could not switch stable"),
        (("rollback", "stable", n1), None, f"stable publishes {n1} already"),
    ]
    for args, env, message in cases:
        result = repository.publish(*args, env=env)
        output = failure_text(result)
        assert message in output, f"{args}: {output}"
        assert (result.returncode == 0) == message.endswith("publishes " + n1 + " already"), \
            f"{args}: {output}"
    assert (repository.public / "dists" / "stable" / "InRelease").read_bytes() == inrelease
    assert "stable: " + n1 in repository.ok("status")


# --- a repository that is not the chain's ----------------------------------------------


def tamper_inrelease(public):
    # One hash in the signed text changed, the signature kept.
    path = public / "dists" / "stable" / "InRelease"
    text = path.read_text()
    changed = re.sub(r"(?m)^( [0-9a-f]{64}) ", lambda m: " " + "0" * 64 + " ", text, count=1)
    assert changed != text
    path.write_text(changed)


def tamper_packages(public):
    # The index the signed Release names, by name and by hash, with a changed field.
    changed = 0
    for path in (public / "dists" / "stable" / "main" / "binary-amd64").rglob("*"):
        if path.is_file() and path.name != "Release":
            data = path.read_bytes()
            if path.name.endswith(".gz") or data[:2] == b"\x1f\x8b":
                path.unlink()
            elif b"Package: varnok" in data:
                path.write_bytes(data.replace(b"Priority: optional", b"Priority: required"))
                changed += 1
    assert changed >= 2  # Packages and its copy by hash


def tamper_package_file(public):
    # The released kiosk itself, one byte longer.
    deb = next((public / "pool").rglob("varnok_*.deb"))
    with open(deb, "ab") as f:
        f.write(b"\0")


@pytest.mark.parametrize("tamper, stage, message", [
    (tamper_inrelease, "update", "The following signatures were invalid"),
    (tamper_packages, "update", "Hash Sum mismatch"),
    (tamper_package_file, "download", "File has unexpected size"),
], ids=["InRelease", "Packages", "package file"])
def test_tampered_repository_is_refused(repository, releases, versions, serve, client,
                                        chain_key, work, tamper, stage, message):
    # The kiosk has seen N; the chain then releases N+1, which is tampered with on its
    # way. Nothing of it is taken, and the kiosk keeps what it had.
    n, n1 = versions
    published(repository, releases, ("release", "stable", n))
    server = serve(repository.public)
    client.configure(server.url, "stable", chain_key.public)
    client.updated()
    repository.ok("release", "stable", n1)
    tampered = work / f"tampered-{tamper.__name__}"
    shutil.copytree(repository.public, tampered, copy_function=shutil.copy)
    tamper(tampered)
    server.folder = tampered

    result, elapsed = client.update()
    if stage == "update":
        assert result.returncode != 0
        assert message in failure_text(result), failure_text(result)
        assert client.candidate("varnok") == n
    else:
        assert result.returncode == 0, failure_text(result)
        assert client.candidate("varnok") == n1
        result, files = client.download("varnok")
        assert result.returncode != 0
        assert message in failure_text(result), failure_text(result)
        assert files == []
    assert elapsed < FAILURE_BOUND_S
    shutil.rmtree(tampered)


def test_repository_signed_by_another_key_is_refused(work, releases, versions, serve, client,
                                                     chain_key, stranger_key):
    n, _ = versions
    stranger = Repository(work / "stranger-repo", stranger_key)
    stranger.ok("add", *releases[n])
    stranger.ok("release", "stable", n)
    server = serve(stranger.public)
    client.configure(server.url, "stable", chain_key.public)
    result, elapsed = client.update()
    assert result.returncode != 0
    assert "NO_PUBKEY" in failure_text(result) and "is not signed" in failure_text(result)
    assert client.candidate("varnok") == "(none)"
    assert elapsed < FAILURE_BOUND_S
    shutil.rmtree(stranger.root)


# --- servers that fail -----------------------------------------------------------------


def silent(connection, stopping):
    stopping.wait(60)


def not_http(connection, stopping):
    connection.sendall(b"\x00\xff SSH-2.0-nonsense\r\n\r\n" + os.urandom(512))


def garbage_body(connection, stopping):
    body = os.urandom(4096)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def endless_body(connection, stopping):
    connection.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    chunk = b"-----BEGIN PGP SIGNED MESSAGE-----\n" * 2000
    deadline = time.monotonic() + 60
    while not stopping.is_set() and time.monotonic() < deadline:
        connection.sendall(chunk)


@pytest.mark.parametrize("answer, message", [
    (None, "Connection refused"),
    (silent, "Connection failed"),
    (not_http, "Bad header line"),
    (garbage_body, "Clearsigned file isn't valid"),
    (endless_body, "Clearsigned file isn't valid"),
], ids=["closed port", "silent", "not HTTP", "garbage", "endless"])
def test_failing_server_fails_clearly_and_in_bounded_time(client, chain_key, answer, message):
    if answer is None:
        with socket.create_server(("127.0.0.1", 0)) as s:
            url = f"http://127.0.0.1:{s.getsockname()[1]}/"
        server = None
    else:
        server = AnsweringServer(answer)
        url = server.url
    try:
        client.configure(url, "stable", chain_key.public)
        result, elapsed = client.update()
    finally:
        if server:
            server.close()
    output = failure_text(result)
    assert result.returncode != 0, output
    assert re.search(r"(?m)^E: Failed to fetch " + re.escape(url) + r"dists/stable/InRelease .*"
                     + re.escape(message), output), output
    assert elapsed < FAILURE_BOUND_S, f"{elapsed:.1f} s"
    assert client.candidate("varnok") == "(none)"


# --- the kiosk's apt settings ----------------------------------------------------------


def test_apt_source_writes_the_suite_its_key_and_the_pin(client, chain_key, work):
    out = client.configure("https://repo.example.invalid/varnok", "canary", chain_key.public,
                           origin="Loja-Chain")
    apt = client.etc / "apt"
    keyring = (apt / "keyrings" / "varnok-chain.gpg").resolve()
    assert keyring.read_bytes() == chain_key.public.read_bytes()
    sources = (apt / "sources.list.d" / "varnok.sources").read_text()
    assert "\nURIs: https://repo.example.invalid/varnok\nSuites: canary\nComponents: main\n" \
        f"Signed-By: {keyring}\n" in sources
    assert (apt / "preferences.d" / "varnok.pref").read_text().endswith(
        "Package: *\nPin: release o=Loja-Chain, n=canary\nPin-Priority: 1001\n")
    assert out.count("wrote") == 3

    # The same settings again change nothing; an armored key replaces the binary one.
    assert client.configure("https://repo.example.invalid/varnok", "canary", chain_key.public,
                            origin="Loja-Chain") == ""
    armored = work / "chain.asc"
    armored.write_bytes(checked(["gpg", "--batch", "--armor", "--export", chain_key.fingerprint],
                                chain_key.env).stdout.encode())
    out = client.configure("https://repo.example.invalid/varnok", "stable", armored)
    assert sorted(p.name for p in (apt / "keyrings").iterdir()) == ["varnok-chain.asc"]
    assert "removed" in out and "Suites: stable" in (apt / "sources.list.d" / "varnok.sources").read_text()


def test_apt_source_refuses_bad_settings(client, chain_key, work):
    secret = work / "secret.gpg"
    secret.write_bytes(subprocess.run(
        ["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
         "--export-secret-keys", chain_key.fingerprint],
        env=chain_key.env, capture_output=True, check=True).stdout)
    armored_secret = work / "secret.asc"
    armored_secret.write_bytes(subprocess.run(
        ["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--armor",
         "--export-secret-keys", chain_key.fingerprint],
        env=chain_key.env, capture_output=True, check=True).stdout)
    text = work / "not-a-key.txt"
    text.write_text("[CONEXAO]\nHost=127.0.0.1\n")
    empty = work / "empty.gpg"
    empty.write_bytes(b"")
    huge = work / "huge.gpg"
    huge.write_bytes(chain_key.public.read_bytes() + b"\0" * 70000)
    good = ["--url", "http://127.0.0.1:8080/varnok", "--suite", "stable", "--key", chain_key.public]

    def with_(option, value):
        args = list(good)
        args[args.index(option) + 1] = value
        return args

    cases = [
        (with_("--url", "http://host/ stable main"), "without blanks"),
        (with_("--url", "http://host/\nSuites: x"), "without blanks"),
        (with_("--url", "ftp://host/"), "an http:// or https:// address"),
        (with_("--url", "http://" + "a" * 1100), "longer than 1024"),
        (with_("--suite", "stable\nPin-Priority: 1"), "suite"),
        (with_("--suite", "unstable"), "canary or stable"),
        (good + ["--origin", "Varnok, o=Debian"], "origin"),
        (with_("--key", work / "missing.gpg"), "no key file"),
        (with_("--key", empty), "0 bytes"),
        (with_("--key", huge), "not 1 to 65536"),
        (with_("--key", text), "no OpenPGP public key"),
        (with_("--key", secret), "holds a secret key"),
        (with_("--key", armored_secret), "holds a secret key"),
        (good[:-2], "no key"),
        (good + ["--verbose"], "unknown option --verbose"),
        (good + ["--suite"], "--suite needs a value"),
    ]
    for args, message in cases:
        result = run([APT_SOURCE, "--etc", client.etc, *args])
        assert result.returncode == 1 and message in result.stderr, f"{args}: {result.stderr}"
        assert not (client.etc / "apt" / "sources.list.d").exists(), args
        assert not (client.etc / "apt" / "keyrings").exists(), args
