"""Big5 carrier conversions of a 1 MB text, both ways, against the codec calls they stand for."""

from common import brevanto
from timing import Benchmark, Contestant, same_result

SIZE = 1_000_000  # bytes of Big5


def sample_text(size: int = SIZE) -> str:
    """Chinese of the common Big5 range mixed with ASCII, about `size` bytes once in Big5."""
    pairs = bytes(b for lead in range(0xA4, 0xC6) for trail in range(0x40, 0x7F) for b in (lead, trail))
    chinese = pairs.decode("big5", "ignore")
    pieces, n, i = [], 0, 0
    while n < size:
        word = chinese[i % len(chinese):i % len(chinese) + 12]
        piece = "%s line %d, 溫度 %.1f\n" % (word, i, i * 0.5)
        pieces.append(piece)
        n += len(piece.encode("big5"))
        i += 37
    return "".join(pieces)


def benchmarks(stack):
    ctl = brevanto("Tessulk").CLASS_Tessulk()
    text = sample_text()
    carrier = text.encode("big5", "replace").decode("latin-1")
    return [
        Benchmark("Big5 write side, 1 MB", check=same_result, max_runs=21,
                  ours=Contestant("CUF_str_big5", lambda: ctl.CUF_str_big5(text)),
                  others=[Contestant("codec calls",
                                     lambda: text.encode("big5", "replace").decode("latin-1"))]),
        Benchmark("Big5 read side, 1 MB", check=same_result, max_runs=21,
                  ours=Contestant("CUF_utf8", lambda: ctl.CUF_utf8(carrier)),
                  others=[Contestant("codec calls",
                                     lambda: carrier.encode("latin-1").decode("big5", "ignore"))]),
    ]
