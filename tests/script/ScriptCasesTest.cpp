// Scripts with their expected results or errors, run by one table-driven
// test each: values are "kind:display text", compile errors
// "E<code>@line:column message", run-time errors "R@line message" (without
// the line suffix).
#include <gtest/gtest.h>

#include <set>

#include "ScriptTestUtil.h"
#include "script/Tokenizer.h"
#include "script/detail/Builtins.h"

namespace tarvio::script {
namespace {

using test::Describe;

// Turns one script into the single outcome text that the tables compare: a compile error becomes
// "E<code>@line:column text", a run-time error "R@line message", and a completed run the
// kind-prefixed value from Describe.
std::string RunScript(const std::string& source) {
  // A fresh program for each call, so no variable or state of a sequential built-in carries over
  // from one table case to the next.
  TQXProgram p;
  try {
    // Compilation is tried on its own so that its errors get the "E" form with the position the
    // program recorded, which differs from the "R" form of run-time errors.
    p.LoadFromString(source);
  } catch (const core::EQXError& e) {
    // The position and text are read from the program after the throw; the exception supplies only
    // the numeric code.
    const auto& pos = p.ErrorPos();
    return "E" + std::to_string(e.ErrorCode()) + "@" + std::to_string(pos.Line) + ":" + std::to_string(pos.Column) +
           " " + p.ErrorText();
  }
  try {
    // A script without a result assignment yields an unassigned value, which Describe renders as
    // "u:", as the empty-source case expects.
    return Describe(p.Run());
  } catch (const core::EQXError& e) {
    // The line is the one the program was executing when the error was raised, so errors inside a
    // called function report the function's line, e.g. "R@2" for the runaway recursion of Deep.
    return "R@" + std::to_string(p.CurrentLine()) + " " + test::WithoutSuffix(e.what());
  }
}

// Wraps an expression as the right side of an assignment in Body, so compile-error columns are
// shifted by the 14 characters of "Body(result = ": an unknown name at the start of the expression
// is reported at column 15.
std::string Expr(const std::string& e) { return RunScript("Body(result = " + e + ")"); }

// One table row: script or expression text and its expected outcome text, both string literals
// that live for the whole run.
struct TCase {
  // Script text, or for Expressions and BuiltinValueFunctions only the expression that Expr wraps.
  const char* source;
  // Expected outcome in the Describe or error form; in some tests it is compared only as a prefix.
  const char* expect;
};

// Operators and conversions of values.
TEST(ScriptCases, Expressions) {
  // Integer arithmetic that leaves the 32-bit range yields a float, so 2147483647 + 1 and 65536 *
  // 65536 are floats. The literal 2147483648 is already a float before negation, while -2147483647
  // - 1 stays an integer. Only the bracketed (-2147483648) % -1 overflows, because % binds tighter
  // than the minus.
  const TCase cases[] = {
      {"7 / 2", "f:3.5"},
      {"6 / 2", "i:3"},
      {"6 / 3", "i:2"},
      {"7 % 3", "i:1"},
      {"-7 % 3", "i:-1"},
      {"1 = 1.0", "b:True"},
      {"\"1\" = 1", "R@1 Incompatible operand type(s)."},
      {"\"a\" + \"b\"", "s:ab"},
      {"\"a\" < \"b\"", "b:True"},
      {"\"B\" < \"a\"", "b:True"},
      {"True & False", "b:False"},
      {"True | False", "b:True"},
      {"6 & 3", "i:2"},
      {"6 | 3", "i:7"},
      {"2 ^ 0.5", "f:1.41421353816986"},
      {"2 ^ 10", "i:1024"},
      {"2 ^ -1", "f:0.5"},
      {"1 ^ 2147483647", "i:1"},
      {"0.5 ^ 2147483647", "i:0"},
      {"-1 ^ -2147483647", "i:1"},  // the exponent rounds to the single -2147483648
      {"1e300 ^ 2", "R@1 Floating point overflow"},
      {"2 ^ 200", "R@1 Floating point overflow"},
      {"1 + \"a\"", "R@1 Incompatible operand type(s)."},
      {"1 + True", "R@1 Incompatible operand type(s)."},
      {"[1, [2, 3]]", "a:[1, [2, 3]]"},
      {"[]", "a:[]"},
      {"1e10", "f:10000000000"},
      {"0.1 + 0.2", "f:0.3"},
      {"1e20", "f:1E20"},
      {"2147483647 + 1", "f:2147483648"},
      {"-2147483648", "f:-2147483648"},
      {"-2147483647 - 1", "i:-2147483648"},
      {"65536 * 65536", "f:4294967296"},
      {"1 / 0", "R@1 Division by zero"},
      {"1 % 0", "R@1 Division by zero"},
      {"-2147483647 - 1 % -1", "i:-2147483647"},
      {"(-2147483647 - 1) % -1", "R@1 Integer overflow"},
      {"1 < 2 ? \"y\" : \"n\"", "s:y"},
      {"1 ? 2 : 3", "R@1 Expression must be boolean."},
      {"!True", "b:False"},
      {"!!5", "i:5"},
      {"!5", "i:-6"},
      {"--5", "i:5"},
      {"-(2 + 3)", "i:-5"},
      {"-2 ^ 2", "i:4"},
      {"!\"a\"", "R@1 Expression cannot be evaluated."},
      {"-True", "R@1 Expression cannot be evaluated."},
      {"1 + 2 * 3 - 4 / 2", "i:5"},
      {"2 * 3 ^ 2", "i:36"},
      {"1 < 2 = True", "b:True"},
      {"DevModeModbus", "x:DevModeModbus"},
      {"ChipTypeAuto = ChipTypeAuto", "b:True"},
      {"f_appendcr | F_STOPONCR", "i:3"},
      {"F_faAppend", "i:1"},
      {"TRUE", "b:True"},
      {"Universal", "x:Universal"},
      {"x_unknown", "E15@1:15 Unknown identifier 'x_unknown'"},
      {"F_Universal", "E15@1:15 Unknown identifier 'F_Universal'"},
  };
  // Exact comparison, with the source streamed into the failure message to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(Expr(c.source), c.expect) << c.source;
}

// Walks every row of the named-constant table and checks that compiling the bare name yields that
// row's kind and numeric value.
TEST(ScriptCases, NamedConstantsHaveTheirValues) {
  for (const auto& row : NamedConstants()) {
    TQXProgram p;
    // The name alone is compiled as an expression, without a Body wrapper, and then evaluated.
    p.CompileExpression(row.name);
    const TValue v = p.EvaluateExpression(false);
    EXPECT_EQ(v.Kind(), row.kind) << row.name;
    // Reduces the value to an int for comparison with the row: booleans as 0 or 1, special values
    // through their reference, and anything else through AsInt.
    const int value = v.Kind() == QXVT_BOOLEAN ? int(v.AsBool()) : v.Kind() == QXVT_SPECIAL ? int(v.AsRef()) : v.AsInt();
    EXPECT_EQ(value, row.value) << row.name;
    // Special values must also display as their own name, so a table name and its display text
    // cannot drift apart.
    if (v.Kind() == QXVT_SPECIAL) {
      EXPECT_EQ(DisplayText(v), row.name);
    }
  }
}

// Statements, control flow, arrays, functions and constants, each run as a whole script through
// RunScript.
TEST(ScriptCases, Statements) {
  // Array rows cover the order of checks on reads: the value must be an array before its index
  // type is checked, so a["x"] on an integer reports an unavailable item rather than a bad index.
  const TCase cases[] = {
      {"", "u:"},
      {"Body()", "u:"},
      {"Body(result = 5)", "i:5"},
      {"Body(x = 1; y = x + 1; result = y)", "i:2"},
      {"Body(x = y + 1)", "E15@1:10 Unknown identifier 'y'"},
      {"Body(y = 0\nx = y + 1; result = x)", "i:1"},
      {"Body(x = 1 If x = 1 Then result = \"a\" Else result = \"b\")", "s:a"},
      {"Body(If 1 Then result = 1)", "R@1 Expression must be boolean."},
      {"Body(i = 0; s = 0; While i < 10 Do (i = i + 1; s = s + i); result = s)", "i:55"},
      {"Body(i = 0; Do (i = i + 2) Until i >= 7; result = i)", "i:8"},
      {"Body(x = 2; r = \"\"; Case x Of (1: r = r + \"one\"; 2, 3: r = r + \"two\"; 2: r = r + \"again\"); result = r)",
       "s:twoagain"},
      {"Body(r = \"\"; Case 9 Of (1: r = \"1\" Else r = r + \"e\"; Else: r = r + \"f\"); result = r)", "s:ef"},
      {"Body(r = 0; Case \"a\" Of (1: r = 1); result = r)", "R@1 Incompatible operand type(s)."},
      {"Body(s = \"a\"; s = s + \"b\"; s = s + 1)", "R@1 Incompatible operand type(s)."},
      {"Body(s = \"a\"; s = s + \"b\" + \"c\"; result = s)", "s:abc"},
      {"Body(a[5] = 1; result = [LOWBOUND(a), HIGHBOUND(a)])", "a:[5, 5]"},
      {"Body(a[5] = 1; a[2] = 2; result = [LOWBOUND(a), HIGHBOUND(a), a[2], a[5]])", "a:[2, 5, 2, 1]"},
      {"Body(a[5] = 1; a[2] = 2; result = a[3])",
       "R@1 Reading from unassigned variable 'a' is hazardous. Process stoped."},
      {"Body(a[1] = 1; result = a[7])", "R@1 The index is out of the array range."},
      {"Body(a = 1; result = a[0])", "R@1 Unavailable array item."},
      {"Body(a[0] = 1; result = a[\"x\"])", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"Body(a[-1] = 1)", "R@1 Array index must be a non-negative integer (>= 0)."},
      // Reading: the value must be an array before its index counts, and a
      // negative index is outside the array.
      {"Body(a[0] = 1; result = a[-1])", "R@1 The index is out of the array range."},
      {"Body(a[0] = [1]; result = a[0, -1])", "R@1 The index is out of the array range."},
      {"Body(a = 5; x = a[\"x\"])", "R@1 Unavailable array item."},
      {"Body(a = [5]; x = a[0, \"x\"])", "R@1 Unavailable array item."},
      {"Body(a = 5; x = -a[\"x\"])", "R@1 Unavailable array item."},
      {"Body(a = [5]; x = a[0.5])", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"Var a\nFunction F() (a = 1; result = 0)\nBody(a = [7]; x = a[F()])", "R@3 Unavailable array item."},
      {"Body(a[9000000] = 1)", "R@1 The array is too large."},
      {"Body(a = []; i = 0; While i < 2000 Do (a = [a]; i = i + 1))", "R@1 Arrays are nested too deeply."},
      {"Body(a = []; i = 0; While i < 2000 Do (b[0] = a; a = b; i = i + 1))", "R@1 Arrays are nested too deeply."},
      {"Body(a = CREATEARRAY(0, 0, 0); i = 0; While i < 2000 Do (a = CREATEARRAY(0, 0, a); i = i + 1))",
       "R@1 Arrays are nested too deeply."},
      {"Body(a[1, 2] = 5; a[1, 3] = 6; result = a)", "a:[[5, 6]]"},
      {"Body(a = [1, [2, 3]]; b = a; b[1, 0] = 9; result = [a, b])", "a:[[1, [2, 3]], [1, [9, 3]]]"},
      {"Body(a = [1, 2]; a[1] = a; a[1, 0] = 7; result = a)", "a:[1, [7, 2]]"},
      {"Body(x = z)", "E15@1:10 Unknown identifier 'z'"},
      {"Body(result = q)\nBody()", "E15@1:15 Unknown identifier 'q'"},
      {"Body(x = 1;\n\n\n\n\n\n y = x / 0)", "R@7 Division by zero"},
      // Functions and recursion.
      {"Function F(n) (If n <= 1 Then result = 1 Else result = n * F(n - 1))\nBody(result = F(10))", "i:3628800"},
      {"Function Fib(n) (If n < 2 Then Fib = n Else Fib = Fib(n - 1) + Fib(n - 2))\nBody(result = Fib(15))",
       "i:610"},
      {"Function S(a, b) (If a > 0 Then result = S(b - 1, a) Else result = [a, b])\nBody(result = S(2, 5))",
       "a:[0, 3]"},
      {"Function Sub(a, b) (result = a - b)\nBody(result = Sub(b = 1, a = 10))", "i:9"},
      {"Function G(x) (If x > 0 Then result = x)\nBody(r = \"\"; i = 0; While i < 3 Do (r = r + TOSTRING(G(2 - i)); i = i + 1); "
       "result = r)",
       "s:211"},
      {"Var g\nFunction Set() (g = 5)\nBody(g = 1; Set; result = g)", "i:5"},
      {"Function Set() (g = 5)\nBody(g = 1; Set(); result = g)", "i:1"},
      {"Function Deep(n) (result = Deep(n + 1))\nBody(result = Deep(0))", "R@2 User functions are nested too deeply."},
      // Indices that run deep calls move the locals of the caller (crashed once):
      // 1100 levels pass the 1024 values the stack starts with and stay within
      // the stack budget of a sanitizer build.
      {"Function G(n) (If n > 0 Then result = G(n - 1) Else result = 0)\n"
       "Function H() (a[0] = 1; a[G(1100)] = 2; b[0, G(1100)] = 3; x = 1; INC(a[G(1100)], G(1100) + 1); result = [a, b])\n"
       "Body(result = H())",
       "a:[[3], [[3]]]"},
      {"Function Bad() (x = 1; y = x / 0)\nBody(a = 1\nresult = Bad())", "R@3 Division by zero"},
      {"Function F() (result = 1)\nFunction F() (result = 2)", "E521@2:10 Identifier 'F' is already used for a function name"},
      {"Function F(a) (result = a)\nBody(result = F(1, 2))", "E5@2:20 Right parenthesis expected"},
      // HALT and BREAK.
      {"Body(i = 0; While True Do (i = i + 1; If i = 3 Then HALT); result = i)", "u:"},
      {"Body(BREAK; result = 2)", "i:2"},
      // Parameters and constants.
      {"Const k = 2 * 3\nBody(result = k)", "i:6"},
      {"Const (a = 1; b = a + 1;)\nBody(result = [a, b])", "a:[1, 2]"},
      {"Var v\nConst k = v", "E-1@2:12 Reading from unassigned variable 'v' is hazardous. Process stoped."},
      {"Body(result = LEFTSTR(\"abc\", Length = 1, Length = 2))", "s:ab"},
  };
  // Each case loads and runs its own program, and an error in one does not stop the later rows.
  for (const auto& c : cases) {
    // Only the first characters, as many as the expectation has, are compared, so an expectation
    // may stop before the end of a longer message; a result that merely begins with the expected
    // text also passes.
    const std::string got = RunScript(c.source);
    // Run-time errors carry the line suffix after the expected text.
    EXPECT_EQ(got.substr(0, std::string(c.expect).size()), c.expect) << c.source;
  }
}

// Elements of two-dimensional arrays named by variables, read and written
// in loops (in functions the variables are locals, in the body globals):
// the values, the index errors of each level and the copies of arrays.
TEST(ScriptCases, TwoDimensionalArrays) {
  // The first case multiplies two 2x2 matrices, a[i,j] = i + j and b[i,j] = i*j + 1.5. For example
  // c[1,1] = a[1,0]*b[0,1] + a[1,1]*b[1,1] = 1*1.5 + 2*2.5 = 6.5.
  const TCase cases[] = {
      {"Function P(n) (\n"
       "  i = 0; While i < n Do (j = 0; While j < n Do (a[i, j] = i + j; b[i, j] = i * j + 1.5; j = j + 1); i = i + 1)\n"
       "  i = 0; While i < n Do (j = 0; While j < n Do (\n"
       "    s = 0; k = 0; While k < n Do (s = s + a[i, k] * b[k, j]; k = k + 1); c[i, j] = s; j = j + 1); i = i + 1)\n"
       "  result = c)\n"
       "Body(result = P(2))",
       "a:[[1.5, 2.5], [4.5, 6.5]]"},
      {"Body(i = 0; While i < 3 Do (j = 0; While j < 3 Do (m[i, j] = i * 3 + j; j = j + 1); i = i + 1)\n"
       "m[1, 1] = m[i - 1, j - 1] * m[0, 1]; result = m)",
       "a:[[0, 1, 2], [3, 8, 5], [6, 7, 8]]"},
      // A row that grows past its capacity, from a low bound above 0.
      {"Body(j = 0; While j < 5 Do (a[1, j] = j; j = j + 1); result = [LOWBOUND(a), a])", "a:[1, [[0, 1, 2, 3, 4]]]"},
      // Rows with a low bound above 0: inside, below (read and store).
      {"Body(a[0] = CREATEARRAY(2, 4, 7); i = 0; j = 2; result = a[i, j] + a[i, j + 2])", "i:14"},
      {"Body(a[0] = CREATEARRAY(2, 4, 7); i = 0; j = 1; x = a[i, j] * 2)", "R@1 The index is out of the array range."},
      {"Body(a[0] = CREATEARRAY(2, 4, 7); i = 0; j = 1; a[i, j] = 5; result = [LOWBOUND(a[i]), a])",
       "a:[1, [[5, 7, 7, 7]]]"},
      // Errors of the second level, through every way an element is read.
      {"Body(a[0, 0] = 1; i = 0; j = 1; x = a[i, j])", "R@1 The index is out of the array range."},
      {"Body(a[0, 0] = 1; i = 0; j = 1; x = a[i, j] * 2)", "R@1 The index is out of the array range."},
      {"Body(a[0, 0] = 1; i = 0; j = 0; x = a[i, j + 1])", "R@1 The index is out of the array range."},
      {"Body(a[0, 2] = 1; a[0, 0] = 1; i = 0; j = 1; x = a[i, j] + 1)",
       "R@1 Reading from unassigned variable 'a' is hazardous. Process stoped."},
      {"Body(a[0, 2] = 1; a[0, 0] = 1; i = 0; j = 1; x = a[i, j + 0])",
       "R@1 Reading from unassigned variable 'a' is hazardous. Process stoped."},
      {"Body(If False Then j = 0; a[0, 0] = 1; x = a[0, j] * 2)",
       "R@1 Reading from unassigned variable 'j' is hazardous. Process stoped."},
      {"Body(a = [1, 2]; i = 0; x = a[i, i] * 2)", "R@1 Unavailable array item."},
      {"Body(a = [1, 2]; i = 0; x = a[i, i + 1])", "R@1 Unavailable array item."},
      {"Body(a[0, 0] = 1; i = 0; j = 0.5; x = a[i, j] * 2)", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"Body(a[0, 0] = 1; i = 0; j = 0.5; x = a[i, j * 1])", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"Body(a[0, 0] = 1; i = 0; j = -1; a[i, j] = 2)", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"Var a\nFunction F() (a = 1; result = 0)\nBody(a = [[7]]; x = a[0, F()])", "R@3 Unavailable array item."},
      // Stores: a level that is no array becomes one; an array stored as an element.
      {"Body(a = [1, 2]; i = 1; a[i, 0] = 5; result = a)", "a:[1, [5]]"},
      {"Body(a[0, 0] = 1; i = 0; a[i, i] = [2, 3]; a[i, i, 1] = 4; result = a)", "a:[[[2, 4]]]"},
      {"Body(a[0, 0] = 2; a[0, 1] = 3; i = 0; a[i, 1] = a[i, 0] * a[i, 1]; result = a)", "a:[[2, 6]]"},
      // Copies: an array assigned or a row read out is never shared.
      {"Body(i = 0; j = 1; a[i, j] = 1; b = a; b[i, j] = 2; r = a[i]; a[i, j] = 3; result = [a, b, r])",
       "a:[[[3]], [[2]], [1]]"},
      // Operations on elements that are no integers.
      {"Body(a[0, 0] = \"x\"; i = 0; result = a[i, i] + \"y\")", "s:xy"},
      {"Body(a[0, 0] = 65536; i = 0; result = a[i, i] * a[i, i])", "f:4294967296"},
      {"Body(a[0, 0] = 3; a[0, 1] = 2; i = 0; result = [a[i, i] / a[i, 1], a[i, i] > a[i, 1], a[i, i] % 2])",
       "a:[1.5, True, 1]"},
      {"Body(a[0, 0] = 1; a[0, 1] = \"1\"; i = 0; x = a[i, 0] = a[i, 1])", "R@1 Incompatible operand type(s)."},
  };
  // Unlike Statements, these outcomes must match in full.
  for (const auto& c : cases) EXPECT_EQ(RunScript(c.source), c.expect) << c.source;
}

// Every code of the message tables: a script that raises it, or the reason
// it is not raised by the compiler.
TEST(ScriptCases, CompileErrorTable) {
  // One row per error code, with the script that raises it and the expected position; a null
  // source marks a code that counts as covered without being compiled here.
  const struct {
    int code;
    const char* source;
    // Expected one-based line and column of the error position, left 0 where no script is given.
    int line, column;
  } cases[] = {
      {1, "Body(x = \"abc", 1, 10},
      {2, "Body(x = 12abc)", 1, 10},
      {3, "Body(x = 1. )", 1, 10},
      {4, "Body x = 1", 1, 6},
      {5, "Body(x = LEFTSTR(\"a\", 1, 2))", 1, 26},
      {6, "Body(x[1] 5)", 1, 11},
      {7, "Function (a) ()", 1, 10},
      {8, "Include 5", 1, 9},
      {10, "Body(x = 1 < 2 ? 2 3)", 1, 20},
      {12, "Body(x = THEN)", 1, 10},
      {14, "Body(a[1] = 1; x = a[1)", 1, 23},
      {15, "Body(x = y)", 1, 10},
      {16, "Parameters(a, b, c) Const b = 1", 1, 27},
      {17, "Const a = 1; Const a = 2", 1, 20},
      {18, "Parameters(a, b, c) Body(b = 1)", 1, 26},
      {19, "Const k = 1; Body(k = 2)", 1, 19},
      {20, "Var x; Parameters(a)", 1, 8},
      {21, "Parameters(a) Parameters(b)", 1, 15},
      {22, "Var g; Function g() ()", 1, 17},
      {-2, "Include \"/nonexistent/x.qxs\"", 1, 9},
      {-3, "Body(x = $123456789)", 1, 10},
      {kErrIncludeTooDeep, nullptr, 0, 0},
      {kErrNestingTooDeep, nullptr, 0, 0},
      {500, "x = 1", 1, 1},
      {502, "Body() Const a = 1", 1, 8},
      {503, "Body() Body()", 1, 8},
      {506, "Body(c.ConnectQX(5))", 1, 18},
      {507, "Body(c.ConnectQX(Foo = 1))", 1, 18},
      {510, "Body(THEN)", 1, 6},
      {514, "Body(x 1)", 1, 8},
      {515, "Body(x = 1; x.FOO)", 1, 15},
      {516, "Body(x = HALT)", 1, 14},
      {517, "Body(If 1 = 1 x = 1)", 1, 15},
      {518, "Body(Case 1 (1: x = 1))", 1, 13},
      {519, "Body(While 1 = 1 x = 1)", 1, 18},
      {520, "Body(Do x = 1 x = 2)", 1, 15},
      {521, "Function f() () Const f = 1", 1, 23},
      {522, "Function f() () Function g() (f = 1)", 1, 33},
      {523, "Body() x", 1, 8},
      {524, "Body() Var x", 1, 8},
  };
  // Codes only the message table holds: no statement of the language raises them.
  const std::set<int> notRaised = {-1, 0, 9, 11, 13, 501, 504, 505, 508, 509, 511, 512, 513};
  // Collects every code that has a row, to be checked against the whole message table at the end.
  std::set<int> covered;
  for (const auto& c : cases) {
    covered.insert(c.code);
    // Rows without a source are only recorded as covered.
    if (!c.source) continue;
    TQXProgram p;
    try {
      p.LoadFromString(c.source);
      // Reaching this line means the script compiled without throwing, which fails the row; the
      // loop then goes on to the next row.
      ADD_FAILURE() << c.source << " compiled";
    } catch (const core::EQXError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.source << ": " << p.ErrorText();
      EXPECT_EQ(p.ErrorPos().Line, c.line) << c.source;
      EXPECT_EQ(p.ErrorPos().Column, c.column) << c.source;
      // The text is compared with the table entry only for positive codes other than 15, 16 to 22,
      // 521 and 522. The Statements cases show code 15 and code 521 texts naming the identifier.
      if (c.code > 0 && c.code != 15 && (c.code < 16 || c.code > 22) && c.code != 521 && c.code != 522) {
        EXPECT_EQ(p.ErrorText(), ErrorCodeText(c.code));
      }
    }
  }
  // Any code in the message table that has neither a row nor a place in notRaised fails here, so a
  // new table entry needs a raising script or an entry in that set.
  for (const auto& [code, text] : ErrorTable())
    EXPECT_TRUE(covered.count(code) || notRaised.count(code)) << "no case for code " << code;
}

// Limits on depth: 1201 indices on one store fail at run time, while deep parentheses, long sums,
// chained Ifs and repeated unary minus are rejected by the compiler with code 26.
TEST(ScriptCases, NestingLimits) {
  // "a[0" plus 1200 more ", 0" gives 1201 index levels for a single assignment.
  std::string manyIndices = "Body(a[0";
  for (int i = 0; i < 1200; ++i) manyIndices += ", 0";
  EXPECT_EQ(RunScript(manyIndices + "] = 1)"), "R@1 Arrays are nested too deeply.");

  // Builds 300 nested parentheses around 1; only the "E26@" prefix is checked, so the reported
  // position may change freely.
  std::string deep = "Body(x = " + std::string(300, '(') + "1" + std::string(300, ')') + ")";
  EXPECT_EQ(RunScript(deep).substr(0, 4), "E26@");
  // A sum of 2001 terms; a left-deep chain of binary operators also counts toward the compiler's
  // depth limit.
  std::string longSum = "Body(x = 1";
  for (int i = 0; i < 2000; ++i) longSum += " + 1";
  EXPECT_EQ(RunScript(longSum + ")").substr(0, 4), "E26@");
  // 300 If statements, each nested in the Then branch of the one before it.
  std::string ifs = "Body(";
  for (int i = 0; i < 300; ++i) ifs += "If True Then ";
  EXPECT_EQ(RunScript(ifs + "x = 1)").substr(0, 4), "E26@");
  // 500 consecutive unary minus signs before a single literal.
  std::string unary = "Body(x = " + std::string(500, '-') + "1)";
  EXPECT_EQ(RunScript(unary).substr(0, 4), "E26@");
}

// Built-in functions called positionally and by attribute name; the rows show that a named
// argument fills its own slot and positional arguments fill the slots left free, as in
// MIDSTR("abcdef", Length = 2, 3).
TEST(ScriptCases, BuiltinValueFunctions) {
  const TCase cases[] = {
      {"TONUMBER(\"12.5\")", "f:12.5"},
      {"TONUMBER(\"12\")", "i:12"},
      {"TONUMBER(\" 7 \")", "i:7"},
      {"TONUMBER(\"-000000012\")", "i:-12"},
      {"TONUMBER(\"-0\")", "i:0"},
      {"TONUMBER(\"2147483647\")", "i:2147483647"},
      {"TONUMBER(\"2147483648\")", "f:2147483648"},
      {"TONUMBER(\"-\", 5)", "i:5"},
      {"TONUMBER(\"1-2\", 5)", "i:5"},
      {"TONUMBER(\"+\", 5)", "i:5"},
      {"TONUMBER(\"abc\")", "R@1 Conversion error.\r\nCannot convert string 'abc' to number."},
      {"TONUMBER(\"abc\", 0)", "i:0"},
      {"TONUMBER(\"%s%n%d\")", "R@1 Conversion error.\r\nCannot convert string '%s%n%d' to number."},
      {"TONUMBER(Source = \"x\", Default = 2.5)", "f:2.5"},
      {"TONUMBER(DevModeModbus)",
       "R@1 Conversion error.\r\nUnsupported QXVT types (QXVT_SPECIAL, QXVT_OBJECT, QXVT_UNASSIGNED) to convert to number."},
      {"TONUMBER([1])", "R@1 Conversion error.\r\nCannot convert unknown QXVT type to number."},
      {"TONUMBER(True)", "i:1"},
      {"LEFTSTR(12345, 2)", "s:12"},
      {"LEFTSTR(\"abc\")", "s:a"},
      {"LEFTSTR(\"abc\", -3)", "s:"},
      {"RIGHTSTR(12345, 9)", "s:12345"},
      {"RIGHTSTR(\"žluť\", 2)", "s:uť"},
      {"POS(\"ť\", \"žluť\")", "i:4"},
      {"TOSTRING(\"a\", 1, 2.5, True)", "s:a12.5True"},
      {"MIDSTR(12345, 2)", "s:2345"},
      {"MIDSTR(\"12345\", 0, 2)", "s:12"},
      {"MIDSTR(\"12345\", 4, 10)", "s:45"},
      {"MIDSTR(\"12345\", 9)", "s:"},
      {"MIDSTR(Text = \"abc\", Length = 1, Start = 2)", "s:b"},
      {"MIDSTR(\"abcdef\", Length = 2, 3)", "s:abc"},
      {"LEFTSTR(\"abc\", 1.5)", "R@1 Invalid argument value."},
      {"POS(3, 12345)", "i:3"},
      {"POS(9, 12345)", "i:0"},
      {"POS(\"ť\", \"žluťoučký\")", "i:4"},
      {"POS(String = \"abc\", SubStr = \"c\")", "i:3"},
      {"LENGTH(CREATEARRAY(2, 5))", "i:4"},
      {"LENGTH(2.5)", "i:3"},
      {"LENGTH(\"ab\", 12)", "i:4"},
      {"LENGTH(\"žluť\")", "i:4"},
      {"HEXTOINT(\"0000803F\", True)", "i:1065353216"},
      {"HEXTOINT(\"FFFFFFFF\")", "i:-1"},
      {"HEXTOINT(\"1G\")", "R@1 Invalid HEX string.\r\nCannot convert '1G' to integer. Not a valid HEX number."},
      {"HEXTOINT(\"123456789\")", "R@1 Invalid HEX string."},
      {"HEXTOINT(5)", "R@1 Invalid value for attribute 'Value'."},
      {"HEXTOFLOAT(\"3F800000\")", "i:1"},
      {"HEXTOFLOAT(\"0000C03F\", Inverted = True)", "f:1.5"},
      {"FLOATTOHEX(1)", "s:3F800000"},
      {"FLOATTOHEX(1, True)", "s:0000803F"},
      {"INTTOHEX(-1)", "s:FFFFFFFF"},
      {"FLOATTOHEX(1e300)", "s:7F800000"},
      {"FLOATTOHEX(-1e39)", "s:FF800000"},
      {"INTTOHEX(255)", "s:000000FF"},
      // Only HEXTOINT and HEXTOFLOAT name their Inverted attribute.
      {"INTTOHEX(1, 1)", "R@1 Invalid argument value."},
      {"FLOATTOHEX(1, \"x\")", "R@1 Invalid argument value."},
      {"HEXTOINT(\"1\", 1)", "R@1 Invalid value for attribute 'Inverted'."},
      // A CR byte in the source is dropped, inside a literal too.
      {"LENGTH(\"a\rb\")", "i:2"},
      {"LENGTH(\"a\\rb\")", "i:3"},
      {"1\r2", "i:12"},
      {"LOWBOUND(5)", "R@1 Invalid argument value."},
      {"SQR(3)", "i:9"},
      {"SQRT(2)", "f:1.4142135623731"},
      {"SQRT(-1)", "R@1 Invalid floating point operation"},
      {"LN(0)", "R@1 Invalid floating point operation"},
      {"ARCSIN(2)", "R@1 Invalid floating point operation"},
      {"EXP(1000)", "R@1 Floating point overflow"},
      {"COT(0)", "R@1 Division by zero"},
      {"SIN(0) + COS(0) + ARCTAN(1) * 4", "f:4.14159265358979"},
      {"ARCCOT(1) * 4", "f:3.14159265358979"},
      {"POWER(2, 10)", "i:1024"},
      {"POWER(Variable = 2, Value = 0.5)", "f:1.4142135623731"},
      {"POWER(-1, 0.5)", "R@1 Invalid floating point operation"},
      {"CREATEARRAY(0, 2)", "a:[0, 0, 0]"},
      {"CREATEARRAY(High = 1, Default = \"x\")", "a:[x, x]"},
      {"CREATEARRAY", "a:[]"},
      {"CREATEARRAY(-1, 2)", "R@1 Array index must be a non-negative integer (>= 0)."},
      {"CREATEARRAY(0, 100000000)", "R@1 The array is too large."},
      {"PARSESTRING(\"a;b\\nc;d\", 2, 2)", "s:d"},
      {"PARSESTRING(\"a;b\\nc;d\", 3, 1)", "s:"},
      {"PARSESTRING(\"a;b\\nc;d\", 2, 3)", "s:"},
      {"PARSESTRING(\"a,b|c,d\", Row = 2, RowSeparator = \"|\", ColumnSeparator = \",\")", "s:c"},
      {"PARSESTRING(\"abc\", 2147483647, 1, \"\")", "s:"},
      {"TOSTRING(\"V=\", 5, 2.5)", "s:V=52.5"},
      {"TOSTRING(True, DevModeStandard)", "s:TrueDevModeStandard"},
  };
  // Prefix comparison lets rows give only the first part of multi-line messages such as "Invalid
  // HEX string.".
  for (const auto& c : cases) {
    const std::string got = Expr(c.source);
    EXPECT_EQ(got.substr(0, std::string(c.expect).size()), c.expect) << c.source;
  }
}

// INC and DEC on variables and on array elements; the INC(x + 1) row shows that a non-variable
// argument leaves x unchanged.
TEST(ScriptCases, IncAndDec) {
  const TCase cases[] = {
      {"Body(x = 1; INC(x); result = x)", "i:2"},
      {"Body(x = 1; INC(x); INC(x, 0.5); result = x)", "f:2.5"},
      {"Body(x = 1; DEC(x, 3); result = x)", "i:-2"},
      {"Body(x = \"a\"; INC(x))", "R@1 Incompatible operand type(s)."},
      {"Body(a[2] = 5; a[4] = 1; INC(a[2]); INC(a[3]); result = a)", "a:[6, 1, 1]"},
      {"Body(a[2] = 5; INC(a[3]))", "R@1 The index is out of the array range."},
      {"Body(x = 2147483647; INC(x); result = x)", "f:2147483648"},
      {"Body(x = 1; INC(x + 1); result = x)", "i:1"},
      {"Body(x = 1; INC(Variable = x, Value = 4); result = x)", "i:5"},
  };
  for (const auto& c : cases) {
    const std::string got = RunScript(c.source);
    EXPECT_EQ(got.substr(0, std::string(c.expect).size()), c.expect) << c.source;
  }
}

// Sequential functions keep their state in the item from one run to the next.
TEST(ScriptCases, SequentialFunctionsKeepStateAcrossRuns) {
  // GETPEAK over 1, 3, 5, 4.5, 3.9, 2, 6 with Epsilon 1.
  auto peaks = [](int trigger) {
    // A new program for each trigger, so the peak state built by one run cannot reach the other.
    TQXProgram p;
    // Each of the seven samples adds a space and the text of its GETPEAK result to r, so r has one
    // space-led field per sample.
    p.LoadFromString("Body(vals = [1, 3, 5, 4.5, 3.9, 2, 6]; r = \"\"; i = 0; While i < 7 Do (r = r + \" \" + "
                     "TOSTRING(GETPEAK(vals[i], 1, " + std::to_string(trigger) + ")); i = i + 1); result = r)");
    return DisplayText(p.Run());
  };
  // With trigger 0 only the fifth sample, 3.9, gives text (the peak 5); the other six fields are
  // empty, which leaves five spaces before the 5 and two after it.
  EXPECT_EQ(peaks(0), "     5  ");
  // With trigger 1 the first four samples give NAN, and 5 is repeated for the remaining three.
  EXPECT_EQ(peaks(1), " NAN NAN NAN NAN 5 5 5");
  TQXProgram s;
  s.LoadFromString("Body(t = [0, 1, 1, 0, 1]; r = \"\"; i = 0; While i < 5 Do (r = r + \" \" + "
                   "TOSTRING(GETSAMPLE(i, t[i], 0, 1)); i = i + 1); result = r)");
  // GETSAMPLE over the triggers 0, 1, 1, 0, 1 at the indices 0 to 4 returns a number only at
  // indices 1 and 4.
  EXPECT_EQ(DisplayText(s.Run()), " NAN 1 NAN NAN 4");
  // The state survives a second run of the same program.
  TQXProgram counter;
  // Loaded once and run twice, so the second Run sees the state the first left in the program.
  counter.LoadFromString("Body(result = GETSAMPLE(7, 1, 0, 1))");
  EXPECT_EQ(Describe(counter.Run()), "i:7");
  // The same call gives NAN on the second run where the first run gave 7.
  EXPECT_EQ(Describe(counter.Run()), "f:NAN");
  // RANDOM: reversed limits are swapped and the start value is clipped.
  TQXProgram r;
  // Min 10 and Max 0 are swapped to the range 0 to 10, and the start value 50 is clipped to 10,
  // which the first call returns.
  r.LoadFromString("Body(result = RANDOM(Min = 10, Max = 0, StartValue = 50))");
  EXPECT_EQ(Describe(r.Run()), "i:10");
  TQXProgram r2;
  // Fifty draws folded into one boolean with &, so a single value outside 0 to 10 makes the result
  // False.
  r2.LoadFromString("Body(i = 0; ok = True; While i < 50 Do (v = RANDOM(0, 10, 0.001); ok = ok & (v >= 0) & (v <= 10); "
                    "i = i + 1); result = ok)");
  EXPECT_EQ(Describe(r2.Run()), "b:True");
}

// Keeps the built-in table in step with the tokenizer's keyword range and checks that every entry
// compiles in its own call form.
TEST(ScriptCases, BuiltinTableMatchesTheKeywords) {
  const auto& table = detail::Builtins();
  // One entry for each token from FirstBuiltin to LastKeyword inclusive, with no gaps.
  ASSERT_EQ(table.size(), size_t(Tok::LastKeyword - Tok::FirstBuiltin + 1));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& b = table[i];
    // Entry i has code FirstBuiltin + i, so a built-in is found by subtracting FirstBuiltin from
    // its token code.
    EXPECT_EQ(b.code, Tok::FirstBuiltin + int(i));
    EXPECT_EQ(std::string_view(b.name), KeywordText(b.code));
    // A listing text containing "%s" marks a built-in that is called on an object, so its entry
    // must name a non-None object kind.
    const bool objectListing = std::string(b.listing).find("%s") != std::string::npos;
    if (objectListing) {
      EXPECT_NE(b.object, detail::EObject::None) << KeywordText(b.code);
    }
    // Every argument slot must have a name, since named calls such as TONUMBER(Source = ...) look
    // slots up by name.
    for (const auto& slot : detail::SlotNames(b)) EXPECT_FALSE(slot.empty()) << KeywordText(b.code);
    // Every built-in compiles in its own form.
    if (b.args == detail::EArgs::NamedOnly) continue;
    std::string call = std::string(KeywordText(b.code));
    // NoParens built-ins are called by bare name, Empty ones with "()", and all others with the
    // single argument "(1)".
    if (b.args != detail::EArgs::NoParens) call += b.args == detail::EArgs::Empty ? "()" : "(1)";
    // Object built-ins are called as methods on x, which the script assigns first so the name is
    // known to the compiler.
    std::string src = b.object == detail::EObject::None ? "Body(x = 1; " + call + ")" : "Body(x = 1; x." + call + ")";
    TQXProgram p;
    // Only compilation is checked; the script is never run, so no object or device call is
    // executed.
    EXPECT_NO_THROW(p.LoadFromString(src)) << src;
  }
}

}  // namespace
}  // namespace tarvio::script
