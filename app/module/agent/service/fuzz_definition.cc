// Any text as an agent's definition document: it is refused with the definition's own failure,
// or it reads into an agent whose definition, written and read again, gives the same choices.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/module/agent/model/model.h"
#include "app/module/agent/service/service.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace service = quav::agent::service;
  using quav::base::FuzzCheck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::agent::model::Agent a;
  try {
    a = service::FromDefinition(text);
  } catch (const quav::fail::Error& e) {
    FuzzCheck(e.Key() == "agent.not_agent_s_definition", "another refusal");
    return 0;
  }
  quav::agent::model::Agent again = service::FromDefinition(service::Definition(a));
  FuzzCheck(again.Description == a.Description && again.Harness == a.Harness &&
                again.Instructions == a.Instructions && again.Effort == a.Effort &&
                again.Model == a.Model && again.Mode == a.Mode,
            "the definition does not read back");
  return 0;
}
