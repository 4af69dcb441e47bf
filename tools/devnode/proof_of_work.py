# SPDX-License-Identifier: Apache-2.0
"""The node's own check of a proof of work, in plain Python.

It is written from the BLAKE3 paper, not from the miner's C++, so that the two can disagree:
a solution the miner finds is only accepted when this independent code reaches the same hash.

Every input the proof of work hashes (40 bytes, then 32) fits in one 64-byte block of one
chunk, so a single compression with the CHUNK_START | CHUNK_END | ROOT flags is the whole
BLAKE3 hash; longer inputs are refused rather than hashed wrongly.
"""

import struct

IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)

CHUNK_START = 1
CHUNK_END = 2
ROOT = 8
BLOCK_LEN = 64

POW_EXTRA_HASHES = 100

MSG_PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)


def _message_schedule():
    """Word indices of the message as each of the seven rounds reads them."""
    order = list(range(16))
    rounds = []
    for _ in range(7):
        rounds.append(tuple(order))
        order = [order[i] for i in MSG_PERMUTATION]
    return rounds


# Each round applies G to four columns, then four diagonals: (a, b, c, d) are state words,
# the two message words of G are the round's schedule at 2*k and 2*k+1.
_G_STATE = ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
            (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14))


def _build_compress():
    """Generates the compression function fully unrolled over local variables.

    A loop over tables of indices costs about four times as much in CPython, and the node
    verifies 101 compressions per submission; the generated text is the textbook G function
    written out 56 times, nothing more.
    """
    lines = [
        "def compress(cv, m, counter, block_len, flags):",
        "    v0, v1, v2, v3, v4, v5, v6, v7 = cv",
        "    v8, v9, v10, v11 = 0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A",
        "    v12 = counter & 0xFFFFFFFF",
        "    v13 = (counter >> 32) & 0xFFFFFFFF",
        "    v14 = block_len",
        "    v15 = flags",
        "    " + ", ".join(f"m{i}" for i in range(16)) + " = m",
    ]

    def rot(x, n):
        return f"(({x} >> {n}) | (({x} << {32 - n}) & 0xFFFFFFFF))"

    for schedule in _message_schedule():
        for k, (a, b, c, d) in enumerate(_G_STATE):
            mx, my = f"m{schedule[2 * k]}", f"m{schedule[2 * k + 1]}"
            a, b, c, d = f"v{a}", f"v{b}", f"v{c}", f"v{d}"
            lines += [
                f"    {a} = ({a} + {b} + {mx}) & 0xFFFFFFFF",
                f"    {d} = {d} ^ {a}; {d} = {rot(d, 16)}",
                f"    {c} = ({c} + {d}) & 0xFFFFFFFF",
                f"    {b} = {b} ^ {c}; {b} = {rot(b, 12)}",
                f"    {a} = ({a} + {b} + {my}) & 0xFFFFFFFF",
                f"    {d} = {d} ^ {a}; {d} = {rot(d, 8)}",
                f"    {c} = ({c} + {d}) & 0xFFFFFFFF",
                f"    {b} = {b} ^ {c}; {b} = {rot(b, 7)}",
            ]
    lines.append("    return (v0 ^ v8, v1 ^ v9, v2 ^ v10, v3 ^ v11, "
                 "v4 ^ v12, v5 ^ v13, v6 ^ v14, v7 ^ v15)")
    namespace = {}
    exec("\n".join(lines), namespace)  # noqa: S102 - text built above from constants only
    return namespace["compress"]


compress = _build_compress()

_WORDS = struct.Struct("<16I")
_OUT = struct.Struct("<8I")


def blake3(data: bytes) -> bytes:
    """BLAKE3 (unkeyed, 32-byte output) of an input of at most one block."""
    if len(data) > BLOCK_LEN:
        raise ValueError(f"single-block BLAKE3 takes at most {BLOCK_LEN} bytes, got {len(data)}")
    words = _WORDS.unpack(bytes(data).ljust(BLOCK_LEN, b"\0"))
    return _OUT.pack(*compress(IV, words, 0, len(data), CHUNK_START | CHUNK_END | ROOT))


def pow_hash(challenge: bytes, nonce: int) -> bytes:
    """H0 = BLAKE3(challenge || nonce as u64 little-endian), then 100 re-hashes of 32 bytes."""
    if len(challenge) != 32:
        raise ValueError(f"challenge must be 32 bytes, got {len(challenge)}")
    if not 0 <= nonce < 1 << 64:
        raise ValueError(f"nonce out of the unsigned 64-bit range: {nonce}")
    flags = CHUNK_START | CHUNK_END | ROOT
    unpack = _WORDS.unpack
    pad = b"\0" * 24
    h = compress(IV, unpack(challenge + struct.pack("<Q", nonce) + pad), 0, 40, flags)
    # A 32-byte chain value as message words is the eight output words followed by zeros.
    zeros = (0,) * 8
    for _ in range(POW_EXTRA_HASHES):
        h = compress(IV, h + zeros, 0, 32, flags)
    return _OUT.pack(*h)


def meets_target(hash_bytes: bytes, target: bytes) -> bool:
    """True when the hash, read as a big-endian 256-bit number, is strictly below the target."""
    return hash_bytes < target if len(hash_bytes) == len(target) == 32 else False


def target_for_difficulty(difficulty: int) -> bytes:
    """The target at which one nonce in `difficulty` solves on average: floor(2^256 / D)."""
    if difficulty < 1:
        raise ValueError("difficulty must be at least 1")
    return min((1 << 256) // difficulty, (1 << 256) - 1).to_bytes(32, "big")
