// The digital I/O card's side of the instrument statements it shares with
// the other connections (READBYTE, WRITEBYTE, GETBITSTATE, RECEIVE,
// SENDCOMMAND, DISCONNECT): the instrument family calls these when the
// variable's object is a card.
#pragma once

#include "script/Host.h"

namespace tarvio::script::statements {

bool IsDioCard(const TScriptObject& object);
void CardReadByte(TCall& call, TScriptObject& card);
void CardWriteByte(TCall& call, TScriptObject& card);
void CardGetBitState(TCall& call, TScriptObject& card);
void CardReceive(TCall& call, TScriptObject& card);
void CardSendCommand(TCall& call, TScriptObject& card);
void CardDisconnect(TScriptObject& card);

// CONNECTADVANTECH.
void RegisterDigitalIo(THost& host);

}  // namespace tarvio::script::statements
