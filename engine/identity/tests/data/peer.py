"""An independent Ed25519 peer for the identity tests, built on
python3-cryptography. Every command prints one line of lower-case hex or a
word; inputs are given as hex so that any byte can pass.

  keygen                          seed, public key and the PKCS#8 v1 document
  sign SEED MSG                   signature over MSG
  verify PUB MSG SIG              "ok" or "bad"
  auth-sign SEED SESSION LOCAL PEER DIGEST
                                  signature over the authentication transcript
  auth-verify PUB SESSION LOCAL PEER DIGEST SIG
                                  "ok" or "bad"
  link-sign SEED LABEL PAYLOAD    signature over LABEL, a zero byte and PAYLOAD
  link-verify KIND TEXT           checks a link text (scheme form or web form,
                                  given as plain text): "ok" or "bad"
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)

RAW = serialization.Encoding.Raw


def key_from_seed(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def verify(pub, msg, sig):
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return "ok"
    except InvalidSignature:
        return "bad"


def transcript(session, local, peer, digest):
    data = b"tarnuvo-auth-v1\x00" + session + local + peer + digest
    assert len(data) == 128
    return data


def main(argv):
    cmd = argv[1]
    if cmd == "keygen":
        key = Ed25519PrivateKey.generate()
        seed = key.private_bytes(RAW, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        pub = key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        der = key.private_bytes(serialization.Encoding.DER,
                                serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        print(seed.hex(), pub.hex(), der.hex())
    elif cmd == "sign":
        print(key_from_seed(argv[2]).sign(bytes.fromhex(argv[3])).hex())
    elif cmd == "verify":
        print(verify(bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), bytes.fromhex(argv[4])))
    elif cmd == "auth-sign":
        data = transcript(*(bytes.fromhex(a) for a in argv[3:7]))
        print(key_from_seed(argv[2]).sign(data).hex())
    elif cmd == "auth-verify":
        data = transcript(*(bytes.fromhex(a) for a in argv[3:7]))
        print(verify(bytes.fromhex(argv[2]), data, bytes.fromhex(argv[7])))
    elif cmd == "link-sign":
        label = argv[3].encode() + b"\x00"
        print(key_from_seed(argv[2]).sign(label + argv[4].encode()).hex())
    elif cmd == "link-verify":
        kind, text = argv[2], argv[3]
        scheme = "tarnuvo://" + kind + "/"
        if not text.startswith(scheme):
            text = scheme + text.split("#", 1)[1]
        payload, sig = text.rsplit("/", 1)
        fields = payload[len(scheme):].split("/")
        pub = bytes.fromhex(fields[3])
        label = ("tarnuvo-qr-" + kind + "-v1").encode() + b"\x00"
        print(verify(pub, label + payload.encode(), bytes.fromhex(sig)))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
