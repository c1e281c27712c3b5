// Access to the held messages (session_held_message): a person's messages kept until the
// session's running turn ends, in the order they were held. A message waits while its reason is
// empty; one with a reason stays listed until it is deleted or resumed. Every operation runs inside
// the caller's transaction; writes only inside the store's write transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Holds the message at the end of its session's queue. Fails before writing when a memory ref
// holds a line feed (the refs are kept one a line) or its session refs or people do not encode
// (text that is not UTF-8).
void InsertHeld(store::Tx& tx, const model::Held& h);
// Every held message of the session, waiting or not, in the order held.
std::vector<model::Held> HeldOf(store::Tx& tx, std::string_view session_id);
// The oldest waiting message of each session, sessions in ascending id order.
std::vector<model::Held> HeldNext(store::Tx& tx);
// Whether a message waits for the session.
bool HoldsWaiting(store::Tx& tx, std::string_view session_id);
// Deletes the session's held message; whether one was deleted.
bool DeleteHeld(store::Tx& tx, std::string_view session_id, std::string_view id);
// Gives every waiting message of the session the reason; the number stopped.
int64_t StopHeld(store::Tx& tx, std::string_view session_id, std::string_view reason);
// Records why typing the message failed; it waits no more.
void FailHeld(store::Tx& tx, std::string_view id, std::string_view reason);
// Makes the session's messages stopped with exactly that reason wait again, in their old places.
void ResumeHeld(store::Tx& tx, std::string_view session_id, std::string_view reason);

}  // namespace quav::session::dal
