/*
 * Reads typed attribute values from pugixml nodes for TAttrReader. Each getter returns the given
 * default when the attribute is absent. When it is present but unreadable or out of range, Int,
 * Number, Float and Bool record a line through Bad and return the default, while TryInt only
 * returns an empty optional. Number texts may have surrounding space and a decimal comma, and
 * integers may carry a 0x prefix. XmlDepthWithin bounds nesting with a walk that uses no
 * recursion.
 */
#include "core/XmlAttr.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/Text.h"

namespace tarvio::core {

// Depth-first walk: it descends to a first child when there is one, else climbs until a node has a
// next sibling. The first top-level node counts as depth 1. With limit 2, a/b/c fails as soon as c
// is reached at depth 3.
bool XmlDepthWithin(const pugi::xml_document& doc, int limit) {
  pugi::xml_node n = doc.first_child();
  int depth = 1;
  while (n) {
    if (depth > limit) return false;
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    while (!n.next_sibling()) {
      n = n.parent();
      --depth;
      // Climbing back to the document node means every node has been visited within the limit.
      if (!n || n == doc) return true;
    }
    n = n.next_sibling();
  }
  return true;
}

namespace {

// The number of a whole attribute text; nothing when any of it is not.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  const std::string t = Trimmed(text);
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // Hex needs at least one digit after "0x", so a bare "0x" is parsed as decimal and fails at the
  // x. "-0x10" is not taken as hex either.
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  std::int64_t v = 0;
  const auto r = hex ? std::from_chars(b + 2, e, v, 16) : std::from_chars(b, e, v);
  if (t.empty() || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

std::optional<double> ParseNumber(const std::string& text) {
  std::string t = Trimmed(text);
  // Accepts a decimal comma, so "1,5" gives 1.5, but "1,000.5" becomes "1.000.5" and fails.
  // Infinity and NaN texts are refused by the isfinite check.
  std::replace(t.begin(), t.end(), ',', '.');
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string TAttrReader::Text(const char* name, const std::string& def) const {
  const auto a = node_.attribute(name);
  return a ? a.value() : def;
}

std::optional<std::int64_t> TAttrReader::TryInt(const char* name, std::int64_t def, std::int64_t lo,
                                                std::int64_t hi) const {
  const auto a = node_.attribute(name);
  // An absent attribute gives the default with no range check, so def may lie outside lo..hi.
  if (!a) return def;
  const auto v = ParseInt(a.value());
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::int64_t TAttrReader::Int(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi) const {
  const auto v = TryInt(name, def, lo, hi);
  if (!v) {
    // Only a present attribute can reach this, since an absent one already gave def.
    Bad(name, node_.attribute(name).value());
    return def;
  }
  return *v;
}

std::optional<double> TAttrReader::ReadNumber(const char* name) const {
  const auto a = node_.attribute(name);
  if (!a) return std::nullopt;
  const auto v = ParseNumber(a.value());
  if (!v) Bad(name, a.value());
  return v;
}

double TAttrReader::Number(const char* name, double def) const { return ReadNumber(name).value_or(def); }

float TAttrReader::Float(const char* name, float def) const {
  const auto v = ReadNumber(name);
  if (!v) return def;
  // Magnitudes beyond float range are refused rather than cast to infinity; for example, "1e39"
  // gives the default and records a problem.
  if (std::fabs(*v) > std::numeric_limits<float>::max()) {
    Bad(name, node_.attribute(name).value());
    return def;
  }
  return static_cast<float>(*v);
}

bool TAttrReader::Bool(const char* name, bool def) const {
  const auto a = node_.attribute(name);
  if (!a) return def;
  const std::string t = Trimmed(a.value());
  if (t == "true") return true;
  if (t == "false") return false;
  // Any readable number works, so "0" gives false and "2,5" gives true. Other words, "TRUE" among
  // them, are recorded as bad.
  if (const auto v = ParseNumber(t)) return *v != 0;
  Bad(name, a.value());
  return def;
}

void TAttrReader::Bad(const char* name, const std::string& value) const {
  // Each problem names the location, the attribute and its raw text, for example: attribute
  // speed="abc" cannot be read.
  problems_.push_back(where_ + ": attribute " + name + "=\"" + value + "\" cannot be read; the default is used");
}

}  // namespace tarvio::core
