"""The stand-in ULID module: new() and the text form of what it gives."""

import os
import time

import pytest

import ulid

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def decode(text):
    value = 0
    for ch in text:
        value = value * 32 + CROCKFORD.index(ch)
    return value


def test_text_form():
    before = int(time.time() * 1000)
    texts = [ulid.new().str for _ in range(500)]
    after = int(time.time() * 1000)
    assert all(len(t) == 26 and set(t) <= set(CROCKFORD) for t in texts)
    assert all(t[0] in "01234567" for t in texts)  # 128 bits: the first digit holds 3
    assert all(before <= decode(t[:10]) <= after for t in texts)
    assert len({t[10:] for t in texts}) == len(texts)  # 80 fresh random bits each


def test_random_part_uses_the_whole_alphabet():
    seen = set("".join(ulid.new().str[10:] for _ in range(200)))
    assert seen == set(CROCKFORD)


def test_object():
    u = ulid.new()
    assert str(u) == u.str and isinstance(u.str, str)
    assert u.str in repr(u)


@pytest.mark.parametrize("random", [bytes(10), b"\xff" * 10, bytes(range(1, 11)),
                                    bytes.fromhex("80000000000000000001")])
def test_random_bits_are_os_urandoms(monkeypatch, random):
    # The random part is what the interpreter's portable source gives, looked up when called, and
    # lands in the low 80 bits unchanged.
    asked = []

    def urandom(n):
        asked.append(n)
        return random

    monkeypatch.setattr(os, "urandom", urandom)
    before = int(time.time() * 1000)
    value = decode(ulid.new().str)
    after = int(time.time() * 1000)
    assert asked == [10]
    assert value % 2 ** 80 == int.from_bytes(random, "big")
    assert before <= value >> 80 <= after


def _fails(n):
    raise OSError("no randomness")


@pytest.mark.parametrize("urandom, error", [
    (lambda n: b"short", TypeError),
    (lambda n: bytearray(n), TypeError),
    (lambda n: None, TypeError),
    (_fails, OSError),
])
def test_a_replaced_urandom_that_gives_no_ten_bytes_raises(monkeypatch, urandom, error):
    monkeypatch.setattr(os, "urandom", urandom)
    with pytest.raises(error):
        ulid.new()
