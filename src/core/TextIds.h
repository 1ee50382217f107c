// Identifiers of the language texts (the language file's index), by name.
// Every library names the texts it shows here, in one table, so that a text
// is found by its name and no number is written twice.
#pragma once

#include <cstdint>

namespace tarvio::core::text {

// Program-wide texts, taken when the language is set.
constexpr uint32_t Yes = 0x1000000;
constexpr uint32_t No = 0x1000001;
constexpr uint32_t CaptionInformation = 0x1000002;
constexpr uint32_t CaptionWarning = 0x1000003;
constexpr uint32_t CaptionError = 0x1000004;
constexpr uint32_t CaptionQuestion = 0x1000005;
constexpr uint32_t Ok = 0x1000006;
constexpr uint32_t Save = 0x1000007;
constexpr uint32_t Close = 0x1000008;
constexpr uint32_t Cancel = 0x1000009;

// The wait window: default message, the waiting line, the Esc hint.
constexpr uint32_t WaitMessage = 0x1050000;
constexpr uint32_t WaitLine = 0x1050001;
constexpr uint32_t WaitStopHint = 0x1050002;

// Names of the days of the week: Sunday, then Monday..Saturday in order.
constexpr uint32_t DaySunday = 0x1030000;
constexpr uint32_t DayMonday = 0x1030001;  // + 0..5 for Monday..Saturday

// Names of the access levels 1..5 of a menu item: + the level - 1.
constexpr uint32_t AccessLevelNames = 0x1060000;

// Shown when the update finisher cannot be started at shutdown.
constexpr uint32_t FinisherFailed = 0x108000C;

// The instrument link and its menus.
constexpr uint32_t UnexpectedTextSuffix = 0x108000D;
constexpr uint32_t NotHexadecimal = 0x1080200;
constexpr uint32_t DeviceTestFailed = 0x1080201;
constexpr uint32_t PortFailed = 0x1080202;
constexpr uint32_t PreFunctionFailed = 0x1080203;
constexpr uint32_t PostFunctionFailed = 0x1080204;
constexpr uint32_t ScatteredWorkArea = 0x1080206;
constexpr uint32_t TurboBlockFailed = 0x1080207;
constexpr uint32_t OffsetOutOfRange = 0x108020B;       // the instrument gave invalid data
constexpr uint32_t OffsetOutOfRangeAgain = 0x108020D;  // ... and keeps giving it
constexpr uint32_t KeepWaitingAfterRestart = 0x108020E;
constexpr uint32_t ValidatedIdFailed = 0x108020F;
constexpr uint32_t ReadingValidatedId = 0x1050301;
constexpr uint32_t StatusNames = 0x10C0000;  // + the status number
// The command console's window.
constexpr uint32_t ConsoleWindow = 0xB000000;
constexpr uint32_t ConsoleCommandLabel = 0xB000001;
constexpr uint32_t ConsoleSendButton = 0xB000002;
constexpr uint32_t ConsolePortLabel = 0xB000003;

// Menu items and lists.
constexpr uint32_t MenuChannel = 0x5000024;
constexpr uint32_t MenuFunction = 0x5000025;
constexpr uint32_t MenuItemUnreadable = 0x5030000;  // "%d": the item's index
constexpr uint32_t MenuItemNotProvided = 0x5030005;
constexpr uint32_t StoreCalibrationQuestion = 0x5030023;

// Configuration files.
namespace cfgfile {
constexpr uint32_t OtherInstrument = 0x5030010;   // "%s": the file's identification (19 characters)
constexpr uint32_t OtherVersion = 0x5030011;      // "%s": the same, characters 13 to 19 differ
constexpr uint32_t ItemNotFound = 0x5030013;
constexpr uint32_t NotImportable = 0x5030020;
constexpr uint32_t NoIdentification = 0x5030021;
constexpr uint32_t AddressQuestion = 0x5030022;   // "%d": the new address
constexpr uint32_t ImportingMenu = 0x5030031;
constexpr uint32_t ImportingTables = 0x5030032;
constexpr uint32_t ImportingMfTables = 0x5030033;
constexpr uint32_t ExportingMenu = 0x5030034;
constexpr uint32_t ExportingTables = 0x5030035;
constexpr uint32_t ExportingMfTables = 0x5030036;
constexpr uint32_t TreeIdentification = 0x50B000A;
constexpr uint32_t TreeProduct = 0x50B000B;
constexpr uint32_t MailSubject = 0x13020001;      // "%s": identification "; " time
}  // namespace cfgfile
constexpr uint32_t PackedValueFormats = 0x5070000;  // + the packed layout
constexpr uint32_t RsNoDescription = 0x508000E;

// The update messages.
namespace update {
constexpr uint32_t Checking = 0x1080008;
constexpr uint32_t Downloading = 0x1080009;
constexpr uint32_t AskDownload = 0x108000A;
constexpr uint32_t NoUpdates = 0x108000B;
constexpr uint32_t DownloadError = 0x19000003;  // "%s": the reason
constexpr uint32_t SaveError = 0x19000004;
constexpr uint32_t NotFinished = 0x19000005;
constexpr uint32_t FolderError = 0x19000006;
constexpr uint32_t SubfolderError = 0x19000007;  // "%s": the item
constexpr uint32_t FileNotFound = 0x19000008;
constexpr uint32_t DownloadingItem = 0x19000009;
constexpr uint32_t NoticeTitle = 0x1C000000;
}  // namespace update

// The e-mail window and its messages.
namespace mail {
constexpr uint32_t SettingsIncomplete = 0x13020000;
constexpr uint32_t Sending = 0x13020002;
constexpr uint32_t NoRecipient = 0x13020003;
}  // namespace mail

// Program protection: the names of the protectable functions (+ the
// function's position in the table of src/access), the password dialog,
// the access setup.
namespace access {
constexpr uint32_t RightNames = 0x10D0000;
constexpr uint32_t PasswordCaption = 0x1A000000;
constexpr uint32_t PasswordTitleProgram = 0x1A000001;
constexpr uint32_t PasswordTitleFunction = 0x1A000002;
constexpr uint32_t PasswordObject = 0x1A000003;
constexpr uint32_t PasswordPrompt = 0x1A000004;
constexpr uint32_t PasswordUnblockAll = 0x1A000005;
constexpr uint32_t PasswordWrong = 0x1A000006;
constexpr uint32_t PasswordTitleUnblock = 0x1A000007;
constexpr uint32_t SetupCaption = 0x1B000000;
constexpr uint32_t SetupNewPassword = 0x1B000005;
constexpr uint32_t SetupNewPasswordAgain = 0x1B000006;
constexpr uint32_t SetupPasswordsDiffer = 0x1B000007;
constexpr uint32_t SetupEmptyPassword = 0x1B000008;
constexpr uint32_t SetupCannotStore = 0x1B00000C;
// The instrument's menu access dialog.
constexpr uint32_t MenuAccessCaption = 0x50D0000;
constexpr uint32_t MenuAccessPrompt = 0x50D0001;
constexpr uint32_t MenuAccessLightMenu = 0x50D0002;
constexpr uint32_t MenuAccessCodeLabel = 0x50D0003;
constexpr uint32_t MenuAccessTries = 0x50D0004;
constexpr uint32_t MenuAccessUserMenu = 0x50D0005;
constexpr uint32_t MenuAccessWrongCode = 0x50D0006;
constexpr uint32_t MenuAccessBlocked = 0x50D0007;
constexpr uint32_t MenuAccessRefused = 0x50D0008;
constexpr uint32_t MenuAccessUnexpected = 0x50D0009;
constexpr uint32_t MenuAccessCodeHint = 0x5000011;  // "%s", "%s": the lowest and highest code
}  // namespace access

// The user script libraries and the user channel and action dialog.
constexpr uint32_t UserChannelLibrary = 0x1D020000;  // the libraries' names in messages
constexpr uint32_t UserActionLibrary = 0x1D020001;
constexpr uint32_t LibraryItemMissing = 0x1D020006;  // "%s", "%s": library, name
constexpr uint32_t LibraryEmpty = 0x1D020007;        // "%s": library
constexpr uint32_t LibraryNameCaption = 0x1D020008;
constexpr uint32_t LibraryNamePrompt = 0x1D020009;
constexpr uint32_t LibraryReplaceItem = 0x1D02000A;  // "%s", "%s": name, library
constexpr uint32_t UserChannelStandardName = 0x1D010008;  // "%s": the name
constexpr uint32_t UserChannelNameUsed = 0x1D010009;      // "%s": the name
constexpr uint32_t UserActionNameUsed = 0x1D01000A;       // "%s": the name
constexpr uint32_t UserScriptNotUsable = 0x1D01000B;
// Script packages: the installation's question (its name, then the
// instruments and this closing line), a folder that cannot be created, a
// package that cannot be read, success, and the line after an error.
namespace package {
constexpr uint32_t Question = 0x1E010000;      // "%s": the package's display name
constexpr uint32_t QuestionEnd = 0x1E010001;
constexpr uint32_t FolderFailed = 0x1E010002;  // "%s": the folder
constexpr uint32_t PackageError = 0x1E010003;  // "%s": the package's file name
constexpr uint32_t Installed = 0x1E010004;
constexpr uint32_t NotInstalled = 0x1E010005;
}  // namespace package

// The application title ("Tarvio").
constexpr uint32_t AppTitle = 0x2000000;

}  // namespace tarvio::core::text
