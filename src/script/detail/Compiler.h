// The compiler: the parsing half of the script parser. It builds the item
// tree of one script (or one expression) inside a program, resolving
// variables to slots as it goes.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "script/Tokenizer.h"
#include "script/detail/Builtins.h"
#include "script/detail/Machine.h"

namespace tarvio::script::detail {

class TQXScriptParser : public TScriptTokenizer {
 public:
  // Compiles the opened source into the machine: 0, or the error code with
  // the message in ErrorText and the position in errorPos.
  int Compile(TMachine* m, TTextPosition& errorPos);
  const std::string& ErrorText() const { return errorText_; }

  void CheckIdentifier(const std::string& name, bool declaring) override;

 private:
  void Expect(int token);
  void ParseTop();
  void ParseConst();
  void ParseVar();
  void ParseFunction();
  void ParseStatements(TItemList& out);
  void ParseBlock(TItemList& out);
  std::unique_ptr<TPrgItem> ParseStatement();
  std::unique_ptr<TPrgItem> ParseAssignment(const std::string& name);
  std::unique_ptr<TItemBuiltin> ParseBuiltinCall(const TBuiltin* b, const std::string& objectName);
  std::unique_ptr<TItemUserFunction> ParseUserCall(TFunctionDef* def);
  void ParseArgList(const std::vector<std::vector<std::string>>& slots, TExprArray& out);
  void ParseIndices(TExprArray& out);

  TExprPtr ParseConditional();
  TExprPtr ParseRelation();
  TExprPtr ParseSum();
  TExprPtr ParseProduct();
  TExprPtr ParseUnary();
  TExprPtr ParsePrimary();
  TExprPtr MakeBinary(uint8_t op, TExprPtr l, TExprPtr r);
  void SetDepth(TExpr& e, const TExprArray& children);

  bool LookupVar(const std::string& name, EScope& scope, int32_t& slot) const;
  void DeclareVar(const std::string& name, EScope& scope, int32_t& slot);
  template <class T>
  T* Place(T* item);

  TMachine* m_ = nullptr;
  TFunctionDef* fn_ = nullptr;  // the function whose body is being compiled
  TTextPosition stmtPos_;
  bool paramsDeclared_ = false, declarationsSeen_ = false, bodySeen_ = false;
  int nesting_ = 0;
  std::unordered_set<std::string> declared_;  // upper-case names declared with VAR
  std::string errorText_;
  friend struct TNestGuard;
};

// The one compiler of the process; compilations take the lock.
TQXScriptParser& SharedCompiler();
std::mutex& CompilerLock();
// Set while this thread compiles (and holds the lock): a constant that
// runs a statement must not wait for the lock again.
extern thread_local bool tCompiling;

}  // namespace tarvio::script::detail
