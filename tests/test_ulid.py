"""The stand-in ULID module: new() and the text form of what it gives."""

import time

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
