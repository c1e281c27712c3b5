// Whether a session is kept out of memory, for the modules that must not say what such a session
// holds: the session's project read from this host's session, else from the account's copy of
// it, then the project's organisation and that organisation's memory.off, each read as its
// route answers a person's client here.
#pragma once

#include <string>

#include "app/port/records.h"
#include "app/port/session.h"

namespace quav::records::service {

class Service;

class Keeping final : public port::MemoryKeeping {
 public:
  // Both outlive it; own may be null (no session is this host's).
  Keeping(Service& service, port::OwnSessions* own) : service_(service), own_(own) {}
  port::KeptOutAnswer SessionKept(const std::string& session_id) override;

 private:
  Service& service_;
  port::OwnSessions* own_;
};

}  // namespace quav::records::service
