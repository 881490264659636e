// Argument conversion (see the header).
#include "conversion.hpp"

#include "errors.hpp"

namespace krelm::bindings {

namespace {

constexpr auto item_size = static_cast<py::ssize_t>(sizeof(double));

// A masked array is an ndarray whose mask lives beside the data: reading the buffer would
// silently use the masked-out values.
bool is_masked_array(const py::object& object) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> masked_array_type;
  const py::object& type = masked_array_type
                               .call_once_and_store_result([] {
                                 return py::module_::import("numpy.ma").attr("MaskedArray");
                               })
                               .get_stored();
  return py::isinstance(object, type);
}

// Eigen reads a stride of 0 as "the dense stride" wherever a view becomes a Ref, so an axis
// that repeats one element (np.broadcast_to, a stride trick) would be read as if its values
// were laid out one after another: past the view, into whatever memory follows. Such an
// array is copied once into C order; every other layout is read in place through its strides.
py::array readable_array(py::array array) {
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (array.strides(axis) == 0 && array.shape(axis) > 1) {
      auto copy = py::array_t<double, py::array::c_style>::ensure(array);
      if (!copy) {
        throw py::error_already_set();  // NumPy's own error (out of memory)
      }
      return copy;
    }
  }
  return array;
}

py::array checked_float64_array(const py::object& object, std::string_view name, py::ssize_t ndim,
                                const char* expected) {
  if (!py::isinstance<py::array_t<double>>(object)) {
    raise_argument_type_error(name, std::string("expected ") + expected);
  }
  if (is_masked_array(object)) {
    raise_argument_type_error(name, std::string("expected ") + expected +
                                        "; got a masked array (fill or drop the masked values)");
  }
  auto array = py::reinterpret_borrow<py::array>(object);
  if (array.ndim() != ndim) {
    raise_argument_type_error(name, std::string("expected ") + expected + "; got " +
                                        std::to_string(array.ndim()) + " dimensions");
  }
  for (py::ssize_t axis = 0; axis < ndim; ++axis) {
    if (array.strides(axis) % item_size != 0) {
      // A float64 field of a structured array can have a stride that is not a whole
      // number of doubles; a strided view cannot describe it.
      raise_argument_type_error(
          name, std::string("expected ") + expected + " whose strides are multiples of 8 bytes");
    }
  }
  return readable_array(std::move(array));
}

}  // namespace

Borrowed<MatrixView> borrow_matrix(const py::object& object, std::string_view name) {
  py::array array = checked_float64_array(object, name, 2, "a 2-D float64 array");
  const MatrixView view(static_cast<const double*>(array.data()), array.shape(0), array.shape(1),
                        Strides(array.strides(0) / item_size, array.strides(1) / item_size));
  return {std::move(array), view};
}

Borrowed<VectorView> borrow_vector(const py::object& object, std::string_view name) {
  py::array array = checked_float64_array(object, name, 1, "a 1-D float64 array");
  const VectorView view(static_cast<const double*>(array.data()), array.shape(0),
                        Eigen::InnerStride<Eigen::Dynamic>(array.strides(0) / item_size));
  return {std::move(array), view};
}

std::optional<Eigen::Index> repeated_row_count(const py::object& object) {
  if (!py::isinstance<py::array_t<double>>(object)) {
    return std::nullopt;
  }
  const auto array = py::reinterpret_borrow<py::array>(object);
  // Rows of no columns have stride 0 as well, with nothing in them to repeat.
  if (array.ndim() != 2 || array.shape(0) < 2 || array.shape(1) == 0 || array.strides(0) != 0) {
    return std::nullopt;
  }
  return static_cast<Eigen::Index>(array.shape(0));
}

std::optional<Vector> copy_optional_vector(const py::object& object, std::string_view name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return Vector(borrow_vector(object, name).view);
}

std::uint64_t to_unsigned(const py::object& object, std::string_view name) {
  return to_unsigned_described(object, "argument '" + std::string(name) + "': ");
}

std::uint64_t to_unsigned_described(const py::handle& object, const std::string& subject) {
  if (object.is_none()) {
    raise_type_error(subject + "expected an integer; got None");
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) {
    PyErr_Clear();
    raise_type_error(subject + "expected an integer; got " + Py_TYPE(object.ptr())->tp_name + " " +
                     py::repr(object).cast<std::string>());
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    // OverflowError, as Python's own conversion says, but naming what was converted.
    PyErr_SetString(PyExc_OverflowError,
                    (subject + "expected an integer from 0 to 18446744073709551615; got " +
                     py::str(index).cast<std::string>())
                        .c_str());
    throw py::error_already_set();
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> to_optional_unsigned(const py::object& object, std::string_view name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return to_unsigned(object, name);
}

double to_float(const py::object& object, std::string_view name) {
  if (object.is_none()) {
    raise_argument_type_error(name, "expected a float; got None");
  }
  const double value = PyFloat_AsDouble(object.ptr());
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    const std::string problem =
        std::string("expected a float; got ") + Py_TYPE(object.ptr())->tp_name;
    PyErr_Clear();
    raise_argument_type_error(name, problem);
  }
  return value;
}

std::optional<double> to_optional_float(const py::object& object, std::string_view name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return to_float(object, name);
}

std::string to_text(const py::object& object, std::string_view name) {
  if (!PyUnicode_Check(object.ptr())) {
    raise_argument_type_error(name,
                              std::string("expected str; got ") + Py_TYPE(object.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (data == nullptr) {
    throw py::error_already_set();  // the encoding error, unchanged
  }
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace krelm::bindings
