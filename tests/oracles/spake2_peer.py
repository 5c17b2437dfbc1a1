"""Pairing peer built on the Python SPAKE2 implementation, for interop tests.

Usage: spake2_peer.py CODE FD
Runs one exchange over the connected socket FD: sends its 33-byte message, reads the peer's,
derives the confirmation key, sends one length-prefixed channel message ("from-python"), reads
one from the peer and prints "ok <plaintext>" or "fail" on standard output.
"""
import hashlib
import os
import socket
import struct
import sys

from hkdf import Hkdf
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
from spake2 import SPAKE2_Symmetric


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed")
        buf += chunk
    return buf


def main():
    code, fd = sys.argv[1].encode(), int(sys.argv[2])
    s = socket.socket(fileno=fd)
    session = SPAKE2_Symmetric(code, idSymmetric=b"yarvo-pairing")
    s.sendall(session.start())
    shared = session.finish(recv_exact(s, 33))
    key = Hkdf(b"", shared, hash=hashlib.sha256).expand(b"yarvo-pairing-confirmation-v1", 32)
    nonce = os.urandom(24)
    sealed = nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(b"from-python", None, nonce, key)
    s.sendall(struct.pack(">I", len(sealed)) + sealed)
    (length,) = struct.unpack(">I", recv_exact(s, 4))
    message = recv_exact(s, length)
    try:
        plain = crypto_aead_xchacha20poly1305_ietf_decrypt(message[24:], None, message[:24], key)
        print("ok " + plain.decode())
    except Exception:
        print("fail")


main()
