#pragma once
// Conversions between Python values and the JSON values the room protocol carries.
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace ivra::py_bindings {

namespace py = pybind11;

// None, bool, int (64-bit), float (finite), str, list/tuple and str-keyed mappings. Raises
// TypeError for another type or a non-str key, ValueError for unusable content.
nlohmann::json to_json(py::handle value);
// Objects become dicts whose keys are in ascending byte order.
py::object from_json(const nlohmann::json& value);
// Peer ID -> channel mask dict, in iteration order. Integer conversion errors propagate.
std::vector<std::pair<uint32_t, uint64_t>> to_peer_masks(py::handle dict);

}  // namespace ivra::py_bindings
