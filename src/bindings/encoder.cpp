// IvraEncoder and IvraAudioEncoderConfig: captured audio in, voice datagrams out.
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/convert.hpp"
#include "bindings/error.hpp"
#include "bindings/float_buffer.hpp"
#include "bindings/module.hpp"
#include "bindings/pipeline.hpp"
#include "media/audio/encoder.hpp"

namespace ivra::py_bindings {
namespace {

// Wraps the native encoder for use from one thread. push hands samples over and pop encodes into
// output_, both with the GIL released, so the GIL alone would not keep a second thread out. That
// is why each public method starts with check_thread, the plain getters included; a new method has
// to do so too.
class PyEncoder {
 public:
  // If the native encoder cannot be created, unwrap throws and no object is left behind. The
  // thread that gets through construction becomes the owner.
  PyEncoder(const audio::EncoderConfig& config, PeerId peer_id)
      : encoder_(unwrap(audio::Encoder::create(config, peer_id))), owner_(std::this_thread::get_id()) {}

  // The encoder is bound to the thread that created it.
  void check_thread() const {
    if (std::this_thread::get_id() == owner_) return;
    PyErr_SetString(PyExc_RuntimeError, "IvraEncoder is unsendable, but sent to another thread");
    throw py::error_already_set();
  }

  // FloatSamples works on a Python object and therefore needs the GIL, so it is built before
  // push_native releases it. It stays alive until the native push is done, which keeps the span
  // valid.
  void push(py::handle samples) {
    check_thread();
    const FloatSamples in(samples, "push", "samples");
    push_native(in.samples());
  }

  // Encodes without the GIL, then builds the Python result with it. The silence flag is compared
  // with the one last handed to Python, not with the one from the previous block inside the
  // encoder.
  py::object pop() {
    check_thread();
    // The optional lets the result be created inside the block without the GIL and read after it.
    // Errors are raised once the GIL is back.
    std::optional<expected<std::optional<size_t>, audio::EncoderError>> result;
    {
      py::gil_scoped_release release;
      // output_ can be written without a lock, because check_thread stops other threads from
      // entering pop on the same object.
      result.emplace(encoder_.pop(output_));
    }
    const std::optional<size_t> written = unwrap(std::move(*result));
    // Returns before the silence state is touched, as a failing pop also does. A change that
    // happens meanwhile is then reported with the next datagram instead of being lost.
    if (!written) return py::none();
    const bool silent = encoder_.is_silent();
    // With the initial value true, datagrams whose silent flags are false, false, true report
    // changed as True, False, True.
    const bool changed = silent != last_reported_silent_;
    last_reported_silent_ = silent;
    // py::bytes copies the written part, so the next pop can reuse output_ without altering
    // datagrams that Python still holds.
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(output_.data()), *written), changed, silent);
  }

  // Python passes the channel last so that it can have a default, while the native call takes it
  // first.
  void set_position(float x, float y, float z, uint8_t channel) {
    check_thread();
    // Checked before the encoder is called, so a bad channel changes nothing. uint8_t lets values
    // up to 255 through the argument conversion, so 64 ends here with an IvraError, while 256 is
    // already a TypeError from pybind11.
    if (channel > kMaxChannel) raise(ModuleError{ModuleError::Kind::ChannelOutOfRange, {}});
    unwrap(encoder_.set_position(channel, x, y, z));
  }

  // Applies the same range check as set_position. Other refusals by the encoder also reach Python
  // as IvraError, through unwrap.
  void clear_position(uint8_t channel) {
    check_thread();
    if (channel > kMaxChannel) raise(ModuleError{ModuleError::Kind::ChannelOutOfRange, {}});
    unwrap(encoder_.clear_position(channel));
  }

  py::object dump() {
    check_thread();
    // The JSON value is plain C++ data and can be filled without the GIL. from_json creates Python
    // objects, so it has to wait until the block has ended.
    nlohmann::json value;
    {
      // The pipeline's dump waits for each effect's lock.
      py::gil_scoped_release release;
      value = encoder_.dump();
    }
    return from_json(value);
  }

  // The thread check covers fetching the handle. The handle is built anew on each read, so Python
  // code should not compare two of them by identity.
  PyPipeline pipeline() const {
    check_thread();
    return PyPipeline{encoder_.pipeline()};
  }
  uint32_t sample_rate() const {
    check_thread();
    return encoder_.sample_rate();
  }
  bool stereo() const {
    check_thread();
    return encoder_.stereo();
  }
  // Reads the encoder's live state. It leaves last_reported_silent_ alone, so polling this
  // property does not use up the change that the next pop reports.
  bool is_silent() const {
    check_thread();
    return encoder_.is_silent();
  }

 private:
  // A function of its own so that the GIL is back before push destroys its FloatSamples. The span
  // must point to memory that stays valid without the GIL, and nothing in here may touch a Python
  // object.
  void push_native(std::span<const float> samples) {
    py::gil_scoped_release release;
    encoder_.push(samples);
  }

  audio::Encoder encoder_;
  // Reused by every pop. Its fixed size is the upper limit for one datagram, and only the first
  // *written bytes of it are meaningful after a pop.
  std::array<uint8_t, audio::Encoder::kDatagramCapacity> output_{};
  // Starts as true, so a first datagram that is silent reports no change, and a first one with
  // sound does.
  bool last_reported_silent_ = true;
  std::thread::id owner_;
};

constexpr const char* kEncoderDoc = R"doc(IVRA audio encoder for encoding audio samples into Opus packets.

The encoder handles resampling, audio processing pipeline, and Opus encoding.
Which channels a peer transmits on is decided by the positions set on the encoder; a fresh
encoder sends on channel 0 at the origin.

Push captured samples at the configured rate (mono, or interleaved stereo), then pop datagrams
until ``pop`` returns None and send each with ``IvraRoom.send_datagram``. The encoder may only be
used on the thread that created it.)doc";

// Spells out the default bitrates as numbers, as the bitrate_bps argument text does, so both have
// to follow any change to Config::default_bitrate.
constexpr const char* kConfigDoc = R"doc(Configuration of an IvraEncoder.

``bitrate_bps=None`` is resolved once, at construction, to 128000 for stereo and 32000 for mono;
the presets ``voice_mono`` and ``music_stereo`` give the usual settings for a sample rate.)doc";

}  // namespace

// Methods are bound straight to the members of PyEncoder, since the thread check sits inside them.
// The constructor lambda returns a raw pointer that pybind11 takes ownership of. Unlike
// IvraDecoder, the class is not marked final, so Python can subclass it.
void bind_encoder(py::module_& m) {
  py::class_<PyEncoder>(m, "IvraEncoder", kEncoderDoc)
      .def(py::init([](const audio::EncoderConfig& config, PeerId peer_id) { return new PyEncoder(config, peer_id); }),
           py::arg("config"), py::arg("peer_id") = 0,
           "__init__(self, config, peer_id=0)\n--\n\n"
           "Create an encoder.\n\n"
           "Args:\n"
           "    config: The IvraAudioEncoderConfig (copied)\n"
           "    peer_id: Own peer ID stamped into every datagram. Leave at 0 to have the room fill it in\n"
           "        when sending, which also survives rejoins and reconnects.\n\n"
           "Raises:\n    IvraError: if the Opus encoder cannot be created or configured")
      .def("push", &PyEncoder::push, py::arg("samples"),
           "push(self, samples)\n--\n\n"
           "Push audio samples to be encoded.\n\n"
           "Samples are resampled and queued in 20 ms blocks; nothing is encoded until ``pop``.\n\n"
           "Args:\n"
           "    samples: A sequence of floats in [-1, 1] (a str is rejected), or a one-dimensional\n"
           "        float32 buffer such as a numpy array or array('f'), read without conversion; a\n"
           "        buffer of another type (int16, float64, bytes) raises TypeError.\n"
           "        For stereo, interleaved (L, R, L, R, ...).")
      .def("pop", &PyEncoder::pop,
           "pop(self)\n--\n\n"
           "Pop the next encoded datagram.\n\n"
           "Each call encodes at most one block, so call it until it returns None.\n\n"
           "Returns:\n"
           "    (datagram_bytes, silence_changed, is_silent), or None if nothing is pending.\n"
           "    datagram_bytes is ready for IvraRoom.send_datagram; silence_changed is True if the\n"
           "    silence state changed since the previous pop; is_silent is the current silence state.")
      .def("set_position", &PyEncoder::set_position, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("channel") = 0,
           "set_position(self, x, y, z, channel=0)\n--\n\n"
           "Set the position on a channel.\n\n"
           "Setting a position also makes the encoder transmit on that channel. Up to twelve channels\n"
           "can be active at once. Coordinates are stored as fixed point with 1/16 resolution.\n\n"
           "Args:\n"
           "    x, y, z: The coordinates\n"
           "    channel: The channel, 0..=63")
      .def("clear_position", &PyEncoder::clear_position, py::arg("channel"),
           "clear_position(self, channel)\n--\n\n"
           "Stop transmitting on a channel and drop its position.\n\n"
           "Args:\n    channel: The channel, 0..=63")
      .def("dump", &PyEncoder::dump,
           "dump(self)\n--\n\n"
           "A dict describing resampler, queue, opus encoder and pipeline.")
      .def_property_readonly("pipeline", &PyEncoder::pipeline,
                             "The encoder's audio processing pipeline (a new IvraPipeline object on each read,\n"
                             "all sharing this encoder's one pipeline).")
      .def_property_readonly("sample_rate", &PyEncoder::sample_rate, "Input sample rate in Hz.")
      .def_property_readonly("stereo", &PyEncoder::stereo, "Whether input audio is stereo.")
      .def_property_readonly("is_silent", &PyEncoder::is_silent, "Whether the encoder is currently in silence.");
}

// Binds the core's EncoderConfig directly, so the writable properties below change the very struct
// that the encoder's constructor receives.
void bind_encoder_config(py::module_& m) {
  using Config = audio::EncoderConfig;
  py::class_<Config>(m, "IvraAudioEncoderConfig", kConfigDoc)
      .def(py::init([](uint32_t sample_rate, bool stereo, bool application_voip, std::optional<uint32_t> bitrate_bps,
                       uint32_t packet_loss_perc, uint64_t position_update_interval_ms) {
             // The values are given by position, so their order has to match the members of
             // Config. None is replaced here and not remembered: a config made with stereo=False
             // gets 32000, and setting stereo to True afterwards leaves the bitrate at 32000.
             return Config{sample_rate,
                           stereo,
                           application_voip,
                           bitrate_bps.value_or(Config::default_bitrate(stereo)),
                           packet_loss_perc,
                           position_update_interval_ms};
           }),
           py::arg("sample_rate") = audio::kSampleRate, py::arg("stereo") = false, py::arg("application_voip") = true,
           py::arg("bitrate_bps") = py::none(), py::arg("packet_loss_perc") = 15,
           py::arg("position_update_interval_ms") = 0,
           "__init__(self, sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
           "packet_loss_perc=15, position_update_interval_ms=0)\n--\n\n"
           "Create an encoder configuration.\n\n"
           "Args:\n"
           "    sample_rate: Input sample rate in Hz\n"
           "    stereo: Whether input audio is interleaved stereo\n"
           "    application_voip: Optimize for voice (True) or music/audio (False)\n"
           "    bitrate_bps: Target bitrate; None gives 128000 for stereo and 32000 for mono\n"
           "    packet_loss_perc: Expected packet loss percentage (0..=100)\n"
           "    position_update_interval_ms: Re-send positions this often; 0 sends them only on change")
      .def_static("voice_mono", &Config::voice_mono, py::arg("sample_rate"),
                  "voice_mono(sample_rate)\n--\n\n"
                  "Mono voice at 32000 bps, optimized for VoIP.")
      .def_static("music_stereo", &Config::music_stereo, py::arg("sample_rate"),
                  "music_stereo(sample_rate)\n--\n\n"
                  "Stereo music at 128000 bps, optimized for general audio.")
      .def_readwrite("sample_rate", &Config::sample_rate, "Input sample rate in Hz (will be resampled internally)")
      .def_readwrite("stereo", &Config::stereo, "Whether input audio is stereo")
      .def_readwrite("application_voip", &Config::application_voip, "Whether to optimize for voice (VoIP) or music/audio")
      .def_readwrite("bitrate_bps", &Config::bitrate_bps, "Target bitrate in bits per second")
      .def_readwrite("packet_loss_perc", &Config::packet_loss_perc, "Expected packet loss percentage (for FEC tuning)")
      .def_readwrite("position_update_interval_ms", &Config::position_update_interval_ms,
                     "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
                     "periodic updates so positions only go out when they change");
}

}  // namespace ivra::py_bindings
