// A property-tree translator for unsigned integers written as plain decimal
// digits: "08080" reads as 8080, while a sign, blanks, any other character or
// a value that does not fit counts as no value at all.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>

#include <boost/optional.hpp>

namespace core::property_tree {

/// Translates between a tree's string data and an unsigned integer type.
template <class Unsigned>
class integral_translator {
  static_assert(std::is_integral_v<Unsigned> && std::is_unsigned_v<Unsigned> &&
                    !std::is_same_v<Unsigned, bool>,
                "integral_translator reads unsigned integers");

 public:
  using internal_type = std::string;
  using external_type = Unsigned;

  /// The value of `text` when it is one or more decimal digits and fits.
  [[nodiscard]] boost::optional<Unsigned> get_value(const std::string& text) const {
    Unsigned value = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes no sign for an unsigned type and skips no blanks.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return boost::none;
    return value;
  }

  /// `value` in decimal.
  [[nodiscard]] boost::optional<std::string> put_value(Unsigned value) const {
    return std::to_string(value);
  }
};

}  // namespace core::property_tree
