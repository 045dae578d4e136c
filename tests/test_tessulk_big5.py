"""Big5 carrier text: the write side and the read side, under both names each."""

import pytest

from Brevanto.Tessulk import CLASS_Tessulk

c = CLASS_Tessulk()
WRITE = [c.CUF_str_big5, c.CUF_big5]
READ = [c.CUF_str_utf8, c.CUF_utf8]


@pytest.mark.parametrize("write", WRITE)
@pytest.mark.parametrize("value, carrier", [
    (None, ""),
    ("plain ASCII 'text' %s", "plain ASCII 'text' %s"),
    ("中文", "中文".encode("big5").decode("latin-1")),
    ("許功蓋", "許功蓋".encode("big5").decode("latin-1")),  # trail bytes 0x5C: a backslash in carrier form
    ("a😀b", "a?b"),  # not in Big5
    (5, "5"),
    (b"\xa4\xa4", "b'\\xa4\\xa4'"),  # bytes go through str(), not decoded
])
def test_write_side(write, value, carrier, capsys):
    assert write(value) == carrier
    assert capsys.readouterr().out == ""


def test_write_side_shape():
    carrier = c.CUF_str_big5("中文")
    assert len(carrier) == 4 and all(ord(ch) < 256 for ch in carrier)
    assert "\\" in c.CUF_str_big5("許")


@pytest.mark.parametrize("read", READ)
@pytest.mark.parametrize("value, real", [
    (None, ""),
    ("plain ASCII", "plain ASCII"),
    ("中文".encode("big5").decode("latin-1"), "中文"),
    ("中文".encode("big5").decode("latin-1")[:-1], "中"),  # a lone lead byte at the end is dropped
    (12.5, "12.5"),
])
def test_read_side(read, value, real, capsys):
    assert read(value) == real
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("read", READ)
def test_read_side_of_real_text_warns_and_returns_it(read, capsys):
    assert read("中文") == "中文"
    assert capsys.readouterr().out == ("[WARN] decode failed: 'latin-1' codec can't encode characters in "
                                       "position 0-1: ordinal not in range(256)\n")


class BadStr:
    """str() fails the first time, works the second."""

    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        if self.calls == 1:
            raise ValueError("first str fails")
        return "second"


@pytest.mark.parametrize("convert, line", [
    (c.CUF_str_big5, "[WARN] CUF_str_big5 failed: first str fails"),
    (c.CUF_big5, "[WARN] CUF_str_big5 failed: first str fails"),
    (c.CUF_str_utf8, "[WARN] decode failed: first str fails"),
    (c.CUF_utf8, "[WARN] decode failed: first str fails"),
])
def test_failing_str_prints_and_falls_back_to_str_again(convert, line, capsys):
    assert convert(BadStr()) == "second"
    assert capsys.readouterr().out == line + "\n"


class AlwaysBadStr:
    def __str__(self):
        raise ValueError("no text")


def test_second_failure_propagates_with_the_first_as_context(capsys):
    with pytest.raises(ValueError) as err:
        c.CUF_str_big5(AlwaysBadStr())
    assert capsys.readouterr().out == "[WARN] CUF_str_big5 failed: no text\n"
    assert isinstance(err.value.__context__, ValueError)


def test_keyboard_interrupt_is_not_caught(capsys):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        c.CUF_str_utf8(Interrupting())
    assert capsys.readouterr().out == ""


def test_round_trip_of_big5_text():
    text = "繁體中文：許功蓋，ASCII too"
    assert c.CUF_utf8(c.CUF_big5(text)) == text
