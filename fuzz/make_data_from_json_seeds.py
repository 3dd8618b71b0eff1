#!/usr/bin/env python3
"""Writes one seed file per payload of the IPC JSON fixtures into
tests/data/fuzz/data_from_json_fuzz/ (files named fixture-*). Kept crash reproducers in that
directory (any other name) are left alone. Run after changing the fixtures."""
import hashlib
import pathlib

root = pathlib.Path(__file__).resolve().parent.parent
fixtures = root / "tests" / "data" / "ipc"
out = root / "tests" / "data" / "fuzz" / "data_from_json_fuzz"
out.mkdir(parents=True, exist_ok=True)
for old in out.glob("fixture-*"):
    old.unlink()


def payload(value: str) -> bytes:
    if value.startswith("hex:"):
        return bytes.fromhex(value[4:].replace(" ", ""))
    return value.encode("utf-8")


seen = set()
for name in ("roundtrip.txt", "canonical.txt", "reject.txt"):
    for line in (fixtures / name).read_text(encoding="utf-8", errors="surrogateescape").split("\n"):
        if not line or line.startswith("#"):
            continue
        for prefix in ("in: ", "out: "):
            if line.startswith(prefix):
                line = line[len(prefix):]
        data = payload(line) if line.startswith("hex:") else line.encode("utf-8", "surrogateescape")
        digest = hashlib.sha1(data).hexdigest()[:16]
        if digest in seen:
            continue
        seen.add(digest)
        (out / f"fixture-{digest}").write_bytes(data)
print(f"{len(seen)} seeds in {out}")
