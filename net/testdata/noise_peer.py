#!/usr/bin/python3
"""An independent Noise_XK_25519_ChaChaPoly_BLAKE2s peer over TCP, for interoperability tests.

noise_peer.py initiator PORT STATIC_PRIVATE_HEX RESPONDER_PUBLIC_HEX
noise_peer.py responder STATIC_PRIVATE_HEX     (listens on 127.0.0.1, prints "port N" first)

Frames are a 4-byte big-endian length and the message. After the handshake the peer sends one
65,519-byte message (byte i = i % 251), then answers every message with its bytes reversed until
an empty message arrives. It ends by printing "remote HEX" (the other side's static key).
"""
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XK import XKHandshakePattern
from dissononce.processing.impl import cipherstate as cs
from dissononce.processing.impl import handshakestate as hs
from dissononce.processing.impl import symmetricstate as ss

MAX_FRAME = 65535


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed the connection")
        out += chunk
    return out


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exact(sock, 4))
    if length > MAX_FRAME:
        raise ValueError("frame too large: %d" % length)
    return read_exact(sock, length)


def write_frame(sock, data):
    assert len(data) <= MAX_FRAME
    sock.sendall(struct.pack(">I", len(data)) + data)


def main():
    role = sys.argv[1]
    x = X25519DH()
    state = hs.HandshakeState(
        ss.SymmetricState(cs.CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    if role == "initiator":
        port, static_hex, remote_hex = int(sys.argv[2]), sys.argv[3], sys.argv[4]
        sock = socket.create_connection(("127.0.0.1", port))
        state.initialize(XKHandshakePattern(), True, b"",
                         s=x.generate_keypair(PrivateKey(bytes.fromhex(static_hex))),
                         rs=PublicKey(bytes.fromhex(remote_hex)))
        order = ["write", "read", "write"]
    else:
        static_hex = sys.argv[2]
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        print("port %d" % listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        listener.close()
        state.initialize(XKHandshakePattern(), False, b"",
                         s=x.generate_keypair(PrivateKey(bytes.fromhex(static_hex))))
        order = ["read", "write", "read"]
    sock.settimeout(20)

    result = None
    for step in order:
        if step == "write":
            buf = bytearray()
            result = state.write_message(b"", buf)
            write_frame(sock, bytes(buf))
        else:
            payload = bytearray()
            result = state.read_message(read_frame(sock), payload)
    if role == "initiator":
        send, recv = result
    else:
        recv, send = result
    remote = state.rs.data

    write_frame(sock, send.encrypt_with_ad(b"", bytes(i % 251 for i in range(65519))))
    while True:
        message = recv.decrypt_with_ad(b"", read_frame(sock))
        if not message:
            break
        write_frame(sock, send.encrypt_with_ad(b"", bytes(message[::-1])))
    sock.close()
    print("remote %s" % remote.hex(), flush=True)


if __name__ == "__main__":
    main()
