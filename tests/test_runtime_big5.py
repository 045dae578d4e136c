"""The Big5 codec behind the carrier-text conversions of every module: found on first use, safely
when several threads make their first conversion at once, and given only data it may keep. Each case
runs in a fresh child interpreter (a first use, a changed codec registry); a hang or a crash shows
there instead of in the test run."""

import subprocess
import sys
import textwrap

import pytest


def run_child(code, *args):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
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


# A codec the host registers ahead of the built-in one, before the first conversion or after one (which
# empties the registry's cache: codecs.unregister): the conversions use it for every text, ASCII included,
# as the same conversions written in Python do; with the built-in one back, they use that again.
@pytest.mark.parametrize("first", [False, True], ids=["registered first", "registered after a conversion"])
def test_a_big5_codec_the_host_registers_converts_every_text(first):
    assert run_child("""
        import codecs, encodings, sys, _codecs_tw
        from Brevanto.Quillast import CLASS_Quillast
        from Brevanto.Tessulk import CLASS_Tessulk
        builtin = _codecs_tw.getcodec("big5")
        def encode(text, errors="strict"):
            return builtin.encode(text.upper(), errors)
        def decode(data, errors="strict"):
            return builtin.decode(bytes(data).upper(), errors)
        def search(name):
            return codecs.CodecInfo(encode, decode, name="big5") if name == "big5" else None
        def python(value):
            return str(value).encode("big5", "replace").decode("latin-1"), \\
                str(value).encode("latin-1").decode("big5", "ignore")
        def ours(obj, value):
            return obj.CUF_str_big5(value), obj.CUF_str_utf8(value)
        objs = [CLASS_Tessulk(), CLASS_Quillast(None)]
        if sys.argv[1] == "True":
            [ours(obj, "ab") for obj in objs]
        codecs.unregister(encodings.search_function)
        codecs.register(search)
        codecs.register(encodings.search_function)
        for value in ["ab", "a\\xa4"]:
            print([ours(obj, value) == python(value) != (value, value) for obj in objs])
        codecs.unregister(search)
        print([ours(obj, "ab") == python("ab") == ("ab", "ab") for obj in objs])
    """, str(first)) == "[True, True]\n" * 3
