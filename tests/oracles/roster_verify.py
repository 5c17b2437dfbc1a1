"""Independent check of a signed roster document: rebuilds the signed bytes from the parsed
entries with Python's json module and verifies the Ed25519 signature with PyNaCl.

Usage: roster_verify.py FILE   (prints "verified" or "refused")
"""
import json
import sys

from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

doc = json.load(open(sys.argv[1], encoding="utf-8"))
canonical = json.dumps(doc["entries"], ensure_ascii=False, separators=(",", ":")).encode()
key = VerifyKey(bytes(doc["signer_signing_key"]))
assert doc["signer"] == bytes(doc["signer_signing_key"]).hex()
try:
    key.verify(canonical, bytes.fromhex(doc["signature"]))
    print("verified")
except BadSignatureError:
    print("refused")
