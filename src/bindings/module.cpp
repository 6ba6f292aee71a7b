// The module entry: registers every class in the module's order and nothing else (no thread, no
// runtime, no network at import).
#include <pybind11/pybind11.h>

#include "bindings/module.hpp"
#include "common/base/version.hpp"

namespace py = pybind11;

static constexpr const char* kModuleDoc = R"doc(IVRA Python module.

A complete client for the IVRA voice-chat service:

- room connections and networking: join rooms through a gateway, exchange RPCs and voice
  datagrams with the other peers over QUIC, HTTP/3 and WebTransport;
- audio encoding and decoding with the Opus codec;
- the audio processing pipeline with VAD, APM, VI and custom effects;
- token generation for authentication.

Example::

    import asyncio
    import ivra_voice

    async def main():
        generator = ivra_voice.IvraTokenGenerator.generate()   # on a server, never in a client
        token = generator.sign('{"uid": "alice", "rid": "lobby"}')
        async with ivra_voice.IvraConnectionPool() as pool:
            room = pool.join_room("https://gateway.example.com", token)
            await room.joined()
            decoders = {}
            async for rpc in room.rpcs():
                match rpc:
                    case {"PeerJoined": {"peer_id": peer_id}}:
                        decoders[peer_id] = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig())
                    case {"PeerLeft": {"peer_id": peer_id}}:
                        decoders.pop(peer_id, None)

    asyncio.run(main())
)doc";

PYBIND11_MODULE(ivra_voice, m) {
  using namespace ivra::py_bindings;
  // Docstrings carry their own text signatures ("name(self, a)\n--\n\n...": a plain `self`, because pybind11
  // functions carry a hidden __self__ and inspect would drop a `$self` parameter a second time) for inspect.signature.
  py::options options;
  options.disable_function_signatures();
  options.disable_enum_members_docstring();

  m.doc() = kModuleDoc;
  bind_logging(m);
  bind_bridge(m);
  // Registration order of the module's members; each area adds its classes at its place.
  bind_error(m);  // IvraError
  bind_connection_pool(m);  // IvraConnectionPool
  bind_room(m);  // IvraRoom, IvraConnectionStats, IvraDatagram, IvraDatagramStream, IvraRpcStream
  bind_socket(m);  // IvraSocket, IvraSocketInfo, IvraSocketMessage, IvraSocketStream, IvraSocketType
  bind_encoder(m);  // IvraEncoder
  bind_decoder(m);  // IvraDecoder
  bind_encoder_config(m);  // IvraAudioEncoderConfig
  bind_decoder_config(m);  // IvraAudioDecoderConfig
  bind_position(m);  // IvraPosition
  bind_pipeline(m);  // IvraPipeline
  bind_vad(m);  // IvraVadConfig, IvraVadSensitivity (and IvraPipeline.insert_vad, set_vad_config)
  // IvraApmConfig, IvraNoiseSuppressionLevel, IvraGainControllerVersion (and IvraPipeline.insert_apm,
  // set_apm_config, update_apm_playback)
  bind_apm(m);
  bind_vi(m);  // IvraViConfig (and IvraPipeline.insert_vi, set_vi_config)
  bind_effect_type(m);  // IvraEffectType
  bind_token(m);  // IvraTokenGenerator
  bind_cipher(m);  // IvraCipher, IvraCryptoPeerStatus
  m.attr("__version__") = ivra::kModuleVersion;
}
