"""A second machine for pairing tests, built on the Python SPAKE2 and NaCl implementations.

Usage:
  pair_peer.py connect HOST:PORT CODE NAME DECISION [SEALING_KEY]
  pair_peer.py listen IP CODE NAME DECISION [SEALING_KEY]

Makes a fresh identity (Ed25519 signing key, X25519 sealing key), then connects to HOST:PORT or
listens on IP (printing "listening PORT"), and runs one pairing over the connection: framed
SPAKE2 messages, the identity JSON under the code's confirmation key, the four-word phrase, and
the one-byte decision ("yes" or "no"). SEALING_KEY replaces the recipient text it announces.

Prints, one per line: "self FINGERPRINT SIGNING_HEX RECIPIENT", "phrase PHRASE" once known, and
at the end "ok FINGERPRINT SIGNING_HEX SEALING_KEY NAME" with what it learned of the peer, or
"fail REASON".
"""
import hashlib
import json
import os
import socket
import struct
import sys

from hkdf import Hkdf
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
from nacl.public import PrivateKey
from nacl.signing import SigningKey, VerifyKey
from spake2 import SPAKE2_Symmetric

WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                     "reference", "pgp-words")
BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def bech32_encode(hrp, data):
    bits, acc, groups = 0, 0, []
    for byte in data:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            groups.append((acc >> bits) & 31)
    if bits:
        groups.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = bech32_polymod(expanded + groups + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in groups + checksum)


def fingerprint(signing_key):
    return hashlib.sha256(signing_key).digest()[:8].hex()


def phrase(a, b):
    even = open(os.path.join(WORDS, "even.txt")).read().split()
    odd = open(os.path.join(WORDS, "odd.txt")).read().split()
    first, second = (a, b) if a <= b else (b, a)
    d = hashlib.sha256(first + second).digest()
    return "-".join([even[d[0]], odd[d[1]], even[d[2]], odd[d[3]]])


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed the connection")
        buf += chunk
    return buf


def send_frame(s, payload):
    s.sendall(struct.pack(">I", len(payload)) + payload)


def recv_frame(s):
    (length,) = struct.unpack(">I", recv_exact(s, 4))
    if length > 65535:
        raise ValueError("frame too long")
    return recv_exact(s, length)


def seal(key, plaintext):
    nonce = os.urandom(24)
    return nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, key)


def unseal(key, message):
    return crypto_aead_xchacha20poly1305_ietf_decrypt(message[24:], None, message[:24], key)


def say(line):
    print(line, flush=True)


def pair(s, code, name, accept, signing, recipient):
    own_key = bytes(signing.verify_key)
    session = SPAKE2_Symmetric(code.encode(), idSymmetric=b"yarvo-pairing")
    send_frame(s, session.start())
    shared = session.finish(recv_frame(s))
    key = Hkdf(b"", shared, hash=hashlib.sha256).expand(b"yarvo-pairing-confirmation-v1", 32)

    identity = {"signing_key": list(own_key), "sealing_key": recipient, "display_name": name}
    send_frame(s, seal(key, json.dumps(identity, separators=(",", ":")).encode()))
    peer = json.loads(unseal(key, recv_frame(s)))
    peer_key = bytes(peer["signing_key"])
    VerifyKey(peer_key)  # must be a valid key
    say("phrase " + phrase(own_key, peer_key))

    send_frame(s, seal(key, b"\x01" if accept else b"\x00"))
    answer = unseal(key, recv_frame(s))
    if not accept:
        return "fail declined locally"
    if answer[:1] != b"\x01":
        return "fail the peer declined"
    return "ok {} {} {} {}".format(fingerprint(peer_key), peer_key.hex(), peer["sealing_key"],
                                   peer["display_name"])


def main():
    role, where, code, name, decision = sys.argv[1:6]
    signing = SigningKey.generate()
    recipient = bech32_encode("age", bytes(PrivateKey.generate().public_key))
    if len(sys.argv) > 6:
        recipient = sys.argv[6]
    own_key = bytes(signing.verify_key)
    say("self {} {} {}".format(fingerprint(own_key), own_key.hex(), recipient))
    if role == "connect":
        host, port = where.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=60)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((where, 0))
        listener.listen(1)
        say("listening {}".format(listener.getsockname()[1]))
        listener.settimeout(60)
        s, _ = listener.accept()
        s.settimeout(60)
    try:
        say(pair(s, code, name, decision == "yes", signing, recipient))
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        say("fail {}: {}".format(type(e).__name__, e))
    finally:
        s.close()


main()
