"""Runs inside a fresh virtual environment that holds only the installed wheel: exercises each part
of the module and prints what it found as one JSON object. Usage: check_installed.py TOKEN SPEECH
(a voice-server token for the room to join, SSL_CERT_FILE naming the server's CA; SPEECH a 16-bit
mono 48 kHz WAV file with silence around the words)."""

import array
import asyncio
import json
import math
import sys
import time
import wave

started = time.perf_counter()
import ivra_voice  # noqa: E402

report = {"import_seconds": time.perf_counter() - started, "file": ivra_voice.__file__, "version": ivra_voice.__version__}

# Token signing (the test verifies the token with an independent JWT library).
generator = ivra_voice.IvraTokenGenerator.generate()
report["token"] = generator.sign(json.dumps({"uid": "wheel", "rid": ["room"], "aud": "sfu"}))
report["public_key"] = generator.public_key

# Speech through an encoder with APM, voice isolation and VAD -> datagrams -> decoder, one 20 ms block per tick.
with wave.open(sys.argv[2]) as source:
    pcm = array.array("h", source.readframes(source.getnframes()))
block = 960
encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=48000, stereo=False))
pipeline = encoder.pipeline
apm = pipeline.insert_apm(0, 48000, False, ivra_voice.IvraApmConfig())
vi = pipeline.insert_vi(1, ivra_voice.IvraViConfig())  # the embedded model loads here
vad = pipeline.insert_vad(2, ivra_voice.IvraVadConfig())
decoder = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig(sample_rate=48000, stereo=False))
out = array.array("f", bytes(4 * block))
silence = array.array("f", bytes(4 * block))
blocks = len(pcm) // block
datagrams, energy = 0, 0.0
for tick in range(blocks):
    pipeline.update_apm_playback(apm, silence, 0)
    encoder.push(array.array("f", (x / 32768 for x in pcm[tick * block : (tick + 1) * block])))
    while (popped := encoder.pop()) is not None:
        decoder.push(popped[0])
        datagrams += 1
    decoder.pop_into(out)
    energy += sum(x * x for x in out)
report["blocks"] = blocks
report["datagrams"] = datagrams
report["decoded_rms"] = math.sqrt(energy / (blocks * block))
report["effects"] = [str(pipeline.get_effect_type(pipeline.get_effect_id(i))) for i in range(pipeline.effect_count)]


async def join(token):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", token)
        own, room_id, _ = await asyncio.wait_for(room.joined(), 30)
        room.close()
        return own, room_id


report["joined"] = list(asyncio.run(join(sys.argv[1])))
print(json.dumps(report))
