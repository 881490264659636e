// The pieces every term kind hands the assembler (see the header).
#include "term_parts.hpp"

namespace krelm {

// An exhausted list or a wrong length is an error, and next_ is left where it was; on success, a
// copy of the sum is returned and the position advances.
Expected<Vector> SumReader::next(Eigen::Index size) {
  if (next_ >= sums_.size() || sums_[next_].size() != size) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: raw column sum " + std::to_string(next_) + " must have " +
        std::to_string(size) + " entries; got " +
        (next_ >= sums_.size() ? std::string("none") : std::to_string(sums_[next_].size()))));
  }
  return sums_[next_++];
}

Centring centring_for(const std::optional<std::uint64_t>& by) {
  // A smooth with a `by` column gets no centring; every other smooth is centred to sum to zero.
  return by ? Centring::None : Centring::SumToZero;
}

KrelmError count_mismatch(const std::string& what, std::size_t got, std::size_t expected) {
  return invalid_parameter("chunked fitting: " + what + " must number " + std::to_string(expected) +
                           "; got " + std::to_string(got));
}

}  // namespace krelm
