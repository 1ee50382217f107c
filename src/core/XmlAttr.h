// The one reader of XML attributes for the program's own files (the
// workspace, measurements, session lists, window settings, tap channels):
// each attribute is read against its default, a missing one gives the
// default, and one present but unreadable gives the default too and is
// named, so a file loads as far as it can and the user learns what was not
// taken.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvio::core {

// True when no element of doc lies deeper than limit (walked without
// recursion, so a hostile file cannot exhaust the stack).
bool XmlDepthWithin(const pugi::xml_document& doc, int limit);

class TAttrReader {
 public:
  // where names the element in the problems ("file.cfg: Measurement 2").
  TAttrReader(pugi::xml_node node, std::string where, std::vector<std::string>& problems)
      : node_(node), where_(std::move(where)), problems_(problems) {}

  bool Has(const char* name) const { return static_cast<bool>(node_.attribute(name)); }
  std::string Text(const char* name, const std::string& def = {}) const;

  // A whole number in decimal or "0x" hexadecimal (blanks around it
  // ignored) from lo to hi.
  std::int64_t Int(const char* name, std::int64_t def, std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
                   std::int64_t hi = std::numeric_limits<std::int64_t>::max()) const;
  // A finite number in "." or "," decimal notation (the user's locale
  // wrote either).
  double Number(const char* name, double def) const;
  float Float(const char* name, float def) const;
  // "true", "false" or a number (not 0 is true).
  bool Bool(const char* name, bool def) const;

  // A field read in place: it keeps its value unless the attribute is
  // present and readable in the field's type.
  template <typename T>
  void Read(const char* name, T& field) const {
    if constexpr (std::is_same_v<T, bool>) {
      field = Bool(name, field);
    } else if constexpr (std::is_same_v<T, float>) {
      field = Float(name, field);
    } else if constexpr (std::is_floating_point_v<T>) {
      field = static_cast<T>(Number(name, static_cast<double>(field)));
    } else {
      static_assert(std::is_integral_v<T>);
      field = static_cast<T>(Int(name, static_cast<std::int64_t>(field),
                                 static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max()))));
    }
  }

  // For a reader that refuses the whole element instead: the default when
  // the attribute is missing, the value when it is readable and from lo to
  // hi, nothing when it is not (and nothing is added to the problems: the
  // caller says why it refuses the element).
  std::optional<std::int64_t> TryInt(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi) const;

  // Names an attribute whose value cannot be taken; the default is used.
  void Bad(const char* name, const std::string& value) const;

 private:
  std::optional<double> ReadNumber(const char* name) const;

  pugi::xml_node node_;
  std::string where_;
  std::vector<std::string>& problems_;
};

}  // namespace tarvio::core
