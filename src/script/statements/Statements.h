// The statement families of the script language beyond the value
// functions: messages and the log, waiting, dialogs, the parameter file,
// text files, shared values, pages of the host's browser view, the
// computer's name and clock, the SQL database. Each family registers its rows into a host.
#pragma once

#include <string>

#include "script/Host.h"

namespace tarvio::link {
class TQXComm;
}

namespace tarvio::script::statements {

// SHOWINFO, SHOWWARNING, SHOWERROR, YESNO, LOG, BEGINWAIT, ENDWAIT, SLEEP, INPUTBOX.
void RegisterMessages(THost& host);
// SAVEPARAM, LOADPARAM on "QxsParams.xml".
void RegisterParams(THost& host);
// FILEOPEN, FILECLOSE, READLN, WRITELN, DELETEFILE, GETFILENAME.
void RegisterFiles(THost& host);
// GETSYSDATESTR, GETSYSTIMESTR, GETCOMPUTERNAME, SAVESHAREDVAR, LOADSHAREDVAR, SETWINDOW.
void RegisterSystem(THost& host);
// SHOWHTML, SHOWURL, BLANKUI, GETURIBASE, GETURIPARAM.
void RegisterPages(THost& host);
// DBCONNECT, DBDISCONNECT, DBSELECT, DBUPDATE, DBRESULT, DBQUOTE over the SQL client.
void RegisterSql(THost& host);
// CONNECT, CONNECTQX, DISCONNECT, SENDCOMMAND, GETDISPLAY, GETCHANNELVALUE,
// GETRSVALUE, GETADDRESS, QXUPLOAD (through the context's uploader), RECEIVE,
// READBYTE, WRITEBYTE, GETBITSTATE (on a card: DigitalIo.h), and our
// LASTRESULT (LastResult.h), DEVICECLEAR, SERIALPOLL, SETTERMINATION (Gpib.h).
void RegisterInstruments(THost& host);
// All of the above.
void RegisterAll(THost& host);

// Lends a connection the caller owns (a session's) to a program: the value
// for its parameters, naming an object of its table that the instrument
// statements use like one of CONNECTQX, that loads and runs keep, and that
// never disconnects the line. The caller keeps comm alive, and no other
// thread uses it, while the program lives.
TValue LendConnection(TObjectTable& objects, link::TQXComm& comm, const std::string& name);

// The name of the parameter file in the data folder.
inline constexpr const char* kParamFileName = "QxsParams.xml";

// A date-time pattern (d dd m mm yy yyyy h hh nn ss zzz, other characters
// as written; text in quotes as written) applied to a day count.
std::string FormatDayPattern(const std::string& pattern, double days);

// The answer of a page as a value: "value:" taken off, a number when it
// reads as one with '.' as decimal separator.
TValue PageAnswerValue(const std::string& answer);

}  // namespace tarvio::script::statements
