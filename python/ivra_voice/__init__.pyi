"""IVRA Python module."""

from typing import Any, final

__version__: str

class PyIvraError(Exception): ...

IvraError = PyIvraError

@final
class IvraTokenGenerator:
    """IVRA token generator for creating authentication tokens.

    Warning: access keys are sensitive credentials. Never embed an access key in client code;
    generate tokens on a secure server only.
    """

    @staticmethod
    def from_access_key(access_key: str) -> IvraTokenGenerator:
        """Create a new token generator from an existing access key."""
    @staticmethod
    def generate() -> IvraTokenGenerator:
        """Create a new token generator with a freshly generated access key."""
    def sign(self, payload: str) -> str:
        """Sign a token payload and return the complete JWT."""
    @property
    def access_key(self) -> str:
        """Get the access key string."""
    @property
    def key_id(self) -> str:
        """Get the key ID."""
    @property
    def public_key(self) -> str:
        """Get the public key as a Base64-encoded string."""

@final
class IvraPipeline:
    """IVRA audio processing pipeline.

    Obtained from the ``pipeline`` property of an encoder or decoder; usable from any thread.
    """

    @property
    def effect_count(self) -> int:
        """Get the number of effects in the pipeline."""
    def move_effect(self, effect_id: int, new_index: int) -> None:
        """Move an effect to a new position in the pipeline."""
    def remove_effect(self, effect_id: int) -> None:
        """Remove an effect from the pipeline."""
    def get_effect_id(self, index: int) -> int:
        """Get the effect ID at a given index."""
    def get_effect_index(self, effect_id: int) -> int:
        """Get the index of an effect by its ID."""
    def get_effect_type(self, effect_id: int) -> IvraEffectType:
        """Get the type of an effect."""
    def dump(self) -> str:
        """Dump the pipeline configuration as a JSON string."""

@final
class IvraEffectType:
    """Type of an effect in the pipeline."""

    Vad: IvraEffectType
    Apm: IvraEffectType
    Vi: IvraEffectType
    Custom: IvraEffectType
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
