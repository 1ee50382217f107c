// The measurements' side of ending sessions: which question the user is
// asked, and what the answer yes does to the measurements before the
// session manager ends the session.
#pragma once

#include "measure/Measurement.h"
#include "measure/Session.h"

namespace tarvio::measure {

// A measurement that runs (stopped, paused or recording) records values of
// the session: the question then says so, and yes removes the session's
// values from every measurement.
bool SessionInRunningMeasurement(const TMsrManager& measurements, const TSession& session);

// The answer yes: the recorders of the session's values leave the
// measurements (every one when inRunning, else those in state New or Rtc),
// then the recorders that stay (off-line and RTC recorders, and those of
// measurements left alone) lose their link to the session and keep their
// caption. Call with the measurement thread stopped, before the session
// ends. The number of recorders removed.
int ReleaseSession(TMsrManager& measurements, const TSession& session, bool inRunning);

// Ends a session after ReleaseSession; false when there is no such session.
bool EndSessionAndValues(TSessionManager& sessions, TMsrManager& measurements, int32_t id, bool inRunning);

// Ending all sessions: with measurements open, yes removes them all first.
void EndAllSessions(TSessionManager& sessions, TMsrManager& measurements);

}  // namespace tarvio::measure
