// The faces in app/port/ that the secretary service takes from the session, records and link
// modules and the host's clients, which it names as they are. A host without an account service
// gives no Records or Objects (its options).
#pragma once

#include "app/module/secretary/service/cards.h"
#include "app/port/host.h"
#include "app/port/link.h"
#include "app/port/records.h"
#include "app/port/session.h"
