"""Getting a cluster: one of our own, or the one at a scheduler's address,
with its workers waited for and checked to run the same package."""

import contextlib
import errno
import os

from pathtrie.cluster.failures import ClusterError, describe
from pathtrie.cluster.settings import (check_memory_fractions, connect_timeout, load_dask,
                                       worker_memory, worker_wait)
from pathtrie.errors import reason
from pathtrie.messages import complain

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterator
    from typing import Any

# No dashboard, and the scheduler's own web server on a port of its own:
# by default it asks for the dashboard's, and warns when another has it.
QUIET = {"dashboard_address": None,
         "scheduler_kwargs": {"dashboard": False, "dashboard_address": "127.0.0.1:0"}}

WORKER_CLOSE = 0.05       # seconds a local worker is given to end before it is killed
PROTOCOLS = ("tcp", "tls")


def connect(args: argparse.Namespace) -> tuple[Any, Any, int]:
    """A client, the cluster it started (None for one given), and how many
    workers take part."""
    try:
        load_dask()
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise ClusterError(b'--workers needs dask[distributed] (pip install "pathtrie[cluster]"): '
                           + str(error).encode("utf-8", "backslashreplace")) from None
    quiet_logs()
    if args.scheduler is None:
        return start_local(LocalCluster, Client, args.workers, args.jobs)
    address = args.scheduler
    timeout = connect_timeout()
    wait = worker_wait()
    host, port = location(address)
    answers(address, host, port, timeout)
    if address.startswith("tls://"):
        check_tls(address)
    try:
        # Security (TLS certificates, keys, ciphers) comes from Dask's own
        # configuration, as for any other client of the cluster. Dask's own
        # timeout does not cover a peer that accepts and never answers.
        with deadline(timeout):
            client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
    except Expired:
        raise ClusterError(b"cannot reach the scheduler at " + address.encode()
                           + b": no answer within %g s" % timeout) from None
    except Exception as error:
        raise ClusterError(b"cannot reach the scheduler at " + address.encode() + b": "
                           + unreached(address, error)) from None
    try:
        wanted = args.workers or 1
        wait_for_workers(client, address, wanted, wait)
        return client, None, args.workers or len(client.scheduler_info()["workers"])
    except BaseException:
        client.close()  # type: ignore[no-untyped-call]
        raise


def quiet_logs() -> None:
    """Dask's logs kept off the command's standard error, which is for its
    own lines (and for a genuine crash's report): they speak of every
    retry, closed comm and worker ended as planned. Dask's configuration
    gives some of its loggers levels of their own, and the handler it sets
    on its top one takes what they pass on."""
    import logging
    import sys
    import warnings
    # Its advice too ("Sending large graph of size ...").
    warnings.filterwarnings("ignore", category=UserWarning, module=r"distributed\.")
    top = logging.getLogger("distributed")
    top.setLevel(logging.CRITICAL)
    for handler in top.handlers:
        handler.setLevel(logging.CRITICAL)
    for name, logger in list(logging.root.manager.loggerDict.items()):
        if name.startswith("distributed.") and isinstance(logger, logging.Logger):
            logger.setLevel(logging.CRITICAL)
    # Multiprocessing's resource tracker, started for the local workers,
    # outlives a client killed outright and warns of what it then cleans
    # up; it takes its warning filters from this process's options.
    sys.warnoptions.append("ignore:resource_tracker:UserWarning")


def start_local(local_cluster: Any, client: Any, workers: int,
                jobs: int | None = None) -> tuple[Any, Any, int]:
    """A local cluster of processes, once what its start would fail on
    deep inside Dask is known to be right."""
    import logging
    check_memory_fractions()
    # Unless one is set, LocalCluster's own: the machine's memory shared among
    # the workers ("auto" handed on would give each the share of one CPU).
    memory = worker_memory()
    limit = {} if memory == "auto" else {"memory_limit": memory}
    try:
        os.getcwd()
    except OSError as error:
        # The worker processes start there.
        raise ClusterError(b"cannot start a local cluster: the current folder is gone"
                           if error.errno == errno.ENOENT else
                           b"cannot start a local cluster: the current folder: " + reason(error)
                           ) from None
    cpus = os.process_cpu_count() or 1
    if workers > cpus:
        complain(b"warning: --workers %d starts more workers than the %d CPU%s this process "
                 b"may use" % (workers, cpus, b"" if cpus == 1 else b"s"))
    try:
        cluster = local_cluster(n_workers=workers,
                                threads_per_worker=threads_per_worker(workers, jobs),
                                processes=True,
                                silence_logs=logging.CRITICAL, **limit, **QUIET)
    except Exception as error:
        raise ClusterError(b"cannot start a local cluster: " + describe(error)) from None
    return client(cluster), cluster, workers


def threads_per_worker(workers: int, jobs: int | None) -> int:
    """The CPUs this process may use (no more than -j) shared among the
    workers: a worker builds as many of its shards at once, each natively
    without the interpreter's lock, where one at a time left the CPUs
    idle while the input's order waits for every shard."""
    from pathtrie.cpus import usable_cpus
    cpus = usable_cpus() if jobs is None else min(jobs, usable_cpus())
    return max(1, cpus // workers)


def check_tls(address: str) -> None:
    """A tls:// address needs a client's TLS settings, which Dask would
    otherwise miss only once it connects, with a TypeError of its own."""
    from distributed.security import Security
    try:
        arguments = Security().get_connection_args("client")  # type: ignore[no-untyped-call]
        context = arguments.get("ssl_context")
    except Exception as error:
        raise ClusterError(b"cannot reach the scheduler at " + address.encode()
                           + b": the TLS settings of Dask's configuration: " + describe(error)
                           ) from None
    if context is None:
        raise ClusterError(b"cannot reach the scheduler at " + address.encode()
                           + b": tls:// needs the TLS settings of Dask's configuration "
                             b"(distributed.comm.tls.*)")


def unreached(address: str, error: BaseException) -> bytes:
    """Why the client could not join: a tls:// peer that closes at once
    is most often no TLS scheduler at all, and so is one whose first bytes
    come before the handshake could start (tornado then finds its stream
    busy)."""
    if address.startswith("tls://") and (
            type(error).__name__ == "FatalCommClosedError"
            or (isinstance(error, ValueError) and "cannot convert to SSL" in str(error))):
        return b"the TLS handshake failed: is it a tcp:// scheduler?"
    return describe(error)


def close_local(cluster: Any) -> None:
    """A local cluster of our own closed without the third of a second its
    workers take to end gracefully: they hold nothing that is not the
    client's too, who writes the output itself, and they are our own."""
    import asyncio

    async def end_workers() -> None:
        # A worker killed with much memory can take longer than that to be
        # joined: it is gone all the same, and the cluster's close goes on.
        await asyncio.gather(*(nanny.close(timeout=WORKER_CLOSE)
                               for nanny in cluster.workers.values()), return_exceptions=True)
    try:
        cluster.sync(end_workers)
    finally:
        cluster.close()


class Expired(Exception):
    """A deadline passed."""


@contextlib.contextmanager
def deadline(seconds: float) -> Iterator[None]:
    """Expired raised in this thread once seconds have passed; the client's
    calls wait on locks, which a signal interrupts."""
    import signal

    def expire(signum: int, frame: object) -> None:
        raise Expired
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def location(address: str) -> tuple[str, int]:
    """The host and port of a scheduler's address, or the line saying what
    is wrong with it."""
    from distributed.comm.addressing import parse_address, parse_host_port

    def wrong(why: str) -> ClusterError:
        return ClusterError(f"--scheduler {address!r}: {why}".encode("utf-8", "backslashreplace"))
    try:
        scheme, where = parse_address(address)
    except ValueError:
        raise wrong("not an address (tcp://HOST:PORT or tls://HOST:PORT)") from None
    if scheme not in PROTOCOLS:
        raise wrong(f"unknown protocol {scheme!r} (tcp:// or tls://)")
    try:
        host, port = parse_host_port(where)
    except ValueError:
        raise wrong("not an address (tcp://HOST:PORT or tls://HOST:PORT)") from None
    if not host:
        raise wrong("not an address (tcp://HOST:PORT or tls://HOST:PORT)")
    if not 0 < int(port) < 1 << 16:
        raise wrong(f"port {port} is out of range")
    return host, int(port)


def answers(address: str, host: str, port: int, timeout: float) -> None:
    """Whether anything listens there, found with one connection: Dask's
    client would try again and again until its timeout, on a refusal too."""
    import socket
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except TimeoutError:
        raise ClusterError(b"cannot reach the scheduler at " + address.encode()
                           + b": no answer within %g s" % timeout) from None
    except OSError as error:
        why = error.strerror or str(error)
        raise ClusterError(b"cannot reach the scheduler at " + address.encode() + b": "
                           + why.encode("utf-8", "backslashreplace")) from None


def wait_for_workers(client: Any, address: str, wanted: int, wait: float) -> None:
    try:
        client.wait_for_workers(wanted, timeout=wait)
    except TimeoutError:
        found = len(client.scheduler_info()["workers"])
        what = "no workers" if not found and wanted == 1 else f"{found} of {wanted} workers"
        raise ClusterError(f"the scheduler at {address} has {what} after {wait:g} s".encode(
            "utf-8", "backslashreplace")) from None


def check_workers(client: Any) -> None:
    """Every worker runs the package this command is (its Python files,
    its native modules), or the run stops before any work, naming one that
    does not and what it lacks."""
    import cloudpickle  # type: ignore[import-untyped]

    from pathtrie.cluster import identity
    # Sent as code: a worker without the package must still run it.
    cloudpickle.register_pickle_by_value(identity)
    here = identity.identity()
    try:
        there = client.run(identity.identity, on_error="return")
    except Exception as error:
        raise ClusterError(b"the cluster failed: " + describe(error)) from None
    for worker, found in sorted(there.items()):
        if isinstance(found, BaseException):
            raise ClusterError(b"the worker at " + worker.encode() + b" cannot run the "
                               b"package's check: " + describe(found))
        differs = identity.difference(here, found)
        if differs:
            raise ClusterError(b"the worker at " + worker.encode() + b" " + differs.encode(
                "utf-8", "backslashreplace"))
