// Argument conversion at the Python boundary: borrowed views of NumPy float64 arrays
// (no copy for any non-zero strides), owned copies where the fit keeps data, integers and
// floats converted the way Python itself does, and errors that name the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// A float64 array read as its logical values, and the array that holds them: the caller's
/// own, or a contiguous copy when an axis repeats one element (stride 0, as a broadcast
/// view has). A view may be passed on as a MatrixRef or VectorRef only while `holder` lives.
template <class View>
struct Borrowed {
  py::array holder;
  View view;
};

/// Borrows a 2-D float64 array; one with a zero stride is copied first.
Borrowed<MatrixView> borrow_matrix(const py::object& object, std::string_view name);

/// Borrows a 1-D float64 array; one with a zero stride is copied first.
Borrowed<VectorView> borrow_vector(const py::object& object, std::string_view name);

/// n when `object` is a 2-D float64 array of n > 1 rows, d > 0 columns, that all are one
/// stored row (row stride 0, as np.broadcast_to(row, (n, d)) makes); nothing otherwise.
std::optional<Eigen::Index> repeated_row_count(const py::object& object);

/// None → nothing; otherwise an owned contiguous copy of a 1-D float64 array.
std::optional<Vector> copy_optional_vector(const py::object& object, std::string_view name);

/// An integer as Python converts an index (int, bool, NumPy integers), 0 … 2⁶⁴ − 1. A
/// negative or too large value raises OverflowError naming the argument and the value.
std::uint64_t to_unsigned(const py::object& object, std::string_view name);

/// to_unsigned for a value that is not a keyword argument (an element of a term, say):
/// every message starts with `subject`, e.g. "fit_additive: term 0 k: ".
std::uint64_t to_unsigned_described(const py::handle& object, const std::string& subject);

/// None → nothing; otherwise to_unsigned.
std::optional<std::uint64_t> to_optional_unsigned(const py::object& object, std::string_view name);

/// What float() accepts through __float__/__index__; None → nothing.
std::optional<double> to_optional_float(const py::object& object, std::string_view name);

/// A float (None refused).
double to_float(const py::object& object, std::string_view name);

/// A str (or subclass) as UTF-8 text.
std::string to_text(const py::object& object, std::string_view name);

}  // namespace krelm::bindings
