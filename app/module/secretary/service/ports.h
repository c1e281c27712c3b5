// What the secretary service reaches of the rest of the host, by the names it reads them under:
// the faces in app/port/ that the session, records and link modules and the host's clients
// implement. A host without an account service gives no Replies, Places, Inbox, Chats, Objects or
// Account.
#pragma once

#include "app/module/secretary/service/cards.h"
#include "app/port/account.h"
#include "app/port/chats.h"
#include "app/port/modules.h"
#include "app/port/objects.h"
#include "app/port/presence.h"
#include "app/port/purpose_sessions.h"

namespace quav::secretary::service {

// Where a reply to a chat or topic goes, as the copy knows it.
using ReplyPlace = port::ReplyPlace;

// The chat write a reply goes through, and where it goes (the records module's faces).
using Replies = port::ChatReplies;
using Places = port::ReplyPlaces;

// The session service as the secretary sees it: its own sessions (purpose "secretary") and the
// operations it runs on them.
using Sessions = port::PurposeSessions;

// A chat's messages after a number, as the chat copy has them.
using ChatTail = port::ChatTail;

// The chats as the records copy keeps them; none on a host without an account service.
using Chats = port::ChatTails;

// The events of an outside object that reached the account's inbox, as the account server
// keeps them; none on a host without an account service.
using Objects = port::ObjectEvents;

// One message of a group topic as the secretary reads it.
using TopicMessage = port::TopicMessage;

// A group topic read after a message number.
using TopicView = port::TopicView;

// The account's inbox and the reply requests of chats, as the records views keep them; none on a
// host without an account service.
using Inbox = port::ChatInbox;

// The person's presence: whether any client holds the host, when the last one left, and a signal
// of the next change.
using PresenceNow = port::PresenceNow;

// A session's organisation and whether it keeps itself out of memory (the host's face).
using KeptOutAnswer = port::KeptOutAnswer;

// The account's settings and devices, as the records views keep them.
using AccountListing = port::AccountListing;
using Account = port::Account;

}  // namespace quav::secretary::service
