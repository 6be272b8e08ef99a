"""The settings of Dask's configuration that a run depends on, read and
checked before a cluster is started or reached: a wrong one is named in
the command's one line, where Dask would fail deep inside a worker's start
or a timer (a fraction "banana" is multiplied by the memory limit)."""

from pathtrie.cluster.failures import ClusterError, first_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

CONNECT_TIMEOUT = 10.0     # seconds, where Dask's configuration leaves its own default
WORKER_WAIT = "30s"        # for workers to join, unless pathtrie.worker-wait says otherwise
WORKER_MEMORY = "auto"     # a local worker's memory limit: LocalCluster's share of the machine's
MEMORY_FRACTIONS = [f"distributed.worker.memory.{name}"
                    for name in ("target", "spill", "pause", "terminate")]


def load_dask() -> None:
    """Dask's configuration read, as importing it does: a malformed file
    in its search path (DASK_CONFIG, ~/.config/dask) stops the run here."""
    try:
        import dask.config  # noqa: F401
    except ImportError:
        raise
    except Exception as error:
        raise ClusterError(b"cannot read Dask's configuration: " + first_line(error)) from None


def wrong(key: str, value: Any, why: str) -> ClusterError:
    return ClusterError(f"Dask's setting {key} is {value!r}: {why}".encode(
        "utf-8", "backslashreplace"))


def duration(key: str, default: Any) -> float:
    """A setting of seconds ("10s", "2 minutes", 5), which must be more than none."""
    import dask.config
    from dask.utils import parse_timedelta
    value = dask.config.get(key, default)
    # Dask's parser takes no sign: a negative one is still a duration.
    text = str(value).strip()
    try:
        seconds = float(parse_timedelta(text.removeprefix("-")))
    except (ValueError, TypeError, KeyError, AttributeError):
        raise wrong(key, value, "not a duration (such as 10s)") from None
    if text.startswith("-") or not seconds > 0:
        raise wrong(key, value, "not a positive duration") from None
    return seconds


def connect_timeout() -> float:
    """Dask's connect timeout where the user has set one, else ours."""
    import dask.config
    key = "distributed.comm.timeouts.connect"
    defaults: dict[str, Any] = {}
    for layer in dask.config.defaults:
        defaults = dask.config.merge(defaults, layer)
    if dask.config.get(key, None) == dask.config.get(key, None, config=defaults):
        return CONNECT_TIMEOUT
    return duration(key, None)


def worker_wait() -> float:
    return duration("pathtrie.worker-wait", WORKER_WAIT)


def check_memory_fractions() -> None:
    """The fractions of a worker's memory at which a local worker spills,
    pauses or is ended: each a number from 0 to 1, or false for never."""
    import dask.config
    for key in MEMORY_FRACTIONS:
        value = dask.config.get(key, False)
        if value is False:
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 1:
            raise wrong(key, value, "not a fraction of the worker's memory (0 to 1) nor false")


def worker_memory() -> int | str:
    """A local worker's memory limit (pathtrie.worker-memory): "auto",
    LocalCluster's own (the machine's memory shared among the workers), or
    a size such as 2GiB,
    which Dask's fractions above are fractions of; the nanny ends a worker
    that grows past its terminate fraction."""
    import dask.config
    from dask.utils import parse_bytes
    key = "pathtrie.worker-memory"
    value = dask.config.get(key, WORKER_MEMORY)
    if value == "auto":
        return "auto"
    try:
        size = parse_bytes(value)
    except (ValueError, TypeError, AttributeError):
        raise wrong(key, value, "not a size (such as 2GiB) nor auto") from None
    if isinstance(value, bool) or size <= 0:
        raise wrong(key, value, "not a positive size (such as 2GiB) nor auto")
    return int(size)
