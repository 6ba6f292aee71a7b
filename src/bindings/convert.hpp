#pragma once
// Conversions between Python values and the JSON values the room protocol carries.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace ivra::py_bindings {

namespace py = pybind11;

// The UTF-8 form of a str, as a new bytes object. `what` names the value in the ValueError that a
// str without one (a lone surrogate) raises, e.g. "join_room() argument 'token'".
py::bytes utf8_bytes(py::handle str, const std::string& what);
// The same as text.
std::string utf8_text(py::handle str, const std::string& what);

// None, bool, int (64-bit), float (finite), str, list/tuple and str-keyed mappings. Raises
// TypeError for another type or a non-str key, ValueError for unusable content; a str (value or
// key) that is not valid text names `what`, the argument the value came in.
nlohmann::json to_json(py::handle value, const std::string& what = "value");
// Objects become dicts whose keys are in ascending byte order.
py::object from_json(const nlohmann::json& value);
// Peer ID -> channel mask dict, in iteration order. Integer conversion errors propagate.
std::vector<std::pair<uint32_t, uint64_t>> to_peer_masks(py::handle dict);

}  // namespace ivra::py_bindings
