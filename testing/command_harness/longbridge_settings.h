#pragma once
// Test builds only: points the process's Longbridge path at loopback fakes from one JSON settings
// file, for the command harness and the end-to-end program.
#include <string>

namespace kestrova::testing {

// Reads the settings file and applies it; false when it is no JSON object. Keys (all optional):
//   clientId, scopes, region, chinaOrigin, globalOrigin, oauthOrigin (texts): the build settings;
//   opener (absolute path of the program that opens the authorize URL), callbackPort (0: any free
//   port), signInWaitSeconds: the browser sign-in; poisonSessionSlot (true: the slot is unusable);
//   session: a held session {accessToken, refreshToken, scope, accountId, expiresIn (seconds from
//   now)} stored at start;
//   wallTime: RFC 3339 text at which the wall clock of snapshots, progress records and results
//   stands still, or from which it runs with wallTimeRuns true;
//   waitDivisor: divides the rebalance's waits;
//   quoteOrigin: the snapshots' quotes come from POST {quoteOrigin}/_quotes (the fake broker's
//   scripted quote answers: records, stamped with the wall time unless they carry a timestamp, after
//   delaySeconds; a failure; or a stall of stallSeconds) instead of the broker's quote connection.
bool configure_longbridge_for_tests(const std::string& file);

}  // namespace kestrova::testing
