"""Ed25519 signing (RFC 8032) for the fake web service's test signals, through Debian's
python3-cryptography: a library of its own, independent of the page's."""
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def public_key(secret):
    """The 32-byte public key of a 32-byte secret key."""
    return Ed25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def sign(secret, message):
    """The 64-byte signature of a message (deterministic: the same inputs give the same bytes)."""
    return Ed25519PrivateKey.from_private_bytes(secret).sign(message)
