// The account memory as the session service asks for it. A session's project and subject are
// the prompt's own, else its place in the records' copy; a memory chosen by reference is the
// copy's active one, kept only when it reaches the session's place.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/port/memory.h"
#include "app/port/records.h"

namespace quav::memory::service {

class Service;

class Source final : public port::MemorySource {
 public:
  // The service and the places outlive it; without places there is no place and no chosen
  // memory.
  Source(Service& service, port::SessionPlaces* places) : service_(service), places_(places) {}

  bool Submit(const base::Context& ctx, const port::PromptInfo& info) override;
  std::vector<port::ChosenMemory> Chosen(const std::string& session_id,
                                         const std::string& subject_id,
                                         const std::vector<std::string>& refs) override;
  Learned LearnPast(const base::Context& ctx,
                    const std::map<std::string, std::vector<std::string>>& turns) override;

 private:
  Service& service_;
  port::SessionPlaces* places_;
};

}  // namespace quav::memory::service
