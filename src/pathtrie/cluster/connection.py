"""Getting a cluster: one of our own, or the one at a scheduler's address,
with the package's code on every worker."""

import os

from pathtrie.cluster.failures import ClusterError, fail

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any

CONNECT_TIMEOUT = "20s"


# No dashboard, and the scheduler's own web server on a port of its own:
# by default it asks for the dashboard's, and warns when another has it.
QUIET = {"dashboard_address": None,
         "scheduler_kwargs": {"dashboard": False, "dashboard_address": "127.0.0.1:0"}}


def connect(args: argparse.Namespace) -> tuple[Any, Any, int]:
    """A client, the cluster it started (None for one given), and how many
    workers take part."""
    import logging
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise ClusterError(b'--workers needs dask[distributed] (pip install "pathtrie[cluster]"): '
                           + str(error).encode("utf-8", "backslashreplace")) from None
    try:
        if args.scheduler:
            client = Client(args.scheduler,  # type: ignore[no-untyped-call]
                            timeout=CONNECT_TIMEOUT)
            workers = args.workers or len(client.scheduler_info()["workers"])
            return client, None, max(1, workers)
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=args.workers, threads_per_worker=1, processes=True,
            silence_logs=logging.CRITICAL, **QUIET)
        return Client(cluster), cluster, args.workers  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as error:
        where = args.scheduler or "a local cluster"
        raise ClusterError(b"cannot reach the scheduler at " + where.encode() + b": "
                           + str(error).encode("utf-8", "backslashreplace")) from None


def ship_modules(client: Any) -> None:
    """The workers import the package as the command does: a cluster
    elsewhere then needs only _pathtrie installed."""
    import importlib
    import tempfile
    try:
        with tempfile.TemporaryDirectory() as folder:
            client.upload_file(package_zip(folder))
        # A worker that cannot import it (no _pathtrie) fails here, by
        # name, rather than on each task's arrival, which Dask only logs.
        client.run(importlib.import_module, "pathtrie.cluster.job")
    except Exception as error:
        fail(error)


def package_zip(folder: str) -> str:
    """The package's Python files in a zip in folder: Dask puts a zip it is
    sent on the workers' import path, where a package is found whole."""
    import pathlib
    import zipfile

    import pathtrie
    top = pathlib.Path(pathtrie.__file__).parent
    path = os.path.join(folder, "pathtrie.zip")
    with zipfile.ZipFile(path, "w") as archive:
        for source in sorted(top.rglob("*.py")):
            archive.write(source, "pathtrie/" + source.relative_to(top).as_posix())
    return path


def all_here(client: Any) -> bool:
    """Whether every worker of the cluster runs on this machine."""
    import ipaddress
    from urllib.parse import urlsplit
    hosts = {urlsplit(address).hostname for address in client.scheduler_info()["workers"]}
    try:
        return bool(hosts) and all(host is not None and ipaddress.ip_address(host).is_loopback
                                   for host in hosts)
    except ValueError:
        return False
