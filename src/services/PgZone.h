// The computer's time zone for a PostgreSQL connection. Recordings and the
// scripts keep local wall time, and a timestamptz written or read as text is
// taken in the session's zone: every connection of the program therefore
// sets TimeZone to the computer's own, so text times mean the same on both
// sides whatever zone the server was installed with.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace tarvio::services {

// The zone's name as PostgreSQL knows it ("Europe/Prague"): TZ when set
// (":Area/City", a zone file or a POSIX rule; empty: UTC), else the target of
// /etc/localtime, else /etc/timezone; "" when none can be named.
std::string ComputerTimeZone();

// Sets the session's TimeZone to ComputerTimeZone(); the reason when the
// server refused it or no zone could be named ("" when set).
std::string SetSessionTimeZone(PGconn* conn);

}  // namespace tarvio::services
