"""placeholder"""
class ClusterError(Exception):
    pass
def run_on_cluster(*args: object) -> None:
    raise ClusterError(b"not yet")
