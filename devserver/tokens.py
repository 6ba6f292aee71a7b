"""Room tokens for tests, signed with PyJWT (EdDSA over Ed25519), independently of the module.

The voice server reads the claims without checking the signature; the tokens are nevertheless
well formed, so the same helper serves a gateway that verifies them.
"""

from __future__ import annotations

from typing import Any

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

_default_key: Ed25519PrivateKey | None = None


def _key() -> Ed25519PrivateKey:
    global _default_key
    if _default_key is None:
        _default_key = Ed25519PrivateKey.generate()
    return _default_key


def room_token(
    address: str | None,
    *,
    room_id: str | list[str] = "room",
    user_id: str = "user",
    customer: str | None = "customer",
    audience: str | list[str] | None = "sfu",
    key: Ed25519PrivateKey | None = None,
    kid: str | None = None,
    **claims: Any,
) -> str:
    """A signed room token. With the defaults it is a voice-server token: audience "sfu", a "cid",
    and "adr" set to `address` (e.g. `VoiceServer.address`, "localhost:PORT"), so a client
    connects straight to that server. Pass `audience=["gateway"]` and `address=None` for a token
    that only a gateway accepts. Extra keyword arguments become further claims (e.g. exp=...)."""
    payload: dict[str, Any] = {"uid": user_id, "rid": room_id}
    if customer is not None:
        payload["cid"] = customer
    if address is not None:
        payload["adr"] = address
    if audience is not None:
        payload["aud"] = audience
    payload.update(claims)
    headers = {"kid": kid} if kid is not None else None
    # PyJWT would check "aud" on decode only; on encode it writes the claims as given.
    return jwt.encode(payload, key or _key(), algorithm="EdDSA", headers=headers)
