"""unique-paths --workers and --scheduler as a hostile user drives them:
the output and input are the user's, failures end in one line, and the
cluster's processes go when the command goes."""

from __future__ import annotations

import contextlib
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.skipif(bool(os.environ.get("PATHTRIE_SANITIZE")),
                                reason="Dask's processes end with live threads")

from pathtrie.cluster.connection import QUIET  # noqa: E402
from support import feed_until_read, unique_paths_command  # noqa: E402

TOOL = unique_paths_command()
WORKER = [sys.executable, "-m", "distributed.cli.dask_worker", "--nthreads", "1",
          "--no-dashboard", "--death-timeout", "60"]


def listing(count: int = 20_000, seed: int = 1) -> bytes:
    rng = random.Random(seed)
    return b"".join(b"/srv/d%d/e%d/f%d\n" % (rng.randrange(30), rng.randrange(40), i)
                    for i in range(count))


LISTING = listing()
# Large enough that a sample is taken from many places in it.
LARGE = listing(300_000, seed=2)


def run(*args, stdin=b"", env=None, timeout=120, **kwargs):
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **kwargs}
    return subprocess.run([*TOOL, *map(str, args)], input=stdin, timeout=timeout, env=env,
                          **streams)


def alone(*flags, data=LISTING) -> bytes:
    result = run(*flags, stdin=data)
    assert result.returncode == 0, result
    return result.stdout


def same_lines(printed: bytes, expected: bytes) -> bool:
    lines = printed.split(b"\n")
    return len(lines) == len(set(lines)) and set(lines) == set(expected.split(b"\n"))


@pytest.fixture(scope="module")
def scheduler():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  **QUIET) as cluster:
        yield cluster.scheduler_address


@pytest.fixture
def bare_scheduler():
    """A scheduler without workers, for workers the test starts itself."""
    with distributed.LocalCluster(n_workers=0, **QUIET) as cluster:
        yield cluster.scheduler_address


@contextlib.contextmanager
def workers_started(command: list[str], count: int, address: str, env=None):
    """count worker processes, each running command (which ends by starting
    one), joined to the scheduler at address before this yields."""
    processes = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for _ in range(count)]
    try:
        with distributed.Client(address, timeout="20s") as client:
            client.wait_for_workers(count, timeout=60)
        yield
    finally:
        for process in processes:
            process.kill()
            process.wait(timeout=60)


# Standard output and input are the user's: only the command writes to
# them, in order, and only by reading and writing are their offsets moved.

@pytest.mark.parametrize("flags", [(), ("--sorted",)])
def test_an_output_opened_read_only_is_refused_and_left_alone(scheduler, tmp_path, flags):
    output = tmp_path / "output"
    output.write_bytes(b"the user's own\n")
    with output.open("rb") as read_only:
        result = run("--scheduler", scheduler, *flags, stdin=LISTING, stdout=read_only)
    assert (result.returncode, result.stderr) == (
        2, b"unique-paths: write error: Bad file descriptor\n")
    assert output.read_bytes() == b"the user's own\n"


@pytest.mark.parametrize("flags", [(), ("--sorted",), ("--count",)])
def test_one_file_for_input_and_output_keeps_the_input_whole(scheduler, tmp_path, flags):
    # `<>file >&0`: one open file, one offset; the output follows the input.
    shared = tmp_path / "shared"
    shared.write_bytes(LARGE)
    with shared.open("r+b") as both:
        result = subprocess.run([*TOOL, "--scheduler", scheduler, *flags], stdin=both,
                                stdout=both, stderr=subprocess.PIPE, timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    written = shared.read_bytes()
    assert written[:len(LARGE)] == LARGE
    expected = alone(*flags, data=LARGE)
    if flags:
        assert written[len(LARGE):] == expected
    else:
        assert same_lines(written[len(LARGE):], expected)


def test_what_follows_on_standard_input_reads_on_from_its_end(scheduler, tmp_path):
    # `{ unique-paths --count; cat; } < file`: the command reads its input to
    # the end, so cat has nothing left.
    listed = tmp_path / "listing"
    listed.write_bytes(LARGE)
    script = '"$@" --count; cat | wc -c'
    with listed.open("rb") as stdin:
        result = subprocess.run(["bash", "-c", script, "-", *TOOL, "--scheduler", scheduler],
                                stdin=stdin, capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.split() == [alone("--count", data=LARGE).strip(), b"0"]


def mount_namespaces_usable(folder) -> bool:
    """Whether a mount namespace of its own can hide folder from a process
    here without its mounts reaching the host's."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    with open("/proc/self/mountinfo") as mounts:
        if "shared:" in mounts.read():
            return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "unchanged", "mount", "-t",
                            "tmpfs", "tmpfs", str(folder)], capture_output=True, timeout=60)
    return probe.returncode == 0


def test_workers_that_see_other_files_change_nothing_the_user_sees(bare_scheduler, tmp_path):
    # Workers on loopback in a mount namespace of their own (a container on
    # the host's network): at the user's folder they see a tmpfs, holding a
    # listing of the same name with other lines.
    if not mount_namespaces_usable(tmp_path):
        pytest.skip("needs root and unshare -m")
    listed, output = tmp_path / "listing", tmp_path / "output"
    listed.write_bytes(LISTING)
    hidden = ('mount -t tmpfs tmpfs "$0" && printf "/elsewhere/x\\n" > "$0/listing" && '
              'exec "$@"')
    worker = ["unshare", "-m", "--propagation", "unchanged", "sh", "-c", hidden,
              str(tmp_path), *WORKER, bare_scheduler]
    with workers_started(worker, 2, bare_scheduler):
        # Standard input is sent by the command, the output written by it.
        with listed.open("rb") as stdin, output.open("wb") as stdout:
            sent = subprocess.run([*TOOL, "--scheduler", bare_scheduler, "--sorted"],
                                  stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                  timeout=120)
        assert (sent.returncode, sent.stderr) == (0, b"")
        assert output.read_bytes() == alone("--sorted")
        # A named file is read by the workers, who find another one there.
        named = run("--scheduler", bare_scheduler, listed)
    assert (named.returncode, named.stdout) == (2, b"")
    assert named.stderr.startswith(b"unique-paths: '%s': the workers see another file"
                                   % os.fsencode(listed)), named.stderr
    assert named.stderr.count(b"\n") == 1


def test_a_relative_name_is_the_clients(scheduler, tmp_path):
    listed = tmp_path / "listing"
    listed.write_bytes(LISTING)
    result = run("--scheduler", scheduler, "--count", "listing", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, alone("--count"))


# Hangs: every wait is bounded, and ends in one line.

@pytest.mark.parametrize("wanted, message", [
    ((), b"unique-paths: the scheduler at %s has no workers after 2 s\n"),
    (("--workers", "2"), b"unique-paths: the scheduler at %s has 0 of 2 workers after 2 s\n"),
])
def test_a_scheduler_without_workers_fails_after_a_bounded_wait(bare_scheduler, wanted,
                                                                 message):
    env = {**os.environ, "DASK_PATHTRIE__WORKER_WAIT": "2s"}
    result = run("--scheduler", bare_scheduler, *wanted, stdin=LISTING, env=env, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", message % bare_scheduler.encode())


@pytest.mark.skipif(not hasattr(resource, "RLIMIT_CPU"), reason="needs a CPU time limit")
def test_the_count_of_one_deep_path_takes_time_in_proportion_to_it():
    # A million components: a quadratic count takes minutes, a linear one
    # under a second; the CPU limit stops the first long before the timeout.
    def limit_cpu():
        resource.setrlimit(resource.RLIMIT_CPU, (5, 5))
    components = 1_000_000
    result = subprocess.run([*TOOL, "--count"], input=b"c/" * components,
                            capture_output=True, timeout=120, preexec_fn=limit_cpu)
    assert (result.returncode, result.stdout) == (0, b"%d\n" % components)


# Tracebacks and wrong words: one line, exit 2, for every failure.

def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def mute_port():
    """A port that takes connections and never answers."""
    with socket.socket() as mute:
        mute.bind(("127.0.0.1", 0))
        mute.listen()
        yield mute.getsockname()[1]


@pytest.mark.parametrize("address, words", [
    ("bogus://127.0.0.1:1", b"unknown protocol 'bogus'"),
    ("tcp://[::1", b"not an address"),
    ("inproc://nothing", b"unknown protocol 'inproc'"),
    ("tcp://127.0.0.1:99999", b"port 99999 is out of range"),
    ("tcp://127.0.0.1:", b"not an address"),
    ("", b"not an address"),
    ("refused", b"Connection refused"),
    # Dask's connect timeout, as configured, bounds a peer that never answers.
    ("mute", b"no answer within 2 s"),
    # TLS without certificates in Dask's configuration.
    ("tls-unconfigured", b"TLS"),
])
def test_a_scheduler_address_that_fails_says_so_in_one_line_at_once(address, words, mute_port):
    if address == "refused":
        address = f"tcp://127.0.0.1:{closed_port()}"
    elif address == "mute":
        address = f"tcp://127.0.0.1:{mute_port}"
    elif address == "tls-unconfigured":
        address = f"tls://127.0.0.1:{mute_port}"
    env = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"}
    started = time.monotonic()
    result = run("--scheduler", address, stdin=b"a/b\n", env=env, timeout=60)
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.stderr.startswith(b"unique-paths: ") and result.stderr.count(b"\n") == 1
    assert words in result.stderr, result.stderr
    # "At once": no connection attempts until a timeout of Dask's.
    assert time.monotonic() - started < 10, result


# Dask's own settings wrong, or a process that cannot start workers: one
# line naming what is wrong, never a traceback nor silence.

@pytest.fixture
def malformed_config(tmp_path):
    path = tmp_path / "dask.yaml"
    path.write_text("distributed: [comm\n")
    return str(path)


@pytest.mark.parametrize("road, setting, value, words", [
    ("scheduler", "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "banana",
     b"distributed.comm.timeouts.connect is 'banana': not a duration"),
    ("scheduler", "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "-1",
     b"distributed.comm.timeouts.connect is -1: not a positive duration"),
    ("scheduler", "DASK_PATHTRIE__WORKER_WAIT", "banana",
     b"pathtrie.worker-wait is 'banana': not a duration"),
    ("scheduler", "DASK_PATHTRIE__WORKER_WAIT", "-5s",
     b"pathtrie.worker-wait is '-5s': not a positive duration"),
    ("local", "DASK_DISTRIBUTED__WORKER__MEMORY__TARGET", "banana",
     b"distributed.worker.memory.target is 'banana': not a fraction"),
    ("local", "DASK_PATHTRIE__WORKER_MEMORY", "banana",
     b"pathtrie.worker-memory is 'banana': not a size (such as 2GiB) nor auto"),
    ("local", "DASK_PATHTRIE__WORKER_MEMORY", "-1",
     b"pathtrie.worker-memory is -1: not a positive size"),
    ("local", "DASK_CONFIG", "malformed", b"is malformed"),
    ("local", "", "folder gone", b"cannot start a local cluster: the current folder is gone"),
])
def test_a_wrong_setting_or_a_lost_folder_is_named_in_one_line(scheduler, tmp_path,
                                                               malformed_config, road,
                                                               setting, value, words):
    listed = tmp_path / "listing"
    listed.write_bytes(b"a/b\n")
    env = dict(os.environ)
    if setting:
        env[setting] = malformed_config if value == "malformed" else value
    where = ["--scheduler", scheduler] if road == "scheduler" else ["--workers", "1"]
    if value == "folder gone":
        # Started in a folder removed before it runs.
        result = subprocess.run(
            ["/bin/sh", "-c", 'mkdir gone && cd gone && rmdir ../gone && exec "$@"', "sh",
             *TOOL, *where, str(listed)], cwd=tmp_path, env=env, capture_output=True,
            timeout=120)
    else:
        result = run(*where, listed, env=env)
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.stderr.startswith(b"unique-paths: ") and result.stderr.count(b"\n") == 1, \
        result.stderr[-3000:]
    assert words in result.stderr, result.stderr


def test_a_genuine_crash_still_shows_on_standard_error():
    # Dask's noise is silenced through its logging, not by closing the
    # command's standard error: a crash of the client is still seen.
    with subprocess.Popen([sys.executable, "-X", "faulthandler", "-m", "pathtrie",
                           "--workers", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        feed_until_read(tool, b"a/b\n", 90)
        tool.send_signal(signal.SIGSEGV)
        assert tool.wait(timeout=60) == -signal.SIGSEGV
        assert b"Fatal Python error: Segmentation fault" in tool.stderr.read()
        tool.stdin.close()


class DieServingParts(distributed.WorkerPlugin):
    """Ends the first worker that is asked for a built shard's part, or
    that starts a task on one: the first, once, through a flag file."""

    def __init__(self, flag: str) -> None:
        self.flag = flag

    def die_once(self) -> None:
        try:
            os.close(os.open(self.flag, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        os._exit(1)

    def setup(self, worker) -> None:
        self.worker = worker
        serve = worker.handlers["get_data"]

        async def get_data(comm, keys=(), **kwargs):
            if any(str(key).startswith("build_shard") for key in keys):
                self.die_once()
            return await serve(comm, keys=keys, **kwargs)
        worker.handlers["get_data"] = get_data

    def transition(self, key, start, finish, **kwargs):
        task = self.worker.state.tasks.get(key)
        if finish == "executing" and task is not None and any(
                str(dependency.key).startswith("build_shard")
                for dependency in task.dependencies):
            self.die_once()


def test_a_worker_lost_while_the_output_is_fetched(tmp_path):
    import dask
    listed, output = tmp_path / "listing", tmp_path / "output"
    listed.write_bytes(LISTING)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     **QUIET) as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(DieServingParts(str(tmp_path / "died")))
        with output.open("wb") as stdout:
            result = run("--scheduler", cluster.scheduler_address, listed, stdout=stdout)
    assert (tmp_path / "died").exists()
    # Dask fetches a lost part again where it can; where it cannot, the
    # run fails in one line, and says so when part of the output is out.
    if result.returncode == 0:
        assert result.stderr == b""
        assert same_lines(output.read_bytes(), alone())
    else:
        assert result.returncode == 2 and result.stderr.count(b"\n") == 1, result.stderr
        incomplete = b"the output is incomplete" in result.stderr
        assert incomplete == bool(output.read_bytes()), result.stderr


def limit_address_space(limit: int):
    def limit_it():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit_it


@pytest.mark.parametrize("flags, data, limit, message", [
    # Splitting a block of one 100 MB line.
    pytest.param((), b"x" * (100 << 20), 300 << 20, b"unique-paths: out of memory\n", id="long-line"),
    # The lazy walk writes as it goes, so part of it is out before it fails.
    pytest.param(("--lazy",), b"c/" * 200_000, 512 << 20,
                 b"unique-paths: out of memory; the output is incomplete\n", id="deep-lazy"),
])
def test_out_of_memory_ends_in_one_line(tmp_path, flags, data, limit, message):
    listed = tmp_path / "listing"
    listed.write_bytes(data)
    result = subprocess.run([*TOOL, *flags, listed], capture_output=True, timeout=120,
                            preexec_fn=limit_address_space(limit))
    assert (result.returncode, result.stderr) == (2, message), result.stderr[-2000:]
    assert bool(result.stdout) == (b"incomplete" in message)


def descendants(pid: int) -> set[int]:
    found, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for task in os.listdir(f"/proc/{parent}/task"):
            with contextlib.suppress(OSError), \
                    open(f"/proc/{parent}/task/{task}/children") as children:
                for child in map(int, children.read().split()):
                    if child not in found:
                        found.add(child)
                        todo.append(child)
    return found


def ended(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


@pytest.mark.parametrize("sent, status", [
    (signal.SIGINT, 130),
    (signal.SIGTERM, 143),
    (signal.SIGKILL, -signal.SIGKILL),
])
def test_an_interrupted_local_cluster_ends_with_the_command_quietly(sent, status):
    with subprocess.Popen([*TOOL, "--workers", "2"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
        # The first block of standard input is read once the cluster is up:
        # when the pipe is empty, the workers are running.
        feed_until_read(tool, b"a/b\n", 90)
        cluster = descendants(tool.pid)
        assert len(cluster) >= 2
        tool.send_signal(sent)
        assert tool.wait(timeout=60) == status
        assert tool.stderr.read() == b""
        assert tool.stdout.read() == b""
        tool.stdin.close()
    deadline = time.monotonic() + 30
    while not all(map(ended, cluster)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert all(map(ended, cluster)), [pid for pid in cluster if not ended(pid)]


@pytest.mark.parametrize("reader", ["stays", "goes away"])
def test_sigpipe_ends_the_client_only_when_the_output_s_reader_goes(scheduler, reader):
    # A connection to the cluster may close while the client writes to it:
    # that SIGPIPE is Dask's to handle; the output's reader going away still
    # ends the command quietly, as on one process.
    with subprocess.Popen([*TOOL, "--scheduler", scheduler], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
        assert feed_until_read(tool, b"a/b\n", 90)
        if reader == "stays":
            tool.send_signal(signal.SIGPIPE)
        else:
            tool.stdout.close()
        tool.stdin.close()
        assert tool.wait(timeout=60) == (0 if reader == "stays" else -signal.SIGPIPE)
        assert tool.stderr.read() == b""
        if reader == "stays":
            assert tool.stdout.read() == b"a\na/b\n"


# Every worker runs the package the command is, or the run stops first.

@pytest.mark.parametrize("module, source, words", [
    ("_pathtrie.py", 'raise ImportError("not built here")',
     b"lacks _pathtrie (ImportError: not built here)"),
    ("pathtrie/__init__.py", '__version__ = "0.0.1"', b"runs another pathtrie (0.0.1 "),
])
def test_a_worker_without_the_same_package_is_named(bare_scheduler, tmp_path, module, source,
                                                     words):
    shadow = tmp_path / "shadow"
    (shadow / module).parent.mkdir(parents=True, exist_ok=True)
    (shadow / module).write_text(source)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [str(shadow), os.environ.get("PYTHONPATH")]))}
    with workers_started([*WORKER, bare_scheduler], 1, bare_scheduler, env=env):
        result = run("--scheduler", bare_scheduler, stdin=LISTING)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.startswith(b"unique-paths: the worker at tcp://"), result.stderr
    assert words in result.stderr and result.stderr.count(b"\n") == 1, result.stderr


def certificate(folder, name: str) -> tuple[str, str]:
    key, cert = folder / f"{name}.key", folder / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return str(cert), str(key)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")
def test_a_tls_scheduler_with_the_security_of_dasks_configuration(tmp_path):
    from distributed.security import Security
    cert, key = certificate(tmp_path, "cluster")
    security = Security(tls_ca_file=cert, tls_client_cert=cert, tls_client_key=key,
                        tls_scheduler_cert=cert, tls_scheduler_key=key, tls_worker_cert=cert,
                        tls_worker_key=key, require_encryption=True)
    env = {**os.environ, "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": cert,
           "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": cert,
           "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": key,
           "DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "true"}
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  protocol="tls://", host="127.0.0.1", security=security,
                                  **QUIET) as cluster:
        assert cluster.scheduler_address.startswith("tls://")
        result = run("--scheduler", cluster.scheduler_address, "--sorted", stdin=LISTING,
                     env=env)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    assert result.stdout == alone("--sorted")


@pytest.mark.parametrize("address, words", [
    ("tls-unconfigured", b"tls:// needs the TLS settings of Dask's configuration "
                         b"(distributed.comm.tls.*)"),
    ("tls-to-plain", b"the TLS handshake failed: is it a tcp:// scheduler?"),
])
def test_a_misconfigured_tls_connection_says_what_is_wrong(scheduler, mute_port, tmp_path,
                                                          address, words):
    if address == "tls-unconfigured":
        address = f"tls://127.0.0.1:{mute_port}"
        env = dict(os.environ)
    else:
        address = scheduler.replace("tcp://", "tls://")
        cert, key = certificate(tmp_path, "plain")
        env = {**os.environ, "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": cert,
               "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": cert,
               "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": key,
               "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
    result = run("--scheduler", address, stdin=b"a/b\n", env=env, timeout=60)
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.stderr.count(b"\n") == 1 and words in result.stderr, result.stderr


class DieCuttingStandardInput(distributed.WorkerPlugin):
    """Ends the first worker that starts to cut a block the client sent,
    which no other worker holds: once, through a flag file."""

    def __init__(self, flag: str) -> None:
        self.flag = flag

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("cut_block"):
            try:
                os.close(os.open(self.flag, os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                return
            os._exit(1)


def test_a_lost_block_of_standard_input_is_named(tmp_path):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  **QUIET) as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(DieCuttingStandardInput(str(tmp_path / "died")))
        result = run("--scheduler", cluster.scheduler_address, stdin=LISTING)
    assert (tmp_path / "died").exists()
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.stderr == (b"unique-paths: the cluster failed: a block of standard input "
                             b"was lost with the worker that held it\n"), result.stderr


def test_more_local_workers_than_cpus_is_warned_of_and_runs():
    result = subprocess.run([*TOOL, "--workers", "3", "--count"], input=LISTING,
                            capture_output=True, timeout=120,
                            preexec_fn=lambda: os.sched_setaffinity(0, {0}))
    assert (result.returncode, result.stdout) == (0, alone("--count")), result
    assert result.stderr == (b"unique-paths: warning: --workers 3 starts more workers than "
                             b"the 1 CPU this process may use\n")


def test_a_first_round_result_is_a_few_bytes_objects():
    # Each object of a list or set would cross the wire as a frame of its own.
    from pathtrie.cluster.first_round import cut_block
    from pathtrie.cluster.keys import Router
    cut = cut_block(LISTING, b"\n", Router(3, 4, None))
    assert len(cut) == 4 + 2 and all(type(piece) is bytes for piece in cut)


@pytest.mark.parametrize("change", ["bytes, same size and time", "appended", "touched"])
def test_a_worker_refuses_a_named_file_that_is_not_the_one_planned(tmp_path, change):
    from pathtrie.cluster.first_round import read_range
    from pathtrie.cluster.planning import named_file
    from pathtrie.errors import InputError
    listed = tmp_path / "listing"
    listed.write_bytes(LISTING)
    with listed.open("rb") as stream:
        planned = named_file(stream)
    assert read_range(planned, b"'listing'", 0, planned.size, b"\n") == LISTING
    before = listed.stat()
    if change == "appended":
        with listed.open("ab") as stream:
            stream.write(b"late/line\n")
    else:
        with listed.open("r+b") as stream:
            stream.seek(len(LISTING) // 2 if change.startswith("bytes") else 0)
            stream.write(b"#" if change.startswith("bytes") else LISTING[:1])
        if change.startswith("bytes"):
            os.utime(listed, ns=(before.st_atime_ns, before.st_mtime_ns))
        else:
            os.utime(listed, ns=(before.st_atime_ns, before.st_mtime_ns + 1))
    with pytest.raises(InputError, match="the workers see another file"):
        read_range(planned, b"'listing'", 0, planned.size, b"\n")
