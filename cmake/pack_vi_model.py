"""Repacks the voice isolation model archive for embedding: the same tar, its bytes regrouped into
four planes (every first byte of each 4-byte group, then every second, ...) behind a magic line,
gzip-compressed. The graphs are float32 weights, which deflate hardly shrinks as they come; with
each byte of a float in a plane of its own, the exponent bytes compress well, and the archive is
0.6 MB smaller. The runtime (src/media/vi_runtime) restores the tar byte for byte.

usage: pack_vi_model.py <published .tar.gz> <output>
"""
import gzip
import os
import sys

MAGIC = b"ivra-vi-planes4\n"  # also in src/media/vi_runtime/src/lib.rs


def planes(data: bytes) -> bytes:
    n = len(data) // 4 * 4
    return b"".join(data[i:n:4] for i in range(4)) + data[n:]


def unplanes(data: bytes) -> bytes:
    q = len(data) // 4
    out = bytearray(len(data))
    for i in range(4):
        out[i : 4 * q : 4] = data[i * q : (i + 1) * q]
    out[4 * q :] = data[4 * q :]
    return bytes(out)


def main(source: str, dest: str) -> None:
    with gzip.open(source, "rb") as f:
        tar = f.read()
    body = MAGIC + planes(tar)
    packed = gzip.compress(body, compresslevel=9, mtime=0)
    # The runtime's inverse, checked here so that a packing fault stops the build.
    restored = gzip.decompress(packed)
    if not restored.startswith(MAGIC) or unplanes(restored[len(MAGIC) :]) != tar:
        sys.exit("pack_vi_model: the packed archive does not restore the published tar")
    tmp = f"{dest}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(packed)
    os.replace(tmp, dest)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
