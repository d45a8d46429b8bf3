#!/usr/bin/env python3
"""The authentication proof of one side, computed apart from the engine.

proof.py <identity file> <session id hex> <local nonce hex> <peer nonce hex>
         <certificate digest hex>

Prints the public key, the 128-byte transcript and the Ed25519 signature
(deterministic, so it must equal the engine's byte for byte).
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HEADER = b"TRANSFER-IDENTITY-V1\n"
LABEL = b"tarnuvo-auth-v1\x00"


def main():
    path, session_id, local_nonce, peer_nonce, digest = sys.argv[1:6]
    data = open(path, "rb").read()
    assert data.startswith(HEADER)
    # The seed is the OCTET STRING inside the privateKey OCTET STRING
    # (RFC 8410); the document may also carry the public key.
    document = data[len(HEADER):]
    at = document.index(bytes.fromhex("04220420"))
    key = Ed25519PrivateKey.from_private_bytes(document[at + 4:at + 36])
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    transcript = LABEL + bytes.fromhex(session_id) + bytes.fromhex(local_nonce) + \
        bytes.fromhex(peer_nonce) + bytes.fromhex(digest)
    assert len(transcript) == 128
    print("public_key", public.hex())
    print("transcript", transcript.hex())
    print("signature", key.sign(transcript).hex())


if __name__ == "__main__":
    main()
