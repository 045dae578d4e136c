"""The Big5 codec behind the carrier-text conversions of every module: found on first use, safely
when several threads make their first conversion at once, and given only data it may keep. Each case
runs in a fresh child interpreter (a first use, a changed codec registry); a hang or a crash shows
there instead of in the test run."""

import subprocess
import sys
import textwrap


def run_child(code):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         cwd="/", timeout=60)
    assert (res.returncode, res.stderr) == (0, ""), res.stderr[-2000:]
    return res.stdout


def test_first_conversions_on_many_threads_at_once():
    # The first conversion looks the codec up, which imports its module and so lets the interpreter
    # switch threads; the others wait for it without holding the GIL.
    assert run_child("""
        import os, sys, threading
        from Brevanto.Tessulk import CLASS_Tessulk
        from Brevanto.Quillast import CLASS_Quillast
        controller, mapper = CLASS_Tessulk(), CLASS_Quillast(None)
        sys.setswitchinterval(1e-6)
        start = threading.Barrier(8)
        results = []
        def convert(i):
            start.wait()
            obj = controller if i % 2 else mapper
            results.append(obj.CUF_str_utf8(obj.CUF_str_big5("中文")))
        threads = [threading.Thread(target=convert, args=(i,), daemon=True) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        print(sorted(results))
        sys.stdout.flush()
        os._exit(0)  # a thread still stuck would hold the exit up
    """) == str(["中文"] * 8) + "\n"


def test_a_decoder_registered_from_python_may_keep_its_argument():
    # A codec registered ahead of the built-in one: its decoder keeps what it is given, which
    # must stay valid after the conversion and the text are gone.
    assert run_child("""
        import codecs, encodings, gc, _codecs_tw
        builtin = _codecs_tw.getcodec("big5")
        kept = []
        def decode(data, errors="strict"):
            kept.append(data)
            return builtin.decode(data, errors)
        codecs.unregister(encodings.search_function)
        codecs.register(lambda name: codecs.CodecInfo(builtin.encode, decode, name="big5")
                        if name == "big5" else None)
        codecs.register(encodings.search_function)
        from Brevanto.Tessulk import CLASS_Tessulk
        carrier = "".join(["\\xa4\\xa4\\xa4\\xe5"] * 60)
        print(CLASS_Tessulk().CUF_str_utf8(carrier)[:4])
        del carrier
        gc.collect()
        reuse = ["".join(["\\xff"] * 240) for _ in range(2000)]
        print(bytes(kept[0]) == b"\\xa4\\xa4\\xa4\\xe5" * 60)
    """) == "中文中文\nTrue\n"
