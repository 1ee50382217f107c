/*
 * Compiles script text into the statement lists and expression trees of a TMachine, by recursive
 * descent over the tokenizer's tokens. Compile resets the per-run state, reads the first token,
 * and then parses either one expression (mode 3) or the top-level sections. It turns any error
 * thrown deeper in the parser into a code, a message and a position. Statements call down through
 * the expression levels by precedence: conditional, relation, sum, product, unary, primary. Names
 * resolve through LookupVar, which checks the current function's locals (fn_) first and then the
 * globals, filtered by declared_. Node depth and parser recursion are both capped, so deep input
 * fails with an error instead of recursing without bound.
 */
#include "script/detail/Compiler.h"

#include "core/Errors.h"
#include "core/Text.h"

namespace tarvio::script::detail {

namespace {
// Nesting limits: statements and parenthesised expressions recurse in the
// parser, and expression trees recurse when evaluated.
constexpr int kMaxNesting = 200;
// Depth is stored as uint16_t, and the check before each "+1" keeps every node's depth at or below
// this cap, far inside that type's range.
constexpr uint16_t kMaxExprDepth = 1000;

}  // namespace

// Counts recursion into statements, conditionals and unary operators, and fails past kMaxNesting.
// The destructor undoes the count on a normal return and when a later throw unwinds. Compile also
// resets nesting_ to zero before each run.
struct TNestGuard {
  explicit TNestGuard(TQXScriptParser& parser) : p(parser) {
    if (++p.nesting_ > kMaxNesting) p.Error(kErrNestingTooDeep);
  }
  ~TNestGuard() { --p.nesting_; }
  TQXScriptParser& p;
};

// Read by TCall::LookupName: while it is true on the calling thread, the shared compiler's
// parameters are read without taking CompilerLock.
thread_local bool tCompiling = false;

// One parser instance for the whole process, built on its first call (function-local statics are
// initialised once, even across threads).
TQXScriptParser& SharedCompiler() {
  static TQXScriptParser parser;
  return parser;
}

// The mutex that TCall::LookupName takes around SharedCompiler when no compilation is running on
// its thread.
std::mutex& CompilerLock() {
  static std::mutex lock;
  return lock;
}

// Stamps an item with the current statement's start position and an index into m_->files, adding
// each file name once. For example, with files {"a","b"}, a statement in "b" takes the fast path
// and gets index 1. A new name "c" is appended and gets index 2. Indices clamp at 0xFFFF so that
// they fit the field.
template <class T>
T* TQXScriptParser::Place(T* item) {
  item->line = stmtPos_.Line;
  item->column = stmtPos_.Column;
  auto& files = m_->files;
  if (files.empty() || files.back() != stmtPos_.FileName) {
    size_t i = 0;
    while (i < files.size() && files[i] != stmtPos_.FileName) ++i;
    if (i == files.size()) files.push_back(stmtPos_.FileName);
    item->file = uint16_t(std::min<size_t>(i, 0xFFFF));
  } else {
    item->file = uint16_t(std::min<size_t>(files.size() - 1, 0xFFFF));
  }
  return item;
}

// Adds one rule to the tokenizer's check: a name being declared may not be an existing function's
// name (error 521). The rule applies only while a machine is attached.
void TQXScriptParser::CheckIdentifier(const std::string& name, bool declaring) {
  TScriptTokenizer::CheckIdentifier(name, declaring);
  if (declaring && m_ && m_->FindFunction(name)) ErrorFmt(521, name);
}

// Consumes the expected token. Otherwise, the token that was expected picks the error code, and
// any token not listed gives 12.
void TQXScriptParser::Expect(int token) {
  if (Token() == token) {
    NextToken();
    return;
  }
  switch (token) {
    case Tok::LParen: Error(4);
    case Tok::RParen: Error(5);
    case Tok::Equal: Error(6);
    case Tok::Period: Error(11);
    case Tok::Colon: Error(10);
    case Tok::RBracket: Error(14);
    case Tok::THEN: Error(517);
    case Tok::OF: Error(518);
    case Tok::DO: Error(519);
    case Tok::UNTIL: Error(520);
    default: Error(12);
  }
}

// Returns 0 on success. A null machine or a runtime error (for example, from a CONST evaluated
// during parsing) returns -1. A core error returns its own code, with 0 mapped to -3. Any other
// standard exception returns -3. errorPos is written only on failure, and m_ and fn_ are cleared
// so that no pointer into the machine outlives the call.
int TQXScriptParser::Compile(TMachine* m, TTextPosition& errorPos) {
  errorText_.clear();
  if (!m) {
    errorText_ = ErrorCodeText(-1);
    return -1;
  }
  m_ = m;
  fn_ = nullptr;
  paramsDeclared_ = declarationsSeen_ = bodySeen_ = false;
  nesting_ = 0;
  declared_.clear();
  // Globals declared by earlier compiles into the same machine stay visible to functions, because
  // declared_ is what LookupVar consults inside a function.
  for (const auto& g : m->declaredGlobals) declared_.insert(Upper(g));
  int code = 0;
  try {
    NextToken();
    // Mode 3 compiles a single expression; if the input is empty, m->expression is left as it was.
    if (m->mode == 3) {
      if (Token() != Tok::End) m->expression = ParseConditional();
    } else {
      ParseTop();
    }
  } catch (const core::EQXError& e) {
    code = e.ErrorCode();
    // A zero code would read as success to the caller, so it is mapped to -3.
    if (code == 0) code = -3;
    errorText_ = e.what();
  } catch (const ERuntime& e) {
    code = -1;
    errorText_ = e.message + m->LineSuffix() + e.tail;
  } catch (const std::exception& e) {
    code = -3;
    errorText_ = e.what();
  }
  if (code != 0) errorPos = GetTextPosition();
  fn_ = nullptr;
  m_ = nullptr;
  return code;
}

// ---- top level ----

void TQXScriptParser::ParseTop() {
  // Enforces the section order. PARAMETERS may appear at most once (21) and before any other
  // section (20). CONST and FUNCTION must come before BODY (502), as must VAR (524), and BODY may
  // appear only once (503).
  for (;;) {
    switch (Token()) {
      case Tok::End: return;
      case Tok::Semicolon: NextToken(); break;
      case Tok::PARAMETERS: {
        if (paramsDeclared_) Error(21);
        if (declarationsSeen_ || bodySeen_) Error(20);
        NextToken();
        if (Token() != Tok::LParen) Error(4);
        // SetParams receives the names parsed by ParseIdentList, which is called here with "("
        // still current.
        SetParams(ParseIdentList(false, ";,"));
        paramsDeclared_ = true;
        break;
      }
      case Tok::CONST:
        if (bodySeen_) Error(502);
        ParseConst();
        declarationsSeen_ = true;
        break;
      case Tok::FUNCTION:
        if (bodySeen_) Error(502);
        ParseFunction();
        declarationsSeen_ = true;
        break;
      case Tok::VAR:
        if (bodySeen_) Error(524);
        ParseVar();
        declarationsSeen_ = true;
        break;
      case Tok::BODY:
        if (bodySeen_) Error(503);
        NextToken();
        if (Token() != Tok::LParen) Error(4);
        NextToken();
        // ParseStatements stops with ")" still current, so the next call consumes it.
        ParseStatements(m_->items);
        NextToken();
        bodySeen_ = true;
        break;
      // After BODY, anything unexpected gives 523; before BODY, it gives 500.
      default: Error(bodySeen_ ? 523 : 500);
    }
  }
}

// Reads one "name = expr" entry, or a parenthesised list of them separated by semicolons. Each
// value is evaluated at once and stored as a constant, so later code sees a fixed value rather
// than an expression.
void TQXScriptParser::ParseConst() {
  auto entry = [this] {
    if (Token() != Tok::Ident) Error(12);
    const std::string name = TokenText();
    CheckIdentifier(name, true);
    NextToken();
    Expect(Tok::Equal);
    TExprPtr e = ParseConditional();
    // Grows the global storage to match the names declared so far, so that every global slot the
    // constant's expression can refer to exists during this early evaluation.
    m_->globals.resize(m_->varNames.size());
    TValue v;
    m_->Eval(e.get(), v);
    AddConstant(name, std::move(v));
  };
  NextToken();
  if (Token() != Tok::LParen) {
    entry();
    return;
  }
  NextToken();
  while (Token() != Tok::RParen) {
    if (Token() == Tok::Semicolon) {
      NextToken();
      continue;
    }
    entry();
    // After an entry, only ";" or ")" may follow; for example, "CONST (a = 1 b = 2)" fails with 5.
    if (Token() != Tok::Semicolon && Token() != Tok::RParen) Error(5);
  }
  NextToken();
}

// Same shape as CONST, but with "," as well as ";" as separators, and with nothing evaluated.
void TQXScriptParser::ParseVar() {
  auto declare = [this] {
    if (Token() != Tok::Ident) Error(12);
    const std::string name = TokenText();
    CheckIdentifier(name, true);
    const std::string u = Upper(name);
    // Redeclaring an existing global reuses its slot instead of adding a second one.
    if (m_->FindGlobal(u) < 0) m_->AddGlobal(name);
    // declared_ compares names upper-cased, so "Foo" and "FOO" add only one entry to
    // declaredGlobals.
    if (declared_.insert(u).second) m_->declaredGlobals.push_back(name);
    NextToken();
  };
  NextToken();
  if (Token() != Tok::LParen) {
    declare();
    return;
  }
  NextToken();
  while (Token() != Tok::RParen) {
    if (Token() == Tok::Semicolon || Token() == Tok::Comma) {
      NextToken();
      continue;
    }
    declare();
    if (Token() != Tok::Semicolon && Token() != Tok::Comma && Token() != Tok::RParen) Error(5);
  }
  NextToken();
}

void TQXScriptParser::ParseFunction() {
  stmtPos_ = GetTextPosition();
  NextToken();
  if (Token() != Tok::Ident) Error(7);
  const std::string name = TokenText();
  CheckIdentifier(name, true);
  // A function may not share its name with a VAR-declared global (22).
  if (declared_.count(Upper(name))) ErrorFmt2(22, name, name);
  NextToken();
  if (Token() != Tok::LParen) Error(4);
  // The parameter list leaves the body's "(" current, which the next line requires.
  std::vector<std::string> params = ParseIdentList(true, ";,");
  if (Token() != Tok::LParen) Error(4);
  // Unlike the other parse errors, a duplicate function is thrown directly with code 2.
  if (m_->FindFunction(name))
    throw core::EQXError(FormatMsg("Function '%s' is already defined", name), 2, -1);
  auto def = std::make_unique<TFunctionDef>();
  def->name = name;
  // Records the machine's mode as the function's origin, with mode 3 stored as 0.
  def->origin = m_->mode == 3 ? 0 : m_->mode;
  def->paramCount = int32_t(params.size());
  // Parameters take the first local slots in order, so slot i is parameter i; locals created later
  // by DeclareVar are appended after them.
  for (const auto& p : params) {
    def->localIndex.emplace(Upper(p), int32_t(def->locals.size()));
    def->locals.push_back(p);
  }
  def->position = stmtPos_;
  TFunctionDef* d = def.get();
  // The function is registered before its body is parsed, so calls to itself inside the body
  // resolve through FindFunction.
  m_->functions.emplace(Upper(name), std::move(def));
  NextToken();
  // Clears fn_ on every exit, including a throw, so that parsing after the function returns to
  // global scope.
  struct TReset {
    TFunctionDef*& f;
    ~TReset() { f = nullptr; }
  } reset{fn_};
  fn_ = d;
  ParseStatements(d->items);
  NextToken();
}

// ---- statements ----

void TQXScriptParser::ParseStatements(TItemList& out) {
  // Reads statements up to ")", skipping stray semicolons and leaving ")" current. Reaching End
  // first gives error 5.
  while (Token() != Tok::RParen) {
    if (Token() == Tok::Semicolon) {
      NextToken();
      continue;
    }
    if (Token() == Tok::End) Error(5);
    out.push_back(ParseStatement());
  }
}

// Takes either a parenthesised statement list (consuming both parentheses) or exactly one
// statement.
void TQXScriptParser::ParseBlock(TItemList& out) {
  if (Token() == Tok::LParen) {
    NextToken();
    ParseStatements(out);
    NextToken();
  } else {
    out.push_back(ParseStatement());
  }
}

// Inside a function, a local wins. A global is then visible only if it was declared with VAR: an
// undeclared global x is not found there, so assigning x creates a new local. Outside functions,
// any existing global is found.
bool TQXScriptParser::LookupVar(const std::string& name, EScope& scope, int32_t& slot) const {
  const std::string u = Upper(name);
  if (fn_) {
    auto it = fn_->localIndex.find(u);
    if (it != fn_->localIndex.end()) {
      scope = EScope::Local;
      slot = it->second;
      return true;
    }
    if (!declared_.count(u)) return false;
  }
  slot = m_->FindGlobal(u);
  scope = EScope::Global;
  return slot >= 0;
}

// Assigning to an unknown name creates it: as a local inside a function, or as a global otherwise.
void TQXScriptParser::DeclareVar(const std::string& name, EScope& scope, int32_t& slot) {
  if (LookupVar(name, scope, slot)) return;
  if (fn_) {
    scope = EScope::Local;
    slot = int32_t(fn_->locals.size());
    fn_->localIndex.emplace(Upper(name), slot);
    fn_->locals.push_back(name);
  } else {
    scope = EScope::Global;
    slot = m_->AddGlobal(name);
  }
}

// Needs at least one index, with the indices separated by commas.
void TQXScriptParser::ParseIndices(TExprArray& out) {
  // The current token is "[".
  NextToken();
  for (;;) {
    out.push_back(ParseConditional());
    if (Token() != Tok::Comma) break;
    NextToken();
  }
  Expect(Tok::RBracket);
}

std::unique_ptr<TPrgItem> TQXScriptParser::ParseAssignment(const std::string& name) {
  auto item = std::make_unique<TItemAssignment>();
  Place(item.get());
  item->name = name;
  if (Token() == Tok::LBracket) {
    ParseIndices(item->indices);
    // After indices, only "=" may follow; the following NextToken skips that "=".
    if (Token() != Tok::Equal) Error(6);
  }
  NextToken();  // "="
  item->expr = ParseConditional();
  // The target is declared only after the right side has been parsed. For a new x, "x = x + 1"
  // therefore reaches ParsePrimary with x unknown and fails with 15 (outside mode 3).
  DeclareVar(name, item->scope, item->slot);
  // "s = s + x": the interpreter may append in place when x calls nothing.
  if (item->indices.empty() && item->expr->op == EOp::Binary && item->expr->flags == 0) {
    auto* b = static_cast<const TBinaryExpr*>(item->expr.get());
    const TExpr* l = b->left.get();
    if (b->bop == OpAdd && l->flags == 0 && (l->op == EOp::Global || l->op == EOp::Local)) {
      auto* v = static_cast<const TVarExpr*>(l);
      // Requires the left operand to be the target itself and the right side to contain no call.
      // "s = s + t" qualifies; "s = t + s" and "s = s + f(t)" do not.
      item->appendInPlace = v->scope == item->scope && v->slot == item->slot && !MayCall(b->right.get(), false);
    }
  }
  return item;
}

std::unique_ptr<TPrgItem> TQXScriptParser::ParseStatement() {
  // Every statement counts as one nesting level, so IF, CASE and loop bodies that nest deeply hit
  // kMaxNesting.
  TNestGuard guard(*this);
  stmtPos_ = GetTextPosition();
  const int tok = Token();
  if (tok == Tok::Ident) {
    const std::string name = TokenText();
    CheckIdentifier(name, false);
    TFunctionDef* def = m_->FindFunction(name);
    NextToken();
    if (def) {
      // A function name without "=" is a call. With "=", it assigns that function's result, which
      // is allowed only inside that same function (522).
      if (Token() != Tok::Equal) return ParseUserCall(def);
      if (def != fn_) ErrorFmt(522, name);
      NextToken();
      auto item = std::make_unique<TItemAssignment>();
      Place(item.get());
      item->name = name;
      item->scope = EScope::Result;
      item->slot = -1;
      item->expr = ParseConditional();
      def->hasResult = true;
      return item;
    }
    if (Token() == Tok::Equal || Token() == Tok::LBracket) return ParseAssignment(name);
    // Object forms: for Variable, the name must already exist (15); for Created, assigning creates
    // it; for LookedUp, a missing name gets slot -2, which TCall reads as "no variable".
    if (Token() == Tok::Period) {
      NextToken();
      const TBuiltin* b = FindBuiltin(Token());
      if (!b || b->object == EObject::None) Error(515);
      EScope scope = EScope::Global;
      int32_t slot = -2;
      if (b->object == EObject::Variable && !LookupVar(name, scope, slot)) ErrorFmt(15, name);
      if (b->object == EObject::Created) DeclareVar(name, scope, slot);
      if (b->object == EObject::LookedUp && !LookupVar(name, scope, slot)) slot = -2;
      auto item = ParseBuiltinCall(b, name);
      item->objectScope = scope;
      item->objectSlot = slot;
      return item;
    }
    // An identifier followed by anything other than "=", "[", "." or a call is an error.
    Error(514);
  }
  switch (tok) {
    case Tok::RESULT: {
      NextToken();
      if (Token() != Tok::Equal) Error(6);
      NextToken();
      auto item = std::make_unique<TItemAssignment>();
      Place(item.get());
      item->name = "Result";
      item->scope = EScope::Result;
      item->slot = -1;
      item->expr = ParseConditional();
      // RESULT is accepted outside functions too, but hasResult is set only on a function.
      if (fn_) fn_->hasResult = true;
      return item;
    }
    case Tok::IF: {
      NextToken();
      auto item = std::make_unique<TItemIfThenElse>();
      Place(item.get());
      // IF, WHILE and UNTIL conditions are relations, so a "?:" condition needs parentheses.
      item->cond = ParseRelation();
      Expect(Tok::THEN);
      ParseBlock(item->thenItems);
      if (Token() == Tok::ELSE) {
        NextToken();
        ParseBlock(item->elseItems);
      }
      return item;
    }
    case Tok::CASE: {
      NextToken();
      auto item = std::make_unique<TItemCaseOf>();
      Place(item.get());
      item->selector = ParseConditional();
      Expect(Tok::OF);
      Expect(Tok::LParen);
      // labels[i] holds the label list of branches[i]; the two grow together. A repeated ELSE
      // appends its statements to the same elseItems.
      while (Token() != Tok::RParen) {
        if (Token() == Tok::Semicolon) {
          NextToken();
          continue;
        }
        if (Token() == Tok::End) Error(5);
        if (Token() == Tok::ELSE) {
          NextToken();
          if (Token() == Tok::Colon) NextToken();
          ParseBlock(item->elseItems);
          continue;
        }
        TExprArray labels;
        for (;;) {
          labels.push_back(ParseConditional());
          if (Token() != Tok::Comma) break;
          NextToken();
        }
        Expect(Tok::Colon);
        item->labels.push_back(std::move(labels));
        item->branches.emplace_back();
        ParseBlock(item->branches.back());
      }
      NextToken();
      return item;
    }
    case Tok::WHILE: {
      NextToken();
      auto item = std::make_unique<TItemWhileDo>();
      Place(item.get());
      item->cond = ParseRelation();
      Expect(Tok::DO);
      ParseBlock(item->items);
      return item;
    }
    case Tok::DO: {
      NextToken();
      auto item = std::make_unique<TItemDoUntil>();
      Place(item.get());
      ParseBlock(item->items);
      Expect(Tok::UNTIL);
      item->cond = ParseRelation();
      return item;
    }
    default: break;
  }
  const TBuiltin* b = FindBuiltin(tok);
  // Any other token must be a builtin keyword; object-only builtins need a "name." prefix (7).
  if (!b) Error(510);
  // Object forms need their object: "name.KEYWORD".
  if (b->object != EObject::None) Error(7);
  return ParseBuiltinCall(b, std::string());
}

// Each argument fills out[ordinal] unless it is written as "Name = expr", in which case it fills
// the slot named Name; slots left empty stay null. With slots {A},{B},{C}: "(1, C = 3)" sets
// out[0] and out[2], while "(1,,2)" sets out[0] and out[2], because an empty argument only
// advances the ordinal.
void TQXScriptParser::ParseArgList(const std::vector<std::vector<std::string>>& slots, TExprArray& out) {
  // The "(" has been consumed.
  out.resize(slots.size());
  size_t ordinal = 0;
  for (;;) {
    if (Token() == Tok::RParen) {
      NextToken();
      return;
    }
    if (Token() == Tok::Comma || Token() == Tok::Semicolon) {  // an empty argument
      ++ordinal;
      NextToken();
      continue;
    }
    if (Token() == Tok::End) Error(5);
    size_t slot = ordinal;
    // Argument names may be keywords too (Length).
    if (Token() == Tok::Ident || Token() >= Tok::FirstKeyword) {
      // The first slot with a matching name wins. If that name is not followed by "=", the name is
      // parsed as an ordinary expression in the positional slot.
      for (size_t s = 0; s < slots.size() && slot == ordinal; ++s)
        for (const auto& n : slots[s])
          if (core::SameText(n, TokenText())) {
            if (LookAhead() == Tok::Equal) {
              NextToken();
              NextToken();
              slot = s;
            }
            break;
          }
    }
    // Too many arguments fail here with 5; a repeated name overwrites the earlier value in that
    // slot.
    if (slot >= out.size()) Error(5);
    out[slot] = ParseConditional();
    ++ordinal;
    if (Token() == Tok::Comma || Token() == Tok::Semicolon) NextToken();
    else if (Token() != Tok::RParen) Error(5);
  }
}

std::unique_ptr<TItemUserFunction> TQXScriptParser::ParseUserCall(TFunctionDef* def) {
  auto item = std::make_unique<TItemUserFunction>(def);
  Place(item.get());
  // In mode 3, each call to a function whose origin is 2 records that function's name once.
  if (m_->mode == 3 && def->origin == 2) {
    auto& used = m_->usedUserFunctions;
    if (std::find(used.begin(), used.end(), def->name) == used.end()) used.push_back(def->name);
  }
  std::vector<std::vector<std::string>> slots;
  // Each parameter accepts only its own name.
  for (int32_t i = 0; i < def->paramCount; ++i) slots.push_back({def->locals[size_t(i)]});
  if (Token() == Tok::LParen) {
    NextToken();
    ParseArgList(slots, item->args);
  }
  // Guarantees paramCount entries even when no parentheses were given; missing arguments stay
  // null.
  item->args.resize(size_t(def->paramCount));
  return item;
}

std::unique_ptr<TItemBuiltin> TQXScriptParser::ParseBuiltinCall(const TBuiltin* b, const std::string& objectName) {
  auto item = CreateBuiltinItem(b);
  Place(item.get());
  item->objectName = objectName;
  NextToken();
  const bool paren = Token() == Tok::LParen;
  if (!paren && b->parenRequired) Error(4);
  // Without "(", the call has no arguments. For NoParens builtins, a following "(" is left for the
  // caller to parse.
  if (!paren || b->args == EArgs::NoParens) return item;
  NextToken();
  switch (b->args) {
    case EArgs::Empty: Expect(Tok::RParen); break;
    case EArgs::Exprs: {
      auto list = std::make_unique<TListExpr>(false);
      for (;;) {
        list->items.push_back(ParseConditional());
        if (Token() != Tok::Comma) break;
        NextToken();
      }
      Expect(Tok::RParen);
      SetDepth(*list, list->items);
      item->args.push_back(std::move(list));
      break;
    }
    case EArgs::One:
      item->args.push_back(ParseConditional());
      Expect(Tok::RParen);
      break;
    case EArgs::List: ParseArgList(SlotNames(*b), item->args); break;
    case EArgs::Positional:
      while (Token() != Tok::RParen) {
        if (Token() == Tok::End) Error(5);
        item->args.push_back(ParseConditional());
        if (Token() == Tok::Comma || Token() == Tok::Semicolon) NextToken();
        else if (Token() != Tok::RParen) Error(5);
      }
      NextToken();
      break;
    // Every argument must be written as "Name = expr": a non-identifier gives 506 and an unknown
    // name gives 507.
    case EArgs::NamedOnly: {
      const auto slots = SlotNames(*b);
      item->args.resize(slots.size());
      while (Token() != Tok::RParen) {
        if (Token() == Tok::Comma || Token() == Tok::Semicolon) {
          NextToken();
          continue;
        }
        if (Token() != Tok::Ident) Error(506);
        size_t slot = slots.size();
        for (size_t s = 0; s < slots.size() && slot == slots.size(); ++s)
          for (const auto& n : slots[s])
            if (core::SameText(n, TokenText())) slot = s;
        if (slot == slots.size()) Error(507);
        NextToken();
        if (Token() != Tok::Equal) Error(6);
        NextToken();
        item->args[slot] = ParseConditional();
      }
      NextToken();
      break;
    }
    case EArgs::NoParens: break;
  }
  return item;
}

// ---- expressions ----

void TQXScriptParser::SetDepth(TExpr& e, const TExprArray& children) {
  uint16_t d = 0;
  for (const auto& c : children)
    if (c) d = std::max(d, c->depth);
  if (d >= kMaxExprDepth) Error(kErrNestingTooDeep);
  e.depth = uint16_t(d + 1);
}

// A left-nested chain such as "a+a+...+a" grows the depth by one per operator without deep parser
// recursion, so this cap is what stops a chain of about a thousand operators.
TExprPtr TQXScriptParser::MakeBinary(uint8_t op, TExprPtr l, TExprPtr r) {
  const uint16_t d = std::max(l->depth, r->depth);
  if (d >= kMaxExprDepth) Error(kErrNestingTooDeep);
  auto e = std::make_unique<TBinaryExpr>(op, std::move(l), std::move(r));
  e->depth = uint16_t(d + 1);
  return e;
}

// Both branches are relations, so a nested "?:" needs parentheses.
TExprPtr TQXScriptParser::ParseConditional() {
  TNestGuard guard(*this);
  TExprPtr c = ParseRelation();
  if (Token() != Tok::Question) return c;
  NextToken();
  auto e = std::make_unique<TCondExpr>();
  e->cond = std::move(c);
  e->then = ParseRelation();
  Expect(Tok::Colon);
  e->otherwise = ParseRelation();
  const uint16_t d = std::max({e->cond->depth, e->then->depth, e->otherwise->depth});
  if (d >= kMaxExprDepth) Error(kErrNestingTooDeep);
  e->depth = uint16_t(d + 1);
  return e;
}

// Left-associative: "a < b < c" is parsed as "(a < b) < c".
TExprPtr TQXScriptParser::ParseRelation() {
  TExprPtr l = ParseSum();
  for (;;) {
    uint8_t op;
    switch (Token()) {
      case Tok::Equal: op = OpEq; break;
      case Tok::NotEqual: op = OpNe; break;
      case Tok::Less: op = OpLt; break;
      case Tok::Greater: op = OpGt; break;
      case Tok::LessEq: op = OpLe; break;
      case Tok::GreaterEq: op = OpGe; break;
      default: return l;
    }
    NextToken();
    l = MakeBinary(op, std::move(l), ParseSum());
  }
}

TExprPtr TQXScriptParser::ParseSum() {
  TExprPtr l = ParseProduct();
  for (;;) {
    uint8_t op;
    switch (Token()) {
      case Tok::Plus: op = OpAdd; break;
      case Tok::Minus: op = OpSub; break;
      // "|" binds like "+", at the sum level.
      case Tok::Bar: op = OpOr; break;
      default: return l;
    }
    NextToken();
    l = MakeBinary(op, std::move(l), ParseProduct());
  }
}

TExprPtr TQXScriptParser::ParseProduct() {
  TExprPtr l = ParseUnary();
  for (;;) {
    uint8_t op;
    switch (Token()) {
      case Tok::Star: op = OpMul; break;
      case Tok::Slash: op = OpDiv; break;
      case Tok::Percent: op = OpMod; break;
      case Tok::Amp: op = OpAnd; break;
      // "^" binds like "*" and is left-associative: "2^3^2" is parsed as "(2^3)^2".
      case Tok::Caret: op = OpPow; break;
      default: return l;
    }
    NextToken();
    l = MakeBinary(op, std::move(l), ParseUnary());
  }
}

// "!" and "-" toggle flags on their operand instead of adding nodes: "--x" toggles the negate flag
// twice and leaves it clear, and unary "+" is dropped.
TExprPtr TQXScriptParser::ParseUnary() {
  TNestGuard guard(*this);
  switch (Token()) {
    case Tok::Bang: {
      NextToken();
      TExprPtr e = ParseUnary();
      e->flags ^= kFlagNot;
      return e;
    }
    case Tok::Minus: {
      NextToken();
      TExprPtr e = ParseUnary();
      e->flags ^= kFlagNegate;
      return e;
    }
    case Tok::Plus: NextToken(); return ParseUnary();
    default: return ParsePrimary();
  }
}

TExprPtr TQXScriptParser::ParsePrimary() {
  switch (Token()) {
    case Tok::Number: {
      const double v = TokenValue();
      int32_t i;
      // Numbers that DoubleToInt32 accepts become integer constants; all others stay
      // floating-point.
      TExprPtr e = DoubleToInt32(v, i) ? std::make_unique<TConstExpr>(TValue::Int(i))
                                       : std::make_unique<TConstExpr>(TValue::Float(v));
      NextToken();
      return e;
    }
    case Tok::String: {
      TExprPtr e = std::make_unique<TConstExpr>(TValue::Str(TokenText()));
      NextToken();
      return e;
    }
    case Tok::LParen: {
      NextToken();
      TExprPtr e = ParseConditional();
      Expect(Tok::RParen);
      return e;
    }
    // A list literal may be empty: "[]" yields a list with no items.
    case Tok::LBracket: {
      NextToken();
      auto list = std::make_unique<TListExpr>(true);
      if (Token() != Tok::RBracket) {
        for (;;) {
          list->items.push_back(ParseConditional());
          if (Token() != Tok::Comma) break;
          NextToken();
        }
      }
      Expect(Tok::RBracket);
      SetDepth(*list, list->items);
      return list;
    }
    case Tok::RESULT:
      NextToken();
      return std::make_unique<TVarExpr>(EScope::Result, -1);
    case Tok::Ident: break;
    default: {
      const TBuiltin* b = FindBuiltin(Token());
      if (!b) Error(12);
      if (b->object != EObject::None) Error(7);
      auto item = ParseBuiltinCall(b, std::string());
      // Only builtins in their function form may appear inside expressions (516).
      if (!item->IsFunction()) Error(516);
      auto e = std::make_unique<TCallExpr>(std::move(item));
      SetDepth(*e, static_cast<TItemBuiltin*>(e->item.get())->args);
      return e;
    }
  }
  const std::string name = TokenText();
  TValue v;
  // Parameters, then named constants, are looked up before variables and are folded into constant
  // nodes.
  if (TryGetParam(name, v) || FindNamedConstant(name, v)) {
    NextToken();
    return std::make_unique<TConstExpr>(std::move(v));
  }
  EScope scope;
  int32_t slot;
  if (LookupVar(name, scope, slot)) {
    NextToken();
    if (Token() == Tok::Period) {
      NextToken();
      const TBuiltin* b = FindBuiltin(Token());
      if (!b || b->object == EObject::None) Error(515);
      auto item = ParseBuiltinCall(b, name);
      if (!item->IsFunction()) Error(516);
      item->objectScope = scope;
      item->objectSlot = slot;
      auto e = std::make_unique<TCallExpr>(std::move(item));
      SetDepth(*e, static_cast<TItemBuiltin*>(e->item.get())->args);
      return e;
    }
    if (Token() == Tok::LBracket) {
      auto e = std::make_unique<TElementExpr>(scope, slot);
      ParseIndices(e->indices);
      SetDepth(*e, e->indices);
      return e;
    }
    return std::make_unique<TVarExpr>(scope, slot);
  }
  if (TFunctionDef* def = m_->FindFunction(name)) {
    NextToken();
    auto item = ParseUserCall(def);
    TExprArray& args = item->args;
    auto e = std::make_unique<TCallExpr>(std::move(item));
    SetDepth(*e, args);
    return e;
  }
  // Mode 3 tolerates unknown names. An unknown call is recorded once and its arguments are parsed
  // only for syntax, leaving an empty node. An unknown bare name is recorded once and kept as a
  // name node.
  if (m_->mode == 3) {
    NextToken();
    if (Token() == Tok::LParen) {
      // An unknown function: recorded, its arguments parsed and dropped.
      auto& u = m_->unresolvedFunctions;
      if (std::find(u.begin(), u.end(), name) == u.end()) u.push_back(name);
      NextToken();
      while (Token() != Tok::RParen) {
        if (Token() == Tok::End) Error(5);
        if (Token() == Tok::Comma || Token() == Tok::Semicolon) {
          NextToken();
          continue;
        }
        ParseConditional();
        if (Token() != Tok::Comma && Token() != Tok::Semicolon && Token() != Tok::RParen) Error(5);
      }
      NextToken();
      return std::make_unique<TEmptyExpr>();
    }
    auto& n = m_->names;
    if (std::find(n.begin(), n.end(), name) == n.end()) n.push_back(name);
    return std::make_unique<TNameExpr>(name);
  }
  ErrorFmt(15, name);
}

}  // namespace tarvio::script::detail
