/*
 * Provides the backend-independent parts of the database layer: turning TDbValue into text and
 * numbers, reading the declared parameters of stored procedures, mapping SQL type names to
 * TParamType, and choosing and opening the backend for a login. MakeDatabase uses BackendOf to
 * pick SQLite or PostgreSQL and, for SQLite, SqlitePathOf to place the file. ParseProcedureParams
 * calls ParamTypeOf for each parameter's type word.
 */
#include "services/Database.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "core/Text.h"
#include "services/DbBackends.h"

namespace tarvio::services {

namespace {

// Passes each byte to tolower as unsigned char, so bytes above 127 are never handed over as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using core::Trimmed;

// The words of the names of parameter kinds.
struct TKindName {
  const char* word;
  TParamKind kind;
};
// These words are matched case-insensitively against the first word of a parameter.
constexpr TKindName kKindNames[] = {{"in", TParamKind::Input},
                                    {"out", TParamKind::Output},
                                    {"inout", TParamKind::InputOutput},
                                    {"result", TParamKind::Result}};

// Type names by their first word (lower case); longer names match their start.
struct TTypeName {
  const char* prefix;
  TParamType type;
};
// A prefix matches only at the end of the name or before a non-letter (see ParamTypeOf), so
// entries such as "int" and "integer" or "char" and "character" do not capture each other.
constexpr TTypeName kTypeNames[] = {
    {"timestamp", TParamType::DateTime}, {"datetime", TParamType::DateTime}, {"date", TParamType::Date},
    {"timetz", TParamType::Time},        {"time", TParamType::Time},          {"smallint", TParamType::Integer},  {"integer", TParamType::Integer},
    {"int", TParamType::Integer},        {"bigint", TParamType::Integer},    {"real", TParamType::Float},
    {"double", TParamType::Float},       {"float", TParamType::Float},       {"numeric", TParamType::Float},
    {"decimal", TParamType::Float},      {"boolean", TParamType::Boolean},   {"bool", TParamType::Boolean},
    {"text", TParamType::Text},          {"character", TParamType::Text},    {"varchar", TParamType::Text},
    {"char", TParamType::Text},
};

}  // namespace

// Floats go through to_chars, which gives the shortest text that reads back exactly without
// depending on the locale, so 0.1 gives "0.1". Null and other kinds give "".
std::string TDbValue::AsText() const {
  switch (Kind) {
    case TKind::Integer: return std::to_string(Int);
    case TKind::Float: {
      char buf[40];
      const auto r = std::to_chars(buf, buf + sizeof buf, Float);
      return std::string(buf, r.ptr);
    }
    case TKind::Text: return Text;
    default: return {};
  }
}

// Text counts only when the whole trimmed text is a number. " 2.5 " gives 2.5, while "2.5 V" and
// "" give 0. strtod follows the current C locale.
double TDbValue::AsFloat() const {
  switch (Kind) {
    case TKind::Integer: return double(Int);
    case TKind::Float: return Float;
    case TKind::Text: {
      const std::string t = Trimmed(Text);
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      return end && *end == 0 && !t.empty() ? v : 0;
    }
    default: return 0;
  }
}

// Trims and lowers the name, then returns the first table entry it starts with, provided the next
// character is not a letter. "int4" and "varchar(20)" match, but "interval" does not match "int"
// and ends as Other. "timestamp" also accepts following letters, so "timestamptz" is DateTime.
TParamType ParamTypeOf(std::string_view typeName) {
  const std::string t = Lower(Trimmed(typeName));
  for (const auto& n : kTypeNames) {
    const std::string_view p = n.prefix;
    // "int4" and "timestamp(3)" are theirs; "interval" is not "int".
    if (t.compare(0, p.size(), p) == 0 &&
        (t.size() == p.size() || !std::isalpha(static_cast<unsigned char>(t[p.size()])) || p == "timestamp"))
      return n.type;
  }
  return TParamType::Other;
}

// Splits the text on commas, and each piece is MODE [NAME [TYPE]] separated by whitespace. "in a
// int, out b" gives an Input a of type Integer and an Output b with no type. Blank text gives no
// parameters. An empty piece from a trailing or doubled comma throws, as do an unknown mode and
// more than three words, so "in x double precision" throws.
std::vector<TDbParam> ParseProcedureParams(const std::string& text) {
  std::vector<TDbParam> out;
  if (Trimmed(text).empty()) return out;
  size_t start = 0;
  // The loop allows start to equal size so a final empty piece after a trailing comma is still
  // examined. The break below ends the loop after the last piece.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = Trimmed(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    std::vector<std::string> words;
    for (size_t i = 0; i < piece.size();) {
      while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
      size_t j = i;
      while (j < piece.size() && !std::isspace(static_cast<unsigned char>(piece[j]))) ++j;
      if (j > i) words.push_back(piece.substr(i, j - i));
      i = j;
    }
    if (words.empty() || words.size() > 3) throw TDbError("Bad procedure parameter '" + piece + "': MODE [NAME [TYPE]]");
    TDbParam p;
    bool known = false;
    for (const auto& k : kKindNames)
      if (Lower(words[0]) == k.word) {
        p.Kind = k.kind;
        known = true;
      }
    if (!known)
      throw TDbError("Bad procedure parameter '" + piece + "': the mode is in, out, inout or result");
    if (words.size() > 1) p.Name = words[1];
    if (words.size() > 2) {
      p.TypeName = words[2];
      p.Type = ParamTypeOf(words[2]);
    }
    out.push_back(std::move(p));
    if (comma == text.size()) break;
  }
  return out;
}

// An empty server name, or "core" or "sqlite" in any case, chooses SQLite. Every other name is
// taken to be a PostgreSQL server.
TDbBackend BackendOf(const TDbLogin& login) {
  const std::string s = Lower(Trimmed(login.ServerName));
  return s.empty() || s == "core" || s == "sqlite" ? TDbBackend::Sqlite : TDbBackend::Postgres;
}

// An empty or "core" application gives "Core.sqlite". ":memory:" is returned as is. A relative
// path is placed under the data folder when one is known, so "plant.db" with folder F gives
// F/plant.db.
std::string SqlitePathOf(const TDbLogin& login) {
  std::string app = Trimmed(login.Application);
  if (app.empty() || Lower(app) == "core") app = "Core.sqlite";
  if (app == ":memory:") return app;
  std::filesystem::path p(app);
  if (p.is_relative() && !login.DataFolder.empty()) p = std::filesystem::path(login.DataFolder) / p;
  return p.string();
}

std::unique_ptr<TDatabase> MakeDatabase(const TDbLogin& login) {
  if (BackendOf(login) == TDbBackend::Sqlite) return detail::MakeSqlite(SqlitePathOf(login));
  return detail::MakePostgres(login);
}

namespace detail {

// Splits at the first dot after trimming. "public.calc" gives schema "public" and name "calc",
// "a.b.c" gives "a" and "b.c", and a name without a dot leaves the schema empty.
void SplitQualifiedName(const std::string& name, std::string& schema, std::string& bare) {
  const std::string t = Trimmed(name);
  const size_t dot = t.find('.');
  if (dot == std::string::npos) {
    schema.clear();
    bare = t;
  } else {
    schema = t.substr(0, dot);
    bare = t.substr(dot + 1);
  }
}

}  // namespace detail

}  // namespace tarvio::services
