"""Getting a cluster: one of our own, or the one at a scheduler's address,
with its workers waited for and checked to run the same package."""

import contextlib

from pathtrie.cluster.failures import ClusterError, describe

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterator
    from typing import Any

# No dashboard, and the scheduler's own web server on a port of its own:
# by default it asks for the dashboard's, and warns when another has it.
QUIET = {"dashboard_address": None,
         "scheduler_kwargs": {"dashboard": False, "dashboard_address": "127.0.0.1:0"}}

CONNECT_TIMEOUT = 10.0     # seconds, where Dask's configuration leaves its own default
WORKER_CLOSE = 0.05       # seconds a local worker is given to end before it is killed
WORKER_WAIT = "30s"        # for workers to join, unless pathtrie.worker-wait says otherwise
PROTOCOLS = ("tcp", "tls")


def connect(args: argparse.Namespace) -> tuple[Any, Any, int]:
    """A client, the cluster it started (None for one given), and how many
    workers take part."""
    import logging
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise ClusterError(b'--workers needs dask[distributed] (pip install "pathtrie[cluster]"): '
                           + str(error).encode("utf-8", "backslashreplace")) from None
    if args.scheduler is None:
        try:
            cluster = LocalCluster(  # type: ignore[no-untyped-call]
                n_workers=args.workers, threads_per_worker=1, processes=True,
                silence_logs=logging.CRITICAL, **QUIET)
        except (OSError, TimeoutError) as error:
            raise ClusterError(b"cannot start a local cluster: " + describe(error)) from None
        return Client(cluster), cluster, args.workers  # type: ignore[no-untyped-call]
    address = args.scheduler
    timeout = connect_timeout()
    host, port = location(address)
    answers(address, host, port, timeout)
    # The client's logs would otherwise speak of every retry and closed comm.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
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
                           + describe(error)) from None
    try:
        wanted = args.workers or 1
        wait_for_workers(client, address, wanted)
        return client, None, args.workers or len(client.scheduler_info()["workers"])
    except BaseException:
        client.close()  # type: ignore[no-untyped-call]
        raise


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


def connect_timeout() -> float:
    """Dask's connect timeout where the user has set one, else ours."""
    import dask.config
    from dask.utils import parse_timedelta
    key = "distributed.comm.timeouts.connect"
    value = dask.config.get(key, None)
    defaults: dict[str, Any] = {}
    for layer in dask.config.defaults:
        defaults = dask.config.merge(defaults, layer)
    if value is None or value == dask.config.get(key, None, config=defaults):
        return CONNECT_TIMEOUT
    return float(parse_timedelta(value))


def wait_for_workers(client: Any, address: str, wanted: int) -> None:
    import dask.config
    from dask.utils import parse_timedelta
    wait = float(parse_timedelta(dask.config.get("pathtrie.worker-wait", WORKER_WAIT)))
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
