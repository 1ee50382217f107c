// A simulated instrument's menu: a declarative description (read from a
// text file) and the memory image the instrument of the chosen generation
// would carry for it: menu, data, text, condition and RS tables, the rights
// tables, the EEPROM variable table, the parameter answers that point at
// them, and the work area that the pre- and post-functions fill and store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvio::sim {

// A description that cannot be used: the message starts with "file:line: ".
class EMenuDeclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDeclRs {
  std::string Code;     // two characters
  uint8_t Flag = 255;   // 0..23, 100, 101, 254 HCF, 255 always
  uint16_t Param = 0;
};

struct TDeclEntry {
  uint8_t Value = 0;
  std::string Text;       // two languages as "first|second" on the second generation
  uint8_t Condition = 255;
};

struct TDeclList {
  std::string Name;
  bool Dynamic = false;
  std::vector<TDeclEntry> Entries;
};

struct TDeclItem {
  int Line = 0;
  int Index = -1;        // menu index (item 0 is the separate item)
  int Parent = -1, Next = -1, FirstChild = -1;
  int DataIndex = -1;    // -1 for groups
  int Level = 0;
  std::string Kind;      // the keyword of the description
  uint8_t Type = 0;      // function type code, 0 for a group
  std::string Title;
  // Values as the instrument stores them.
  bool Packed = false;   // numbers: value, min and max are 32-bit fields
  double Value = 0, Min = 0, Max = 0;
  uint32_t PackedValue = 0, PackedMin = 0, PackedMax = 0;
  uint8_t Format = 0;
  std::string Text;      // text items
  char MinChar = 'A', MaxChar = 'Z';
  int List = -1;         // list number
  uint8_t Selected = 0;  // list items: entry position
  uint8_t Checked = 0, Rows = 0;
  char TitleChar = ' ', FirstRowChar = '1';
  uint8_t Scf = 255, Hcf = 255;
  bool PccfLocked = false;  // the instrument's PCCF bit is set: not configurable from the PC
  bool FcfSet = true;       // the instrument's FCF bit: the function is offered (rtFcf)
  std::vector<TDeclRs> Rs;
};

struct TMenuDecl {
  std::string FileName;
  int Generation = 2;
  std::string Identification;
  int TextLength = 7;              // characters of a title (of each language on the second generation)
  std::string Item0Title;          // empty: "MENU"
  std::string BasicConfig;         // reply to "1Z"; empty = not answered
  std::vector<uint8_t> ScfTable;
  std::vector<int> HcfBits;
  std::map<int, bool> Conditions;  // condition answers; missing = offered
  std::vector<int> UserMenu;       // the user-menu order table: menu indexes, -1 empty places
  int Counters = 0;                // number of counters the instrument answers for
  std::vector<TDeclList> Lists;
  std::vector<TDeclItem> Items;    // by menu index, item 0 first

  const TDeclItem* ByIndex(int index) const;
  const TDeclItem* ByPath(const std::string& path) const;  // first-language titles joined by ":"
};

// Parses a description; raises EMenuDeclError with "file:line: message".
TMenuDecl ParseMenuDecl(const std::string& text, const std::string& fileName);
TMenuDecl LoadMenuDecl(const std::string& path);

// The text as the instrument shows it from a field of width display
// positions: padded with blanks (a character followed by "." takes one position).
std::string PaddedText(const std::string& text, int width);
// Display positions a text takes.
int DisplayWidth(const std::string& text);

struct TTableRange {
  std::string Name;
  int Type = 0;  // wire memory type
  uint16_t Address = 0;
  uint16_t Length = 0;
};

class TMenuImage {
 public:
  explicit TMenuImage(const TMenuDecl& decl);

  const TMenuDecl& Decl() const { return decl_; }
  int Generation() const { return decl_.Generation; }
  // Wire memory types 0..3, 64 KiB each.
  std::array<std::vector<uint8_t>, 4> Memory;
  // Answers of the parameter queries "~99aXX"; a missing code is not answered.
  std::map<uint8_t, uint16_t> Params;
  std::vector<TTableRange> Tables;
  const TTableRange* Table(const std::string& name) const;

  int WorkType() const { return decl_.Generation == 2 ? 2 : 1; }   // memory type 'e'
  int EepromType() const { return decl_.Generation == 2 ? 3 : 2; } // memory type 'f'
  uint16_t WorkValue = 0x100, WorkMin = 0x104, WorkMax = 0x108, WorkFormat = 0x10C;

  // Menu functions on the work area. PreFunction puts the item's value,
  // limits and format there; PostFunction stores the value back (mode 1, 2)
  // or runs an action. False for an index that has no function.
  bool PreFunction(int index);
  bool PostFunction(int index, int mode);
  // The condition query "~99a0E%.2x".
  bool ConditionOffered(int condition) const;
  // How often an action item ran. The simulator's line thread runs actions
  // while a test reads the count.
  int Executions(int index) const;
  // The 32-bit value bytes stored for an item (its EEPROM slot).
  uint16_t SlotAddress(int index) const;

 private:
  void Build();
  // Addresses are plain ints so that a table running past the memory is
  // refused rather than wrapped round.
  void Put(int type, int address, const std::vector<uint8_t>& bytes);
  void PutWord(int type, int address, uint16_t v);
  std::vector<uint8_t> EncodeText(const std::string& text, int width, int line) const;

  // Runs of each action item; its own lock, as the line thread counts while
  // a test reads. Copies (an image is copied and assigned) take the counts.
  class TExecutions {
   public:
    TExecutions() = default;
    TExecutions(const TExecutions& other);
    TExecutions& operator=(const TExecutions& other);
    void Add(int index);
    int Count(int index) const;

   private:
    mutable std::mutex lock_;  // guards counts_
    std::map<int, int> counts_;
  };

  TMenuDecl decl_;
  std::map<int, uint16_t> slots_;  // menu index -> EEPROM address of the value
  TExecutions executions_;
};

// Function type code of a kind keyword ("number" -> 0x21); -1 unknown.
int FunctionTypeOfKind(const std::string& kind);

}  // namespace tarvio::sim
