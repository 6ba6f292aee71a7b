#pragma once
// Registration functions of each area, called by the module entry in the module's order.
#include <pybind11/pybind11.h>

namespace ivra::py_bindings {
namespace py = pybind11;

void bind_error(py::module_& m);
void bind_logging(py::module_& m);
void bind_bridge(py::module_& m);
void bind_connection_pool(py::module_& m);
void bind_room(py::module_& m);  // IvraRoom ... IvraRpcStream
void bind_socket(py::module_& m);  // IvraSocket ... IvraSocketType
void bind_encoder(py::module_& m);         // IvraEncoder
void bind_encoder_config(py::module_& m);  // IvraAudioEncoderConfig
void bind_decoder(py::module_& m);         // IvraDecoder
void bind_decoder_config(py::module_& m);  // IvraAudioDecoderConfig
void bind_position(py::module_& m);        // IvraPosition
void bind_pipeline(py::module_& m);     // IvraPipeline
void bind_vad(py::module_& m);  // IvraVadConfig, IvraVadSensitivity, IvraPipeline.insert_vad/set_vad_config
void bind_apm(py::module_& m);  // IvraApmConfig, IvraNoiseSuppressionLevel, IvraGainControllerVersion, APM methods
void bind_vi(py::module_& m);  // IvraViConfig, IvraPipeline.insert_vi/set_vi_config
void bind_effect_type(py::module_& m);  // IvraEffectType
void bind_token(py::module_& m);
void bind_cipher(py::module_& m);  // IvraCipher, IvraCryptoPeerStatus

}  // namespace ivra::py_bindings
