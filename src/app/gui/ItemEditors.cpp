/*
 * Turns configuration items into editing widgets and converts between what the user types and the
 * items' values. The editor namespace holds the checks and conversions: number and packed input
 * with their limits, access level cycling, group shades, and the PID program table, which moves
 * between hex command strings and editable rows. TItemControl builds one frame per item, picks an
 * editor by function type and adds tool buttons; edits go through edits_ and then Taken or
 * Changed, which refresh the frame and emit ValueChanged. The control keeps only the item's index
 * and looks the item up under Hold() each time. While ShowValue writes widgets it sets showing_,
 * so those writes are not taken back as edits.
 */
#include "app/gui/ItemEditors.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/gui/GuiText.h"
#include "config/NumberText.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/InstrumentCommands.h"
#include "link/QXComm.h"
#include "platform/Text.h"

namespace tarvio::gui {

using config::TMItem;
namespace ft = config::FnType;

namespace editor {

namespace {

// Only the first "%s" is replaced; without one, the value is appended after a space, so "Value %s"
// with "A" gives "Value A" and "Value" gives "Value A" too.
std::string Replace1(std::string text, const std::string& what) {
  const size_t at = text.find("%s");
  return at == std::string::npos ? text + " " + what : text.replace(at, 2, what);
}

// Each pass fills the first placeholder still left, so title, low and high land in the format's
// placeholders from left to right.
std::string FormatLimits(const std::string& format, const std::string& title, const std::string& low,
                         const std::string& high) {
  return Replace1(Replace1(Replace1(format, title), low), high);
}

// Accepts both letter cases; any other character gives -1, which HexValue takes as failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads n hex digits from position from, most significant first, so "1A" gives 26. It fails when
// the range runs past the end or holds a non-hex character; out may then hold a partial value.
bool HexValue(const std::string& s, size_t from, size_t n, uint32_t& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexDigit(s[from + i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Two decimal digits of a time field; -1 when not digits.
int TwoDigits(const std::string& s, size_t at) {
  // For example, "07:30:05" at 3 gives 30; a field cut off by the end of the text also gives -1.
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

// Blank or whitespace-only text reads as 0 and is then checked against the limits like any typed
// number. On failure both errorId and the translated message are set and ok stays false.
TNumberInput ReadNumberInput(const TMItem& item, const std::string& text, char decimalSeparator) {
  TNumberInput r;
  const config::TNumberData& n = item.Number();
  const std::string trimmed = platform::Trimmed(text);
  double x = 0;
  if (!trimmed.empty()) {
    const auto parsed = config::ParseNumber(trimmed, decimalSeparator);
    if (!parsed) {
      r.errorId = 0x5030003;
      r.error = Replace1(core::App().TextOr(0x5030003, "The value of the item %s is not a number."), item.Title);
      return r;
    }
    x = *parsed;
  }
  // The instrument keeps the limits in its own units; the value is typed
  // as shown, so the limits are scaled the same way before they are compared.
  const double lo = config::ShownFromInstrument(n.ScaleMode, n.MinValue);
  const double hi = config::ShownFromInstrument(n.ScaleMode, n.MaxValue);
  const bool hasMin = !std::isnan(lo), hasMax = !std::isnan(hi);
  // Limits apply only when at least one scaled limit is a number and the stored pair is not 0 and
  // 0; a pair of zeros turns the check off.
  if ((hasMin || hasMax) && !(n.MinValue == 0 && n.MaxValue == 0) && ((hasMin && x < lo) || (hasMax && x > hi))) {
    // A value just outside a limit is moved onto it. The tolerance is 1e-4 of the smaller limit's
    // magnitude, but never below 1e-4. With limits 10 and 500 the tolerance is 0.001, so 9.9995
    // becomes 10 while 9.99 is refused.
    const double tolerance = std::max(1e-4 * std::min(std::fabs(lo), std::fabs(hi)), 1e-4);
    if (hasMin && std::fabs(x - lo) <= tolerance) {
      x = lo;
    } else if (hasMax && std::fabs(x - hi) <= tolerance) {
      x = hi;
    } else {
      r.errorId = 0x5030004;
      // The message shows the limits in shown units with the user's decimal separator, matching
      // what was typed.
      r.error = FormatLimits(core::App().TextOr(0x5030004, "The value of the item %s must lie between %s and %s."),
                             item.Title, config::NumberText(lo, decimalSeparator),
                             config::NumberText(hi, decimalSeparator));
      return r;
    }
  }
  r.ok = true;
  // The check runs in double; only the accepted value is narrowed to the item's float.
  r.value = static_cast<float>(x);
  return r;
}

// ParsePacked reports unreadable text by throwing; any std::exception becomes the same "not a
// number" message that plain numbers use.
TPackedInput ReadPackedInput(const TMItem& item, const std::string& text) {
  TPackedInput r;
  uint32_t v = 0;
  try {
    v = config::ParsePacked(item, text);
  } catch (const std::exception&) {
    r.errorId = 0x5030003;
    r.error = Replace1(core::App().TextOr(0x5030003, "The value of the item %s is not a number."), item.Title);
    return r;
  }
  // The range message prints both limits in the item's packed layout, the way the user types them.
  if (!config::PackedInRange(item, v)) {
    r.errorId = 0x5030015;
    r.error = FormatLimits(core::App().TextOr(0x5030015, "The value of the item %s must lie between %s and %s."),
                           item.Title, config::FormatPacked(item, config::TPackedWhat::Lowest),
                           config::FormatPacked(item, config::TPackedWhat::Highest));
    return r;
  }
  r.ok = true;
  r.value = v;
  return r;
}

// Date and time fields show two digits unless the item's format byte asks for unpadded text, so 7
// is shown as "07". Only single-character texts are padded.
std::string ShownNumberText(const TMItem& item, float value, char decimalSeparator) {
  std::string text = config::NumberText(value, decimalSeparator);
  if (item.FunctionType() == ft::DateTime && !(item.FormatByte & config::kFormatUnpadded) && text.size() == 1)
    text = "0" + text;
  return text;
}

// Returns the character to insert, or 0 to refuse the key. Both '.' and the locale's separator
// insert the locale's separator, so '.' typed under a comma locale inserts ','.
char NumberKey(char typed, char decimalSeparator) {
  if (typed >= '0' && typed <= '9') return typed;
  if (typed == '-') return typed;
  if (typed == '.' || typed == decimalSeparator) return decimalSeparator;
  return 0;
}

// Cycles 1 to 2 and back to 1. For function types in the listed ranges it cycles 1, 2, 3, 1. Any
// other level, such as the fixed levels 4 and 5, is returned unchanged: type 0x22 at level 2 gives
// 3, while type 0x20 at level 2 gives 1.
int NextLevel(uint8_t functionType, int level) {
  const bool hasHidden = (functionType >= 0x21 && functionType <= 0x25) ||
                         (functionType >= 0x28 && functionType <= 0x2F) || functionType == 0x31 ||
                         functionType == 0x32;
  switch (level) {
    case 1: return 2;
    case 2: return hasHidden ? 3 : 1;
    case 3: return 1;
    default: return level;
  }
}

// The same channel for red, green and blue: 0xBF plus 0x10 per level, capped at 0xFF. Level 2
// gives 0xDFDFDF and level 4 gives white; a negative level counts as 0.
uint32_t GroupGrey(int level) {
  const int channel = std::min(0xBF + std::max(level, 0) * 0x10, 0xFF);
  return static_cast<uint32_t>(channel * 0x010101);
}

// The names are looked up by IconFor; an unknown level shows the same stop icon as level 2.
const char* LevelIcon(int level) {
  switch (level) {
    case 1: return "CHECK_YELLOW_2";
    case 2: return "STOP_2";
    case 3: return "EYE_2";
    case 4: return "KEY_SMALL_2";
    case 5: return "CHECK_GREEN_2";
    default: return "STOP_2";
  }
}

// The number is the last three characters of the name's first language part, trimmed, and they
// must all be digits. For example "Table  5" gives "  5", which is 5. Empty or non-digit text
// gives -1.
int PidProgramNumber(const std::string& name) {
  const std::string first = config::FirstLanguagePart(name);
  const std::string last = first.size() >= 3 ? first.substr(first.size() - 3) : first;
  const std::string t = platform::Trimmed(last);
  if (t.empty()) return -1;
  int p = 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    p = p * 10 + (c - '0');
  }
  return p;
}

// Each command string is laid out as 2 hex digits of command code, 8 hex digits of float bits,
// then 2 hex digits each for hours, minutes and seconds, 16 characters in all. Exactly kPidRows
// rows come back. Missing or unreadable parts get an empty command, "0.000" or a zero time field,
// and set repaired.
std::vector<TPidRow> PidRowsFromCommands(const TMItem& item, bool& repaired) {
  repaired = false;
  const config::TListData& list = item.List();
  std::vector<TPidRow> rows(kPidRows);
  for (int r = 0; r < kPidRows; ++r) {
    const std::string raw = size_t(r) < list.Commands.size() ? list.Commands[size_t(r)] : std::string();
    uint32_t code = 0, bits = 0, hh = 0, mm = 0, ss = 0;
    // A short string skips the command lookup, but the value and time parts are still read where
    // the text reaches them.
    if (raw.size() < 16 || !HexValue(raw, 0, 2, code)) {
      repaired = true;
    } else {
      bool found = false;
      for (const auto& e : list.Entries)
        if ((e.Tag & 0xFF) == code && (!config::IsDynamicList(item) || (e.Tag & config::kEntryEnabled))) {
          rows[size_t(r)].command = e.Text;
          found = true;
          break;
        }
      if (!found) repaired = true;
    }
    float value = 0;
    if (raw.size() >= 10 && HexValue(raw, 2, 8, bits)) {
      // The 8 hex digits are the float's bit pattern, copied as bits and not converted as a
      // number.
      std::memcpy(&value, &bits, sizeof value);
      // A NaN bit pattern is shown as 0 and counts as a repair.
      if (std::isnan(value)) {
        value = 0;
        repaired = true;
      }
    } else {
      repaired = true;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(value));
    rows[size_t(r)].value = buffer;
    // Hours may go up to 99, minutes and seconds up to 59; anything else becomes 0 and marks the
    // row repaired.
    if (!HexValue(raw, 10, 2, hh) || hh > 99) hh = 0, repaired = true;
    if (!HexValue(raw, 12, 2, mm) || mm > 59) mm = 0, repaired = true;
    if (!HexValue(raw, 14, 2, ss) || ss > 59) ss = 0, repaired = true;
    std::snprintf(buffer, sizeof buffer, "%.2u:%.2u:%.2u", hh, mm, ss);
    rows[size_t(r)].time = buffer;
  }
  return rows;
}

// Works the other way round and stops at the first bad cell. badRow is 0-based, and badColumn is 1
// for the command, 2 for the value and 3 for the time, which are the grid's own columns. The
// program number must lie in 1..256, and commands stay empty on any failure.
TPidBuild BuildPidCommands(const TMItem& item, const std::vector<TPidRow>& rows) {
  TPidBuild b;
  const int p = PidProgramNumber(item.Name);
  if (p < 1 || p > 256) {
    b.badProgram = true;
    return b;
  }
  std::vector<link::TPidStep> steps;
  const config::TListData& list = item.List();
  for (size_t r = 0; r < rows.size() && r < size_t(kPidRows); ++r) {
    const TPidRow& row = rows[r];
    int code = -1;
    for (const auto& e : list.Entries)
      if (e.Text == row.command && (!config::IsDynamicList(item) || (e.Tag & config::kEntryEnabled))) {
        code = static_cast<int>(e.Tag & 0xFF);
        break;
      }
    if (code < 0) {
      b.badRow = int(r), b.badColumn = 1;
      return b;
    }
    // The value may use '.' or the locale's separator; when both parse, the '.' reading is used.
    const auto value = config::ParseNumber(row.value, '.');
    const auto local = config::ParseNumber(row.value, QLocale().decimalPoint().at(0).toLatin1());
    if (!value && !local) {
      b.badRow = int(r), b.badColumn = 2;
      return b;
    }
    // The time is read as decimal digits at the fixed positions 0, 3 and 6; the characters between
    // them are not checked.
    const int hh = TwoDigits(row.time, 0), mm = TwoDigits(row.time, 3), ss = TwoDigits(row.time, 6);
    if (hh < 0 || hh > 99 || mm < 0 || mm > 59 || ss < 0 || ss > 59) {
      b.badRow = int(r), b.badColumn = 3;
      return b;
    }
    link::TPidStep step;
    step.command = static_cast<uint8_t>(code);
    step.value = static_cast<float>(value ? *value : *local);
    step.hours = static_cast<uint8_t>(hh), step.minutes = static_cast<uint8_t>(mm), step.seconds = static_cast<uint8_t>(ss);
    steps.push_back(step);
  }
  b.commands = link::PidProgramCommands(p, steps);
  return b;
}

// The table state is reset to -1 and the old commands are dropped before the read, so none of them
// remain alongside what the read brings. A name without a program number passes -1.
bool ReadPidProgram(link::TQXComm& comm, TMItem& item) {
  config::TListData& list = item.List();
  list.TableState.assign(config::kPidTableCells, -1);
  list.Commands.clear();
  return link::ReadPidProgram(comm, PidProgramNumber(item.Name), list.Commands);
}

}  // namespace editor

namespace {

// Unscaled widths in pixels; Px applies the display scale when they are used.
constexpr int kControlWidth = 180;
constexpr int kPidWidth = 375;

// A list entry as the screen shows it: the part of the instrument's text
// language, trimmed.
QString EntryText(const config::TMItemList& items, const std::string& text) {
  return Q(platform::Trimmed(config::LanguagePart(text, items.DeviceLanguage())));
}

QString TitleOf(const config::TMItemList& items, const TMItem& item) {
  if (!item.Title.empty()) return Q(item.Title);
  return Q(platform::Trimmed(config::LanguagePart(item.Name, items.DeviceLanguage())));
}

// These types get an editor and a row of buttons; 0x27 and other types show only their title.
bool HasEditorType(uint8_t t) { return (t >= 0x20 && t <= 0x26) || (t >= 0x28 && t <= 0x32); }
bool IsActionType(uint8_t t) { return t == ft::Executive || t == ft::RestoreSingle || t == ft::ClearError; }
bool IsNumberType(uint8_t t) {
  return t == ft::Number || t == ft::DeviceAddress || t == ft::Calibration || t == ft::DateTime;
}
// A line edit for numbers: digits, '-', backspace and the decimal
// separator ('.' typed becomes it); other keys are refused.
class TNumberEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  // Keys that produce no single printable character, or come with Ctrl or Alt, go to QLineEdit
  // unchanged, so backspace, arrows and shortcuts keep working.
  void keyPressEvent(QKeyEvent* e) override {
    const QString t = e->text();
    if (t.size() != 1 || e->modifiers() & (Qt::ControlModifier | Qt::AltModifier) || t[0].unicode() < 0x20) {
      QLineEdit::keyPressEvent(e);
      return;
    }
    // The separator is the first character of the current locale's decimal point.
    const char sep = QLocale().decimalPoint().at(0).toLatin1();
    const char c = editor::NumberKey(t[0].toLatin1(), sep);
    if (!c) {
      e->ignore();
      return;
    }
    insert(QString(QChar(c)));
  }
};

// A line edit for texts: characters from MinChar to MaxChar.
class TTextEdit : public QLineEdit {
 public:
  TTextEdit(char minChar, char maxChar, QWidget* parent) : QLineEdit(parent), min_(minChar), max_(maxChar) {}

 protected:
  // Filtering applies only when minChar is below maxChar; otherwise every character is allowed.
  // Pasted text does not pass through here.
  void keyPressEvent(QKeyEvent* e) override {
    const QString t = e->text();
    if (t.size() == 1 && t[0].unicode() >= 0x20 && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        min_ < max_) {
      const char c = t[0].toLatin1();
      if (c < min_ || c > max_) {
        e->ignore();
        return;
      }
    }
    QLineEdit::keyPressEvent(e);
  }

 private:
  char min_, max_;
};

// Levels 1..5 map to text ids 0x1060000 to 0x1060004; any other level gives an empty tooltip.
QString LevelHint(int level) {
  static const char* names[] = {"User menu (visible and editable)", "Hidden", "User menu (visible only)",
                                "Fixed: service", "Fixed: visible"};
  if (level < 1 || level > 5) return QString();
  return Tx(0x1060000 + uint32_t(level - 1), names[level - 1]);
}

// The small icons of the buttons, drawn from the style's pictures.
QIcon IconFor(QWidget* w, const char* name) {
  // Maps the icon names used in this file to standard style icons; any name not listed gets the
  // stop icon.
  QStyle* s = w->style();
  const std::string n = name;
  if (n == "CHECK_YELLOW_2" || n == "CHECK_GREEN_2" || n == "QXCHECKTRUE") return s->standardIcon(QStyle::SP_DialogApplyButton);
  if (n == "QXCHECKFALSE") return s->standardIcon(QStyle::SP_DialogCancelButton);
  if (n == "EYE_2") return s->standardIcon(QStyle::SP_FileDialogContentsView);
  // The shield exists on one platform only: elsewhere it is empty.
  if (n == "KEY_SMALL_2") return s->standardIcon(QStyle::SP_MessageBoxWarning);
  if (n == "PENCIL_RED_2") return s->standardIcon(QStyle::SP_DialogSaveButton);
  if (n == "DATE_2" || n == "TIME_2" || n == "DAY_2") return s->standardIcon(QStyle::SP_BrowserReload);
  return s->standardIcon(QStyle::SP_BrowserStop);
}

}  // namespace

// edits_ works on the configuration when one is given, otherwise on the item list. Only the index
// is kept, and the item is looked up again through Item() under the lock. The "tarvioItem"
// property carries that index on the widget.
TItemControl::TItemControl(const TEditorContext& context, TMItem& item, QWidget* parent)
    : QFrame(parent),
      context_(context),
      edits_(context.config ? config::TItemEdits(*context.config) : config::TItemEdits(*context.items)),
      index_(item.Index) {
  setProperty("tarvioItem", index_);
  const auto hold = Hold();
  Build(item);
}

TItemControl::~TItemControl() = default;

// Rounds the scaled size, so 180 at a scale of 1.25 gives 225.
int TItemControl::Px(int px) const { return static_cast<int>(std::lround(px * context_.scale)); }

// Can return null when no item has the index any more; every caller checks for that.
TMItem* TItemControl::Item() const { return edits_.Item(index_); }

// A group gets only a bold title on a panel shaded by its level; the view places its children.
// Other items get a boxed column of title, editor and buttons, with a fixed width and with the
// height fixed to the size hint. built_ is set before ShowValue and RefreshControl because both
// return early until it is.
void TItemControl::Build(TMItem& item) {
  group_ = item.IsGroup();
  if (group_) {
    // A frame around the children; they are placed by the view.
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(editor::GroupGrey(item.Level)));
    setPalette(pal);
    title_ = new QLabel(TitleOf(edits_.Items(), item), this);
    QFont f = title_->font();
    f.setBold(true);
    title_->setFont(f);
    title_->move(Px(8), Px(4));
    title_->setToolTip(Q(item.Hint));
    built_ = true;
    return;
  }
  setFrameShape(QFrame::Box);
  setFrameShadow(QFrame::Plain);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(Px(4), Px(3), Px(4), Px(3));
  layout->setSpacing(Px(2));
  title_ = new QLabel(TitleOf(edits_.Items(), item), this);
  title_->setToolTip(Q(item.Hint));
  title_->setWordWrap(false);
  layout->addWidget(title_);
  const uint8_t t = item.FunctionType();
  const int width = t == ft::PidTable ? kPidWidth : kControlWidth;
  if (HasEditorType(t)) {
    editor_ = MakeEditor(item);
    if (editor_) layout->addWidget(editor_);
    auto* row = new QWidget(this);
    MakeButtons(item, row);
    layout->addWidget(row);
  } else {
    // Only its title.
    title_->setFixedHeight(context_.compact ? 0 : Px(19));
    if (context_.compact) title_->hide();
  }
  setFixedWidth(Px(width));
  adjustSize();
  setFixedHeight(sizeHint().height());
  built_ = true;
  ShowValue();
  RefreshControl();
}

// The order of the checks decides the editor. Number types come first, then texts, check boxes,
// actions and PID tables, and other lists last; a PID table is also a list. Null leaves the frame
// with only its title and buttons.
QWidget* TItemControl::MakeEditor(TMItem& item) {
  const uint8_t t = item.FunctionType();
  if (IsNumberType(t)) return MakeNumberEditor(item);
  if (item.IsText()) {
    const config::TTextData& d = item.Text();
    auto* edit = new TTextEdit(d.MinChar, d.MaxChar, this);
    // The length is capped at kMaxItemText, and a TextLength of 0 allows 11 characters.
    edit->setMaxLength(static_cast<int>(std::min<size_t>(config::kMaxItemText, d.TextLength ? d.TextLength : 11)));
    connect(edit, &QLineEdit::textEdited, this, [this](const QString& s) {
      // Every handler here returns while showing_ is set, so values written by ShowValue are not
      // sent back as edits.
      if (showing_) return;
      Taken(edits_.SetText(index_, S(s)));
    });
    textEdit_ = edit;
    return edit;
  }
  if (item.IsCheckBoxes()) {
    auto* box = new QWidget(this);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    // At most eight rows, skipping missing ones; entryNumbers_ keeps each box's row, so the mask
    // uses row bits. Rows 0 and 3 checked give 0x09.
    for (int row = 0; row < 8; ++row) {
      if (!config::RowExists(item, row)) continue;
      auto* check = new QCheckBox(Q(config::RowLabel(item, row)), box);
      l->addWidget(check);
      entryButtons_.push_back(check);
      entryNumbers_.push_back(row);
      connect(check, &QCheckBox::toggled, this, [this] {
        if (showing_) return;
        uint8_t checked = 0;
        for (size_t i = 0; i < entryButtons_.size(); ++i)
          if (entryButtons_[i]->isChecked()) checked |= uint8_t(1u << entryNumbers_[i]);
        Taken(edits_.SetChecked(index_, checked));
      });
    }
    return box;
  }
  if (IsActionType(t)) {
    auto* button = new QPushButton(Tx(0x5000030, "Execute"), this);
    executeButton_ = button;
    // The button only emits the request; the control does not run the command itself.
    connect(button, &QPushButton::clicked, this, [this] { emit ExecuteRequested(index_); });
    return button;
  }
  if (t == ft::PidTable) return MakePidEditor(item);
  if (item.IsList()) return MakeListEditor(item);
  return nullptr;
}

QWidget* TItemControl::MakeNumberEditor(TMItem& item) {
  const config::TNumberData& n = item.Number();
  // Items with Rs9 show the weekday as a list when logged data is shown. Position i stores i + 1,
  // so Sunday is 1 and Saturday is 7, and ShowValue subtracts 1 again.
  if (item.FunctionType() == ft::DateTime && (item.State & config::item_state::Rs9) && context_.loggedData) {
    // The weekday as a list of day names.
    auto* combo = new QComboBox(this);
    for (int d = 0; d < 7; ++d) {
      static const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
      combo->addItem(Tx(0x1030000 + uint32_t(d), days[d]));
    }
    connect(combo, &QComboBox::currentIndexChanged, this, [this](int i) {
      if (showing_ || i < 0) return;
      Taken(edits_.SetNumber(index_, static_cast<float>(i + 1)));
    });
    return combo;
  }
  auto* edit = new TNumberEdit(this);
  // Each '9' in the layout's mask becomes the Qt mask character '0', a digit that is allowed but
  // not required.
  if (n.Packed() && config::HasPackedLayout(n.PackedMax)) {
    // A mask of the layout's fields.
    QString mask = Q(config::FormatPacked(item, config::TPackedWhat::Mask));
    mask.replace('9', '0');
    edit->setInputMask(mask);
    edit->setToolTip(Q(config::FormatPacked(item, config::TPackedWhat::Lowest) + " - " +
                       config::FormatPacked(item, config::TPackedWhat::Highest) + "\n" + item.Hint));
  }
  // Typing only marks the item as typed; the number itself is taken by CommitEditor.
  connect(edit, &QLineEdit::textEdited, this, [this] {
    if (showing_) return;
    if (edits_.MarkTyped(index_)) Changed();
  });
  connect(edit, &QLineEdit::editingFinished, this, [this] {
    // editingFinished also fires when the focus leaves. That case is left to eventFilter, so the
    // number is committed only once.
    if (numberEdit_ && numberEdit_->hasFocus()) CommitEditor(true);
  });
  edit->installEventFilter(this);
  numberEdit_ = edit;
  return edit;
}

// Hidden entries are skipped, so positions in the combo do not match entry indexes; each item's
// data and each button's id hold the entry index.
QWidget* TItemControl::MakeListEditor(TMItem& item) {
  const config::TListData& list = item.List();
  const uint8_t t = item.FunctionType();
  auto visible = [&](int i) { return !config::IsDynamicList(item) || config::EntryEnabled(item, i); };
  if (t == ft::ComboBoxList) {
    auto* combo = new QComboBox(this);
    for (size_t i = 0; i < list.Entries.size(); ++i)
      if (visible(int(i))) combo->addItem(EntryText(edits_.Items(), list.Entries[i].Text), int(i));
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo](int at) {
      if (showing_ || at < 0) return;
      Taken(edits_.SetSelected(index_, combo->itemData(at).toInt()));
    });
    return combo;
  }
  auto* box = new QWidget(this);
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  auto* buttons = new QButtonGroup(box);
  // An action list uses independent push buttons; ShowValue marks the selected one in bold and
  // runs again after each click to move that mark.
  buttons->setExclusive(t != ft::ActionList);
  for (size_t i = 0; i < list.Entries.size(); ++i) {
    if (!visible(int(i))) continue;
    QAbstractButton* b = nullptr;
    if (t == ft::ActionList) {
      b = new QPushButton(EntryText(edits_.Items(), list.Entries[i].Text), box);
    } else {
      b = new QRadioButton(EntryText(edits_.Items(), list.Entries[i].Text), box);
    }
    b->setProperty("tarvioEntry", int(i));
    l->addWidget(b);
    buttons->addButton(b, int(i));
    entryButtons_.push_back(b);
    entryNumbers_.push_back(int(i));
    // The filter emits PictureRequested while the pointer is over an entry, and the "tarvioEntry"
    // property tells which entry.
    b->installEventFilter(this);
  }
  connect(buttons, &QButtonGroup::idClicked, this, [this, t](int i) {
    if (showing_) return;
    Taken(edits_.SetSelected(index_, i));
    if (t == ft::ActionList) ShowValue();
  });
  return box;
}

// The step column is read-only, each command cell is a combo box of visible entries, and values
// and times are plain cells filled by ShowPidRows. An edit marks the row through MarkPidRow, which
// counts rows from 1, and colours the row red.
QWidget* TItemControl::MakePidEditor(TMItem& item) {
  auto* grid = new QTableWidget(editor::kPidRows, 4, this);
  grid->setHorizontalHeaderLabels({Tx(0x50F0000, "Step"), Tx(0x50F0001, "Command"), Tx(0x50F0002, "Value"),
                                   Tx(0x50F0003, "Time")});
  grid->verticalHeader()->hide();
  grid->setMinimumHeight(Px(220));
  grid->setColumnWidth(0, Px(40));
  grid->setColumnWidth(1, Px(130));
  grid->setColumnWidth(2, Px(90));
  grid->setColumnWidth(3, Px(80));
  for (int r = 0; r < editor::kPidRows; ++r) {
    auto* step = new QTableWidgetItem(QString::asprintf("%d", r + 1));
    step->setFlags(step->flags() & ~Qt::ItemIsEditable);
    grid->setItem(r, 0, step);
    auto* combo = new QComboBox(grid);
    const config::TListData& list = item.List();
    for (size_t i = 0; i < list.Entries.size(); ++i)
      if (!config::IsDynamicList(item) || config::EntryEnabled(item, int(i))) combo->addItem(Q(list.Entries[i].Text));
    // No command is chosen until ShowPidRows selects the stored one.
    combo->setCurrentIndex(-1);
    grid->setCellWidget(r, 1, combo);
    connect(combo, &QComboBox::currentIndexChanged, this, [this, r] {
      if (showing_ || !edits_.MarkPidRow(index_, r + 1)) return;
      for (int c = 0; c < 4; ++c)
        if (auto* cell = pidGrid_->item(r, c)) cell->setForeground(Qt::red);
      Changed();
    });
  }
  connect(grid, &QTableWidget::cellChanged, this, [this](int r, int) {
    if (showing_ || !edits_.MarkPidRow(index_, r + 1)) return;
    // Colouring the cells changes them and fires cellChanged again; showing_ stops that second
    // call from doing anything.
    showing_ = true;
    for (int c = 0; c < 4; ++c)
      if (auto* cell = pidGrid_->item(r, c)) cell->setForeground(Qt::red);
    showing_ = false;
    Changed();
  });
  pidGrid_ = grid;
  return grid;
}

// The repaired flag is not used here. A command with no matching combo text leaves its combo box
// empty, because findText gives -1.
void TItemControl::ShowPidRows(TMItem& item) {
  if (!pidGrid_) return;
  bool repaired = false;
  const auto rows = editor::PidRowsFromCommands(item, repaired);
  for (int r = 0; r < editor::kPidRows; ++r) {
    auto* combo = qobject_cast<QComboBox*>(pidGrid_->cellWidget(r, 1));
    if (combo) combo->setCurrentIndex(combo->findText(Q(rows[size_t(r)].command)));
    pidGrid_->setItem(r, 2, new QTableWidgetItem(Q(rows[size_t(r)].value)));
    pidGrid_->setItem(r, 3, new QTableWidgetItem(Q(rows[size_t(r)].time)));
  }
}

// Collects the grid's texts, builds the commands under the lock and stores them through
// SetPidCommands. It returns true only when they are accepted; a bad table selects the offending
// cell and shows a message.
bool TItemControl::BuildPidTable() {
  if (!pidGrid_) return false;
  std::vector<editor::TPidRow> rows(editor::kPidRows);
  for (int r = 0; r < editor::kPidRows; ++r) {
    if (auto* combo = qobject_cast<QComboBox*>(pidGrid_->cellWidget(r, 1))) rows[size_t(r)].command = S(combo->currentText());
    if (auto* v = pidGrid_->item(r, 2)) rows[size_t(r)].value = S(v->text());
    if (auto* v = pidGrid_->item(r, 3)) rows[size_t(r)].time = S(v->text());
  }
  editor::TPidBuild b;
  {
    // The lock is let go before a message waits for the user.
    const auto hold = Hold();
    TMItem* it = Item();
    if (!it || !it->IsList()) return false;
    b = editor::BuildPidCommands(*it, rows);
    if (!b.commands.empty()) return edits_.SetPidCommands(index_, b.commands);
  }
  if (b.badProgram) {
    core::UI().ShowError(S(Tx(0x50F0004, "The number of the program table cannot be read.")) + "\r\n\r\n" +
                         S(Tx(0x50F000C, "The table cannot be stored.")));
    return false;
  }
  // badColumn matches the grid's columns, so the header names the column; the row is shown
  // counting from 1.
  pidGrid_->setCurrentCell(b.badRow, b.badColumn);
  const QString header = pidGrid_->horizontalHeaderItem(b.badColumn)->text();
  core::UI().ShowError(S(Tx(0x50F0006, "The column %1 of the row %2 holds an invalid value.")
                             .arg(header)
                             .arg(b.badRow + 1)) +
                       "\r\n\r\n" + S(Tx(0x50F000A, "Correct it and store the table again.")));
  return false;
}

// The level, light, RS and help buttons are left out in compact mode. SET appears only for clock
// items when logged data is shown, the information flag only when HCF is not 255, and the store
// button always. The stretch pushes the flag and the store button to the right.
void TItemControl::MakeButtons(TMItem& item, QWidget* row) {
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(Px(2));
  auto tool = [&](const QString& text) {
    auto* b = new QToolButton(row);
    b->setAutoRaise(true);
    b->setIconSize(QSize(Px(14), Px(14)));
    if (!text.isEmpty()) b->setText(text);
    l->addWidget(b);
    return b;
  };
  if (!context_.compact) {
    levelButton_ = tool(QString());
    connect(levelButton_, &QToolButton::clicked, this, [this] {
      {
        const auto hold = Hold();
        TMItem* it = Item();
        if (!it) return;
        // Rights are brought up to date before the access level is read; Changed runs after the
        // lock is released.
        edits_.Items().UpdateRights(*it);
        edits_.SetLevel(index_, editor::NextLevel(it->FunctionType(), it->AccessLevel()));
      }
      Changed();
    });
    lightButton_ = tool(QString());
    connect(lightButton_, &QToolButton::clicked, this, [this] {
      if (edits_.TogglePccf(index_)) Changed();
    });
    if (item.State & config::item_state::HasRs) {
      rsButton_ = tool("RS >>");
      rsButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
      connect(rsButton_, &QToolButton::clicked, this, [this] { emit RsRequested(index_); });
    }
  }
  using namespace config::item_state;
  if ((item.State & (Rs7 | Rs8 | Rs9)) && context_.loggedData) {
    setButton_ = tool("SET");
    setButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The icon follows the first of Rs7, Rs8 and Rs9 that is set.
    setButton_->setIcon(IconFor(this, (item.State & Rs7) ? "DATE_2" : (item.State & Rs8) ? "TIME_2" : "DAY_2"));
    connect(setButton_, &QToolButton::clicked, this, [this] { emit ClockRequested(index_); });
  }
  if (!context_.compact) {
    helpButton_ = tool("?");
    helpButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(helpButton_, &QToolButton::clicked, this, [this] { emit DetailRequested(index_); });
  }
  l->addStretch(1);
  if (item.HCF != 255) {
    flag_ = new QLabel(row);
    flag_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(Px(14), Px(14)));
    flag_->setToolTip(Tx(0x5000009, "The item depends on the hardware configuration"));
    l->addWidget(flag_);
  }
  storeButton_ = tool(QString());
  storeButton_->setIcon(IconFor(this, "PENCIL_RED_2"));
  connect(storeButton_, &QToolButton::clicked, this, [this] {
    // A pending number is committed first; the store is asked for only when the number is
    // accepted, and other editors always pass.
    if (CommitEditor(true)) emit StoreRequested(index_);
  });
}

// An accepted verdict counts as a change. A refused one puts the item's value back into the
// editor, then shows the title and the reason after the lock is released.
void TItemControl::Taken(const config::TVerdict& verdict) {
  if (verdict) {
    Changed();
    return;
  }
  // Refused by the item's rules (a pasted character, an entry no longer
  // offered): the editor shows the item's value again and says why.
  ShowValue();
  std::string title;
  {
    const auto hold = Hold();
    if (const TMItem* it = Item()) title = S(TitleOf(edits_.Items(), *it)) + ": ";
  }
  core::UI().ShowError(title + verdict.Reason);
}

void TItemControl::Changed() {
  RefreshControl();
  emit ValueChanged(index_);
}

// For a group, the child controls directly inside this frame are refreshed when their index
// belongs to one of the item's children.
void TItemControl::RefreshControl() {
  const auto hold = Hold();
  TMItem* it = Item();
  if (!it || !built_) return;
  if (group_) {
    for (TMItem* child : edits_.Items().Children(it))
      for (auto* c : findChildren<TItemControl*>(QString(), Qt::FindDirectChildrenOnly))
        if (c->Index() == child->Index) c->RefreshControl();
    return;
  }
  edits_.Items().UpdateRights(*it);
  const bool accessible = edits_.Items().IsAccessible(*it, true, false);
  const uint8_t t = it->FunctionType();
  if (editor_) {
    editor_->setEnabled(accessible);
    // Executing editors are turned off while offline, even when the item is accessible.
    if ((IsActionType(t) || t == ft::RestoreList || t == ft::ActionList) && !context_.online) {
      if (executeButton_) executeButton_->setEnabled(false);
      for (auto* b : entryButtons_) b->setEnabled(false);
    }
  }
  // Bit 0x10 of the format byte allows the level and light buttons; the level button is enabled
  // only for levels 1 to 3, the ones NextLevel cycles.
  const bool rightsEditable = (it->FormatByte & 0x10) != 0;
  const int level = it->AccessLevel();
  if (levelButton_) {
    levelButton_->setEnabled(rightsEditable && level >= 1 && level <= 3);
    levelButton_->setIcon(IconFor(this, editor::LevelIcon(level)));
    levelButton_->setToolTip(LevelHint(level));
  }
  if (lightButton_) {
    const bool pccf = (it->Rights & config::item_rights::Pccf) != 0;
    lightButton_->setEnabled(rightsEditable);
    lightButton_->setIcon(IconFor(this, pccf ? "QXCHECKTRUE" : "QXCHECKFALSE"));
    lightButton_->setToolTip(Tx(0x5000022, "Light menu"));
  }
  if (storeButton_) {
    const bool hcf = (it->Rights & config::item_rights::Hcf) != 0;
    // The store button is shown only for changed items and enabled only online with the Hcf right.
    storeButton_->setVisible(it->IsChanged());
    storeButton_->setEnabled(context_.online && hcf);
    storeButton_->setToolTip(hcf ? Tx(0x500001D, "Store this item") : Tx(0x5000021, "The item cannot be stored now"));
  }
  // A changed item's title says so.
  QFont f = title_->font();
  f.setItalic(it->IsChanged());
  title_->setFont(f);
}

// The branches run in order, so a number edit comes before the combo boxes. A combo box on a
// number item is the weekday list, while one on a list item is the entry list. An inaccessible
// item shows an empty or unselected editor.
void TItemControl::ShowValue() {
  const auto hold = Hold();
  TMItem* it = Item();
  if (!it || group_ || !built_) return;
  showing_ = true;
  const bool accessible = edits_.Items().IsAccessible(*it, true, false);
  const char sep = QLocale().decimalPoint().at(0).toLatin1();
  if (numberEdit_) {
    if (!accessible) numberEdit_->clear();
    else if (it->Number().Packed()) numberEdit_->setText(Q(config::FormatPacked(*it, config::TPackedWhat::Value)));
    else numberEdit_->setText(Q(editor::ShownNumberText(*it, it->Number().Value, sep)));
  } else if (auto* combo = qobject_cast<QComboBox*>(editor_); combo && it->IsNumber()) {
    // Weekday values 1 to 7 become positions 0 to 6.
    combo->setCurrentIndex(accessible ? static_cast<int>(it->Number().Value) - 1 : -1);
  } else if (textEdit_) {
    textEdit_->setText(accessible ? Q(platform::Trimmed(it->Text().Text)) : QString());
  } else if (auto* combo2 = qobject_cast<QComboBox*>(editor_); combo2 && it->IsList()) {
    // The selected entry index is found in the item data, and a hidden entry gives -1.
    combo2->setCurrentIndex(accessible ? combo2->findData(it->List().Selected) : -1);
  } else if (it->IsCheckBoxes()) {
    for (size_t i = 0; i < entryButtons_.size(); ++i)
      entryButtons_[i]->setChecked(accessible && config::RowChecked(*it, entryNumbers_[i]));
  } else if (pidGrid_) {
    ShowPidRows(*it);
  } else if (it->IsList()) {
    const bool actions = it->FunctionType() == ft::ActionList;
    for (size_t i = 0; i < entryButtons_.size(); ++i) {
      const bool selected = accessible && entryNumbers_[i] == it->List().Selected;
      if (actions) {
        QFont f = entryButtons_[i]->font();
        f.setBold(selected);
        entryButtons_[i]->setFont(f);
      } else {
        entryButtons_[i]->setChecked(selected);
      }
    }
  }
  showing_ = false;
}

// Returns true when there is nothing to take: no number editor, no change while changedOnly is
// set, or an inaccessible item that is not changed. On failure the message is shown after the lock
// is released, the focus goes back to the editor, and false is returned.
bool TItemControl::CommitEditor(bool changedOnly) {
  std::string error;
  {
    // The lock is let go before a message waits for the user.
    const auto hold = Hold();
    TMItem* it = Item();
    if (!it || !numberEdit_ || !it->IsNumber()) return true;
    if (changedOnly && !(it->State & config::item_state::ValueChanged)) return true;
    if (!edits_.Items().IsAccessible(*it, true, false) && !it->IsChanged()) return true;
    const std::string text = S(numberEdit_->text());
    if (it->Number().Packed()) {
      const editor::TPackedInput in = editor::ReadPackedInput(*it, text);
      // SetPacked is called only after the text has been read without error.
      const config::TVerdict taken = in.ok ? edits_.SetPacked(index_, in.value) : config::TVerdict();
      if (in.ok && taken) return true;
      error = in.ok ? it->Title + ": " + taken.Reason : in.error;
    } else {
      const char sep = QLocale().decimalPoint().at(0).toLatin1();
      const editor::TNumberInput in = editor::ReadNumberInput(*it, text, sep);
      const config::TVerdict taken = in.ok ? edits_.SetNumber(index_, in.value) : config::TVerdict();
      if (in.ok && taken) {
        showing_ = true;
        // The editor is rewritten with the accepted value, so a number moved onto a limit shows as
        // stored: 9.9995 with a minimum of 10 shows 10.
        numberEdit_->setText(Q(editor::ShownNumberText(*it, in.value, sep)));
        showing_ = false;
        return true;
      }
      error = in.ok ? it->Title + ": " + taken.Reason : in.error;
    }
  }
  core::UI().ShowError(error);
  numberEdit_->setFocus();
  return false;
}

bool TItemControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == numberEdit_ && event->type() == QEvent::FocusOut) {
    // Leaving the editor takes the number; a refused one keeps the focus.
    auto* fe = static_cast<QFocusEvent*>(event);
    // The number is not taken when the focus leaves for a popup or another window; a refused
    // number swallows the focus-out event.
    if (fe->reason() != Qt::PopupFocusReason && fe->reason() != Qt::ActiveWindowFocusReason) {
      if (!CommitEditor(true)) return true;
    }
  }
  if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
    const QVariant entry = watched->property("tarvioEntry");
    if (entry.isValid()) emit PictureRequested(index_, entry.toInt(), event->type() == QEvent::Enter);
  }
  return QFrame::eventFilter(watched, event);
}

// Entering or leaving the whole frame requests the item's own picture with entry -1; groups
// request none.
void TItemControl::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  if (!group_) emit PictureRequested(index_, -1, true);
}

void TItemControl::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  if (!group_) emit PictureRequested(index_, -1, false);
}

}  // namespace tarvio::gui
