// The briefs a dispatch keeps for the sessions it starts: sent as a session's first message once
// its agent is at its prompt, or told back to the secretary as a failure with the brief's text.
#pragma once

#include <cstdint>
#include <string>

namespace quav::store {
class Tx;
}

namespace quav::secretary::service {

// A brief kept for one session, stored under "brief:" + session id.
struct KeptBrief {
  std::string Command;  // the dispatch's command id, the base of the writes that follow
  std::string Brief;    // trimmed
  int64_t At = 0;       // when it was kept, epoch milliseconds; the wait counts from here
  bool Open = false;    // the session is not on this host yet: open it here once it comes
  bool Sending = false;
  friend bool operator==(const KeptBrief&, const KeptBrief&) = default;
};

// A brief that was not sent, stored under "brief-failed:" + session id.
struct BriefFailure {
  std::string Command, Brief;
  std::string Reason;  // an English sentence without final period
  bool Uncertain = false;
  friend bool operator==(const BriefFailure&, const BriefFailure&) = default;
};

std::string EncodeBrief(const KeptBrief& b);
// Throws for a text that is no kept brief.
KeptBrief DecodeBrief(const std::string& text);
std::string EncodeFailure(const BriefFailure& f);
BriefFailure DecodeFailure(const std::string& text);

// Inside the dispatch's transaction: follows the session as started by the secretary since
// `since_ms`, and keeps the brief unless one is kept for it already (the first brief wins).
void KeepBrief(store::Tx& tx, const std::string& session_id, int64_t since_ms,
               const KeptBrief& brief);

}  // namespace quav::secretary::service
