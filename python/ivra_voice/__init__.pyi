"""IVRA Python module.

A complete client for the IVRA voice-chat service:

- room connections and networking: join rooms through a gateway, exchange RPCs and voice
  datagrams with the other peers over QUIC, HTTP/3 and WebTransport, and open sockets to single
  peers (`IvraConnectionPool`, `IvraRoom`, `IvraSocket`);
- audio encoding and decoding with the Opus codec (`IvraEncoder`, `IvraDecoder`);
- the audio processing pipeline with VAD, APM, VI and custom effects (`IvraPipeline`);
- end-to-end encryption with a room password (`IvraCipher`);
- token generation for authentication (`IvraTokenGenerator`).

Everything that waits on the network is an awaitable or an async iterator for asyncio; audio
work runs synchronously on the caller's thread. Every failure the module reports itself is an
`IvraError` whose only argument is the message.

## Joining a room

A pool runs the network for its rooms; `join_room` returns at once, and `joined()` waits for the
server's welcome. RPC events arrive as dicts whose only key is the event name:

```python
import ivra_voice

async def main(gateway: str, token: str) -> None:
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(gateway, token)
        own_peer_id, room_id, customer = await room.joined()
        print(f"joined room {room_id} of {customer} as peer {own_peer_id}")
        async for rpc in room.rpcs():          # dicts such as {"PeerJoined": {...}}; None once the room is gone
            print(rpc)
```

## Voice

Voice arrives as datagrams; one decoder per peer turns them into audio. `pop_into` writes straight
into a float32 buffer (a numpy array here), without a Python object per sample:

```python
import numpy as np
import ivra_voice

async def play(room: ivra_voice.IvraRoom) -> None:
    config = ivra_voice.IvraAudioDecoderConfig(sample_rate=48000, stereo=False)
    decoders: dict[int, ivra_voice.IvraDecoder] = {}
    block = np.zeros(960, dtype=np.float32)        # 20 ms at 48 kHz
    async for datagram in room.datagrams():        # None once the room is gone
        if datagram is None:
            break
        decoder = decoders.setdefault(datagram.peer_id, ivra_voice.IvraDecoder(config))
        decoder.push(datagram.data)
        written, is_silent = decoder.pop_into(block)   # block now holds the next 20 ms
        print(datagram.peer_id, written, "silence" if is_silent else "voice")
```

Sending is the other way round: push captured samples into an `IvraEncoder`, and send every
datagram that `pop` returns with `IvraRoom.send_datagram`.

## Sockets

Peers of a room exchange their own data over sockets: reliable ones (ordered, one QUIC stream per
direction, messages up to 10 MiB) or unreliable ones (one datagram per message). The other peer
sees a socket when its first message arrives, and can answer on it:

```python
import ivra_voice

async def ping(room: ivra_voice.IvraRoom, peer_id: int) -> None:
    socket = room.create_socket(peer_id, kind=ivra_voice.IvraSocketType.Reliable)
    socket.send(b"ping")

async def answer(room: ivra_voice.IvraRoom) -> None:
    async for message in room.sockets():           # None once the room is gone
        if message is None:
            break
        message.socket.send(b"pong: " + message.data)
```

## End-to-end encryption

With a password, everything the room sends (voice, messages, user data) is sealed end to end;
peers that use the same password open it, and the server forwards ciphertext. A peer's key travels
with its user data: in "PeerJoined" and again in "PeerChanged" whenever it changes:

```python
import ivra_voice

async def join_encrypted(pool: ivra_voice.IvraConnectionPool, gateway: str, token: str) -> None:
    cipher = ivra_voice.IvraCipher("correct horse battery staple")
    room = pool.join_room(gateway, token, cipher=cipher)
    await room.joined()
    async for rpc in room.rpcs():                  # None once the room is gone
        if rpc is None:
            break
        peer = rpc.get("PeerJoined") or rpc.get("PeerChanged")
        if peer is not None:
            # Encrypted, PasswordMismatch, Unencrypted or Unknown
            print(peer["peer_id"], cipher.peer_status(peer["peer_id"]))
```

## Tokens

Tokens are signed on a server:

```python
import ivra_voice

# On a server only: access keys are credentials.
generator = ivra_voice.IvraTokenGenerator.generate()
token = generator.sign('{"uid": "alice", "rid": "lobby", "aud": "gateway"}')
```
"""

from __future__ import annotations

import sys
from typing import Any, Awaitable, ClassVar, Literal, Protocol, TypeAlias, final
from collections.abc import Sequence

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing_extensions import Buffer as _BufferProtocol

    class _ArrayInterface(Protocol):
        # numpy arrays export the buffer protocol, but numpy's stubs declare __buffer__ only from
        # Python 3.12 on; before that an array is recognised by its array interface.
        @property
        def __array_interface__(self) -> dict[str, Any]: ...

    _Buffer: TypeAlias = _BufferProtocol | _ArrayInterface

class _Pybind11Type(type):
    """The metaclass of every class of the module (pybind11's)."""

__version__: str

class IvraError(Exception):
    """The module's one exception type; its only argument is the message.

    Its class is named `PyIvraError`; catch it as `ivra_voice.IvraError`."""

@final
class IvraConnectionPool(metaclass=_Pybind11Type):
    """IVRA connection pool for managing room connections."""

    def __init__(self) -> None: ...
    def join_room(
        self,
        gateway: str,
        token: str | None = None,
        room_name: str | None = None,
        user_data: Any = None,
        parameters: dict[str, Any] | None = None,
        channel_masks: dict[int, int] | None = None,
        cipher: IvraCipher | None = None,
        authorization: Any = None,
    ) -> IvraRoom: ...
    def shutdown(self) -> None: ...
    def __aenter__(self) -> Awaitable[IvraConnectionPool]: ...
    def __aexit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> Awaitable[Literal[False]]: ...

@final
class IvraRoom(metaclass=_Pybind11Type):
    """IVRA room for voice chat communication."""

    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str | None: ...
    @property
    def customer(self) -> str | None: ...
    @property
    def own_peer_id(self) -> int | None: ...
    @property
    def stats(self) -> IvraConnectionStats | None: ...
    def joined(self) -> Awaitable[tuple[int, str, str]]: ...
    def rpcs(self) -> IvraRpcStream: ...
    def datagrams(self) -> IvraDatagramStream: ...
    def sockets(self) -> IvraSocketStream:
        """Get an async iterator for incoming socket messages, from sockets opened on either side."""
    def create_socket(
        self, remote_peer_id: int, kind: IvraSocketType = IvraSocketType.Reliable, priority: int = 0, label: int = 0
    ) -> IvraSocket:
        """Open a socket to a peer for arbitrary data.

        Sockets live on the room's connection; after a reconnect they are closed and have to be
        created again. The remote peer sees the socket once the first message arrives, as an
        `IvraSocketMessage` on its `sockets()` stream.

        Args:
            remote_peer_id: The peer to talk to
            kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)
            priority: Scheduling priority relative to other sockets (default: 0)
            label: Application-defined tag visible to the remote peer (default: 0)
        """
    def send_rpc(self, rpc: Any) -> None:
        """Send an RPC command to the room; ValueError when the call does not fit the room's schema."""
    def send_datagram(self, data: bytes) -> None: ...
    def set_channel_masks(self, masks: dict[int, int], reset: bool = True) -> None: ...
    def close(self) -> None: ...
    def dump(self) -> dict[str, Any]: ...
    def __enter__(self) -> None: ...
    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None: ...

@final
class IvraConnectionStats(metaclass=_Pybind11Type):
    """Statistics for the underlying connection of a room."""

    @property
    def udp_tx_datagrams(self) -> int: ...
    @property
    def udp_tx_bytes(self) -> int: ...
    @property
    def udp_tx_loss(self) -> float: ...
    @property
    def udp_rx_datagrams(self) -> int: ...
    @property
    def udp_rx_bytes(self) -> int: ...
    @property
    def cwnd(self) -> int: ...
    @property
    def congestion_events(self) -> int: ...
    @property
    def rtt(self) -> float: ...

@final
class IvraDatagram(metaclass=_Pybind11Type):
    """A voice datagram received from a peer."""

    @property
    def room_ref(self) -> int: ...
    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def channel_mask(self) -> int: ...
    @property
    def data(self) -> bytes: ...

@final
class IvraDatagramStream(metaclass=_Pybind11Type):
    """Async iterator over incoming datagrams."""

    def __aiter__(self) -> IvraDatagramStream: ...
    def __anext__(self) -> Awaitable[IvraDatagram | None]: ...

@final
class IvraRpcStream(metaclass=_Pybind11Type):
    """Async iterator over incoming RPCs, each a dict with the event name as its only key."""

    def __aiter__(self) -> IvraRpcStream: ...
    def __anext__(self) -> Awaitable[dict[str, Any] | None]: ...

@final
class IvraSocket(metaclass=_Pybind11Type):
    """A socket to one remote peer.

    Sockets are bound to the connection they were opened on. After a reconnect, sending fails and
    a new socket has to be created."""

    def send(self, data: bytes) -> None:
        """Send a message to the remote peer.

        An unreliable message may be dropped without an error, like one lost on the way: while the
        room is still connecting, or when the connection's outbox is full. ``info.dropped_messages``
        counts them.

        Raises:
            IvraError: If the message is too large for the socket or the socket is closed"""
    def close(self) -> None:
        """Shut down the sending side. Queued messages still go out, and the remote peer can keep
        sending."""
    @property
    def id(self) -> int:
        """Identifier of the socket, stable for its lifetime."""
    @property
    def remote_peer_id(self) -> int:
        """The peer on the other end."""
    @property
    def info(self) -> IvraSocketInfo:
        """Current state of the socket."""

@final
class IvraSocketInfo(metaclass=_Pybind11Type):
    """Snapshot of a socket's state."""

    @property
    def kind(self) -> IvraSocketType:
        """Delivery guarantee"""
    @property
    def is_inbound(self) -> bool:
        """Whether the remote peer opened this socket"""
    @property
    def remote_peer_id(self) -> int:
        """The peer on the other end"""
    @property
    def priority(self) -> int:
        """Priority the socket was opened with"""
    @property
    def label(self) -> int:
        """Application-defined label the socket was opened with"""
    @property
    def unsent_bytes(self) -> int:
        """Bytes queued but not yet transmitted"""
    @property
    def dropped_messages(self) -> int:
        """Unreliable messages that send accepted but that never left: the room was still connecting,
        or the connection's outbox was full. Always 0 for reliable sockets"""

@final
class IvraSocketMessage(metaclass=_Pybind11Type):
    """A message received on a socket.

    The first message on a socket the remote peer opened is also how that socket shows up."""

    @property
    def socket(self) -> IvraSocket:
        """The socket the message arrived on"""
    @property
    def data(self) -> bytes:
        """The message payload."""

@final
class IvraSocketStream(metaclass=_Pybind11Type):
    """Async iterator over incoming socket messages."""

    def __aiter__(self) -> IvraSocketStream: ...
    def __anext__(self) -> Awaitable[IvraSocketMessage | None]: ...

@final
class IvraSocketType(metaclass=_Pybind11Type):
    """Delivery guarantee of a socket."""

    Reliable: IvraSocketType
    """Ordered and retransmitted, carried over a QUIC stream"""
    Unreliable: IvraSocketType
    """Fire and forget, carried in datagrams"""
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

@final
class IvraTokenGenerator(metaclass=_Pybind11Type):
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
class IvraCipher(metaclass=_Pybind11Type):
    """End-to-end encryption cipher for IVRA rooms.

    Password-based end-to-end encryption for voice datagrams, messages and peer user data. All
    peers must use the same password to communicate securely. A cipher instance serves one room:
    pass it to ``join_room()``; attaching it to a second room raises an error.
    """

    def __init__(self, password: str | _Buffer | None = None) -> None: ...
    def set_password(self, password: str | _Buffer | None) -> None:
        """Change the encryption password."""
    def peer_status(self, peer_id: int) -> IvraCryptoPeerStatus:
        """Get the encryption status of a peer."""

@final
class IvraCryptoPeerStatus(metaclass=_Pybind11Type):
    """Encryption status of a peer in an encrypted room.

    Tells whether communication with a specific peer is secure.
    """

    PasswordMismatch: IvraCryptoPeerStatus
    """Peer is using a different password"""
    Unknown: IvraCryptoPeerStatus
    """Encryption status not yet determined"""
    Unencrypted: IvraCryptoPeerStatus
    """Peer is not using encryption"""
    Encrypted: IvraCryptoPeerStatus
    """Peer is using the same password (secure)"""
    __members__: ClassVar[dict[str, IvraCryptoPeerStatus]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IvraPipeline(metaclass=_Pybind11Type):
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
    def insert_vad(self, index: int, config: IvraVadConfig) -> int:
        """Insert a VAD effect at the specified index.

        Returns:
            The effect ID for the inserted effect
        """
    def set_vad_config(self, effect_id: int, config: IvraVadConfig) -> None:
        """Replace the configuration of a VAD effect."""
    def insert_apm(self, index: int, playback_sample_rate: int, playback_stereo: bool, config: IvraApmConfig) -> int:
        """Insert an APM effect at the specified index.

        Returns:
            The effect ID for the inserted effect
        """
    def set_apm_config(self, effect_id: int, config: IvraApmConfig) -> None:
        """Replace the configuration of an APM effect."""
    def update_apm_playback(self, effect_id: int, samples: Sequence[float] | _Buffer, delay_ms: int) -> None:
        """Feed playback audio into an APM effect for echo cancellation.

        Call this with the audio that is being played back on the local device, so the echo
        canceller knows what to subtract from the captured signal.
        """
    def insert_vi(self, index: int, config: IvraViConfig) -> int:
        """Insert a Voice Isolation effect at the specified index.

        The first effect in the process loads the model; further effects share it. The output is
        delayed by 30 ms and both channels carry the same (mono) result.

        Returns:
            The effect ID for the inserted effect
        """
    def set_vi_config(self, effect_id: int, config: IvraViConfig) -> None:
        """Replace the configuration of a Voice Isolation effect.

        Switching the effect on resets the model state and clears a failed state.
        """
    def dump(self) -> str:
        """Dump the pipeline configuration as a JSON string."""

@final
class IvraVadConfig(metaclass=_Pybind11Type):
    """Configuration for Voice Activity Detection effect."""

    def __init__(
        self, voice_activity: IvraVadSensitivity | None = None, volume_gate: IvraVadSensitivity | None = None
    ) -> None:
        """Create a new VAD configuration.

        Args:
            voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)
            volume_gate: Volume gate sensitivity (default: disabled)
        """
    @staticmethod
    def disabled() -> IvraVadConfig:
        """Create a configuration that disables VAD entirely."""
    @property
    def voice_activity(self) -> IvraVadSensitivity | None:
        """Voice activity sensitivity (None to disable)"""
    @voice_activity.setter
    def voice_activity(self, value: IvraVadSensitivity | None) -> None: ...
    @property
    def volume_gate(self) -> IvraVadSensitivity | None:
        """Volume gate sensitivity (None to disable)"""
    @volume_gate.setter
    def volume_gate(self, value: IvraVadSensitivity | None) -> None: ...

@final
class IvraVadSensitivity(metaclass=_Pybind11Type):
    """Voice activity threshold configuration."""

    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> None: ...
    attack_threshold: float
    """Threshold for triggering voice activity detection"""
    release_threshold: float
    """Threshold for releasing voice activity detection"""

@final
class IvraApmConfig(metaclass=_Pybind11Type):
    """Configuration for Audio Processing Module effect."""

    def __init__(
        self,
        echo_canceller: bool = False,
        high_pass_filter: bool = False,
        transient_suppressor: bool = False,
        noise_suppression_level: IvraNoiseSuppressionLevel = getattr(IvraNoiseSuppressionLevel, "None"),
        gain_controller_version: IvraGainControllerVersion = getattr(IvraGainControllerVersion, "None"),
    ) -> None:
        """Create a new APM configuration."""
    @staticmethod
    def with_noise_suppression(level: IvraNoiseSuppressionLevel) -> IvraApmConfig:
        """Create a configuration with noise suppression enabled."""
    echo_canceller: bool
    """Enable echo cancellation"""
    high_pass_filter: bool
    """Enable high-pass filter"""
    transient_suppressor: bool
    """Enable transient suppression"""
    noise_suppression_level: IvraNoiseSuppressionLevel
    """Noise suppression level"""
    gain_controller_version: IvraGainControllerVersion
    """Gain controller version"""

@final
class IvraNoiseSuppressionLevel(metaclass=_Pybind11Type):
    """Noise suppression level for APM. `None` disables noise suppression."""

    # The member "None" (value 0) cannot be declared in Python syntax; reach it with
    # getattr(IvraNoiseSuppressionLevel, "None").
    Low: IvraNoiseSuppressionLevel
    Moderate: IvraNoiseSuppressionLevel
    High: IvraNoiseSuppressionLevel
    VeryHigh: IvraNoiseSuppressionLevel
    __members__: ClassVar[dict[str, IvraNoiseSuppressionLevel]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IvraGainControllerVersion(metaclass=_Pybind11Type):
    """Gain controller version for APM. `None` disables automatic gain control."""

    # The member "None" (value 0) cannot be declared in Python syntax; reach it with
    # getattr(IvraGainControllerVersion, "None").
    V1: IvraGainControllerVersion
    V2: IvraGainControllerVersion
    __members__: ClassVar[dict[str, IvraGainControllerVersion]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IvraViConfig(metaclass=_Pybind11Type):
    """Configuration for the Voice Isolation effect.

    The effect uses a neural network to separate speech from background sound. The first
    instance loads the inference model, additional instances share it.
    """

    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None:
        """Create a new Voice Isolation configuration."""
    enabled: bool
    """Whether the effect is active"""
    attenuation_limit_db: float
    """Upper bound for how much background sound is attenuated, in dB"""

@final
class IvraEffectType(metaclass=_Pybind11Type):
    """Type of an effect in the pipeline."""

    Vad: IvraEffectType
    Apm: IvraEffectType
    Vi: IvraEffectType
    Custom: IvraEffectType
    __members__: ClassVar[dict[str, IvraEffectType]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IvraDecoder(metaclass=_Pybind11Type):
    """IVRA audio decoder for decoding Opus packets into audio samples.

    One decoder per remote peer; usable only on the thread that created it.
    """

    def __init__(self, config: IvraAudioDecoderConfig) -> None: ...
    def push(self, datagram: _Buffer) -> bool:
        """Push a datagram received from the peer; True if the channel positions changed."""
    def pop(self, num_samples: int) -> tuple[list[float], bool]:
        """Decode the next num_samples samples (frames * 2 for stereo); returns (samples, is_silent)."""
    def pop_into(self, buffer: _Buffer) -> tuple[int, bool]:
        """Decode straight into a writable float32 buffer (numpy array, array('f')), filling all of it;
        returns (samples_written, is_silent)."""
    def position(self, channel: int) -> IvraPosition | None:
        """Position of a single channel from the most recently pushed datagram, if it is active."""
    def dump(self) -> dict[str, Any]:
        """A dict describing resampler, jitter buffer, opus decoder and pipeline."""
    @property
    def pipeline(self) -> IvraPipeline: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def peer_id(self) -> int:
        """Peer ID of the most recently pushed datagram, 0 before the first push."""
    @property
    def ssrc_id(self) -> int:
        """Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer."""
    @property
    def is_silent(self) -> bool:
        """Returns whether the decoder is currently outputting silence."""
    @property
    def active_channels(self) -> int:
        """Bitmask of the channels the most recently pushed datagram was transmitted on."""
    @property
    def positions(self) -> list[IvraPosition]:
        """3D positions transmitted with the most recently pushed datagram, one per active channel."""

@final
class IvraAudioDecoderConfig(metaclass=_Pybind11Type):
    """Output configuration of an IvraDecoder."""

    def __init__(self, sample_rate: int = 48000, stereo: bool = False, complexity: int | None = None) -> None: ...
    sample_rate: int
    """Output sample rate in Hz"""
    stereo: bool
    """Whether output should be stereo"""
    complexity: int | None
    """Opus decoder complexity 0..10, or None for the library default (0). From 5 up, lost packets
    are concealed by a neural network (deep PLC); 6 and 7 also enhance decoded speech (LACE,
    NoLACE), each step costing more decoding CPU. A value outside 0..10 makes IvraDecoder fail."""

@final
class IvraPosition(metaclass=_Pybind11Type):
    """A 3D position on a channel, as carried in a datagram header."""

    @property
    def channel(self) -> int:
        """Channel index in range 0..=63"""
    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...

@final
class IvraEncoder(metaclass=_Pybind11Type):
    """IVRA audio encoder for encoding audio samples into Opus packets.

    The encoder handles resampling, audio processing pipeline, and Opus encoding.
    Which channels a peer transmits on is decided by the positions set on the encoder; a fresh
    encoder sends on channel 0 at the origin. Usable only on the thread that created it.
    """

    def __init__(self, config: IvraAudioEncoderConfig, peer_id: int = 0) -> None: ...
    def push(self, samples: Sequence[float] | _Buffer) -> None:
        """Push audio samples (floats in [-1, 1], interleaved for stereo, or a 1-D float32 buffer;
        a buffer of another type raises TypeError)."""
    def pop(self) -> tuple[bytes, bool, bool] | None:
        """Pop (datagram_bytes, silence_changed, is_silent), or None if nothing is pending."""
    def set_position(self, x: float, y: float, z: float, channel: int = 0) -> None:
        """Set the position on a channel; also makes the encoder transmit on it (at most 12 channels)."""
    def clear_position(self, channel: int) -> None:
        """Stop transmitting on a channel and drop its position."""
    def dump(self) -> dict[str, Any]:
        """A dict describing resampler, queue, opus encoder and pipeline."""
    @property
    def pipeline(self) -> IvraPipeline: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def is_silent(self) -> bool: ...

@final
class IvraAudioEncoderConfig(metaclass=_Pybind11Type):
    """Configuration of an IvraEncoder."""

    def __init__(
        self,
        sample_rate: int = 48000,
        stereo: bool = False,
        application_voip: bool = True,
        bitrate_bps: int | None = None,
        packet_loss_perc: int = 15,
        position_update_interval_ms: int = 0,
    ) -> None: ...
    @staticmethod
    def voice_mono(sample_rate: int) -> IvraAudioEncoderConfig: ...
    @staticmethod
    def music_stereo(sample_rate: int) -> IvraAudioEncoderConfig: ...
    sample_rate: int
    """Input sample rate in Hz (will be resampled internally)"""
    stereo: bool
    """Whether input audio is stereo"""
    application_voip: bool
    """Whether to optimize for voice (VoIP) or music/audio"""
    bitrate_bps: int
    """Target bitrate in bits per second"""
    packet_loss_perc: int
    """Expected packet loss percentage (for FEC tuning)"""
    position_update_interval_ms: int
    """Interval in milliseconds at which positions are re-sent even without changes; 0 disables
    periodic updates so positions only go out when they change"""
