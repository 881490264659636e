// Term parsing for fit_additive (see the header).
#include "term_parser.hpp"

#include <optional>
#include <string>

#include "conversion.hpp"
#include "errors.hpp"

namespace krelm::bindings {

namespace {

// Used when a term gives no k: for a univariate smooth, and for both margins of a tensor term.
constexpr std::uint64_t default_basis_size = 10;

std::string term_prefix(std::size_t index) { return "fit_additive: term " + std::to_string(index); }

// An integer converted like `k`; a failure names the term element, e.g. "fit_additive: term 0
// k: expected an integer; got float 2.5".
std::uint64_t term_integer(const py::handle& element, const std::string& element_name) {
  // Conversion errors carry the element's name followed by ": ", as in the example above.
  return to_unsigned_described(element, element_name + ": ");
}

// Element 1 names the basis and must be a str exactly. A failed UTF-8 conversion rethrows the
// pending Python error. Copying with the returned size keeps any embedded NUL characters.
std::string basis_name(const py::tuple& item, std::size_t index) {
  const py::object name = item[1];
  if (!PyUnicode_Check(name.ptr())) {
    raise_type_error(term_prefix(index) + " basis: expected str; got " +
                     Py_TYPE(name.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (data == nullptr) {
    throw py::error_already_set();
  }
  return {data, static_cast<std::size_t>(size)};
}

// Element 0 must be a tuple of exactly two column indices. Element 2, when present, must be a
// tuple of exactly two sizes. Further elements are not read. For example ((0, 1), "te") gives
// columns 0 and 1 with k 10 × 10, and ((0, 1), "te", (5, 6)) gives k 5 × 6.
TermSpec parse_tensor(const py::tuple& item, std::size_t index) {
  const std::string prefix = "fit_additive: tensor term " + std::to_string(index);
  if (!PyTuple_Check(item[0].ptr())) {
    raise_value_error(prefix + " first element must be a (col_a, col_b) tuple");
  }
  const auto columns = py::reinterpret_borrow<py::tuple>(item[0]);
  if (columns.size() != 2) {
    raise_value_error(prefix + " cols tuple must have exactly 2 elements");
  }
  TensorTermSpec spec{term_integer(columns[0], prefix + " col_a"),
                      term_integer(columns[1], prefix + " col_b"), default_basis_size,
                      default_basis_size};
  if (item.size() >= 3) {
    if (!PyTuple_Check(item[2].ptr())) {
      raise_value_error(prefix + " k must be a (k_a, k_b) tuple");
    }
    const auto sizes = py::reinterpret_borrow<py::tuple>(item[2]);
    if (sizes.size() != 2) {
      raise_value_error(prefix + " k tuple must have exactly 2 elements");
    }
    spec.k_a = term_integer(sizes[0], prefix + " k_a");
    spec.k_b = term_integer(sizes[1], prefix + " k_b");
  }
  return spec;
}

// (col, "linear") or ((col, …), "linear"): one column or a non-empty tuple of them.
TermSpec parse_linear(const py::tuple& item, std::size_t index) {
  const std::string prefix = "fit_additive: linear term " + std::to_string(index);
  // Every conversion failure of a column, whatever its cause, is reported as this single
  // ValueError about the first element.
  const auto column_index = [&prefix](const py::handle& element) {
    try {
      return term_integer(element, prefix + " column");
    } catch (const py::error_already_set&) {
      raise_value_error(prefix +
                        " first element must be a column index or a tuple of column indices");
    }
  };
  if (!PyTuple_Check(item[0].ptr())) {
    // A bare column gives a one-column term; for example (3, "linear") gives cols {3}.
    return LinearTermSpec{{column_index(item[0])}};
  }
  const auto columns = py::reinterpret_borrow<py::tuple>(item[0]);
  if (columns.empty()) {
    raise_value_error(prefix + " cols tuple must not be empty");
  }
  LinearTermSpec spec;
  // Columns keep the tuple's order, and duplicates are not checked here.
  for (const py::handle column : columns) {
    spec.cols.push_back(column_index(column));
  }
  return spec;
}

// The options mapping of a smooth term (fourth element): "by" for every smooth, "period"
// for "cc" only, "m" (the difference order) for "ps" only. A fourth element that is not a
// mapping is ignored, as it always was.
struct SmoothOptions {
  // Column index from option "by"; left empty when the option is absent.
  std::optional<std::uint64_t> by;
  // (lo, hi) from option "period"; read only for "cc".
  std::optional<Period> period;
  // Difference order from option "m"; read only for "ps". The caller substitutes 2 when it is
  // empty.
  std::optional<std::uint64_t> m;
};

SmoothOptions parse_options(const py::tuple& item, const std::string& basis, std::size_t index) {
  SmoothOptions options;
  // Options are read only from a dict in element 3. A shorter tuple, or a non-dict in that
  // position, yields no options.
  if (item.size() < 4 || !PyDict_Check(item[3].ptr())) {
    return options;
  }
  const std::string prefix = term_prefix(index);
  // Any key that is unknown or that belongs to another basis raises ValueError; for example
  // "period" on a "cr" term is reported as an unknown option for 'cr'.
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(item[3])) {
    const std::string name = py::str(key);
    if (name == "by") {
      try {
        options.by = term_integer(value, prefix + " option 'by'");
      } catch (const py::error_already_set&) {
        raise_value_error(prefix + " option 'by' must be an integer column index");
      }
    } else if (name == "period" && basis == "cc") {
      // A tuple or a list is accepted, but it must hold exactly two items.
      const bool pair =
          (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && py::len(value) == 2;
      if (!pair) {
        raise_value_error(prefix + " option 'period' must be a (lo, hi) pair of numbers");
      }
      const auto seq = py::reinterpret_borrow<py::sequence>(value);
      // PyFloat_AsDouble sets a Python error on failure, so a single check after both reads covers
      // either item. The error is cleared so that only the ValueError below reaches the caller.
      const double lo = PyFloat_AsDouble(seq[0].ptr());
      const double hi = PyFloat_AsDouble(seq[1].ptr());
      if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        raise_value_error(prefix + " option 'period' must be a (lo, hi) pair of numbers");
      }
      options.period = Period{lo, hi};
    } else if (name == "m" && basis == "ps") {
      try {
        options.m = term_integer(value, prefix + " m");
      } catch (const py::error_already_set&) {
        raise_value_error(prefix + " option 'm' must be a non-negative integer");
      }
    } else {
      std::string message = prefix;
      message.append(" has an unknown option for '").append(basis).append("'; got ").append(name);
      raise_value_error(message);
    }
  }
  return options;
}

TermSpec parse_univariate(const py::tuple& item, const std::string& basis, std::size_t index) {
  // The column is converted before the basis name is examined, so a bad column is reported even
  // when the basis is unknown.
  std::uint64_t column = 0;
  try {
    column = term_integer(item[0], term_prefix(index) + " column");
  } catch (const py::error_already_set&) {
    raise_value_error("fit_additive: univariate term " + std::to_string(index) +
                      " first element must be an integer column index");
  }
  // The third element gives k, and defaults to 10 otherwise. This is evaluated only for the smooth
  // bases.
  const auto basis_size = [&item, index]() {
    return item.size() >= 3 ? term_integer(item[2], term_prefix(index) + " k") : default_basis_size;
  };
  if (basis == "cr_stable") {
    const std::uint64_t k = basis_size();
    return CrStableTermSpec{column, k, parse_options(item, basis, index).by};
  }
  if (basis == "cr") {
    const std::uint64_t k = basis_size();
    return CrTermSpec{column, k, parse_options(item, basis, index).by};
  }
  if (basis == "cc") {
    const std::uint64_t k = basis_size();
    SmoothOptions options = parse_options(item, basis, index);
    return CyclicTermSpec{column, k, options.period, options.by};
  }
  if (basis == "ps") {
    const std::uint64_t k = basis_size();
    SmoothOptions options = parse_options(item, basis, index);
    return PSplineTermSpec{column, k, options.m.value_or(2), options.by};
  }
  // re and factor read neither k nor the options dict, so a fourth element given to them goes
  // unchecked.
  if (basis == "re") {
    return ReTermSpec{column};
  }
  if (basis == "factor") {
    return FactorTermSpec{column};
  }
  raise_value_error(
      term_prefix(index) +
      " basis must be 'cr', 'cr_stable', 'cc', 'ps', 're', 'factor', 'te', 'ti' or 'linear'; got " +
      basis);
}

}  // namespace

// Produces one spec per list entry, in list order; the first bad entry raises.
std::vector<TermSpec> parse_terms(const py::list& terms) {
  std::vector<TermSpec> specs;
  specs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(terms.ptr())));
  // A user object's __index__ or __repr__ may shrink the list while it is read.
  for (std::size_t index = 0; static_cast<Py_ssize_t>(index) < PyList_GET_SIZE(terms.ptr());
       ++index) {
    // The item is re-read from the list on every pass because the loop condition re-reads the size
    // after user code may have run.
    const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(terms.ptr(), index));
    if (!PyTuple_Check(item.ptr())) {
      // The repr is built before raising, since building it may itself run user code.
      const std::string shown = py::repr(item);
      raise_value_error(term_prefix(index) + " must be a tuple; got " + shown);
    }
    const auto tuple = py::reinterpret_borrow<py::tuple>(item);
    if (tuple.size() < 2) {
      raise_value_error(term_prefix(index) + " tuple must have at least 2 elements");
    }
    const std::string basis = basis_name(tuple, index);
    if (basis == "te") {
      specs.push_back(parse_tensor(tuple, index));
    } else if (basis == "ti") {
      // "ti" reuses the tensor parsing and copies its columns and sizes. parse_tensor returns only
      // a TensorTermSpec, so std::get finds it.
      const auto tensor = std::get<TensorTermSpec>(parse_tensor(tuple, index));
      specs.push_back(
          TensorInteractionTermSpec{tensor.col_a, tensor.col_b, tensor.k_a, tensor.k_b});
    } else if (basis == "linear") {
      specs.push_back(parse_linear(tuple, index));
    } else {
      specs.push_back(parse_univariate(tuple, basis, index));
    }
  }
  return specs;
}

}  // namespace krelm::bindings
