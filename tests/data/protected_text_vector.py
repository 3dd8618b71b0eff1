#!/usr/bin/env python3
"""Known-answer vectors for the protected text form, computed apart from the C++ code.

Pure standard library: XSalsa20 and Poly1305 written out here, the box laid out as tag
then ciphertext, nonce all zero, key = the key source's first 32 bytes padded with zeros,
then "00" + standard base64. Run it to print the vectors that protected_text_test uses.
"""
import base64
import struct

MASK = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & MASK) | (v >> (32 - c))


def rounds(x):
    x = list(x)
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (5, 9, 13, 1), (10, 14, 2, 6), (15, 3, 7, 11),
                           (0, 1, 2, 3), (5, 6, 7, 4), (10, 11, 8, 9), (15, 12, 13, 14)):
            x[b] ^= rotl((x[a] + x[d]) & MASK, 7)
            x[c] ^= rotl((x[b] + x[a]) & MASK, 9)
            x[d] ^= rotl((x[c] + x[b]) & MASK, 13)
            x[a] ^= rotl((x[d] + x[c]) & MASK, 18)
    return x


SIGMA = struct.unpack("<4I", b"expand 32-byte k")


def state(key, n16):
    k = struct.unpack("<8I", key)
    n = struct.unpack("<4I", n16)
    return [SIGMA[0], k[0], k[1], k[2], k[3], SIGMA[1], n[0], n[1],
            n[2], n[3], SIGMA[2], k[4], k[5], k[6], k[7], SIGMA[3]]


def hsalsa20(key, nonce16):
    x = rounds(state(key, nonce16))
    return struct.pack("<8I", *(x[i] for i in (0, 5, 10, 15, 6, 7, 8, 9)))


def salsa20_stream(key, nonce8, length):
    out = b""
    counter = 0
    while len(out) < length:
        s = state(key, nonce8 + struct.pack("<Q", counter))
        x = rounds(s)
        out += struct.pack("<16I", *((x[i] + s[i]) & MASK for i in range(16)))
        counter += 1
    return out[:length]


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        acc = (acc + int.from_bytes(msg[i:i + 16] + b"\x01", "little")) * r % p
    return ((acc + s) % (1 << 128)).to_bytes(16, "little")


def secretbox(plain, key, nonce):
    subkey = hsalsa20(key, nonce[:16])
    stream = salsa20_stream(subkey, nonce[16:], 32 + len(plain))
    cipher = bytes(a ^ b for a, b in zip(plain, stream[32:]))
    return poly1305(stream[:32], cipher) + cipher


def protect(plain, key_source):
    key = (key_source + bytes(32))[:32]
    return "00" + base64.b64encode(secretbox(plain, key, bytes(24))).decode()


if __name__ == "__main__":
    uuid = b"0f3a9c52d1e84b7a96c2e5d0a1b4c7e9"  # a machine-id sized key source (32 bytes)
    print("uuid pin  :", protect(b"123456", uuid))
    print("short src :", protect(b"correct horse", b"abc"))
    print("public key:", protect("pässwörd".encode(), bytes(range(32))))
