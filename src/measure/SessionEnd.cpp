/*
 * Handles the measurement side of ending a session. It finds whether a stopped, paused or
 * recording measurement has recorders pointing at the session, removes the recorders the session
 * feeds, and then has the session manager end the session with its menu saved. ReleaseSession runs
 * first, while the session still exists.
 */
#include "measure/SessionEnd.h"

#include <vector>

namespace tarvio::measure {

namespace {

// Stopped counts as running here, along with Paused and Recording.
bool Running(TMsrState s) {
  return s == TMsrState::Stopped || s == TMsrState::Paused || s == TMsrState::Recording;
}

// Recorders fed by the session (off-line and RTC recorders only keep its
// name).
bool Fed(const TValueMeter& meter, const TSession& session) {
  return meter.Session() == &session && meter.State() != TMeterState::Offline && meter.State() != TMeterState::Rtc;
}

}  // namespace

bool SessionInRunningMeasurement(const TMsrManager& measurements, const TSession& session) {
  for (size_t i = 0; i < measurements.Count(); ++i) {
    const TMeasurement& m = measurements.Get(i);
    if (!Running(m.State())) continue;
    // Any recorder pointing at the session counts, whatever its own state, unlike in Fed.
    for (const auto& meter : m.Meters())
      if (meter->Session() == &session) return true;
  }
  return false;
}

int ReleaseSession(TMsrManager& measurements, const TSession& session, bool inRunning) {
  int removed = 0;
  for (size_t i = 0; i < measurements.Count(); ++i) {
    TMeasurement& m = measurements.Get(i);
    // With inRunning false, every running measurement keeps all its recorders.
    if (!inRunning && Running(m.State())) continue;
    // The recorders are gathered first and removed afterwards, so nothing is removed while
    // Meters() is being walked.
    std::vector<TValueMeter*> leaving;
    for (const auto& meter : m.Meters())
      if (Fed(*meter, session)) leaving.push_back(meter.get());
    for (TValueMeter* meter : leaving) m.RemoveMeter(*meter);
    removed += static_cast<int>(leaving.size());
  }
  measurements.ForgetSession(session);
  return removed;
}

bool EndSessionAndValues(TSessionManager& sessions, TMsrManager& measurements, int32_t id, bool inRunning) {
  TSession* session = sessions.Session(id);
  if (!session) return false;
  // The count of removed recorders is not needed here, and the session ends with saveMenu true.
  ReleaseSession(measurements, *session, inRunning);
  return sessions.EndSession(id, true);
}

void EndAllSessions(TSessionManager& sessions, TMsrManager& measurements) {
  // Measurements are cleared before sessions, so no measurement keeps recorders of a session that
  // has been ended.
  measurements.ClearMeasurements();
  sessions.ClearSessions(true);
}

}  // namespace tarvio::measure
