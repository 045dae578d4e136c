"""Call overhead: 100,000 calls of a cheap controller method against the same method in Python."""

from common import brevanto
from timing import Benchmark, Contestant, same_result

CALLS = 100_000


class PlainController:
    """The end-of-walk test of the controller, written in Python."""

    def __init__(self):
        self.CVmi_qryRECCNT = 0

    def CUF_DB_Eof(self, Pobj_Query: object) -> bool:
        if Pobj_Query == None:  # noqa: E711 (an equality test, as the controller makes it)
            return True
        return self.CVmi_qryRECCNT < 0


def eof_calls(ctl) -> int:
    hits = 0
    for _ in range(CALLS):
        hits += ctl.CUF_DB_Eof(None)
    return hits


def benchmarks(stack):
    ours = brevanto("Tessulk").CLASS_Tessulk()
    plain = PlainController()
    return [Benchmark("100k calls CUF_DB_Eof(None)", check=same_result, max_runs=21,
                      ours=Contestant("CUF_DB_Eof", lambda: eof_calls(ours)),
                      others=[Contestant("Python method", lambda: eof_calls(plain))])]
