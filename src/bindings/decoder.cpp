// IvraDecoder, IvraAudioDecoderConfig and IvraPosition: turning one remote peer's voice datagrams
// into playable audio.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "bindings/convert.hpp"
#include "bindings/error.hpp"
#include "bindings/float_buffer.hpp"
#include "bindings/logging.hpp"
#include "bindings/module.hpp"
#include "bindings/pipeline.hpp"
#include "common/protocol/position.hpp"
#include "media/audio/decoder.hpp"

namespace ivra::py_bindings {
namespace {

// Plain values that Python can still change after construction. PyDecoder::create reads them once,
// so changing a config object later has no effect on a decoder already built from it.
struct DecoderConfig {
  uint32_t sample_rate = audio::kSampleRate;
  bool stereo = false;
  std::optional<int> complexity;  // the Opus decoder's; empty: libopus's default
};

// Holds the Position by value, so an IvraPosition that Python keeps stays as it was when the
// decoder takes in its next datagram.
struct PyPosition {
  Position position;
};

// The decoder, usable only on the thread that created it.
class PyDecoder {
 public:
  // The constructing thread becomes the owner. If create throws, no PyDecoder exists and Python
  // sees only the exception.
  explicit PyDecoder(const DecoderConfig& config) : decoder_(create(config)), owner_(std::this_thread::get_id()) {}

  // The native decoder, or RuntimeError on any other thread.
  audio::Decoder& get() {
    if (std::this_thread::get_id() != owner_) {
      // The error has to be set first, because error_already_set takes over whatever Python error
      // is pending when it is constructed.
      PyErr_SetString(PyExc_RuntimeError, "IvraDecoder is unsendable, but sent to another thread");
      throw py::error_already_set();
    }
    return decoder_;
  }

 private:
  static audio::Decoder create(const DecoderConfig& config) {
    refresh_log_level();
    auto decoder = audio::Decoder::create(config.sample_rate, config.stereo);
    // raise does not return, so the code below can dereference the result without another check.
    if (!decoder) raise(decoder.error());
    // An empty complexity skips the call and leaves the library's own setting. A refused value
    // throws here, and the half-configured local decoder is destroyed on the way out.
    if (config.complexity) unwrap(decoder->set_opus_complexity(*config.complexity));
    // The decoder sits inside the expected, so the move has to be written out; returning *decoder
    // would ask for a copy.
    return std::move(*decoder);
  }

  audio::Decoder decoder_;
  std::thread::id owner_;
};

// The bytes of a bytes-like argument, held for the duration of a call without copying.
class BytesArgument {
 public:
  // The separate check exists for its message: push("abc") fails with "push() argument 'datagram'
  // must be a bytes-like object, not 'str'". When either step throws, the destructor does not run,
  // so a view that was never filled is not released.
  BytesArgument(py::handle value, const char* function, const char* name) {
    if (!PyObject_CheckBuffer(value.ptr())) {
      throw py::type_error(std::string(function) + "() argument '" + name + "' must be a bytes-like object, not '" +
                           Py_TYPE(value.ptr())->tp_name + "'");
    }
    // PyBUF_SIMPLE asks for one contiguous block of bytes. An exporter that cannot give that, such
    // as a memoryview with a stride, sets its own Python error, which is passed on.
    if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  // A copy would release the same view a second time.
  BytesArgument(const BytesArgument&) = delete;
  BytesArgument& operator=(const BytesArgument&) = delete;
  ~BytesArgument() { PyBuffer_Release(&view_); }

  // Points into the exporter's memory, so the result must not be used after this object is gone.
  ByteView bytes() const { return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)}; }

 private:
  // While the view is held it keeps a reference to the exporter, and a bytearray refuses to be
  // resized.
  Py_buffer view_{};
};

// A list of Python floats. Exact zeros (most of the output while a peer is silent) share one
// float object.
py::list to_float_list(std::span<const float> samples) {
  // The new list has empty slots that must all be filled before Python code can see it. The owning
  // wrapper below takes it at once, so a failure halfway frees the list together with the floats
  // already stored.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(samples.size()));
  if (!list) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::list>(list);
  const py::float_ zero(0.0);
  for (size_t i = 0; i < samples.size(); ++i) {
    PyObject* item = nullptr;
    // Comparing the bits matches +0.0 alone. -0.0f has the bits 0x80000000, so it takes the other
    // branch and keeps its sign.
    if (std::bit_cast<uint32_t>(samples[i]) == 0) {
      // PyList_SET_ITEM takes over one reference per slot, so each use of the shared zero needs a
      // reference of its own. PyFloat_FromDouble already returns a new one.
      item = zero.inc_ref().ptr();
    } else {
      item = PyFloat_FromDouble(samples[i]);
      if (!item) throw py::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return owned;
}

// Turns a channel that make_channel refuses into an IvraError. Numbers that do not fit uint8_t,
// such as -1 or 256, do not get this far: pybind11 rejects them with a TypeError while converting
// the arguments.
Channel checked_channel(uint8_t channel) {
  auto c = make_channel(channel);
  if (!c) raise(ModuleError{ModuleError::Kind::ChannelOutOfRange, {}});
  return *c;
}

constexpr const char* kDecoderDoc = R"doc(IVRA audio decoder for decoding Opus packets into audio samples.

Create one decoder per remote peer. Push every datagram received from that peer
(``IvraDatagram.data``) and pop decoded samples at your own pace, typically 20 ms at a time.
The decoder keeps a small jitter buffer, conceals lost packets (with the forward error correction
data of the following packet when it has already arrived), runs the decoded audio through its
effect pipeline and converts it to the configured sample rate and layout.

A decoder may only be used on the thread that created it.)doc";

// The first line and the "--" below it follow the form from which CPython reads a text signature,
// so the text starts directly after the opening parenthesis and the blank line has to stay.
constexpr const char* kPopDoc = R"doc(pop(self, num_samples)
--

Decode and return the next samples.

Args:
    num_samples: Number of samples to return. For stereo, this is the
                 total number of samples (frames * 2).

Returns:
    A tuple (samples, is_silent): a list of exactly num_samples floats, and whether the
    returned audio is silence.)doc";

constexpr const char* kPopIntoDoc = R"doc(pop_into(self, buffer)
--

Decode the next samples straight into a buffer, without making a Python float per sample.

Args:
    buffer: A writable, contiguous float32 buffer (a numpy float32 array, ``array('f')`` or a
            memoryview of one). Its whole length is filled; for stereo it holds interleaved
            frames, so give it an even length.

Returns:
    A tuple (samples_written, is_silent): the number of samples written (the buffer's length),
    and whether the written audio is silence.)doc";

constexpr const char* kPushDoc = R"doc(push(self, datagram)
--

Push a datagram received from the peer.

Args:
    datagram: The datagram bytes (``IvraDatagram.data``), including the leading 0x00.

Returns:
    True if the channel positions changed with this datagram.)doc";

}  // namespace

constexpr const char* kComplexityDoc =
    "Opus decoder complexity 0..10, or None for the library default (0). From 5 up, lost packets\n"
    "are concealed by a neural network (deep PLC); 6 and 7 also enhance decoded speech (LACE,\n"
    "NoLACE), each step costing more decoding CPU. A value outside 0..10 makes IvraDecoder fail.";

// Each method and property goes through PyDecoder::get() before it touches the native decoder, and
// a new one has to do the same to keep the thread rule. Failures come back as expected values that
// unwrap turns into IvraError. The class is final, so Python cannot subclass it.
void bind_decoder(py::module_& m) {
  py::class_<PyDecoder>(m, "IvraDecoder", kDecoderDoc, py::is_final())
      .def(py::init([](const DecoderConfig& config) { return std::make_unique<PyDecoder>(config); }), py::arg("config"),
           "__init__(self, config)\n--\n\n"
           "Create a decoder with the output sample rate and layout of an IvraAudioDecoderConfig.")
      .def(
          "push",
          [](PyDecoder& self, py::handle datagram) {
            auto& decoder = self.get();
            // The local view lives until the push has returned, so the span passed on stays valid
            // for the whole call.
            const BytesArgument bytes(datagram, "push", "datagram");
            return unwrap(decoder.push(bytes.bytes()));
          },
          py::arg("datagram"), kPushDoc)
      .def(
          "pop",
          [](PyDecoder& self, size_t num_samples) {
            auto& decoder = self.get();
            // The floats start uninitialised, which relies on a successful pop filling the whole
            // span. If pop fails, unwrap throws before the list is built, so those values do not
            // reach Python. For 20 ms at 48000 Hz, num_samples is 960 in mono and 1920 in stereo.
            auto samples = std::make_unique_for_overwrite<float[]>(num_samples);
            const std::span<float> out(samples.get(), num_samples);
            const bool is_silent = unwrap(decoder.pop(out));
            return py::make_tuple(to_float_list(out), is_silent);
          },
          py::arg("num_samples"), kPopDoc)
      .def(
          "pop_into",
          [](PyDecoder& self, py::handle buffer) {
            auto& decoder = self.get();
            const FloatOutput out(buffer, "pop_into", "buffer");
            const std::span<float> samples = out.samples();
            // Declared outside the block so that the result outlives it; the optional gives it an
            // empty state until pop has run. It is unwrapped once the GIL is held again. Other
            // Python threads can run in between, but get() turns them away from this decoder.
            std::optional<expected<bool, audio::DecoderError>> result;
            {
              // The buffer stays exported while the GIL is released, so it cannot be resized.
              py::gil_scoped_release release;
              result.emplace(decoder.pop(samples));
            }
            // unwrap accepts only an rvalue, hence the move.
            const bool is_silent = unwrap(std::move(*result));
            return py::make_tuple(samples.size(), is_silent);
          },
          py::arg("buffer"), kPopIntoDoc)
      .def(
          "position",
          [](PyDecoder& self, uint8_t channel) -> py::object {
            auto& decoder = self.get();
            // The channel is checked before the lookup, so a bad number raises while a valid
            // channel without a position gives None.
            auto p = decoder.position(checked_channel(channel));
            if (!p) return py::none();
            return py::cast(PyPosition{*p});
          },
          py::arg("channel"),
          "position(self, channel)\n--\n\n"
          "Position of a single channel from the most recently pushed datagram, if it is active.\n\n"
          "Args:\n    channel: Channel index in range 0..=63\n\n"
          "Returns:\n    The IvraPosition on that channel, or None")
      .def(
          "dump", [](PyDecoder& self) { return from_json(self.get().dump()); },
          "dump(self)\n--\n\n"
          "A dict describing resampler, jitter buffer, opus decoder and pipeline.")
      .def_property_readonly(
          "pipeline", [](PyDecoder& self) { return PyPipeline{self.get().pipeline()}; },
          "The decoder's effect pipeline; every read returns a new handle on the same pipeline.")
      .def_property_readonly(
          "sample_rate", [](PyDecoder& self) { return self.get().sample_rate(); }, "Output sample rate in Hz")
      .def_property_readonly(
          "stereo", [](PyDecoder& self) { return self.get().stereo(); }, "Whether output is stereo")
      .def_property_readonly(
          "peer_id", [](PyDecoder& self) { return self.get().peer_id(); },
          "Peer ID of the most recently pushed datagram, 0 before the first push.")
      .def_property_readonly(
          "ssrc_id", [](PyDecoder& self) { return self.get().ssrc_id(); },
          "Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer.")
      .def_property_readonly(
          "is_silent", [](PyDecoder& self) { return self.get().is_silent(); },
          "Returns whether the decoder is currently outputting silence.")
      .def_property_readonly(
          "active_channels", [](PyDecoder& self) { return self.get().active_channels(); },
          "Bitmask of the channels the most recently pushed datagram was transmitted on.")
      .def_property_readonly(
          "positions",
          [](PyDecoder& self) {
            // Every read builds a new list of copies, so changing the list in Python leaves the
            // decoder as it is.
            py::list out;
            for (const Position& p : self.get().positions()) out.append(py::cast(PyPosition{p}));
            return out;
          },
          "3D positions transmitted with the most recently pushed datagram, one per active channel.");
}

void bind_decoder_config(py::module_& m) {
  py::class_<DecoderConfig>(m, "IvraAudioDecoderConfig", "Output configuration of an IvraDecoder.", py::is_final())
      .def(py::init([](uint32_t sample_rate, bool stereo, std::optional<int> complexity) {
             // Nothing is checked here. A value that the core refuses shows up as an IvraError
             // when an IvraDecoder is created from the config.
             return DecoderConfig{sample_rate, stereo, complexity};
           }),
           py::arg("sample_rate") = audio::kSampleRate, py::arg("stereo") = false, py::arg("complexity") = py::none(),
           "__init__(self, sample_rate=48000, stereo=False, complexity=None)\n--\n\n"
           "Create a decoder configuration.\n\n"
           "Args:\n    sample_rate: Output sample rate in Hz\n    stereo: Whether output should be stereo\n"
           "    complexity: Opus decoder complexity 0..10, None for the library default")
      .def_readwrite("sample_rate", &DecoderConfig::sample_rate, "Output sample rate in Hz")
      .def_readwrite("stereo", &DecoderConfig::stereo, "Whether output should be stereo")
      .def_readwrite("complexity", &DecoderConfig::complexity, kComplexityDoc);
}

// Offers read-only access to the stored fixed-point values. Each read of x, y or z converts
// through from_fixed, so the floats have the resolution of the stored form. There is no
// constructor for Python; instances come from IvraDecoder.position and IvraDecoder.positions.
void bind_position(py::module_& m) {
  py::class_<PyPosition>(m, "IvraPosition", "A 3D position on a channel, as carried in a datagram header.",
                         py::is_final())
      .def_property_readonly(
          "channel", [](const PyPosition& self) { return self.position.channel; }, "Channel index in range 0..=63")
      .def_property_readonly(
          "x", [](const PyPosition& self) { return from_fixed(self.position.x); }, "X coordinate")
      .def_property_readonly(
          "y", [](const PyPosition& self) { return from_fixed(self.position.y); }, "Y coordinate")
      .def_property_readonly(
          "z", [](const PyPosition& self) { return from_fixed(self.position.z); }, "Z coordinate")
      .def(
          "__repr__",
          [](const PyPosition& self) {
            // The text is built with Python's own str.format, so the numbers look the way Python
            // prints them.
            const Position& p = self.position;
            return py::str("IvraPosition(channel={}, x={}, y={}, z={})")
                .format(p.channel, from_fixed(p.x), from_fixed(p.y), from_fixed(p.z));
          },
          "__repr__(self)\n--\n\nIvraPosition(channel=..., x=..., y=..., z=...)");
}

}  // namespace ivra::py_bindings
