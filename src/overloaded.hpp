// The visitor of a std::variant built from one lambda per alternative.
#pragma once

namespace krelm {

/// Overloaded{[](const A&) {...}, [](const B&) {...}} calls the lambda that matches.
template <class... Lambdas>
struct Overloaded : Lambdas... {
  using Lambdas::operator()...;
};
template <class... Lambdas>
Overloaded(Lambdas...) -> Overloaded<Lambdas...>;  // clang 16 lacks aggregate deduction

}  // namespace krelm
